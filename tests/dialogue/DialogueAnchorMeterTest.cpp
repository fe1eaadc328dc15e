// The dialogue anchor meter: delay, speech gating, block gate, publication, flush; and the
// whole dialogue chain on synthesised speech between music.
#include "DialogueFixtures.h"

#include "loudness/KWeighting.h"
#include "loudness/dialogue/DialogueAnchorMeter.h"
#include "loudness/dialogue/DialogueDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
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
