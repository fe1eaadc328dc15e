// MIDI timecode: full frames and quarter-frame cycles decoded into one complete time, and the
// timecode packet the sender builds from it.
#include "plugin/MidiTimecodeReceiver.h"

#include "link/MeterPackets.h"
#include "shared/MeterProtocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
void feed (MidiTimecodeReceiver& r, std::vector<juce::uint8> bytes)
{
    r.handleIncomingMidiMessage (nullptr, juce::MidiMessage (bytes.data(), static_cast<int> (bytes.size())));
}

/** The eight quarter frames of a time, piece 0 first (or in the given order). */
std::vector<std::vector<juce::uint8>> quarterFrames (int h, int m, int s, int f, int rateCode)
{
    const int pieces[8] = { f & 0x0F, (f >> 4) & 1, s & 0x0F, (s >> 4) & 3, m & 0x0F, (m >> 4) & 3, h & 0x0F,
                            ((h >> 4) & 1) | (rateCode << 1) };
    std::vector<std::vector<juce::uint8>> out;
    for (int p = 0; p < 8; ++p)
        out.push_back ({ 0xF1, static_cast<juce::uint8> ((p << 4) | pieces[p]) });
    return out;
}
} // namespace

TEST (MidiTimecode, FullFrameGivesTheTimeAndItsPacket)
{
    MidiTimecodeReceiver r;
    EXPECT_FALSE (r.currentTime().valid);
    EXPECT_EQ (r.currentTime().fps, 25.0);

    feed (r, { 0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0x02, 0x03, 0x04, 0xF7 });
    const auto t = r.currentTime();
    ASSERT_TRUE (t.valid);
    EXPECT_EQ (t.hours, 1);
    EXPECT_EQ (t.minutes, 2);
    EXPECT_EQ (t.seconds, 3);
    EXPECT_EQ (t.frames, 4);
    EXPECT_EQ (t.fps, 30.0); // rate code 3

    // The timecode packet the sender builds from it.
    uint8_t bytes[zv::proto::kTimecodeSize];
    zv::link::encodeTimecode ({ t.hours, t.minutes, t.seconds, t.frames }, bytes);
    EXPECT_EQ ((std::vector<uint8_t> (bytes, bytes + 4)), (std::vector<uint8_t> { 0xFA, 0x08, 0x41, 0x84 }));

    // Another device number: ignored.
    feed (r, { 0xF0, 0x7F, 0x00, 0x01, 0x01, 0x22, 0x09, 0x09, 0x09, 0xF7 });
    EXPECT_EQ (r.currentTime().hours, 1);
}

TEST (MidiTimecode, QuarterFramesCompleteATimeOnlyWithPieceSevenLast)
{
    MidiTimecodeReceiver r;
    const auto cycle = quarterFrames (10, 20, 30, 12, 1);
    for (int p = 0; p < 7; ++p)
    {
        feed (r, cycle[static_cast<size_t> (p)]);
        EXPECT_FALSE (r.currentTime().valid) << "after piece " << p;
    }
    feed (r, cycle[7]);
    auto t = r.currentTime();
    ASSERT_TRUE (t.valid);
    EXPECT_EQ (t.hours, 10);
    EXPECT_EQ (t.minutes, 20);
    EXPECT_EQ (t.seconds, 30);
    EXPECT_EQ (t.frames, 12);
    EXPECT_EQ (t.fps, 25.0);

    // A cycle missing a piece gives nothing, until all eight arrive again with piece 7 last.
    const auto next = quarterFrames (10, 20, 31, 0, 1);
    for (int p : { 0, 1, 2, 4, 5, 6, 7 })
        feed (r, next[static_cast<size_t> (p)]);
    EXPECT_EQ (r.currentTime().seconds, 30);
    for (int p : { 3, 7 })
        feed (r, next[static_cast<size_t> (p)]);
    EXPECT_EQ (r.currentTime().seconds, 31);

    // Reverse order: the time updates when a piece 7 arrives after all eight.
    const auto reverse = quarterFrames (1, 1, 1, 1, 0);
    for (int p = 7; p >= 0; --p)
        feed (r, reverse[static_cast<size_t> (p)]);
    EXPECT_EQ (r.currentTime().seconds, 31);
    feed (r, reverse[7]);
    EXPECT_EQ (r.currentTime().seconds, 1);
    EXPECT_EQ (r.currentTime().fps, 24.0);

    // A full frame in the middle of a cycle discards the pieces gathered so far.
    const auto partial = quarterFrames (2, 2, 2, 2, 2);
    for (int p = 0; p < 6; ++p)
        feed (r, partial[static_cast<size_t> (p)]);
    feed (r, { 0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x45, 0x06, 0x07, 0x08, 0xF7 });
    EXPECT_EQ (r.currentTime().hours, 5);
    for (int p = 6; p < 8; ++p)
        feed (r, partial[static_cast<size_t> (p)]);
    EXPECT_EQ (r.currentTime().hours, 5) << "pieces 0..5 were discarded by the full frame";
    EXPECT_NEAR (r.currentTime().fps, 29.97, 0.001);
}

TEST (MidiTimecode, NoInputWithoutASequencer)
{
    // Where there is no MIDI system (no sound devices), there are no inputs and none opens.
    MidiTimecodeReceiver r;
    if (juce::MidiInput::getAvailableDevices().isEmpty())
    {
        EXPECT_FALSE (r.openInput ("Anything"));
    }
    EXPECT_FALSE (r.hasOpenInput());
    r.closeInput();
    EXPECT_TRUE (r.getDeviceName().isEmpty());
}
