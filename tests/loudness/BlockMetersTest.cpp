/*
 * Feeds synthetic blocks to computeBlockMeters and checks the peaks, RMS, held values and
 * correlations it leaves in BlockMeterState. Held values and the RMS sum carry over from block to
 * block, so the tests that look at them pass several blocks through one state, while peak and
 * correlation follow the latest block. prepareBlockMeters sets the RMS window and is needed only
 * where RMS is read; peaks and correlations also work on a default state. The correlation lists
 * are kept as text, turned into index pairs by parseSlots and compared slot by slot with the
 * readings for orthogonal tones.
 */
#include "loudness/BlockMeters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace zv::loudness
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// Every sample equals value, so the expected peak and RMS are both its magnitude. frames may be 0,
// which gives a block that has channels but no samples.
juce::AudioBuffer<float> constantBlock (int channels, int frames, float value)
{
    juce::AudioBuffer<float> b (channels, frames);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (b.getWritePointer (c), value, frames);
    return b;
}

TEST (BlockMeters, PeakAndHeldPeakFollowTheThreshold)
{
    BlockMeterState s;
    prepareBlockMeters (s, 1.0, 48000.0);
    auto loud = constantBlock (2, 512, 0.0f);
    // The peak is the largest magnitude, so -0.5 has to read as 0.5. The channels get different
    // levels to show that they are metered apart.
    loud.setSample (0, 100, -0.5f);
    loud.setSample (1, 7, 0.25f);
    computeBlockMeters (s, loud, 2, CorrelationFamily::otherHosts);
    EXPECT_EQ (s.channelMeters[0].peak, 0.5f);
    EXPECT_EQ (s.channelMeters[1].peak, 0.25f);
    EXPECT_EQ (s.channelMeters[0].heldPeak, 0.5f);

    computeBlockMeters (s, constantBlock (2, 512, 0.001f), 2, CorrelationFamily::otherHosts); // exactly 0.001: not held
    EXPECT_EQ (s.channelMeters[0].peak, 0.001f);
    EXPECT_EQ (s.channelMeters[0].heldPeak, 0.5f);

    // An empty block still counts as a block: the peak drops to 0 instead of keeping 0.001, and
    // the held peak is left alone.
    computeBlockMeters (s, constantBlock (2, 0, 0.0f), 2, CorrelationFamily::otherHosts); // no frames
    EXPECT_EQ (s.channelMeters[0].peak, 0.0f);
    EXPECT_EQ (s.channelMeters[1].heldPeak, 0.25f);
}

TEST (BlockMeters, RmsWindowLengthsFollowTheChoice)
{
    // The choice picks 70, 100 or 130 ms: 0.07 x 48000 = 3360, 0.1 x 48000 = 4800, 0.13 x 48000 =
    // 6240. A fractional 2.4 acts as 2 (0.13 x 44100 = 5733), 7.0 falls back to 100 ms, and a rate
    // of 0 gives length 0.
    EXPECT_EQ (rmsWindowSamplesFor (0.0, 48000.0), 3360);
    EXPECT_EQ (rmsWindowSamplesFor (1.0, 48000.0), 4800);
    EXPECT_EQ (rmsWindowSamplesFor (2.0, 48000.0), 6240);
    EXPECT_EQ (rmsWindowSamplesFor (2.4, 44100.0), 5733);
    EXPECT_EQ (rmsWindowSamplesFor (7.0, 44100.0), 4410);
    EXPECT_EQ (rmsWindowSamplesFor (1.0, 0.0), 0);
}

