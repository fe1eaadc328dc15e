// The processor measures the host timeline as it is played: a jump back or a loop replaces
// what the earlier pass measured over the replayed stretch and nothing else, and a first
// pass that starts anywhere measures every 400 ms window of it once. The play head drives
// the transport tracking and the loudness thread as a host does; the expected values come
// from a plain BS.1770 meter that counts every window some pass played once.
#include "tests/plugin/ProcessorSession.h"

#include "tests/support/ReferenceLoudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zv::test
{
namespace
{
using reference::Pass;
constexpr double rate = 48000.0;

long long at (double seconds)
{
    return std::llround (seconds * rate);
}

std::vector<std::vector<float>> stereo (long long frames, const std::function<float (long long)>& value)
{
    std::vector<std::vector<float>> channels (2, std::vector<float> (static_cast<size_t> (frames)));
    for (long long i = 0; i < frames; ++i)
        channels[0][static_cast<size_t> (i)] = channels[1][static_cast<size_t> (i)] = value (i);
    return channels;
}

/** 30 s of a -40 dBFS 1 kHz tone with a +20 dB burst from 9.7 to 10.4 s. */
std::vector<std::vector<float>> burstProgramme()
{
    return stereo (at (30.0), [] (long long i) {
        const double t = static_cast<double> (i) / rate;
        const double level = t >= 9.7 && t < 10.4 ? -20.0 : -40.0;
        return static_cast<float> (std::pow (10.0, level / 20.0) * std::sin (twoPi * 1000.0 * t));
    });
}

size_t storedGatingBlocks (Session& s)
{
    const juce::ScopedLock lock (s.processor->meterMutex);
    return s.processor->loudnessState.load()->internal->blockQueue.size();
}

/** Windows of the reference that pass the absolute gate: the blocks the meter keeps. */
size_t gatedWindows (const std::vector<std::vector<float>>& timeline, const std::vector<Pass>& passes)
{
    size_t n = 0;
    for (const double e : reference::windowEnergies48k (timeline, { 1.0, 1.0 }, reference::measuredWindows (passes, 19200, 4800), 19200))
        n += reference::loudnessOf (e) >= -70.0 ? 1 : 0;
    return n;
}

struct ReplayCase
{
    const char* name;
    std::vector<Pass> passes; // played in order, each after a jump (the first from a start)
};

TEST (ReplayedTimeline, JumpsAndLoopsCountEveryWindowOnce)
{
    const auto programme = burstProgramme();
    const std::vector<ReplayCase> cases {
        { "one pass", { { 0, at (30.0) } } },
        { "back into the middle of a second", { { 0, at (29.0) }, { at (10.5), at (30.0) } } },
        { "back into the burst's last second", { { 0, at (29.0) }, { at (10.0), at (30.0) } } },
        { "forward", { { 0, at (5.0) }, { at (20.0), at (30.0) } } },
        { "the same 10 s three times", { { 0, at (10.0) }, { 0, at (10.0) }, { 0, at (30.0) } } },
    };
    for (const auto& c : cases)
    {
        for (const int block : { 512, 2048 })
        {
            Session s (rate, block);
            s.prepare();
            for (const auto& pass : c.passes)
            {
                s.jumpTo (static_cast<double> (pass.from) / rate);
                s.play (static_cast<double> (pass.to - pass.from) / rate,
                        [&] (int64_t i, int ch) { return programme[static_cast<size_t> (ch)][static_cast<size_t> (i)]; });
            }
            EXPECT_NEAR (s.integrated(), reference::passesIntegrated48k (programme, { 1.0, 1.0 }, c.passes), 0.01)
                << c.name << ", blocks of " << block;
            EXPECT_EQ (storedGatingBlocks (s), gatedWindows (programme, c.passes)) << c.name << ", blocks of " << block;
        }
    }
}

// A -20 dBFS tone in the last 0.4 s of every input second, silence elsewhere: a window lost
// or counted twice changes the integrated value by about a tenth of a decibel.
TEST (ReplayedTimeline, AFirstPassFromAnyStartMeasuresEveryWindow)
{
    const auto input = stereo (at (8.0), [] (long long i) {
        const double t = static_cast<double> (i) / rate;
        const bool on = std::fmod (t, 1.0) >= 0.6;
        return on ? static_cast<float> (0.1 * std::sin (twoPi * 1000.0 * t)) : 0.0f;
    });
    const std::vector<Pass> pass { { 0, at (8.0) } };
    const double expected = reference::passesIntegrated48k (input, { 1.0, 1.0 }, pass);
    const size_t expectedBlocks = gatedWindows (input, pass);

    struct Start
    {
        int offset; // samples after 12 s on the timeline
        int block;
    };
    for (const auto c : { Start { 1, 32 }, Start { 37, 64 }, Start { 97, 333 }, Start { 240, 512 }, Start { 240, 2048 },
                          Start { 400, 1024 }, Start { 511, 4096 } })
    {
        Session s (rate, c.block);
        s.prepare();
        const auto start = at (12.0) + c.offset;
        s.jumpTo (static_cast<double> (start) / rate);
        ASSERT_EQ (s.programmePosition, start);
        s.play (8.0, [&] (int64_t i, int ch) { return input[static_cast<size_t> (ch)][static_cast<size_t> (i - start)]; });
        EXPECT_NEAR (s.integrated(), expected, 0.01) << c.offset << " samples, blocks of " << c.block;
        EXPECT_EQ (storedGatingBlocks (s), expectedBlocks) << c.offset << " samples, blocks of " << c.block;
    }
}
} // namespace
} // namespace zv::test
