// The dialogue anchor meter: delay, speech gating, block gate, publication, flush; and the
// whole dialogue chain on synthesised speech between music.
#include "DialogueFixtures.h"

#include "loudness/KWeighting.h"
#include "loudness/dialogue/AnchorMeasurement.h"
#include "loudness/dialogue/DialogueAnchorMeter.h"
#include "loudness/dialogue/DialogueDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace zv::dialogue
{
namespace
{
using namespace zv::dialogue::test;

constexpr double kRate = 48000.0;
constexpr int kDelay = 98304; // 2.048 s at 48 kHz
constexpr double kTwoPi = 6.283185307179586;

// BS.1770: a 1 kHz sine on one channel reads 20 log10(amplitude) - 3.01 LKFS.
double sineLoudness (double amplitude)
{
    return 20.0 * std::log10 (amplitude) - 3.0103;
}

struct Segment
{
    double seconds;
    double amplitude; // of a 1 kHz sine
    bool speech;
};

// Feeds a sequence of sine segments in blocks of 480 frames. The mask says speech 2.048 s
// after a speech segment starts, as the classifier's late decisions would, so that it lines
// up with the meter's delayed audio. Channel c carries the sine times gains[c].
struct Feeder
{
    Feeder (DialogueAnchorMeter& m, std::vector<double> channelGains = { 1.0 })
        : meter (m), gains (std::move (channelGains))
    {
    }

    DialogueAnchorMeter& meter;
    std::vector<double> gains;
    std::array<bool, 3> flags { true, true, true };
    double time = -1.0;

    std::vector<bool> speechHistory; // per sample fed, content is speech
    long long fed = 0;

    void feed (const std::vector<Segment>& segments, const std::function<void()>& afterBlock = {})
    {
        std::vector<float> samples;
        std::vector<bool> isSpeech;
        for (const auto& s : segments)
        {
            const auto n = static_cast<std::size_t> (std::lround (s.seconds * kRate));
            for (std::size_t i = 0; i < n; ++i)
            {
                const auto t = static_cast<double> (samples.size()) / kRate;
                samples.push_back (static_cast<float> (s.amplitude * std::sin (kTwoPi * 1000.0 * t)));
                isSpeech.push_back (s.speech);
            }
        }

        const int block = 480;
        const int channels = static_cast<int> (gains.size());
        juce::AudioBuffer<float> buffer (channels, block);
        std::vector<float> mask (block);
        for (std::size_t start = 0; start + block <= samples.size(); start += block)
        {
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < block; ++i)
                {
                    const double v = samples[start + static_cast<std::size_t> (i)];
                    buffer.setSample (c, i, static_cast<float> (gains[static_cast<std::size_t> (c)] * v));
                }
            for (int i = 0; i < block; ++i)
            {
                speechHistory.push_back (isSpeech[start + static_cast<std::size_t> (i)]);
                const long long lagged = fed + i - kDelay;
                mask[static_cast<std::size_t> (i)] = lagged >= 0 && speechHistory[static_cast<std::size_t> (lagged)] ? 1.0f : 0.0f;
            }
            meter.process (buffer, mask, flags, time);
            fed += block;
            if (time >= 0.0)
                time += block / kRate;
            if (afterBlock)
                afterBlock();
        }
    }
};

TEST (DialogueAnchorMeter, PublishesSpeechLoudnessOnlyAfterTwoSecondsOfSpeech)
{
    DialogueAnchorMeter meter;
    meter.prepare (1, kRate);
    ASSERT_EQ (meter.delayLength(), kDelay);
    ASSERT_EQ (meter.subBlockLength(), 4800);

    Feeder feeder { meter };
    bool sawEarlyValue = false;
    uint64_t speechAtPublication = 0;
    feeder.feed ({ { 8.0, 0.1, true } }, [&] {
        // Nothing is measured while the delay fills: no block values, no speech.
        if (meter.processedSamples() <= static_cast<uint64_t> (kDelay))
        {
            EXPECT_EQ (meter.blockValueCount(), 0);
            EXPECT_EQ (meter.speechSamples(), 0u);
        }
        const bool published = std::isfinite (meter.integratedDialogueLoudness());
        if (published && speechAtPublication == 0)
            speechAtPublication = meter.speechSamples();
        if (! published && meter.speechSamples() >= 2 * 48000)
            sawEarlyValue = true; // should have been published by now
    });

    EXPECT_FALSE (sawEarlyValue);
    EXPECT_GE (speechAtPublication, 96000u);
    EXPECT_LT (speechAtPublication, 96000u + 480u);
    EXPECT_NEAR (meter.integratedDialogueLoudness(), sineLoudness (0.1), 0.05);
    EXPECT_NEAR (meter.shortTermDialogueLoudness(), sineLoudness (0.1), 0.05);
}

TEST (DialogueAnchorMeter, IgnoresNonSpeechEvenWhileFlagsStillSaySpeech)
{
    // Speech at -23 LKFS between far louder non-speech. The flags stay set throughout, so
    // only the per-sample mask separates the two: blocks that straddle a change must not
    // take in the loud energy.
    DialogueAnchorMeter meter;
    meter.prepare (1, kRate);
    Feeder feeder { meter };
    feeder.feed ({ { 6.0, 0.1, true }, { 5.0, 0.9, false }, { 6.0, 0.1, true }, { 5.0, 0.9, false } });

    EXPECT_NEAR (meter.integratedDialogueLoudness(), sineLoudness (0.1), 0.05);

    // The non-speech blocks are recorded as -100; after seven of them the short-term value
    // has nothing left.
    const auto values = meter.blockValues();
    ASSERT_GE (values.size(), 7u);
    EXPECT_TRUE (std::all_of (values.end() - 7, values.end(), [] (double v) { return v == -100.0; }));
    EXPECT_EQ (meter.shortTermDialogueLoudness(), -std::numeric_limits<double>::infinity());
    // A block whose only speech is the first 100 ms after the loud tone still carries the
    // K-weighting's ringing of that tone (about +0.08 dB); later blocks settle to the level.
    for (double v : values)
        EXPECT_TRUE (v == -100.0 || std::abs (v - sineLoudness (0.1)) < 0.1) << v;
}

TEST (DialogueAnchorMeter, GatesQuietBlocksAndMeasuresOnlyTheFirstThreeChannels)
{
    // Dialogue at about -75 LKFS: recorded as block values, never integrated.
    {
        DialogueAnchorMeter meter;
        meter.prepare (1, kRate);
        Feeder feeder { meter };
        const double amplitude = std::pow (10.0, (-75.0 + 3.0103) / 20.0);
        feeder.feed ({ { 6.0, amplitude, true } });
        const auto values = meter.blockValues();
        ASSERT_FALSE (values.empty());
        EXPECT_NEAR (values.back(), -75.0, 0.05);
        EXPECT_EQ (meter.integratedDialogueLoudness(), -std::numeric_limits<double>::infinity());
    }

    // Four channels: channels 1 and 2 carry the same as channel 0, so three equal channels
    // read 10 log10(3) above one; a loud channel 3 changes nothing.
    for (double fourth : { 0.0, 8.0 })
    {
        DialogueAnchorMeter meter;
        meter.prepare (4, kRate);
        Feeder feeder { meter, { 1.0, 1.0, 1.0, fourth } };
        feeder.feed ({ { 6.0, 0.1, true } });
        EXPECT_NEAR (meter.integratedDialogueLoudness(), sineLoudness (0.1) + 10.0 * std::log10 (3.0), 0.05) << fourth;
    }

    // A channel whose classifier does not say speech adds no energy.
    {
        DialogueAnchorMeter meter;
        meter.prepare (3, kRate);
        Feeder feeder { meter, { 1.0, 1.0, 1.0 } };
        feeder.flags = { true, false, false };
        feeder.feed ({ { 6.0, 0.1, true } });
        EXPECT_NEAR (meter.integratedDialogueLoudness(), sineLoudness (0.1), 0.05);
    }
}

TEST (DialogueAnchorMeter, StampsBlocksWithTheTimeOfTheirDelayedAudio)
{
    DialogueAnchorMeter meter;
    meter.prepare (1, kRate);
    Feeder feeder { meter };
    feeder.time = 10.0;
    feeder.feed ({ { 4.0, 0.1, true } });
    const auto times = meter.blockTimes();
    ASSERT_GE (times.size(), 3u);
    // The first measured sample is the first one fed, which was stamped 10.0 s.
    for (std::size_t k = 0; k < times.size(); ++k)
        EXPECT_NEAR (times[k], 10.0 + 0.1 * static_cast<double> (k), 1e-9) << k;
}

TEST (DialogueAnchorMeter, IgnoresShortMasksAndFlushesWithoutSpeech)
{
    DialogueAnchorMeter meter;
    meter.prepare (2, kRate);

    // A mask shorter than the block: nothing happens.
    juce::AudioBuffer<float> buffer (2, 480);
    buffer.clear();
    meter.process (buffer, std::vector<float> (479, 1.0f), { true, true, true });
    EXPECT_EQ (meter.processedSamples(), 0u);

    // Flushing an empty meter only clears.
    meter.flushAndReset();
    EXPECT_EQ (meter.blockValueCount(), 0);
    EXPECT_EQ (meter.integratedDialogueLoudness(), -std::numeric_limits<double>::infinity());

    // After a measurement, the flush keeps the integrated value and the stored blocks but
    // restarts the short-term value and the delay.
    Feeder feeder { meter, { 1.0, 1.0 } };
    feeder.feed ({ { 6.0, 0.1, true } });
    const double integrated = meter.integratedDialogueLoudness();
    const auto stored = meter.blockValues().size();
    ASSERT_TRUE (std::isfinite (integrated));
    meter.flushAndReset();
    EXPECT_EQ (meter.integratedDialogueLoudness(), integrated);
    EXPECT_GE (meter.blockValues().size(), stored);
    EXPECT_EQ (meter.blockValueCount(), 0);
    EXPECT_EQ (meter.shortTermDialogueLoudness(), -std::numeric_limits<double>::infinity());

    meter.reset();
    EXPECT_EQ (meter.integratedDialogueLoudness(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE (meter.blockValues().empty());
    EXPECT_EQ (meter.speechSamples(), 0u);
}

// ---------------------------------------------------------------------------------------
// Whole chain on synthesised speech between music.

// BS.1770-4 integrated loudness of a mono signal: K-weighting, 400 ms blocks every 100 ms,
// absolute gate -70 LKFS, relative gate -10 LU.
double bs1770Integrated (const std::vector<float>& x, double rate)
{
    const auto k = zv::loudness::designKWeighting (rate);
    zv::loudness::KWeightingFilter filter;
    std::vector<double> squares (x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double y = filter.process (k, static_cast<double> (x[i]));
        squares[i] = y * y;
    }
    const auto blockLength = static_cast<std::size_t> (0.4 * rate);
    const auto hop = static_cast<std::size_t> (0.1 * rate);
    std::vector<double> blocks;
    for (std::size_t start = 0; start + blockLength <= squares.size(); start += hop)
    {
        double sum = 0.0;
        for (std::size_t i = start; i < start + blockLength; ++i)
            sum += squares[i];
        blocks.push_back (sum / static_cast<double> (blockLength));
    }
    const auto gatedMean = [&] (double threshold) {
        double sum = 0.0;
        int n = 0;
        for (double e : blocks)
            if (10.0 * std::log10 (e) - 0.691 > threshold)
            {
                sum += e;
                ++n;
            }
        return n > 0 ? sum / n : 0.0;
    };
    const double relative = 10.0 * std::log10 (gatedMean (-70.0)) - 0.691 - 10.0;
    return 10.0 * std::log10 (gatedMean (relative)) - 0.691;
}

// A jump back replays a stretch the meter measured: its blocks replace the earlier ones
// instead of counting the replayed dialogue twice. The flush at the jump measures the delayed
// end of the first pass where it lies on the timeline.
TEST (DialogueAnchorMeter, AReplayedStretchReplacesWhatTheEarlierPassMeasuredThere)
{
    DialogueAnchorMeter meter;
    meter.prepare (1, kRate);
    Feeder feeder { meter };
    feeder.time = 0.0;
    feeder.feed ({ { 5.0, 0.5, true }, { 5.0, 0.05, true } }); // loud, then quiet speech
    meter.flushAndReset();                                     // a jump back to 5 s
    feeder.time = 5.0;
    feeder.feed ({ { 5.0, 0.05, true } }); // the same quiet speech again (the sine's phase at 5 s is 0)
    meter.flushAndReset();

    // Each 400 ms window of 0..10 s once, as one pass measures it: 47 loud, 3 across the step
    // (0.3, 0.2, 0.1 s loud), and quiet speech in those starting from 5.0 to 7.9 s; the last
    // 2.048 s before a flush come out of the delay with no speech decision.
    const auto energy = [] (double amplitude) { return std::pow (10.0, (sineLoudness (amplitude) + 0.691) / 10.0); };
    double sum = 47.0 * energy (0.5) + 30.0 * energy (0.05);
    for (const double loud : { 0.75, 0.5, 0.25 })
        sum += loud * energy (0.5) + (1.0 - loud) * energy (0.05);
    EXPECT_NEAR (meter.integratedDialogueLoudness(), 10.0 * std::log10 (sum / 80.0) - 0.691, 0.05);

    auto times = meter.blockTimes();
    ASSERT_EQ (times.size(), 97u);
    std::sort (times.begin(), times.end());
    for (std::size_t k = 0; k < times.size(); ++k)
        EXPECT_NEAR (times[k], 0.1 * static_cast<double> (k), 1e-6) << k;
}

TEST (DialogueChain, MeasuresTheSpeechOfAProgrammeAndNotItsMusic)
{
    if (! speechSynthesiserAvailable())
        GTEST_SKIP() << "espeak-ng is not installed: the speech material cannot be made "
                        "(apt-get install espeak-ng)";

    const char* lines[] = {
        "Good evening. Tonight we look at the harbour project and what it means for the town. "
        "The council will vote next week, and both sides say they are confident.",
        "Engineers expect the work to take three years. Local shops worry about the noise, "
        "but the fishermen hope that the new quay will bring more visitors in the summer.",
    };

    std::vector<float> programme, speechOnly;
    const auto append = [] (std::vector<float>& to, const std::vector<float>& from) {
        to.insert (to.end(), from.begin(), from.end());
    };
    unsigned seed = 21;
    for (const char* line : lines)
    {
        auto speech = synthesiseSpeech (line, "en-us", 165, kRate, 0.25f);
        ASSERT_TRUE (speech.has_value());
        append (programme, *speech);
        append (speechOnly, *speech);
        // Music, straight after the speech, louder than the dialogue. The speech decisions
        // come in 512 ms steps and their edges land up to about half a second off the
        // speech's own edges, so music that sits far above the dialogue right next to it
        // leaks in; a few dB above keeps that within the tolerance.
        auto music = seed % 2 == 1 ? band (10.0, kRate, seed) : chordProgression (10.0, kRate, 0.5, seed);
        setRms (music, 0.05f);
        append (programme, music);
        ++seed;
    }
    // Let the last decisions reach the delayed audio.
    append (programme, std::vector<float> (static_cast<std::size_t> (3 * kRate), 0.0f));

    DialogueDetector detector;
    DialogueAnchorMeter meter;
    detector.prepare (kRate, 1);
    meter.prepare (1, kRate);
    std::vector<float> mask;
    mask.reserve (512);
    juce::AudioBuffer<float> buffer (1, 512);
    for (std::size_t start = 0; start + 512 <= programme.size(); start += 512)
    {
        buffer.copyFrom (0, 0, programme.data() + start, 512);
        detector.process (buffer, mask);
        meter.process (buffer, mask, detector.instanceSpeechFlags());
    }

    const double reference = bs1770Integrated (speechOnly, kRate);
    const double whole = bs1770Integrated (programme, kRate);
    const double dialogue = meter.integratedDialogueLoudness();
    std::printf ("  dialogue %.2f LUFS, speech-only BS.1770 %.2f LUFS, whole programme %.2f LUFS, speech %.1f %%\n",
                 dialogue, reference, whole, detector.speechPercentage());

    ASSERT_GT (whole, reference + 2.5) << "the music should raise the programme's loudness";
    EXPECT_NEAR (dialogue, reference, 1.0);
}
} // namespace
} // namespace zv::dialogue

namespace zv::dialogue
{
namespace
{
// The block store is bounded: past its limit the oldest blocks leave, and their energy
// leaves the integrated value with them (a sliding window over the last blocks).
TEST (DialogueAnchorMeter, KeepsAtMostItsBlockLimitAndIntegratesOnlyThoseBlocks)
{
    DialogueAnchorMeter meter;
    meter.prepare (1, kRate);
    meter.setBlockLimit (30); // 3 s of blocks
    Feeder feeder { meter };
    feeder.time = 0.0;
    // Measured up to 18 - 2.048 s: the last 30 blocks start at 12.5 s and later, well inside
    // the quiet part.
    feeder.feed ({ { 10.0, 0.5, true }, { 8.0, 0.01, true } });

    const auto values = meter.blockValues();
    const auto times = meter.blockTimes();
    ASSERT_EQ (values.size(), 30u);
    ASSERT_EQ (times.size(), 30u);
    EXPECT_TRUE (std::is_sorted (times.begin(), times.end()));
    EXPECT_GT (times.front(), 12.4);
    for (double v : values)
        EXPECT_NEAR (v, sineLoudness (0.01), 0.02);
    EXPECT_NEAR (meter.integratedDialogueLoudness(), sineLoudness (0.01), 0.02);

    // A smaller limit drops at once; the default keeps 24 hours of blocks.
    meter.setBlockLimit (5);
    EXPECT_EQ (meter.blockValues().size(), 5u);
    EXPECT_EQ (DialogueAnchorMeter::kMaxBlocks, 864000u);
}
} // namespace
} // namespace zv::dialogue

namespace zv::dialogue
{
namespace
{
// The measuring path as plain per-frame code, the form it had before it was tuned: each
// delayed frame through KWeightingFilter::process per channel, the flagged squares summed in
// channel order, the sub-blocks kept in the array. The tuned path must give the same
// blocks and frame energies to the bit.
struct PlainAnchorMeasurement
{
    struct Frame
    {
        double energy;
        bool anyFlagged;
    };
    std::vector<AnchorBlock> blocks;
    std::vector<Frame> frames;

    int channels = 0, measured = 0, delayLength = 0, subBlockLength = 0;
    double rate = 0.0;
    zv::loudness::KWeightingCoefficients k;
    std::array<zv::loudness::KWeightingFilter, 3> filters {};
    std::vector<float> delay;
    int delayPos = 0, delayFill = 0;
    std::array<AnchorBlock, 4> sub {};
    int subIndex = 0;
    uint64_t completed = 0;

    PlainAnchorMeasurement (int numChannels, double sampleRate)
        : channels (numChannels), measured (std::min (numChannels, 3)),
          delayLength (static_cast<int> (std::lround (2.048 * sampleRate))),
          subBlockLength (static_cast<int> (std::lround (0.1 * sampleRate))), rate (sampleRate),
          k (zv::loudness::designKWeighting (sampleRate)),
          delay (static_cast<std::size_t> (delayLength) * static_cast<std::size_t> (measured), 0.0f)
    {
    }

    void clear()
    {
        for (auto& f : filters)
            f.reset();
        std::fill (delay.begin(), delay.end(), 0.0f);
        delayPos = delayFill = subIndex = 0;
        completed = 0;
        sub = {};
    }

    uint64_t process (const float* const* input, int numInput, int stride, int n, const float* mask, const bool* flags,
                      double time)
    {
        uint64_t speechCount = 0;
        bool anyFlagged = false;
        for (int c = 0; c < measured; ++c)
            anyFlagged = anyFlagged || flags[c];
        for (int i = 0; i < n; ++i)
        {
            double delayed[3] {};
            for (int c = 0; c < measured; ++c)
            {
                float& slot = delay[static_cast<std::size_t> (delayPos * measured + c)];
                delayed[c] = slot;
                slot = input != nullptr && c < numInput ? input[c][static_cast<std::ptrdiff_t> (i) * stride] : 0.0f;
            }
            delayPos = (delayPos + 1) % delayLength;
            if (delayFill < delayLength)
            {
                ++delayFill;
                continue;
            }
            auto& s = sub[static_cast<std::size_t> (subIndex)];
            if (s.samples == 0)
                s.startTime = time < 0.0 ? -1.0 : time + (i - delayLength) * (1.0 / rate);
            double energy = 0.0;
            for (int c = 0; c < measured; ++c)
            {
                const double y = filters[static_cast<std::size_t> (c)].process (k, delayed[c]);
                if (flags[c])
                    energy += y * y;
            }
            frames.push_back ({ energy, anyFlagged });
            s.frameEnergy += energy;
            if (mask != nullptr && mask[i] > 0.5f)
            {
                ++speechCount;
                ++s.speechSamples;
                if (anyFlagged)
                {
                    s.energy += energy;
                    ++s.gatedSamples;
                }
            }
            if (++s.samples == subBlockLength)
            {
                if (++completed > 3)
                {
                    AnchorBlock b;
                    for (int j = 1; j <= 4; ++j)
                    {
                        const auto& o = sub[static_cast<std::size_t> ((subIndex + j) % 4)];
                        if (j == 1)
                            b.startTime = o.startTime;
                        b.energy += o.energy;
                        b.speechSamples += o.speechSamples;
                        b.gatedSamples += o.gatedSamples;
                        b.samples += o.samples;
                        b.frameEnergy += o.frameEnergy;
                    }
                    blocks.push_back (b);
                }
                subIndex = (subIndex + 1) % 4;
                sub[static_cast<std::size_t> (subIndex)] = {};
            }
        }
        return speechCount;
    }
};

struct RecordingSink
{
    std::vector<AnchorBlock> blocks;
    std::vector<PlainAnchorMeasurement::Frame> frames;
    void onFrame (double energy, bool anyFlagged) { frames.push_back ({ energy, anyFlagged }); }
    void onBlock (const AnchorBlock& block) { blocks.push_back (block); }
};

// The measuring loop as the meter compiles it: for baseline x86-64 and, where the processor
// has it, for AVX.
using MeasureCopy = uint64_t (*) (AnchorMeasurement&, const float* const*, int, int, int, const float*, const bool*,
                                  double, RecordingSink&);

uint64_t measureBaseline (AnchorMeasurement& m, const float* const* in, int channels, int stride, int n, const float* mask,
                          const bool* flags, double time, RecordingSink& sink)
{
    return m.process (in, channels, stride, n, mask, flags, time, sink);
}

#if ZV_SIMD_AVX_CLONES
ZV_TARGET_AVX uint64_t measureAvx (AnchorMeasurement& m, const float* const* in, int channels, int stride, int n,
                                   const float* mask, const bool* flags, double time, RecordingSink& sink)
{
    return m.process (in, channels, stride, n, mask, flags, time, sink);
}
#endif

std::vector<std::pair<const char*, MeasureCopy>> measureCopies()
{
    std::vector<std::pair<const char*, MeasureCopy>> copies { { "baseline", &measureBaseline } };
#if ZV_SIMD_AVX_CLONES
    if (zv::simd::useAvx())
        copies.emplace_back ("avx", &measureAvx);
#endif
    return copies;
}

TEST (AnchorMeasurement, AgreesWithThePlainPerFrameLoopToTheBit)
{
    // Interleaved noise with loud and quiet stretches, host blocks of changing length, masks
    // that switch inside a block, every combination of flags, a flush in the middle; 1, 2, 3
    // and 6 channels (only the first three are measured); every copy of the loop.
    for (const auto& [copyName, measureWith] : measureCopies())
    for (const int channels : { 1, 2, 3, 6 })
    {
        SCOPED_TRACE (copyName);
        std::mt19937 random (5 + static_cast<unsigned> (channels));
        SCOPED_TRACE (channels);
        AnchorMeasurement tuned;
        tuned.prepare (channels, kRate);
        PlainAnchorMeasurement plain (channels, kRate);
        RecordingSink sink;

        std::normal_distribution<float> noise (0.0f, 1.0f);
        std::uniform_int_distribution<int> length (1, 1200);
        std::vector<float> frames, mask;
        std::vector<const float*> starts (static_cast<std::size_t> (channels));
        double time = 10.0;
        for (int call = 0; call < 1000; ++call)
        {
            const int n = length (random);
            const float level = (call / 40) % 3 == 0 ? 1.0e-4f : (call / 40) % 3 == 1 ? 0.3f : 0.0f;
            frames.resize (static_cast<std::size_t> (n * channels));
            for (auto& v : frames)
                v = level * noise (random);
            mask.assign (static_cast<std::size_t> (n), (call / 7) % 2 == 0 ? 1.0f : 0.0f);
            std::fill (mask.begin(), mask.begin() + n / 3, (call / 5) % 2 == 0 ? 1.0f : 0.0f);
            const bool flags[3] = { call % 2 == 0, call % 4 < 2, call % 8 < 4 };
            for (int c = 0; c < channels; ++c)
                starts[static_cast<std::size_t> (c)] = frames.data() + c;

            const auto a = measureWith (tuned, starts.data(), channels, channels, n, mask.data(), flags, time, sink);
            const auto b = plain.process (starts.data(), channels, channels, n, mask.data(), flags, time);
            ASSERT_EQ (a, b) << "call " << call;
            time += n / kRate;

            if (call == 500)
            {
                // A flush: 2.048 s of silence without speech, then a clean start.
                const bool none[3] = {};
                measureWith (tuned, nullptr, channels, 1, kDelay, nullptr, none, -1.0, sink);
                plain.process (nullptr, channels, 1, kDelay, nullptr, none, -1.0);
                tuned.clearStreaming();
                plain.clear();
            }
        }

        ASSERT_GT (plain.blocks.size(), 60u);
        EXPECT_GT (std::count_if (plain.blocks.begin(), plain.blocks.end(),
                                  [] (const AnchorBlock& b) { return b.gatedSamples > 0 && b.energy > 0.0; }),
                   10);
        ASSERT_EQ (sink.blocks.size(), plain.blocks.size());
        ASSERT_EQ (sink.frames.size(), plain.frames.size());
        int blockMismatches = 0, frameMismatches = 0;
        for (std::size_t i = 0; i < plain.blocks.size(); ++i)
        {
            const auto& x = sink.blocks[i];
            const auto& y = plain.blocks[i];
            blockMismatches += x.energy == y.energy && x.frameEnergy == y.frameEnergy && x.speechSamples == y.speechSamples
                                       && x.gatedSamples == y.gatedSamples && x.samples == y.samples && x.startTime == y.startTime
                                 ? 0
                                 : 1;
        }
        for (std::size_t i = 0; i < plain.frames.size(); ++i)
            frameMismatches += sink.frames[i].energy == plain.frames[i].energy
                                       && sink.frames[i].anyFlagged == plain.frames[i].anyFlagged
                                 ? 0
                                 : 1;
        EXPECT_EQ (blockMismatches, 0) << "of " << plain.blocks.size() << " blocks";
        EXPECT_EQ (frameMismatches, 0) << "of " << plain.frames.size() << " frames";
    }
}
} // namespace
} // namespace zv::dialogue