// 512-frame blocks whose samples all equal the block number k (k = 1, 2, ...): a 4800-sample
// window completes on the tenth block and covers 5120 samples, RMS = sqrt(sum k^2 / 10).
TEST (BlockMeters, RmsCoversEveryBlockOfTheWindow)
{
    BlockMeterState s;
    prepareBlockMeters (s, 1.0, 48000.0);
    for (int k = 1; k <= 9; ++k)
    {
        computeBlockMeters (s, constantBlock (1, 512, 0.01f * static_cast<float> (k)), 2, CorrelationFamily::otherHosts);
        // Nine blocks hold 4608 samples, short of 4800, so no partial RMS may show yet.
        EXPECT_EQ (s.channelMeters[0].rms, 0.0f) << k;
    }
    computeBlockMeters (s, constantBlock (1, 512, 0.1f), 2, CorrelationFamily::otherHosts);
    // The squares add up to 385, so the expected value is 0.01 x sqrt(38.5), about 0.062. Dividing
    // by 4800 instead of the 5120 samples seen would give about 0.064.
    const double expected = 0.01 * std::sqrt ((1 + 4 + 9 + 16 + 25 + 36 + 49 + 64 + 81 + 100) / 10.0);
    EXPECT_NEAR (s.channelMeters[0].rms, expected, 1e-5);
    EXPECT_NEAR (s.channelMeters[0].heldRms, expected, 1e-5);
    // The 320 samples beyond 4800 are not carried over, so the next window takes ten blocks again.
    EXPECT_EQ (s.rmsSampleCount, 0);

    // Silence afterwards: rms falls to 0, the held values stay.
    for (int k = 0; k < 10; ++k)
        computeBlockMeters (s, constantBlock (1, 512, 0.0f), 2, CorrelationFamily::otherHosts);
    EXPECT_EQ (s.channelMeters[0].rms, 0.0f);
    EXPECT_NEAR (s.channelMeters[0].heldRms, expected, 1e-5);
    EXPECT_EQ (s.channelMeters[0].heldPeak, 0.1f);

    // Window shortened mid-way: the next block already completes it.
    prepareBlockMeters (s, 2.0, 48000.0);
    // Eight blocks give 4096 samples, below the 6240 of this choice, so the window is still open.
    for (int k = 0; k < 8; ++k)
        computeBlockMeters (s, constantBlock (1, 512, 0.5f), 2, CorrelationFamily::otherHosts);
    // Only the length changes; the 4096 samples gathered so far stay counted. The ninth block
    // brings them to 4608, past 3360, and the RMS covers them all: dividing by 3360 would read
    // about 0.59 instead of 0.5.
    s.rmsWindowSamples = rmsWindowSamplesFor (0.0, 48000.0);
    computeBlockMeters (s, constantBlock (1, 512, 0.5f), 2, CorrelationFamily::otherHosts);
    EXPECT_NEAR (s.channelMeters[0].rms, 0.5f, 1e-6);

    // Without a window length, RMS never changes.
    BlockMeterState unprepared;
    // Twenty blocks are 10240 samples, more than the longest window of 6240.
    for (int k = 0; k < 20; ++k)
        computeBlockMeters (unprepared, constantBlock (1, 512, 0.5f), 2, CorrelationFamily::otherHosts);
    EXPECT_EQ (unprepared.channelMeters[0].rms, 0.0f);
}

TEST (BlockMeters, StereoCorrelationOfIdenticalInvertedAndOneSilentChannel)
{
    // With rightGain 0 the right channel has no energy to normalise by; the reading must then be 0
    // and not NaN, which EXPECT_NEAR would reject.
    struct Case { float rightGain; float expected; };
    for (const auto c : { Case { 1.0f, 1.0f }, Case { -1.0f, -1.0f }, Case { 0.0f, 0.0f } })
    {
        juce::AudioBuffer<float> b (2, 480);
        for (int i = 0; i < 480; ++i)
        {
            const auto v = static_cast<float> (0.5 * std::sin (twoPi * i / 48.0));
            b.setSample (0, i, v);
            b.setSample (1, i, c.rightGain * v);
        }
        BlockMeterState s;
        computeBlockMeters (s, b, 2, CorrelationFamily::otherHosts);
        EXPECT_NEAR (s.channelMeters[0].correlation, c.expected, 1e-5);
        EXPECT_NEAR (s.channelMeters[1].correlation, c.expected, 1e-5);
    }

    // A mono block in stereo mode: levels but no correlation.
    BlockMeterState s;
    computeBlockMeters (s, constantBlock (1, 64, 0.3f), 2, CorrelationFamily::otherHosts);
    EXPECT_EQ (s.channelMeters[0].peak, 0.3f);
    EXPECT_EQ (s.channelMeters[0].correlation, 0.0f);
    EXPECT_EQ (s.channelMeters[1].correlation, 0.0f);
}

