// The capture loudness engine through its handle functions: the EBU loudness test programmes
// at 44.1 and 48 kHz, the three gating modes at once, channel roles, the published no-values,
// the loudness packet and the shown values' silence decay. Expected values come from the
// standards' own numbers, the reference meter in tests/support or a hand derivation.
#include "capture/engine/LoudnessEngine.h"
#include "capture/engine/MeterFormats.h"
#include "capture/engine/PacketBuilders.h"
#include "capture/engine/ShownLoudness.h"
#include "link/PacketDecoder.h"
#include "tests/support/ReferenceLoudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace zv::capture
{
namespace
{
constexpr double twoPi = 6.283185307179586;
constexpr double inf = std::numeric_limits<double>::infinity();

struct Engine
{
    LoudnessEngineRef ref = loudnessEngineCreate();
    ~Engine() { loudnessEngineDestroy (ref); }
    LoudnessEngine& operator*() const { return *loudnessEngineOf (ref); }
    LoudnessEngine* operator->() const { return loudnessEngineOf (ref); }
};

/** Plays sine tones into the engine in 512-frame interleaved blocks, as the capture thread
    hands over ring blocks; the phase runs on across calls. */
class Player
{
public:
    Player (LoudnessEngineRef e, int channelCount, double sampleRate) : engine (e), channels (channelCount), rate (sampleRate) {}

    /** `seconds` of a sine of `frequency` with per-channel peak levels in dBFS (-inf: silent). */
    void tone (const std::vector<double>& levelsDb, double seconds, double frequency = 1000.0)
    {
        std::vector<double> gains (static_cast<size_t> (channels), 0.0);
        for (size_t c = 0; c < gains.size() && c < levelsDb.size(); ++c)
            gains[c] = std::isinf (levelsDb[c]) ? 0.0 : std::pow (10.0, levelsDb[c] / 20.0);
        const auto total = static_cast<long long> (std::llround (seconds * rate));
        std::vector<float> block (static_cast<size_t> (512 * channels));
        for (long long done = 0; done < total; done += 512)
        {
            const int n = static_cast<int> (std::min<long long> (512, total - done));
            for (int i = 0; i < n; ++i)
            {
                const double phase = std::fmod (static_cast<double> (position + i) * frequency, rate) / rate;
                const double v = std::sin (twoPi * phase);
                for (int c = 0; c < channels; ++c)
                    block[static_cast<size_t> (i * channels + c)] = static_cast<float> (gains[static_cast<size_t> (c)] * v);
            }
            loudnessEngineProcess (engine, block.data(), channels, n);
            position += n;
        }
    }

    void stereo (double levelDb, double seconds) { tone ({ levelDb, levelDb }, seconds); }

private:
    LoudnessEngineRef engine;
    int channels;
    double rate;
    long long position = 0;
};

struct Segment
{
    double levelDb, seconds;
};

class CaptureLoudness : public ::testing::TestWithParam<double>
{
};

// The minimum-requirement programmes 1-5 of the loudness-metering test set: integrated
// loudness within +-0.1 LU; the steady tones also read their level as momentary and
// short-term loudness.
TEST_P (CaptureLoudness, Ebu3341)
{
    const double rate = GetParam();
    struct Case
    {
        const char* name;
        std::vector<Segment> programme;
        double expected;
    };
    const Case cases[] = {
        { "1: -23 dBFS, 20 s", { { -23, 20 } }, -23.0 },
        { "2: -33 dBFS, 20 s", { { -33, 20 } }, -33.0 },
        { "3: -36/-23/-36", { { -36, 10 }, { -23, 60 }, { -36, 10 } }, -23.0 },
        { "4: -72/-36/-23/-36/-72", { { -72, 10 }, { -36, 10 }, { -23, 60 }, { -36, 10 }, { -72, 10 } }, -23.0 },
        { "5: -26/-20/-26", { { -26, 20 }, { -20, 20.1 }, { -26, 20 } }, -23.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Engine e;
        loudnessEngineSetDialogueEnabled (e.ref, 0);
        loudnessEnginePrepare (e.ref, 2, rate);
        Player player (e.ref, 2, rate);
        for (const auto& s : c.programme)
            player.stereo (s.levelDb, s.seconds);
        EXPECT_NEAR (loudnessEngineIntegrated (e.ref), c.expected, 0.1);
        if (c.programme.size() == 1)
        {
            EXPECT_NEAR (loudnessEngineShortTerm (e.ref), c.expected, 0.1);
            EXPECT_NEAR (loudnessEngineMomentary (e.ref), c.expected, 0.1);
        }
    }
}

// The loudness-range programmes 1-4 of the loudness-range test set (expected 10, 5, 20 and
// 15 LU; the test set allows +-1 LU, the meter meets +-0.1).
TEST_P (CaptureLoudness, Ebu3342)
{
    const double rate = GetParam();
    struct Case
    {
        const char* name;
        std::vector<Segment> programme;
        double expected;
    };
    const Case cases[] = {
        { "1: -20/-30", { { -20, 20 }, { -30, 20 } }, 10.0 },
        { "2: -20/-15", { { -20, 20 }, { -15, 20 } }, 5.0 },
        { "3: -40/-20", { { -40, 20 }, { -20, 20 } }, 20.0 },
        { "4: -50/-35/-20/-35/-50", { { -50, 20 }, { -35, 20 }, { -20, 20 }, { -35, 20 }, { -50, 20 } }, 15.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Engine e;
        loudnessEngineSetDialogueEnabled (e.ref, 0);
        loudnessEnginePrepare (e.ref, 2, rate);
        Player player (e.ref, 2, rate);
        for (const auto& s : c.programme)
            player.stereo (s.levelDb, s.seconds);
        EXPECT_NEAR (loudnessEngineLoudnessRange (e.ref), c.expected, 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, CaptureLoudness, ::testing::Values (44100.0, 48000.0),
                          [] (const ::testing::TestParamInfo<double>& rateInfo) { return std::to_string (static_cast<int> (rateInfo.param)); });

// One programme, three gates, all reported at once: -20 dBFS for 20 s, then -31 dBFS for 20 s.
// The relative gate of G10 (about -32.7 LUFS) keeps the quiet part, that of G8 (-30.7) drops
// it, and the ungated value keeps everything; the reference meter computes all three.
TEST (CaptureLoudnessGates, G10G8AndUngatedOfTheSameProgramme)
{
    Engine e;
    loudnessEngineSetDialogueEnabled (e.ref, 0);
    loudnessEnginePrepare (e.ref, 2, 48000.0);
    Player player (e.ref, 2, 48000.0);
    player.stereo (-20, 20);
    player.stereo (-31, 20);

    std::vector<std::vector<float>> channels (2);
    for (long long i = 0; i < 40 * 48000; ++i)
    {
        const double gain = std::pow (10.0, (i < 20 * 48000 ? -20.0 : -31.0) / 20.0);
        const auto v = static_cast<float> (gain * std::sin (twoPi * std::fmod (static_cast<double> (i) * 1000.0, 48000.0) / 48000.0));
        channels[0].push_back (v);
        channels[1].push_back (v);
    }
    const double g10 = test::reference::integratedLoudness48k (channels, { 1.0, 1.0 }, -10.0);
    const double g8 = test::reference::integratedLoudness48k (channels, { 1.0, 1.0 }, -8.0);
    const double ungated = test::reference::integratedLoudness48k (channels, { 1.0, 1.0 }, -70.0);
    ASSERT_GT (g8 - g10, 2.0) << "the programme must tell the gates apart";

    EXPECT_NEAR (e->integratedLoudness[0].load(), g10, 0.05);
    EXPECT_NEAR (e->integratedLoudness[1].load(), g8, 0.05);
    EXPECT_NEAR (e->integratedLoudness[2].load(), ungated, 0.05);
    EXPECT_NEAR (g10, 10.0 * std::log10 ((1.0 + std::pow (10.0, -1.1)) / 2.0) - 20.0, 0.1); // -20 and -31 LUFS blocks, power mean

    // The reported value follows the mode at once, without measuring again.
    for (const auto& [mode, stored, expected] : { std::tuple { 1, 1, g8 }, std::tuple { 2, 2, ungated }, std::tuple { 7, 2, ungated },
                                                  std::tuple { -3, 0, g10 }, std::tuple { 0, 0, g10 } })
    {
        loudnessEngineSetGatingMode (e.ref, mode);
        EXPECT_EQ (loudnessEngineGatingMode (e.ref), stored);
        EXPECT_NEAR (loudnessEngineIntegrated (e.ref), expected, 0.05) << mode;
    }
}

// The tracker that keeps the integrated values and the range current gives what a full pass
// over the meter state's queues gives, also while the history bound drops old blocks.
TEST (CaptureLoudnessGates, KeptCurrentAsAFullPassOverTheQueuesWouldGiveThem)
{
    auto* state = loudness::ebur128Init (2, 48000, loudness::ebur128ModeAll);
    ASSERT_NE (state, nullptr);
    ASSERT_EQ (loudness::ebur128SetHistoryLimit (state, 30.0), loudness::ebur128Success); // 300 gating, 30 short-term blocks
    GatedLoudnessTracker tracker;
    ASSERT_TRUE (tracker.reserve (300, 30));
    state->internal->blockSink = &tracker;

    std::mt19937 random (5);
    std::uniform_real_distribution<double> level (-75.0, -5.0);
    std::vector<float> block (2 * 4800);
    double gain = 0.1;
    long long n = 0;
    for (int step = 0; step < 900; ++step)   // 90 s in 100 ms steps, a new level every 0.7 s
    {
        if (step % 7 == 0)
            gain = std::pow (10.0, level (random) / 20.0);
        for (int i = 0; i < 4800; ++i, ++n)
            block[static_cast<size_t> (2 * i)] = block[static_cast<size_t> (2 * i + 1)]
                = static_cast<float> (gain * std::sin (twoPi * 997.0 * static_cast<double> (n) / 48000.0));
        loudness::ebur128AddFrames (state, block.data(), 4800);
        if (step % 10 != 9)
            continue;
        for (int g = 0; g < GatedLoudnessTracker::gateCount; ++g)
        {
            const double full = loudness::ebur128GatedLoudness (state, GatedLoudnessTracker::gateFactors[static_cast<size_t> (g)]);
            const double kept = tracker.integrated (g);
            if (std::isinf (full))
                EXPECT_EQ (kept, full) << "gate " << g << " at " << step;
            else
                EXPECT_NEAR (kept, full, 1e-9) << "gate " << g << " at " << step;
        }
        double range = -1.0;
        ASSERT_EQ (loudness::ebur128LoudnessRange (state, &range), loudness::ebur128Success);
        EXPECT_NEAR (tracker.loudnessRange(), range, 1e-9) << step;
    }
    EXPECT_EQ (tracker.gatingBlocks(), state->internal->blockQueue.size());
    EXPECT_EQ (tracker.shortTermBlocks(), state->internal->shortTermQueue.size());
    loudness::ebur128Destroy (&state);
}

TEST (CaptureLoudnessEngine, NoValuesIgnoredBlocksAndSwitches)
{
    Engine e;
    std::vector<float> block (1024, 0.5f);

    // Never prepared, no samples, no frames: ignored, signal flag untouched.
    loudnessEngineProcess (e.ref, block.data(), 2, 512);
    EXPECT_FALSE (e->isSignalPresent());
    loudnessEnginePrepare (e.ref, 2, 48000.0);
    loudnessEngineProcess (e.ref, nullptr, 2, 512);
    loudnessEngineProcess (e.ref, block.data(), 2, 0);
    EXPECT_FALSE (e->isSignalPresent());
    EXPECT_EQ (loudnessEngineMomentary (e.ref), -inf);
    EXPECT_EQ (loudnessEngineShortTerm (e.ref), -inf);
    for (auto& v : e->integratedLoudness)
        EXPECT_EQ (v.load(), -inf);
    EXPECT_EQ (loudnessEngineLoudnessRange (e.ref), 0.0);
    EXPECT_EQ (loudnessEngineTruePeak (e.ref), -inf);
    EXPECT_EQ (loudnessEngineDialogueIntegrated (e.ref), -inf);
    EXPECT_EQ (loudnessEngineDialogueMomentary (e.ref), -1.0);
    EXPECT_EQ (loudnessEngineDialoguePercent (e.ref), -1.0f);
    EXPECT_EQ (loudnessEngineLeqMomentary (e.ref), -999.0);

    // Everything off: returns before measuring, the flag stays clear.
    loudnessEngineSetLoudnessEnabled (e.ref, 0);
    loudnessEngineSetDialogueEnabled (e.ref, 0);
    EXPECT_EQ (loudnessEngineAnyEnabled (e.ref), 0);
    loudnessEngineProcess (e.ref, block.data(), 2, 512);
    EXPECT_FALSE (e->isSignalPresent());
    loudnessEngineSetLoudnessEnabled (e.ref, 5);
    EXPECT_EQ (loudnessEngineLoudnessEnabled (e.ref), 1);
    loudnessEngineProcess (e.ref, block.data(), 2, 512);
    EXPECT_TRUE (e->isSignalPresent());
    loudnessEngineSetSignalPresent (e.ref, 0);
    EXPECT_FALSE (e->isSignalPresent());

    // Dialogue off publishes its no-values at once.
    loudnessEngineSetDialogueEnabled (e.ref, 1);
    e->dialogueIntegrated = -30.0;
    e->dialogueMomentary = -31.0;
    e->speechPercent = 40.0f;
    loudnessEngineSetDialogueEnabled (e.ref, 0);
    EXPECT_EQ (loudnessEngineDialogueIntegrated (e.ref), -inf);
    EXPECT_EQ (loudnessEngineDialogueMomentary (e.ref), -1.0);
    EXPECT_EQ (loudnessEngineDialoguePercent (e.ref), -1.0f);

    // A rate the meter state refuses: no state, blocks accepted, every value its no-value.
    Engine high;
    loudnessEnginePrepare (high.ref, 2, 3.0e6);
    EXPECT_EQ (high->meterState(), nullptr);
    loudnessEngineProcess (high.ref, block.data(), 2, 512);
    EXPECT_EQ (loudnessEngineMomentary (high.ref), -inf);
    EXPECT_EQ (loudnessEngineTruePeak (high.ref), -inf);
    EXPECT_FALSE (high->isSignalPresent());

    // Null handles where the interface accepts them.
    EXPECT_EQ (loudnessEngineTruePeak (nullptr), -inf);
    EXPECT_EQ (loudnessEngineDialogueMomentary (nullptr), -inf);
    EXPECT_EQ (loudnessEngineLeqMomentary (nullptr), -120.0);
    EXPECT_EQ (loudnessEngineLeqIntegrated (nullptr), -120.0);
    EXPECT_EQ (loudnessEngineLeqMode (nullptr), 0);
    EXPECT_EQ (loudnessEngineLeqEnabled (nullptr), 0);
    loudnessEngineSetLeqMode (nullptr, 2);
    loudnessEngineSetSignalPresent (nullptr, 1);
    loudnessEngineDestroy (nullptr);
}

// Channel roles of the meter formats: a -20 dBFS sine on one metered channel reads the front
// channel's -23.01 LUFS plus 10 log10 of the channel's BS.1770 weight: L, R, C weigh 1.0;
// side and rear surrounds and the wides weigh 1.41 (+1.49 dB); LFE and heights are not
// measured. The channel order is the format's default map (L R C LFE Lss Rss Lrs Rrs, then
// Lw Rw for 9.x, then the heights). 7.1's rear surrounds (channels 6, 7) are measured.
TEST (CaptureLoudnessEngine, ChannelRolesOfTheMeterFormats)
{
    const double surround = 10.0 * std::log10 (1.41);
    struct Case
    {
        MeterFormat format;
        int channel;
        double offsetDb;   // loudness relative to a front channel; -inf: not measured
    };
    const Case cases[] = {
        { MeterFormat::stereo, 1, 0.0 },          { MeterFormat::film5_1, 2, 0.0 },         { MeterFormat::film5_1, 3, -inf },
        { MeterFormat::film5_1, 5, surround },    { MeterFormat::film7_1, 3, -inf },        { MeterFormat::film7_1, 4, surround },
        { MeterFormat::film7_1, 6, surround },    { MeterFormat::film7_1, 7, surround },    { MeterFormat::atmos7_1_2, 7, surround },
        { MeterFormat::atmos7_1_2, 8, -inf },     { MeterFormat::atmos7_1_4, 6, surround }, { MeterFormat::atmos7_1_4, 11, -inf },
        { MeterFormat::atmos9_1_4, 8, surround }, { MeterFormat::atmos9_1_4, 9, surround }, { MeterFormat::atmos9_1_4, 10, -inf },
        { MeterFormat::atmos9_1_6, 7, surround }, { MeterFormat::atmos9_1_6, 9, surround }, { MeterFormat::atmos9_1_6, 12, -inf },
        { MeterFormat::atmos9_1_6, 15, -inf },
    };
    for (const auto& c : cases)
    {
        const int channels = rawValue (c.format);
        Engine e;
        loudnessEngineSetDialogueEnabled (e.ref, 0);
        loudnessEnginePrepare (e.ref, channels, 48000.0, channels);
        Player player (e.ref, channels, 48000.0);
        std::vector<double> levels (static_cast<size_t> (channels), -inf);
        levels[static_cast<size_t> (c.channel)] = -20.0;
        player.tone (levels, 3.0);
        const double expected = std::isinf (c.offsetDb) ? -inf : -20.0 - 3.01 + c.offsetDb;
        if (std::isinf (expected))
            EXPECT_EQ (loudnessEngineShortTerm (e.ref), -inf) << channels << "/" << c.channel;
        else
            EXPECT_NEAR (loudnessEngineShortTerm (e.ref), expected, 0.05) << channels << "/" << c.channel;
    }
}

float floatAt (const uint8_t* p)
{
    uint32_t bits = static_cast<uint32_t> (p[0]) | static_cast<uint32_t> (p[1]) << 8 | static_cast<uint32_t> (p[2]) << 16
                    | static_cast<uint32_t> (p[3]) << 24;
    float v;
    std::memcpy (&v, &bits, 4);
    return v;
}

// The loudness packet of a -23 LUFS stereo programme (a -23 dBFS, 1 kHz stereo sine: true
// peak -23 dBTP, range 0): the capture build's constant bytes 17..20 (EC 00 FE FD) and its
// flags (0x01 | 0x20, 0x80 without running timecode, 0x02 with dialogue, 0x04/0x08/0x10 Leq).
TEST (CaptureLoudnessPacket, MinusTwentyThreeLufsStereo)
{
    Engine e;
    loudnessEngineSetDialogueEnabled (e.ref, 0);
    loudnessEnginePrepare (e.ref, 2, 48000.0);
    Player (e.ref, 2, 48000.0).stereo (-23, 20);

    uint8_t p[46];
    std::memset (p, 0x55, sizeof p);
    const auto shown = static_cast<float> (loudnessEngineShortTerm (e.ref));
    ASSERT_EQ (buildLoudnessPacket (e.ref, p, 1, 12.5f, shown, 0.0f), 46);
    EXPECT_EQ (p[0], 0xD5);
    EXPECT_NEAR (floatAt (p + 1), -23.0, 0.05);
    EXPECT_NEAR (floatAt (p + 5), -23.0, 0.05);
    EXPECT_NEAR (floatAt (p + 9), 0.0, 0.01);
    EXPECT_NEAR (floatAt (p + 13), -23.0, 0.1);
    EXPECT_EQ ((std::vector<uint8_t> (p + 17, p + 21)), (std::vector<uint8_t> { 0xEC, 0x00, 0xFE, 0xFD }));
    for (int i = 21; i <= 40; ++i)
        EXPECT_EQ (p[i], 0) << "byte " << i << ": dialogue and Leq are off";
    EXPECT_EQ ((std::vector<uint8_t> (p + 41, p + 45)), (std::vector<uint8_t> { 0x00, 0x00, 0x48, 0x41 })) << "12.5 f32 LE";
    EXPECT_EQ (p[45], 0x21);

    const auto decoded = link::decodePacket (p, 46);
    ASSERT_EQ (decoded.kind, link::PacketKind::loudness);
    EXPECT_EQ (decoded.loudness.offsetCode, 0xEC);
    EXPECT_EQ (decoded.loudness.offsets, (std::array<int8_t, 3> { 0, -2, -3 }));

    ASSERT_EQ (buildLoudnessPacket (e.ref, p, 0, -1.0f, shown, 0.0f), 46);
    EXPECT_EQ (p[45], 0xA1) << "timecode not running";
    EXPECT_EQ (floatAt (p + 41), -1.0f);

    // Dialogue on: bytes 21..32, the speech share raised to at least 0.
    loudnessEngineSetDialogueEnabled (e.ref, 1);
    e->dialogueIntegrated = -24.5;
    for (const auto& [percent, sent] : { std::pair { -1.0f, 0.0f }, std::pair { 37.5f, 37.5f } })
    {
        e->speechPercent = percent;
        ASSERT_EQ (buildLoudnessPacket (e.ref, p, 1, 0.0f, shown, -25.0f), 46);
        EXPECT_EQ (p[45], 0x23);
        EXPECT_EQ (floatAt (p + 21), -25.0f);
        EXPECT_EQ (floatAt (p + 25), -24.5f);
        EXPECT_EQ (floatAt (p + 29), sent);
    }

    // The 0x80 flag follows the engine's own short-term value, not the shown one.
    for (const auto& [shortTerm, silent] : { std::pair { -70.0, false }, std::pair { -70.01, true },
                                             std::pair { std::nan (""), true }, std::pair { -inf, true } })
    {
        e->shortTermLoudness = shortTerm;
        buildLoudnessPacket (e.ref, p, 1, 0.0f, -20.0f, 0.0f);
        EXPECT_EQ ((p[45] & 0x80) != 0, silent) << shortTerm;
    }
}

TEST (CaptureLoudnessPacket, LeqOnlyAndAllOff)
{
    Engine e;
    loudnessEnginePrepare (e.ref, 2, 48000.0);
    loudnessEngineSetLoudnessEnabled (e.ref, 0);
    loudnessEngineSetDialogueEnabled (e.ref, 0);

    uint8_t p[46];
    std::memset (p, 0x55, sizeof p);
    EXPECT_EQ (buildLoudnessPacket (e.ref, p, 1, 0.0f, -20.0f, -20.0f), 0);
    EXPECT_EQ (p[0], 0x55) << "all off: the buffer is not touched";
    EXPECT_EQ (loudnessEngineFillPacket (nullptr, p, 1, 0.0f, 0.0f, 0.0f), 0);

    loudnessEngineSetLeqEnabled (e.ref, 1);
    const uint8_t modeFlags[] = { 0x04, 0x08, 0x10 };
    for (int mode = 0; mode < 3; ++mode)
    {
        loudnessEngineSetLeqMode (e.ref, mode);
        ASSERT_EQ (buildLoudnessPacket (e.ref, p, 1, 3.0f, -20.0f, -20.0f), 46);
        for (int i = 1; i <= 32; ++i)
            EXPECT_EQ (p[i], 0) << "byte " << i;
        EXPECT_EQ (floatAt (p + 33), -999.0f);
        EXPECT_EQ (floatAt (p + 37), -999.0f);
        EXPECT_EQ (p[45], modeFlags[mode] | 0x80) << "short-term -inf since the prepare";
    }
}

// The shown short-term value while the input is silent, one 0.25 s tick at a time:
// v(k+1) = -70 + (v(k) + 70) e^(-0.25 / 0.3), e^(-5/6) = 0.434598:
// -20 -> -70 + 50 x 0.434598 = -48.27 -> -70 + 21.730 x 0.434598 = -60.56 -> -65.90 -> -68.22
// -> -69.22, which is within 1 LU of -70: shown as minus infinity, and it stays so.
TEST (CaptureShownLoudness, SilenceDecayOfTheShortTermValue)
{
    SilenceDecayState s;
    const double expected[] = { -48.270, -60.556, -65.896, -68.216 };
    for (const double v : expected)
        EXPECT_NEAR (decayShownLoudness (s, -20.0, 0.25), v, 0.001);
    EXPECT_EQ (decayShownLoudness (s, -20.0, 0.25), -inf);
    EXPECT_EQ (decayShownLoudness (s, -20.0, 0.25), -inf);

    SilenceDecayState fresh;
    EXPECT_EQ (decayShownLoudness (fresh, -70.0, 0.25), -inf) << "at the gate: nothing to show";
    EXPECT_EQ (decayShownLoudness (fresh, -20.0, 0.25), -inf) << "a decayed state stays decayed";
    SilenceDecayState notANumber;
    EXPECT_EQ (decayShownLoudness (notANumber, std::nan (""), 0.25), -inf);
}

// Reset restarts every measurement at the same format.
TEST (CaptureLoudnessEngine, ResetRestartsTheMeasurements)
{
    Engine e;
    loudnessEnginePrepare (e.ref, 2, 48000.0);
    loudnessEngineSetLeqEnabled (e.ref, 1);
    Player player (e.ref, 2, 48000.0);
    player.stereo (-20, 5);
    ASSERT_GT (loudnessEngineIntegrated (e.ref), -21.0);
    ASSERT_GT (loudnessEngineLeqMomentary (e.ref), -30.0);
    loudnessEngineReset (e.ref);
    EXPECT_EQ (loudnessEngineIntegrated (e.ref), -inf);
    EXPECT_EQ (loudnessEngineShortTerm (e.ref), -inf);
    EXPECT_EQ (loudnessEngineLeqMomentary (e.ref), -999.0);
    EXPECT_EQ (loudnessEngineDialogueMomentary (e.ref), -1.0);
    EXPECT_EQ (e->sampleRate(), 48000.0);
    player.stereo (-30, 5);
    EXPECT_NEAR (loudnessEngineIntegrated (e.ref), -30.0, 0.1) << "only what came after the reset";
}
} // namespace
} // namespace zv::capture
