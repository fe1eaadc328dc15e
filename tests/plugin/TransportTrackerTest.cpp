#include "plugin/TransportTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using zv::TransportTracker;
using Position = juce::AudioPlayHead::PositionInfo;

namespace
{
constexpr double rate = 48000.0;

Position samplesAt (int64_t samples, bool playing)
{
    Position p;
    p.setTimeInSamples (samples);
    p.setTimeInSeconds (static_cast<double> (samples) / rate);
    p.setIsPlaying (playing);
    return p;
}

/** Drives a tracker the way the audio callback does and records the consumed events. */
struct Driver
{
    TransportTracker tracker;
    double nowMs = 1000.0;

    int32_t block (const std::optional<Position>& position, int frames, double wallAdvanceMs = -1.0)
    {
        tracker.beginBlock (position, frames, rate);
        const auto old = tracker.endBlock (frames, nowMs);
        nowMs += wallAdvanceMs >= 0.0 ? wallAdvanceMs : frames * 1000.0 / rate;
        return old;
    }

    /** Contiguous playback through a list of block sizes starting at a sample position. */
    std::vector<int32_t> play (int64_t start, const std::vector<int>& sizes)
    {
        std::vector<int32_t> events;
        auto pos = start;
        for (auto frames : sizes)
        {
            events.push_back (block (samplesAt (pos, true), frames));
            pos += frames;
        }
        return events;
    }
};
} // namespace

TEST (TransportTracker, PriorityRuleKeepsTheStrongerEvent)
{
    TransportTracker t;
    // Each row: events raised in order, and the value that survives.
    struct Case { std::vector<int32_t> raised; int32_t survives; };
    for (const auto& c : { Case { { 2, 1 }, 2 }, Case { { 1, 2 }, 2 }, Case { { 5, 2 }, 5 }, Case { { 3, 5 }, 3 },
                           Case { { 3, 4 }, 4 }, Case { { 4, 3, 5, 2, 1 }, 4 }, Case { { 9 }, 0 }, Case { { 1, 9 }, 1 } })
    {
        t.transportEvent = 0;
        for (auto e : c.raised)
            t.raiseEvent (e);
        EXPECT_EQ (t.transportEvent.load(), c.survives);
    }
}

TEST (TransportTracker, NoPlayHeadRaisesNothingAndKeepsThePlayingFlag)
{
    Driver d;
    EXPECT_EQ (d.block (std::nullopt, 512), TransportTracker::none);
    EXPECT_FALSE (d.tracker.blockPlaying);
    EXPECT_FALSE (d.tracker.hostTimecodeValid());
    EXPECT_EQ (d.tracker.hostPositionSeconds.load(), -1.0);

    d.block (samplesAt (0, true), 512);
    d.block (samplesAt (512, true), 512);
    // The host stops giving a position: the last playing flag stays.
    EXPECT_EQ (d.block (Position {}, 512), TransportTracker::playing);
    EXPECT_TRUE (d.tracker.blockPlaying);
    EXPECT_EQ (d.tracker.hostPositionSeconds.load(), -1.0);
}

TEST (TransportTracker, ContiguousPlaybackStartsOnceThenPlays)
{
    Driver d;
    const auto events = d.play (0, std::vector<int> (6, 512));
    EXPECT_EQ (events, (std::vector<int32_t> { 5, 2, 2, 2, 2, 2 }));
    EXPECT_TRUE (d.tracker.transportEventPending.load());
    EXPECT_NEAR (d.tracker.playedSeconds.load(), 6 * 512 / rate, 1e-12);
}

TEST (TransportTracker, ContiguousBlocksOfVaryingSizeRaiseNoJump)
{
    Driver d;
    const auto events = d.play (48000, { 512, 100, 1024, 64, 2048, 33, 4096, 7, 512 });
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ (events[i], TransportTracker::playing) << "block " << i;
}