// The correlation lists, transcribed independently: "a-b" per slot, "-" for a slot that stays 0.
struct ListCase
{
    int mode;
    CorrelationFamily family;
    // Token k names the two channel indices whose correlation goes to channelMeters[k]. A pair may
    // appear twice, and 2-2 sets a channel against itself.
    const char* slots;
};

const ListCase listCases[] = {
    { 2, CorrelationFamily::otherHosts, "0-1 0-1" },
    { 5, CorrelationFamily::otherHosts, "0-1 0-2 1-2 1-4 3-4 0-3" },
    { 6, CorrelationFamily::otherHosts, "0-1 0-2 1-2 1-5 4-5 0-4" },
    { 7, CorrelationFamily::proToolsFamily, "0-1 1-4 2-2 4-6 3-4 3-5 5-6 0-3" },
    { 8, CorrelationFamily::otherHosts, "0-1 1-5 2-3 5-7 4-5 4-6 6-7 0-4" },
    { 9, CorrelationFamily::otherHosts, "0-1 0-2 1-2 1-4 3-4 4-6 5-6 3-5 7-8 0-3" },
    { 10, CorrelationFamily::proToolsFamily, "0-1 0-2 1-2 1-5 4-5 5-7 6-7 4-6 8-9 0-4" },
    { 11, CorrelationFamily::otherHosts, "0-1 0-2 1-2 1-4 3-4 4-6 5-6 3-5 7-8 0-3 9-10 9-10" },
    { 11, CorrelationFamily::proToolsFamily, "0-1 0-2 1-2 1-4 3-4 4-10 9-10 3-9 5-6 0-3 7-8 7-8" },
    { 12, CorrelationFamily::otherHosts, "0-1 0-2 1-2 1-5 4-5 5-7 6-7 4-6 8-9 0-4 10-11 10-11" },
    { 12, CorrelationFamily::proToolsFamily, "0-1 0-2 1-2 1-5 4-5 5-11 6-7 0-4 8-9 8-9 10-11 4-10" },
    { 13, CorrelationFamily::otherHosts, "0-1 0-2 1-2 1-8 3-4 4-8 5-6 4-6 7-8 3-5 9-10 3-7 - - 11-12 0-7" },
    { 13, CorrelationFamily::proToolsFamily, "0-1 0-2 1-2 1-12 3-4 4-12 9-10 4-10 11-12 3-9 5-6 3-11 - - 7-8 0-11" },
    { 14, CorrelationFamily::otherHosts, "0-1 0-2 1-2 1-9 4-5 5-9 6-7 5-7 8-9 4-6 10-11 4-8 12-13 0-8" },
    { 14, CorrelationFamily::proToolsFamily, "0-1 0-2 1-2 1-13 4-5 5-13 6-7 4-12 8-9 0-12 10-11 5-11 12-13 4-10" },
    { 15, CorrelationFamily::otherHosts, "0-1 0-2 1-2 1-8 3-4 4-8 5-6 4-6 7-8 3-5 9-10 3-7 11-12 0-7 13-14 13-14" },
    { 15, CorrelationFamily::proToolsFamily, "0-1 0-2 1-2 1-12 3-4 4-12 9-10 4-10 11-12 3-9 5-6 3-11 13-14 0-11 7-8 7-8" },
    { 16, CorrelationFamily::otherHosts, "0-1 0-2 1-2 1-9 4-5 5-9 6-7 5-7 8-9 4-6 10-11 4-8 12-13 0-8 14-15 14-15" },
    { 16, CorrelationFamily::proToolsFamily, "0-1 0-2 1-2 1-13 4-5 5-13 6-7 4-12 8-9 8-9 10-11 5-11 12-13 4-10 14-15 0-12" },
};

