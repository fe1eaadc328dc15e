// Measuring a stretch of the timeline again (a jump back, a loop) replaces what the earlier
// pass measured there and nothing else: the meter state fed as the loudness thread feeds it
// (a restart at every start or jump, each chunk stamped with its host time, the replaced
// blocks removed after each chunk) against a plain BS.1770 meter that counts every window
// some pass played once.
#include "loudness/Ebur128State.h"
#include "tests/support/ReferenceLoudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace zv::loudness
{
namespace
{
using test::reference::Pass;
constexpr double rate = 48000.0;
constexpr double twoPi = 6.283185307179586;

long long at (double seconds)
{
    return std::llround (seconds * rate);
}

/** 30 s of a -40 dBFS 1 kHz tone on both channels with a +20 dB burst from 9.7 to 10.4 s. */
const std::vector<std::vector<float>>& burstTimeline()
{
    static const auto timeline = [] {
        std::vector<std::vector<float>> channels (2, std::vector<float> (static_cast<size_t> (at (30.0))));
        for (size_t i = 0; i < channels[0].size(); ++i)
        {
            const double t = static_cast<double> (i) / rate;
            const double level = t >= 9.7 && t < 10.4 ? -20.0 : -40.0;
            channels[0][i] = channels[1][i] = static_cast<float> (std::pow (10.0, level / 20.0) * std::sin (twoPi * 1000.0 * t));
        }
        return channels;
    }();
    return timeline;
}

struct StateDeleter
{
    void operator() (Ebur128State* st) const noexcept { ebur128Destroy (&st); }
};
using StatePtr = std::unique_ptr<Ebur128State, StateDeleter>;

/** Plays passes of a stereo timeline into a state in chunks, as the loudness thread does. */
void play (Ebur128State* st, const std::vector<std::vector<float>>& timeline, const std::vector<Pass>& passes, long long chunk)
{
    std::vector<float> interleaved (static_cast<size_t> (chunk) * 2);
    for (const auto& pass : passes)
    {
        resetStreamingState (st); // a start or a jump
        for (long long pos = pass.from; pos < pass.to; pos += chunk)
        {
            const auto n = std::min (chunk, pass.to - pos);
            for (long long i = 0; i < n; ++i)
                for (size_t c = 0; c < 2; ++c)
                    interleaved[static_cast<size_t> (i) * 2 + c] = timeline[c][static_cast<size_t> (pos + i)];
            ebur128SetTimeStamp (st, static_cast<double> (pos) / rate);
            ASSERT_EQ (ebur128AddFrames (st, interleaved.data(), static_cast<size_t> (n)), ebur128Success);
            eraseReplacedBlocks (st);
        }
    }
}

struct ReplayCase
{
    const char* name;
    std::vector<Pass> passes;
    bool secondsAligned; // every pass starts on the first pass's one-second grid (the range's windows line up)
};

TEST (TimelinePasses, ReplayedStretchesCountOnceAsOnePassCountsThem)
{
    const auto& timeline = burstTimeline();
    // The one-pass value of the programme, from the reference alone.
    ASSERT_NEAR (test::reference::passesIntegrated48k (timeline, { 1.0, 1.0 }, { { 0, at (30.0) } }), -34.765, 0.001);

    const std::vector<ReplayCase> cases {
        { "one pass", { { 0, at (30.0) } }, true },
        { "back into the middle of a second", { { 0, at (29.0) }, { at (10.5), at (30.0) } }, false },
        { "back to the start of the burst's last second", { { 0, at (29.0) }, { at (10.0), at (30.0) } }, true },
        { "forward", { { 0, at (5.0) }, { at (20.0), at (30.0) } }, true },
        { "the same 10 s three times", { { 0, at (10.0) }, { 0, at (10.0) }, { 0, at (30.0) } }, true },
        { "a replay shorter than a block", { { 0, at (30.0) }, { at (12.0), at (12.3) } }, true },
        { "a replay left early, then a jump ahead", { { 0, at (20.0) }, { at (5.0), at (8.0) }, { at (15.0), at (20.0) } }, true },
        { "back over the start of an earlier pass", { { at (5.0), at (20.0) }, { 0, at (10.0) } }, true },
    };

    for (const auto& c : cases)
    {
        const double expected = test::reference::passesIntegrated48k (timeline, { 1.0, 1.0 }, c.passes);
        const double expectedRange = test::reference::passesLoudnessRange48k (timeline, { 1.0, 1.0 }, c.passes);
        for (const long long chunk : { 512LL, 4096LL, 441LL })
        {
            StatePtr st (ebur128Init (2, 48000, ebur128ModeAll));
            ASSERT_NE (st, nullptr);
            play (st.get(), timeline, c.passes, chunk);
            EXPECT_NEAR (ebur128GatedLoudness (st.get(), ebur128GateG10), expected, 0.01) << c.name << ", chunks of " << chunk;
            EXPECT_EQ (st->internal->blockQueue.size(), test::reference::measuredWindows (c.passes, 19200, 4800).size())
                << c.name << ", chunks of " << chunk;
            if (c.secondsAligned)
            {
                double range = -1.0;
                ASSERT_EQ (ebur128LoudnessRange (st.get(), &range), ebur128Success);
                EXPECT_NEAR (range, expectedRange, 0.01) << c.name << ", chunks of " << chunk;
            }
        }
    }
}

TEST (TimelinePasses, NothingIsReplacedWithoutTimesOrByTheCurrentPass)
{
    const auto& timeline = burstTimeline();
    StatePtr st (ebur128Init (2, 48000, ebur128ModeAll));
    ASSERT_NE (st, nullptr);
    std::vector<float> interleaved (2 * 4800);
    const auto feed = [&] (long long from, double stamp) {
        for (long long i = 0; i < 4800; ++i)
            for (size_t c = 0; c < 2; ++c)
                interleaved[static_cast<size_t> (i) * 2 + c] = timeline[c][static_cast<size_t> (from + i)];
        ebur128SetTimeStamp (st.get(), stamp);
        ebur128AddFrames (st.get(), interleaved.data(), 4800);
        eraseReplacedBlocks (st.get());
    };

    // Audio without a place on the timeline is kept whatever is played later.
    for (int k = 0; k < 20; ++k)
        feed (k * 4800, -1.0);
    EXPECT_EQ (st->internal->blockQueue.size(), 17u);

    // A host that reports the same stretch twice without a jump (its position stepped back by
    // less than a block): the second report starts a new pass, which replaces the first
    // report's blocks only where it measured them again, never its own.
    resetStreamingState (st.get());
    for (int k = 0; k < 10; ++k)
        feed (k * 4800, k * 0.1);
    EXPECT_EQ (st->internal->blockQueue.size(), 17u + 7u);
    for (int k = 5; k < 15; ++k)
        feed (k * 4800, k * 0.1);
    // The first report's blocks start at 0.0 .. 0.6; the second, measured from 0.5 with the
    // ring still full, closes blocks starting at 0.2 .. 1.1. Those wholly inside what it
    // measured, 0.5 .. 1.1, are its own and stay; of the first report's, 0.5 and 0.6 lie
    // wholly inside it and are replaced.
    const auto& q = st->internal->blockQueue;
    std::vector<double> starts;
    for (size_t i = 17; i < q.size(); ++i)
        starts.push_back (std::round (q[i].startTime * 10.0) / 10.0);
    EXPECT_EQ (starts, (std::vector<double> { 0.0, 0.1, 0.2, 0.3, 0.4, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1 }));
}
} // namespace
} // namespace zv::loudness