TEST (TransportTracker, JumpThresholdIsTheLargerOf64AndTheBlock)
{
    struct Case { int frames; int64_t offset; int32_t expected; };
    for (const auto& c : { Case { 512, 512, 2 }, Case { 512, 513, 3 }, Case { 512, -512, 2 }, Case { 512, -513, 4 },
                           Case { 32, 64, 2 }, Case { 32, 65, 3 }, Case { 32, -65, 4 } })
    {
        Driver d;
        d.play (100000, { c.frames, c.frames });
        const int64_t next = 100000 + 2 * c.frames + c.offset;
        EXPECT_EQ (d.block (samplesAt (next, true), c.frames), c.expected) << c.frames << " frames, offset " << c.offset;
    }
}

TEST (TransportTracker, TransportEventBlockStartsANewRunOfPositions)
{
    Driver d;
    d.play (0, { 512, 512 });
    EXPECT_TRUE (d.tracker.blockHasPosition);
    // The block after a jump is measured where it plays, as the first block of its second.
    EXPECT_EQ (d.block (samplesAt (480000, true), 512), TransportTracker::jumpedForward);
    EXPECT_TRUE (d.tracker.blockHasPosition);
    EXPECT_DOUBLE_EQ (d.tracker.blockHostPosition, 10.0);
    EXPECT_DOUBLE_EQ (d.tracker.blockDuration, 512 / rate);
    EXPECT_TRUE (d.tracker.blockRemeasure);
    EXPECT_TRUE (d.tracker.transportEventPending.load());
    // The next block continues in the same second.
    EXPECT_EQ (d.block (samplesAt (480512, true), 512), TransportTracker::playing);
    EXPECT_TRUE (d.tracker.blockHasPosition);
    EXPECT_FALSE (d.tracker.blockRemeasure);
    EXPECT_DOUBLE_EQ (d.tracker.blockHostPosition, 480512 / rate);
}

TEST (TransportTracker, StopAndStartAreReported)
{
    Driver d;
    d.play (0, { 512, 512 });
    // The block where the host stops still consumes the weaker running state; the stop shows
    // in its playing flag and is the event from the next block on.
    d.block (samplesAt (1024, false), 512);
    EXPECT_FALSE (d.tracker.blockPlaying);
    EXPECT_FALSE (d.tracker.loudnessTransportPlaying.load());
    EXPECT_EQ (d.block (samplesAt (1024, false), 512), TransportTracker::stopped);
    EXPECT_EQ (d.block (samplesAt (1024, true), 512), TransportTracker::started);
    EXPECT_EQ (d.block (samplesAt (1536, true), 512), TransportTracker::playing);
}

TEST (TransportTracker, RepeatedHostPositionKeepsAdvancingTheBlockPosition)
{
    Driver d;
    d.play (48000, { 512, 512 });
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (d.block (samplesAt (48512, true), 512), TransportTracker::playing);
        EXPECT_NEAR (d.tracker.blockHostPosition, (48512 + 512.0 * (i + 1)) / rate, 1e-12);
    }
    EXPECT_EQ (d.tracker.samplesSinceAnchor, 4 * 512);
    // The host catches up by the frames played in between: no jump.
    EXPECT_EQ (d.block (samplesAt (48512 + 4 * 512, true), 512), TransportTracker::playing);
}

TEST (TransportTracker, RemeasureMarksTheFirstBlockOfEachPassOnly)
{
    // A pass is a run of the transport: the start, then every jump or restart while playing.
    Driver d;
    std::vector<double> marked;
    const auto note = [&] {
        if (d.tracker.blockRemeasure)
            marked.push_back (d.tracker.blockHostPosition);
    };
    int64_t pos = 0;
    for (int i = 0; i < 400; ++i, pos += 480) // 4 s in 10 ms blocks, across whole seconds
    {
        d.block (samplesAt (pos, true), 480);
        note();
    }
    EXPECT_EQ (d.block (samplesAt (48000, true), 480), TransportTracker::jumpedBack);
    note();
    for (int i = 1; i < 200; ++i)
    {
        d.block (samplesAt (48000 + 480 * i, true), 480);
        note();
    }
    // Stopped blocks are no pass; the restart is.
    const int64_t stoppedAt = 48000 + 480 * 200;
    d.block (samplesAt (stoppedAt, false), 480);
    note();
    d.block (samplesAt (stoppedAt, false), 480);
    note();
    EXPECT_EQ (d.block (samplesAt (stoppedAt, true), 480), TransportTracker::started);
    note();
    EXPECT_EQ (marked, (std::vector<double> { 0.0, 1.0, stoppedAt / rate }));
}