// Returns exactly 16 entries. (-1, -1) marks a slot without a pair, both for "-" and for the
// padding after a short list: mode 2 gives (0, 1) twice and then fourteen empty slots.
std::vector<std::pair<int, int>> parseSlots (const char* text)
{
    std::vector<std::pair<int, int>> slots;
    std::istringstream in (text);
    std::string token;
    while (in >> token)
    {
        if (token == "-")
            slots.emplace_back (-1, -1);
        else
        {
            const auto dash = token.find ('-');
            slots.emplace_back (std::stoi (token.substr (0, dash)), std::stoi (token.substr (dash + 1)));
        }
    }
    slots.resize (16, { -1, -1 });
    return slots;
}

// For every slot (a, b) of a list: channels carry mutually orthogonal tones except that b is
// made a copy of a. Then exactly the slots whose pair lies within {a, b} (and self pairs)
// read 1, every other slot 0.
TEST (BlockMeters, CorrelationListsOfEveryLayoutMode)
{
    constexpr int frames = 512;
    for (const auto& lc : listCases)
    {
        const auto slots = parseSlots (lc.slots);
        for (const auto& [a, b] : slots)
        {
            if (a < 0)
                continue;
            // Channel c runs through c + 1 whole cycles in the 512 frames, so the product of two
            // different tones sums to 0. Partial cycles would leave a remainder and blur the
            // expected zeros.
            juce::AudioBuffer<float> buf (lc.mode, frames);
            for (int c = 0; c < lc.mode; ++c)
                for (int i = 0; i < frames; ++i)
                    buf.setSample (c, i, static_cast<float> (std::sin (twoPi * (c + 1) * i / frames)));
            juce::FloatVectorOperations::copy (buf.getWritePointer (b), buf.getReadPointer (a), frames);

            BlockMeterState s;
            computeBlockMeters (s, buf, lc.mode, lc.family);
            for (size_t k = 0; k < 16; ++k)
            {
                const auto [x, y] = slots[k];
                // For mode 5 with a = 1 and b = 2 only slot 2 (1-2) reads 1; slot 0 (0-1) sets the
                // copied tone against a foreign one and reads 0. Testing x >= 0 first keeps the
                // empty (-1, -1) slots from passing as self pairs.
                const bool inside = x >= 0 && (x == y || ((x == a || x == b) && (y == a || y == b)));
                EXPECT_NEAR (s.channelMeters[k].correlation, inside ? 1.0f : 0.0f, 1e-4)
                    << "mode " << lc.mode << " pair " << a << "-" << b << " slot " << k;
            }
        }
    }
}

TEST (BlockMeters, WideModeWithTooFewChannelsGivesNoCorrelation)
{
    BlockMeterState s;
    // Old readings are planted in slot 14, which a 12-channel block does not reach, to show that
    // the peak is cleared there while the held peak survives.
    s.channelMeters[14].peak = 0.7f;
    s.channelMeters[14].heldPeak = 0.7f;
    computeBlockMeters (s, constantBlock (12, 256, 0.2f), 16, CorrelationFamily::otherHosts);
    for (size_t k = 0; k < 16; ++k)
        EXPECT_EQ (s.channelMeters[k].correlation, 0.0f) << k;
    EXPECT_EQ (s.channelMeters[11].peak, 0.2f);
    EXPECT_EQ (s.channelMeters[14].peak, 0.0f);
    EXPECT_EQ (s.channelMeters[14].heldPeak, 0.7f);

    // More than 16 channels: only the first 16 are metered.
    computeBlockMeters (s, constantBlock (18, 64, 0.4f), 16, CorrelationFamily::otherHosts);
    EXPECT_EQ (s.channelMeters[15].peak, 0.4f);
    // Constant signals read 1, so the mean is not subtracted; without it nothing would be left to
    // correlate.
    EXPECT_NEAR (s.channelMeters[0].correlation, 1.0f, 1e-6);
}
} // namespace
} // namespace zv::loudness
