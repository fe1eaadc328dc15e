#include "tools/halvexon-host/PlayHead.h"

#include <gtest/gtest.h>

#include <stdexcept>

using zv::host::BlockSizeSequence;
using zv::host::PlayHead;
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