TEST (TransportTracker, HostTimecodeFromSecondsAndFrameRate)
{
    struct Case { double seconds; juce::AudioPlayHead::FrameRate rate; bool hasRate; int h, m, s, f, fps; };
    using FR = juce::AudioPlayHead::FrameRate;
    const std::vector<Case> cases {
        { 90.0, FR().withBaseRate (30).withPullDown(), true, 0, 1, 29, 27, 30 }, // 2697 frames
        { 90.0, FR().withBaseRate (25), true, 0, 1, 30, 0, 25 },
        { 90.0, FR().withBaseRate (50), true, 0, 1, 30, 0, 25 },                // other bases count as 25
        { 3723.5, FR().withBaseRate (24), true, 1, 2, 3, 12, 24 },
        { 10.0, FR().withBaseRate (60), true, 0, 0, 10, 0, 60 },
        { 12.0, FR(), false, 0, 0, 12, 0, 25 },
        { 25.0 * 3600 + 61.0, FR().withBaseRate (25), true, 23, 1, 1, 0, 25 },  // hours stop at 23
    };

    for (const auto& c : cases)
    {
        Driver d;
        d.tracker.transmitTimecode = true;
        Position p;
        p.setTimeInSeconds (c.seconds);
        p.setIsPlaying (true);
        if (c.hasRate)
            p.setFrameRate (c.rate);
        d.block (p, 512);
        SCOPED_TRACE (c.seconds);
        const auto tc = d.tracker.hostTimecode();
        ASSERT_TRUE (tc.valid);
        EXPECT_EQ (tc.hours, c.h);
        EXPECT_EQ (tc.minutes, c.m);
        EXPECT_EQ (tc.seconds, c.s);
        EXPECT_EQ (tc.frames, c.f);
        EXPECT_EQ (tc.fps, c.fps);
    }

    Driver off;
    Position p;
    p.setTimeInSeconds (5.0);
    off.block (p, 512);
    EXPECT_FALSE (off.tracker.hostTimecodeValid());
}

TEST (TransportTracker, RealtimeJudgementFollowsTheWallClock)
{
    Driver d;
    int64_t pos = 0;
    const int frames = 480; // 10 ms

    // Rendering four times faster than real time for 5 s of wall clock.
    for (int i = 0; i < 500; ++i, pos += frames)
        d.block (samplesAt (pos, true), frames, 2.5);
    EXPECT_FALSE (d.tracker.realtimePlayback.load());

    // Playing in real time: true once below 0.5 s of lead for 3 s.
    d.block (samplesAt (pos + 10 * 48000, true), frames); // a jump restarts the comparison
    pos += 10 * 48000 + frames;
    for (int i = 0; i < 250; ++i, pos += frames)
        d.block (samplesAt (pos, true), frames);
    EXPECT_FALSE (d.tracker.realtimePlayback.load()); // 2.5 s is not enough
    for (int i = 0; i < 100; ++i, pos += frames)
        d.block (samplesAt (pos, true), frames);
    EXPECT_TRUE (d.tracker.realtimePlayback.load());

    // Faster again: false after another 3 s on the other side.
    for (int i = 0; i < 2000; ++i, pos += frames) // 5 s of wall clock
        d.block (samplesAt (pos, true), frames, 2.5);
    EXPECT_FALSE (d.tracker.realtimePlayback.load());
}

TEST (TransportTracker, ResetForgetsTheAnchor)
{
    Driver d;
    d.play (0, { 512, 512 });
    d.tracker.reset();
    EXPECT_EQ (d.tracker.transportEvent.load(), TransportTracker::none);
    EXPECT_EQ (d.tracker.transportAnchorSample, -1);
    EXPECT_FALSE (d.tracker.blockPlaying);
    // Far away after a reset is a start, not a jump.
    EXPECT_EQ (d.block (samplesAt (999999, true), 512), TransportTracker::started);
}
