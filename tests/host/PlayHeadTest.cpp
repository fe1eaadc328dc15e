#include "tools/halvexon-host/PlayHead.h"

#include <gtest/gtest.h>

#include <stdexcept>

using zv::host::BlockSizeSequence;
using zv::host::PlayHead;
using zv::host::TransportEvent;
using zv::host::TransportSchedule;
using FrameRate = juce::AudioPlayHead::FrameRate;

namespace
{
constexpr double rate = 48000.0;

juce::AudioPlayHead::PositionInfo positionOf (const PlayHead& head)
{
    const auto position = head.getPosition();
    EXPECT_TRUE (position.hasValue());
    return position.hasValue() ? *position : juce::AudioPlayHead::PositionInfo {};
}
} // namespace

// 120 bpm in 4/4: one beat every 0.5 s, one bar every 2 s.
TEST (PlayHead, PlayingAdvancesByEachBlockFromTheStartPosition)
{
    const auto fps = FrameRate().withBaseRate (30).withPullDown().withDrop();
    PlayHead head (rate, fps);
    head.jumpTo (72000); // 1.5 s
    head.setPlaying (true);

    head.beginBlock (123456789);
    auto p = positionOf (head);
    EXPECT_TRUE (p.getIsPlaying());
    EXPECT_FALSE (p.getIsRecording());
    EXPECT_EQ (*p.getTimeInSamples(), 72000);
    EXPECT_DOUBLE_EQ (*p.getTimeInSeconds(), 1.5);
    EXPECT_DOUBLE_EQ (*p.getPpqPosition(), 3.0);
    EXPECT_DOUBLE_EQ (*p.getPpqPositionOfLastBarStart(), 0.0);
    EXPECT_DOUBLE_EQ (*p.getBpm(), 120.0);
    EXPECT_EQ (*p.getTimeSignature(), (juce::AudioPlayHead::TimeSignature { 4, 4 }));
    EXPECT_EQ (*p.getFrameRate(), fps);
    EXPECT_EQ (*p.getHostTimeNs(), 123456789u);

    // The position reported inside a block stays put until the next block begins.
    head.endBlock (512);
    EXPECT_EQ (*positionOf (head).getTimeInSamples(), 72000);

    head.beginBlock (0);
    EXPECT_EQ (*positionOf (head).getTimeInSamples(), 72512);
    EXPECT_DOUBLE_EQ (*positionOf (head).getPpqPosition(), 72512.0 / rate * 2.0);

    // Across the bar line at 2 s.
    for (int i = 0; i < 47; ++i)
        head.endBlock (512);
    head.beginBlock (0);
    p = positionOf (head);
    EXPECT_EQ (*p.getTimeInSamples(), 72000 + 48 * 512); // 96576 samples, 2.012 s
    EXPECT_DOUBLE_EQ (*p.getPpqPositionOfLastBarStart(), 4.0);
}

TEST (PlayHead, StoppedStaysWhereItStandsAndPreRollIsNegative)
{
    PlayHead head (rate, FrameRate().withBaseRate (25));
    head.jumpTo (-48000); // 1 s before the timeline's zero
    head.setPlaying (false);

    for (int i = 0; i < 3; ++i)
    {
        head.beginBlock (0);
        const auto p = positionOf (head);
        EXPECT_FALSE (p.getIsPlaying());
        EXPECT_EQ (*p.getTimeInSamples(), -48000);
        EXPECT_DOUBLE_EQ (*p.getTimeInSeconds(), -1.0);
        EXPECT_DOUBLE_EQ (*p.getPpqPosition(), -2.0);
        EXPECT_DOUBLE_EQ (*p.getPpqPositionOfLastBarStart(), -4.0);
        head.endBlock (512);
    }

    // Starting the transport from there, and jumping while playing.
    head.setPlaying (true);
    head.endBlock (1000);
    EXPECT_EQ (head.getTimelineSample(), -47000);
    head.jumpTo (10);
    head.endBlock (5);
    EXPECT_EQ (head.getTimelineSample(), 15);
}

namespace
{
/** What the plug-in sees in one block, and when the block starts in the host's frame count. */
struct Seen
{
    int64_t delivered;
    int64_t samples;
    bool playing;

    bool operator== (const Seen& o) const { return delivered == o.delivered && samples == o.samples && playing == o.playing; }
};

void PrintTo (const Seen& s, std::ostream* os)
{
    *os << "{ " << s.delivered << ", " << s.samples << ", " << (s.playing ? "playing" : "stopped") << " }";
}

/** Plays `blocks` blocks as the host's loop does: due changes, then the block. */
std::vector<Seen> play (TransportSchedule& schedule, PlayHead& head, BlockSizeSequence sizes, int blocks)
{
    std::vector<Seen> seen;
    int64_t delivered = 0;
    for (int i = 0; i < blocks; ++i)
    {
        schedule.applyDue (delivered, head);
        head.beginBlock (0);
        const auto p = positionOf (head);
        seen.push_back ({ delivered, *p.getTimeInSamples(), p.getIsPlaying() });
        const auto frames = sizes.next();
        head.endBlock (frames);
        delivered += frames;
    }
    return seen;
}
} // namespace

