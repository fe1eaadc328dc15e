// The capture level meter and its pair packets. Expected bytes are derived by hand from the
// quantisation (Q = trunc(level x 3200 + 0.5), bytes 1..4 = Q >> 4, bytes 5 and 6 carry bits
// 3..2, correlation byte trunc(128 - 127.5 c)), and correlation slots from the layout tables
// as written out below, not from the code under test.
#include "capture/engine/LevelMeter.h"
#include "capture/engine/MeterFormats.h"
#include "capture/engine/PacketBuilders.h"
#include "link/PacketDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zv::capture
{
namespace
{
constexpr double twoPi = 6.283185307179586;

struct Meter
{
    LevelMeterRef ref = levelMeterCreate();
    ~Meter() { levelMeterDestroy (ref); }
    LevelMeter* operator->() const { return ref; }
};

using Signal = std::function<float (int channel, long frame)>;

/** Pushes `blocks` interleaved blocks of `frames` frames, frame numbers running on from `start`. */
long pushBlocks (LevelMeterRef m, int channels, int frames, int blocks, const Signal& signal, long start = 0)
{
    std::vector<float> block (static_cast<size_t> (channels * frames));
    for (int b = 0; b < blocks; ++b)
    {
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
                block[static_cast<size_t> (f * channels + c)] = signal (c, start + f);
        levelMeterPush (m, block.data(), channels, frames);
        start += frames;
    }
    return start;
}

std::vector<uint8_t> firstPacket (LevelMeterRef m)
{
    CUDPPacket packets[16];
    const int n = buildLevelPackets (m, packets, 16);
    if (n < 1)
        return {};
    return std::vector<uint8_t> (packets[0].data, packets[0].data + packets[0].size);
}

// 750 Hz at 48 kHz: 64 samples per period, so ten 512-frame blocks (one 100 ms window of 4800
// frames completes on the tenth, over 5120 frames) hold exactly 80 periods.
float sine750 (long frame, double amplitude) { return static_cast<float> (amplitude * std::sin (twoPi * static_cast<double> (frame) / 64.0)); }

struct PacketCase
{
    const char* name;
    Signal signal;
    std::vector<uint8_t> expected;
};

TEST (CaptureLevelPackets, StereoPairPacketsOfKnownSignals)
{
    const PacketCase cases[] = {
        // RMS 0.5 / sqrt 2 = 0.353553: Q = trunc(1131.37 + 0.5) = 1131 = 0x46B -> 0x46, bits 3..2 = 10b;
        // peak 0.5 (sample 16 of each period is the crest): Q = 1600 = 0x640 -> 0x64, bits 00;
        // byte 5 = (0x46B << 4 & 0xC0) | (0x46B & 0x0C) = 0x80 | 0x08; c = +1 -> trunc(0.5) = 0.
        { "750 Hz at 0.5, identical", [] (int, long f) { return sine750 (f, 0.5); },
          { 0xE1, 0x46, 0x46, 0x64, 0x64, 0x88, 0x00, 0x00, 0x00, 0x02 } },
        // The same with the right channel inverted: c = -1 -> trunc(255.5) = 255.
        { "750 Hz at 0.5, inverted pair", [] (int c, long f) { return (c == 0 ? 1.0f : -1.0f) * sine750 (f, 0.5); },
          { 0xE1, 0x46, 0x46, 0x64, 0x64, 0x88, 0x00, 0xFF, 0xFF, 0x02 } },
        // Full-scale square: RMS = peak = 1.0, Q = 3200 = 0xC80 -> 0xC8, bits 3..2 = 00.
        { "full-scale square", [] (int, long f) { return (f % 64) < 32 ? 1.0f : -1.0f; },
          { 0xE1, 0xC8, 0xC8, 0xC8, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x02 } },
        // Silence: all zero, and the correlation bytes stay 0 below an RMS of 1e-4.
        { "silence", [] (int, long) { return 0.0f; }, { 0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0x02 } },
    };
    for (const auto& c : cases)
    {
        Meter m;
        levelMeterPrepare (m.ref, 2, 48000.0);
        pushBlocks (m.ref, 2, 512, 10, c.signal);
        EXPECT_EQ (firstPacket (m.ref), c.expected) << c.name;
    }
}

TEST (CaptureLevelMeter, SignalThresholdAndSilentBlocks)
{
    Meter m;
    levelMeterPrepare (m.ref, 2, 48000.0);
    levelMeterSetRmsWindow (m.ref, 1.0f); // 48 frames: every block with signal completes it
    pushBlocks (m.ref, 2, 64, 1, [] (int, long) { return 1.0e-4f; });
    EXPECT_FALSE (levelMeterHasSignal (m.ref)) << "exactly 1e-4 is not signal";
    EXPECT_EQ (levelMeterChannelLevel (m.ref, 0), 0.0f);

    pushBlocks (m.ref, 2, 64, 1, [] (int c, long f) { return c == 1 && f == 5 ? -1.0001e-4f : 0.0f; });
    EXPECT_TRUE (levelMeterHasSignal (m.ref));
    EXPECT_EQ (levelMeterChannelLevel (m.ref, 0), 0.0f);
    EXPECT_EQ (levelMeterChannelLevel (m.ref, 1), 1.0001e-4f);

    // A block within +-1e-4 everywhere zeroes every value and restarts the window.
    pushBlocks (m.ref, 2, 64, 1, [] (int, long f) { return f % 2 ? 0.5f : -0.5f; });
    EXPECT_EQ (m->channelLevels[0].rms.load(), 0.5f);
    EXPECT_NE (m->channelLevels[0].correlation.load(), 0.0f);
    pushBlocks (m.ref, 2, 64, 1, [] (int, long) { return -0.5e-4f; });
    EXPECT_FALSE (levelMeterHasSignal (m.ref));
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ (m->channelLevels[static_cast<size_t> (c)].peak.load(), 0.0f);
        EXPECT_EQ (m->channelLevels[static_cast<size_t> (c)].rms.load(), 0.0f);
        EXPECT_EQ (m->channelLevels[static_cast<size_t> (c)].correlation.load(), 0.0f);
    }
}

// Blocks whose samples all equal the block number k: with a 4800-frame window and 512-frame
// blocks the RMS changes on the 10th block with signal, over 5120 frames: sqrt(sum k^2 / 10).
TEST (CaptureLevelMeter, RmsWindowCountsOnlyBlocksWithSignal)
{
    Meter m;
    levelMeterPrepare (m.ref, 1, 48000.0);
    float k = 0.0f;
    auto pushK = [&] (float value) {
        k = value;
        pushBlocks (m.ref, 1, 512, 1, [&] (int, long) { return k * 0.01f; });
    };
    for (int b = 1; b <= 9; ++b)
    {
        pushK (static_cast<float> (b));
        EXPECT_EQ (m->channelLevels[0].rms.load(), 0.0f) << "block " << b;
    }
    pushK (10.0f);
    EXPECT_NEAR (m->channelLevels[0].rms.load(), 0.01 * std::sqrt (385.0 / 10.0), 1e-7);

    // A silent block restarts the window: nine more blocks are not enough.
    pushK (0.0f);
    for (int b = 1; b <= 9; ++b)
        pushK (0.5f);
    EXPECT_EQ (m->channelLevels[0].rms.load(), 0.0f) << "zeroed by the silent block, no window completed since";
    pushK (0.5f);
    EXPECT_NEAR (m->channelLevels[0].rms.load(), 0.005, 1e-8);

    // A 1 ms window at 1000 Hz is one frame: every block with signal completes it.
    levelMeterPrepare (m.ref, 1, 1000.0);
    levelMeterSetRmsWindow (m.ref, 1.0f);
    pushK (3.0f);
    EXPECT_NEAR (m->channelLevels[0].rms.load(), 0.03, 1e-8);
}

TEST (CaptureLevelMeter, AChannelThatFallsSilentReadsZeroAtOnce)
{
    Meter m;
    levelMeterPrepare (m.ref, 2, 48000.0);
    pushBlocks (m.ref, 2, 512, 9, [] (int, long) { return 0.25f; });
    pushBlocks (m.ref, 2, 512, 1, [] (int c, long) { return c == 0 ? 0.25f : 0.0f; });
    EXPECT_FLOAT_EQ (m->channelLevels[0].rms.load(), 0.25f);
    EXPECT_EQ (m->channelLevels[1].rms.load(), 0.0f);
    EXPECT_EQ (m->channelLevels[1].peak.load(), 0.0f);
}

TEST (CaptureLevelMeter, PrepareClampsAndKeepsTheWindowSetByTheUser)
{
    Meter m;
    EXPECT_EQ (levelMeterRmsWindow (nullptr), 100.0f);
    EXPECT_EQ (levelMeterFillPackets (nullptr, nullptr, 16), 0);
    levelMeterReset (nullptr);
    levelMeterSetRmsWindow (nullptr, 5.0f);
    levelMeterSetLayoutChannels (nullptr, 6);

    // A push before any prepare measures an empty block: silence.
    pushBlocks (m.ref, 2, 64, 1, [] (int, long) { return 0.5f; });
    EXPECT_FALSE (levelMeterHasSignal (m.ref));

    levelMeterPrepare (m.ref, 1, 0.0);
    EXPECT_EQ (m->sampleRate, 48000.0);
    EXPECT_EQ (m->channelCount.load(), 1);
    EXPECT_EQ (levelMeterLayoutChannels (m.ref), 2);
    EXPECT_EQ (m->rmsWindowSamples, 4800);
    levelMeterPrepare (m.ref, 40, 44100.0);
    EXPECT_EQ (m->channelCount.load(), 32);
    EXPECT_EQ (levelMeterLayoutChannels (m.ref), 16);

    levelMeterSetRmsWindow (m.ref, 300.0f);
    levelMeterPrepare (m.ref, 2, 96000.0);
    EXPECT_EQ (levelMeterRmsWindow (m.ref), 300.0f);
    EXPECT_EQ (m->rmsWindowSamples, 28800);

    // A window set from the main thread reaches the capture thread at its next push.
    levelMeterSetRmsWindow (m.ref, 50.0f);
    pushBlocks (m.ref, 2, 16, 1, [] (int, long) { return 0.0f; });
    EXPECT_EQ (m->rmsWindowSamples, 4800);
}

TEST (CaptureLevelMeter, ResetClearsValuesAndRestartsTheWindow)
{
    Meter m;
    levelMeterPrepare (m.ref, 2, 48000.0);
    pushBlocks (m.ref, 2, 512, 10, [] (int, long) { return 0.5f; });
    ASSERT_TRUE (levelMeterHasSignal (m.ref));
    pushBlocks (m.ref, 2, 512, 5, [] (int, long) { return 0.5f; });
    levelMeterReset (m.ref);
    EXPECT_FALSE (levelMeterHasSignal (m.ref));
    EXPECT_EQ (levelMeterChannelLevel (m.ref, 0), 0.0f);
    EXPECT_EQ (m->channelLevels[0].rms.load(), 0.0f);

    // The five blocks before the reset no longer count: the window needs ten new ones, and
    // their level alone makes the RMS.
    pushBlocks (m.ref, 2, 512, 9, [] (int, long) { return 0.25f; });
    EXPECT_EQ (m->channelLevels[0].rms.load(), 0.0f);
    pushBlocks (m.ref, 2, 512, 1, [] (int, long) { return 0.25f; });
    EXPECT_EQ (m->channelLevels[0].rms.load(), 0.25f);
}

TEST (CaptureLevelMeter, CorrelationSlotsNeedTheLayoutsChannels)
{
    auto sines = [] (int c, long f) { return c < 2 ? sine750 (f, 0.5) : sine750 (f + 7 * c, 0.1); };

    // A 12-channel push with layout 16: no slot computed.
    Meter m;
    levelMeterPrepare (m.ref, 12, 48000.0);
    levelMeterSetLayoutChannels (m.ref, 16);
    pushBlocks (m.ref, 12, 512, 1, sines);
    for (const auto& levels : m->channelLevels)
        EXPECT_EQ (levels.correlation.load(), 0.0f);

    // An 8-channel push with layout 6: the six slots of mode 6, computed from all channels even
    // when only channel 0 has signal (the slots with a silent partner read 0).
    levelMeterPrepare (m.ref, 8, 48000.0);
    levelMeterSetLayoutChannels (m.ref, 6);
    pushBlocks (m.ref, 8, 512, 1, sines);
    EXPECT_NEAR (m->channelLevels[0].correlation.load(), 1.0, 1e-6);   // (0, 1)
    EXPECT_NEAR (m->channelLevels[4].correlation.load(), std::cos (twoPi * 7.0 * (5.0 - 4.0) / 64.0), 1e-5); // (4, 5)
    EXPECT_EQ (m->channelLevels[6].correlation.load(), 0.0f);
    pushBlocks (m.ref, 8, 512, 1, [&] (int c, long f) { return c == 0 ? sines (c, f) : 0.0f; });
    EXPECT_TRUE (levelMeterHasSignal (m.ref));
    EXPECT_EQ (m->channelLevels[0].correlation.load(), 0.0f);

    // Layout 3 has no slots; a 3-channel meter sends two records, channel 3 as zeros.
    levelMeterPrepare (m.ref, 3, 48000.0);
    pushBlocks (m.ref, 3, 512, 10, [] (int, long f) { return sine750 (f, 0.5); });
    for (const auto& levels : m->channelLevels)
        EXPECT_EQ (levels.correlation.load(), 0.0f);
    CUDPPacket packets[16];
    ASSERT_EQ (levelMeterFillPackets (m.ref, packets, 16), 2);
    const std::vector<uint8_t> second (packets[1].data, packets[1].data + packets[1].size);
    EXPECT_EQ (second, (std::vector<uint8_t> { 0xE2, 0x46, 0x00, 0x64, 0x00, 0x80, 0x00, 0x80, 0x80 }))
        << "channel 3 absent: its values are 0, and c = 0 with an RMS above 1e-4 on one side -> 128";
}

// The correlation slot tables of the seven formats' layout modes, as the protocol lists them.
const std::map<int, std::vector<std::pair<int, int>>> slotTables = {
    { 2, { { 0, 1 }, { 0, 1 } } },
    { 6, { { 0, 1 }, { 0, 2 }, { 1, 2 }, { 1, 5 }, { 4, 5 }, { 0, 4 } } },
    { 8, { { 0, 1 }, { 1, 5 }, { 2, 3 }, { 5, 7 }, { 4, 5 }, { 4, 6 }, { 6, 7 }, { 0, 4 } } },
    { 10, { { 0, 1 }, { 0, 2 }, { 1, 2 }, { 1, 5 }, { 4, 5 }, { 5, 7 }, { 6, 7 }, { 4, 6 }, { 8, 9 }, { 0, 4 } } },
    { 12, { { 0, 1 }, { 0, 2 }, { 1, 2 }, { 1, 5 }, { 4, 5 }, { 5, 7 }, { 6, 7 }, { 4, 6 }, { 8, 9 }, { 0, 4 }, { 10, 11 }, { 10, 11 } } },
    { 14, { { 0, 1 }, { 0, 2 }, { 1, 2 }, { 1, 9 }, { 4, 5 }, { 5, 9 }, { 6, 7 }, { 5, 7 }, { 8, 9 }, { 4, 6 }, { 10, 11 }, { 4, 8 }, { 12, 13 }, { 0, 8 } } },
    { 16, { { 0, 1 }, { 0, 2 }, { 1, 2 }, { 1, 9 }, { 4, 5 }, { 5, 9 }, { 6, 7 }, { 5, 7 }, { 8, 9 }, { 4, 6 }, { 10, 11 }, { 4, 8 }, { 12, 13 }, { 0, 8 }, { 14, 15 }, { 14, 15 } } },
};

int quantise (double level) { return std::min (4095, static_cast<int> (std::trunc (level * 3200.0 + 0.5))); }

// Every meter format: channel c carries a 750 Hz sine of amplitude (c + 1) / 32 and phase
// 0.37 c, so each slot (a, b) reads cos(0.37 (a - b)) over whole periods, each RMS is the
// amplitude / sqrt 2, and the packets show which channel went where.
TEST (CaptureLevelPackets, EveryMeterFormatWithItsSlotsAndRecords)
{
    for (const auto format : allMeterFormats)
    {
        const int n = rawValue (format);
        SCOPED_TRACE (displayName (format));
        Meter m;
        levelMeterPrepare (m.ref, n, 48000.0);
        levelMeterSetLayoutChannels (m.ref, rawValue (format));
        auto amplitude = [] (int c) { return (c + 1) / 32.0; };
        auto phase = [] (int c) { return 0.37 * c; };
        std::vector<float> peaks (static_cast<size_t> (n), 0.0f);
        pushBlocks (m.ref, n, 4096, 2, [&] (int c, long f) {
            const auto v = static_cast<float> (amplitude (c) * std::sin (twoPi * static_cast<double> (f) / 64.0 + phase (c)));
            peaks[static_cast<size_t> (c)] = std::max (peaks[static_cast<size_t> (c)], std::abs (v));
            return v;
        });

        std::vector<double> slots (32, 0.0);
        const auto& table = slotTables.at (n);
        for (size_t k = 0; k < table.size(); ++k)
            slots[k] = std::cos (phase (table[k].first) - phase (table[k].second));
        for (size_t k = 0; k < 32; ++k)
            EXPECT_NEAR (m->channelLevels[k].correlation.load(), slots[k], 2e-5) << "slot " << k;

        CUDPPacket packets[16];
        const int count = buildLevelPackets (m.ref, packets, 16);
        const bool wide = n >= 13;
        ASSERT_EQ (count, wide ? 8 : n / 2);
        for (int i = 0; i < count; ++i)
        {
            SCOPED_TRACE ("record " + std::to_string (i));
            const auto decoded = link::decodePacket (packets[i].data, static_cast<size_t> (packets[i].size));
            ASSERT_EQ (decoded.kind, link::PacketKind::meterPair);
            EXPECT_EQ (decoded.typeByte, (wide ? 0xF1 : 0xE1) + i);
            EXPECT_EQ (packets[i].size, i == 0 ? 10 : 9);
            if (i == 0)
            {
                EXPECT_EQ (decoded.meterPair.layoutMode, n);
            }

            // Records 6 and 7 exchange their pairs in layout 14 only (of the seven formats).
            const int pair = n == 14 && (i == 6 || i == 7) ? 13 - i : i;
            const int a = 2 * pair, b = a + 1;
            auto expectedQ = [&] (int c, bool peak) {
                if (c >= n)
                    return 0;
                return quantise (peak ? static_cast<double> (peaks[static_cast<size_t> (c)]) : amplitude (c) / std::sqrt (2.0)) & ~3;
            };
            auto expectedCorrelation = [&] (int c) {
                return c >= n ? 0 : static_cast<int> (std::trunc (128.0 - 127.5 * slots[static_cast<size_t> (c)]));
            };
            EXPECT_EQ (decoded.meterPair.rmsA, expectedQ (a, false));
            EXPECT_EQ (decoded.meterPair.rmsB, expectedQ (b, false));
            EXPECT_EQ (decoded.meterPair.peakA, expectedQ (a, true));
            EXPECT_EQ (decoded.meterPair.peakB, expectedQ (b, true));
            EXPECT_NEAR (decoded.meterPair.correlationA, expectedCorrelation (a), 1);
            EXPECT_NEAR (decoded.meterPair.correlationB, expectedCorrelation (b), 1);
        }
    }
}

TEST (CaptureLevelPackets, RecordCountsTypesAndCapacity)
{
    struct Case
    {
        int channels, layout, records;
        uint8_t firstType;
    };
    const Case cases[] = {
        { 2, 2, 1, 0xE1 }, { 12, 12, 6, 0xE1 }, { 3, 3, 2, 0xE1 }, { 32, 12, 16, 0xE1 }, { 1, 2, 1, 0xE1 },
        { 16, 14, 8, 0xF1 }, { 14, 14, 8, 0xF1 }, { 13, 13, 8, 0xF1 }, { 16, 16, 8, 0xF1 },
    };
    for (const auto& c : cases)
    {
        Meter m;
        levelMeterPrepare (m.ref, c.channels, 48000.0);
        levelMeterSetLayoutChannels (m.ref, static_cast<uint8_t> (c.layout));
        CUDPPacket packets[16];
        ASSERT_EQ (levelMeterFillPackets (m.ref, packets, 16), c.records) << c.channels << "/" << c.layout;
        EXPECT_EQ (packets[0].data[0], c.firstType);
        EXPECT_EQ (packets[c.records - 1].data[0], c.firstType + c.records - 1);
        EXPECT_EQ (packets[0].data[9], c.layout);
    }

    // A 16-channel meter in layout 14: record 6 carries channels 14 and 15, record 7 channels
    // 12 and 13; a 14-channel meter sends record 6 as zeros apart from its type.
    Meter m;
    levelMeterPrepare (m.ref, 16, 48000.0);
    levelMeterSetLayoutChannels (m.ref, 14);
    pushBlocks (m.ref, 16, 512, 1, [] (int c, long) { return c >= 12 ? 0.25f * static_cast<float> (c - 11) : 0.0f; });
    CUDPPacket packets[16];
    ASSERT_EQ (levelMeterFillPackets (m.ref, packets, 16), 8);
    EXPECT_EQ (packets[6].data[3], quantise (0.75) >> 4);   // channel 14
    EXPECT_EQ (packets[7].data[3], quantise (0.25) >> 4);   // channel 12
    levelMeterSetLayoutChannels (m.ref, 16);
    ASSERT_EQ (levelMeterFillPackets (m.ref, packets, 16), 8);
    EXPECT_EQ (packets[6].data[3], quantise (0.25) >> 4);

    Meter fourteen;
    levelMeterPrepare (fourteen.ref, 14, 48000.0);
    levelMeterSetLayoutChannels (fourteen.ref, 14);
    pushBlocks (fourteen.ref, 14, 512, 10, [] (int, long f) { return sine750 (f, 0.5); });
    ASSERT_EQ (levelMeterFillPackets (fourteen.ref, packets, 16), 8);
    EXPECT_EQ (std::vector<uint8_t> (packets[6].data, packets[6].data + 9), (std::vector<uint8_t> { 0xF7, 0, 0, 0, 0, 0, 0, 0, 0 }));

    // Capacity: a 16-record meter with room for 4 fills 4; nothing for 0 or no array.
    Meter wide;
    levelMeterPrepare (wide.ref, 32, 48000.0);
    levelMeterSetLayoutChannels (wide.ref, 2);
    CUDPPacket four[4];
    EXPECT_EQ (levelMeterFillPackets (wide.ref, four, 4), 4);
    EXPECT_EQ (four[3].data[0], 0xE4);
    EXPECT_EQ (levelMeterFillPackets (wide.ref, four, 0), 0);
    EXPECT_EQ (levelMeterFillPackets (wide.ref, nullptr, 16), 0);
}

TEST (CaptureLevelPackets, LevelsAboveFullScaleAndTheCorrelationGate)
{
    Meter m;
    levelMeterPrepare (m.ref, 2, 48000.0);
    levelMeterSetRmsWindow (m.ref, 1.0f);
    // Peak 2.0 on the left, 1.2 on the right: Q 4095 (0xFF, bits 11b) and 3840 (0xF0, bits 00).
    pushBlocks (m.ref, 2, 64, 1, [] (int c, long f) { return (f % 2 ? 1.0f : -1.0f) * (c == 0 ? 2.0f : 1.2f); });
    auto p = firstPacket (m.ref);
    ASSERT_EQ (p.size(), 10u);
    EXPECT_EQ (p[1], 0xFF);
    EXPECT_EQ (p[2], 0xF0);
    EXPECT_EQ (p[5], 0xC0);
    EXPECT_EQ (p[6], 0xC0);
    EXPECT_EQ (p[7], 0x00);   // identical up to gain: +1

    // RMS of exactly 1e-4 on one side enables the correlation bytes; just below disables them.
    for (const auto& [rms, enabled] : { std::pair { 1.0e-4f, true }, std::pair { 0.99e-4f, false } })
    {
        m->channelLevels[0].rms = rms;
        m->channelLevels[1].rms = 0.0f;
        m->channelLevels[0].correlation = -1.0f;
        m->channelLevels[1].correlation = -1.0f;
        p = firstPacket (m.ref);
        EXPECT_EQ (p[7], enabled ? 255 : 0) << rms;
        EXPECT_EQ (p[8], enabled ? 255 : 0) << rms;
    }
}
} // namespace
} // namespace zv::capture