// Changes are keyed by the frames delivered so far (stopped or not) and land on the first
// block boundary at or after their time. Blocks alternate 100 and 50 frames: they start at
// 0, 100, 150, 250, 300, 400, 450, 550, 600, 700.
TEST (TransportSchedule, ChangesLandOnTheFirstBlockBoundaryAtOrAfterTheirTime)
{
    using Kind = TransportEvent::Kind;
    PlayHead head (rate, FrameRate().withBaseRate (25));
    head.setPlaying (true);

    // Given out of time order; the two changes at 550 are made in the order given.
    TransportSchedule schedule ({
        { Kind::jump, 301, 10000 },  // made at 400
        { Kind::jump, 0, 5000 },     // before the first block
        { Kind::stop, 120 },         // made at 150
        { Kind::start, 300 },        // exactly on a boundary
        { Kind::stop, 550 },
        { Kind::jump, 550, -48000 }, // a jump while stopped: the position moves, still stopped
        { Kind::start, 600 },
    });
    EXPECT_TRUE (schedule.startPending());

    const auto seen = play (schedule, head, BlockSizeSequence ({ 100, 50 }), 10);
    const std::vector<Seen> expected {
        { 0, 5000, true },      // jumped before the first block
        { 100, 5100, true },
        { 150, 5150, false },   // stopped: the position stays...
        { 250, 5150, false },
        { 300, 5150, true },    // ...and goes on from there once started
        { 400, 10000, true },   // jumped
        { 450, 10050, true },
        { 550, -48000, false }, // stopped, then jumped
        { 600, -48000, true },
        { 700, -47900, true },
    };
    EXPECT_EQ (seen, expected);
    EXPECT_EQ (schedule.appliedCount(), 7u);
    EXPECT_FALSE (schedule.startPending());
}

TEST (TransportSchedule, AppliesEachChangeOnceInOrderOfTime)
{
    using Kind = TransportEvent::Kind;
    PlayHead head (rate, FrameRate().withBaseRate (25));
    head.setPlaying (true);

    // At the same time, the order given decides: started then stopped is stopped.
    TransportSchedule schedule ({ { Kind::start, 10 }, { Kind::jump, 5, 700 }, { Kind::stop, 10 }, { Kind::start, 20 } });
    ASSERT_EQ (schedule.events().size(), 4u);
    EXPECT_EQ (schedule.events()[0].kind, Kind::jump);
    EXPECT_EQ (schedule.events()[1].kind, Kind::start);
    EXPECT_EQ (schedule.events()[2].kind, Kind::stop);

    EXPECT_EQ (schedule.applyDue (4, head), std::make_pair (size_t { 0 }, size_t { 0 }));
    EXPECT_EQ (schedule.applyDue (12, head), std::make_pair (size_t { 0 }, size_t { 3 }));
    EXPECT_EQ (head.getTimelineSample(), 700);
    EXPECT_FALSE (head.isPlaying());
    EXPECT_TRUE (schedule.startPending());

    // Nothing is made twice: moving the head by hand is not undone by a later call.
    head.jumpTo (0);
    EXPECT_EQ (schedule.applyDue (12, head), std::make_pair (size_t { 3 }, size_t { 3 }));
    EXPECT_EQ (head.getTimelineSample(), 0);

    EXPECT_EQ (schedule.applyDue (1000, head), std::make_pair (size_t { 3 }, size_t { 4 }));
    EXPECT_TRUE (head.isPlaying());
    EXPECT_FALSE (schedule.startPending());
}

TEST (BlockSizeSequence, RepeatsItsPattern)
{
    BlockSizeSequence fixed ({ 512 });
    EXPECT_EQ (fixed.maximum(), 512);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (fixed.next(), 512);

    BlockSizeSequence pattern ({ 100, 512, 7 });
    EXPECT_EQ (pattern.maximum(), 512);
    std::vector<int> sizes;
    for (int i = 0; i < 7; ++i)
        sizes.push_back (pattern.next());
    EXPECT_EQ (sizes, (std::vector<int> { 100, 512, 7, 100, 512, 7, 100 }));

    EXPECT_THROW (BlockSizeSequence ({}), std::invalid_argument);
    EXPECT_THROW (BlockSizeSequence ({ 64, 0 }), std::invalid_argument);
}
