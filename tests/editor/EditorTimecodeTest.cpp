// The timecode source: MIDI inputs listed and opened through JUCE (on the test program's own
// sequencer), MIDI timecode shown in the window and sent to the client, the source kept when the
// window closes, and closed when timecode is switched off.
#include "tests/editor/EditorHarness.h"
#include "tests/editor/FakeSequencer.h"

#include "platform/net/UdpSocket.h"
#include "shared/MeterProtocol.h"

#include <gtest/gtest.h>

using namespace zv::test;
using zv::platform::net::UdpSocket;

namespace
{
using Bytes = std::vector<uint8_t>;

const Bytes fullFrame01020304 { 0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0x02, 0x03, 0x04, 0xF7 }; // 30 fps
const Bytes fullFrameForDevice0 { 0xF0, 0x7F, 0x00, 0x01, 0x01, 0x22, 0x09, 0x09, 0x09, 0xF7 };

/** The eight quarter frames of a time, piece 0 first. */
std::vector<Bytes> quarterFrames (int h, int m, int s, int f, int rateCode)
{
    const int pieces[8] = { f & 0x0F, (f >> 4) & 1, s & 0x0F, (s >> 4) & 3, m & 0x0F, (m >> 4) & 3, h & 0x0F,
                            ((h >> 4) & 1) | (rateCode << 1) };
    std::vector<Bytes> out;
    for (int p = 0; p < 8; ++p)
        out.push_back ({ 0xF1, static_cast<uint8_t> ((p << 4) | pieces[p]) });
    return out;
}

/** A sequencer with MIDI sources for one test. */
struct Sequencer
{
    Sequencer() { FakeSequencer::setPresent (true); }
    ~Sequencer() { FakeSequencer::reset(); }
};

void setParameter (ZelvorinAudioProcessor& p, const char* id, float plain)
{
    auto* parameter = p.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
}

void choose (ZelvorinAudioProcessorEditor& e, int id)
{
    e.timecodeSourceCombo.setSelectedId (id, juce::sendNotificationSync);
}

/** Sends a message from a source and waits until its input has handed it to the receiver. */
void deliver (int source, const Bytes& bytes)
{
    const int before = FakeSequencer::handled();
    ASSERT_EQ (FakeSequencer::send (source, bytes), 1) << "one input is connected to the source";
    ASSERT_TRUE (dispatchUntil ([before] { return FakeSequencer::handled() > before; })) << "the input's thread took it";
}

std::vector<Bytes> timecodePackets (UdpSocket& socket)
{
    std::vector<Bytes> got;
    uint8_t buffer[2048];
    for (;;)
    {
        const auto read = socket.receive (buffer, sizeof (buffer));
        if (read.status != UdpSocket::ReadResult::Status::datagram)
            return got;
        if (read.bytes == zv::proto::kTimecodeSize && buffer[0] == zv::proto::kTimecodeType)
            got.emplace_back (buffer, buffer + read.bytes);
    }
}
} // namespace

TEST (EditorTimecode, WithoutASequencerOnlyTheHostsTimecodeIsOffered)
{
    REQUIRE_DISPLAY();
    FakeSequencer::reset();
    EditorSession s (false);
    auto& e = s.editor();
    EXPECT_EQ (e.timecodeSourceCombo.getNumItems(), 1);
    EXPECT_EQ (e.timecodeSourceCombo.getItemText (0), "DAW transport");
    EXPECT_TRUE (e.midiDeviceNames.isEmpty());
    e.refreshMidiButton.onClick();
    EXPECT_EQ (e.timecodeSourceCombo.getNumItems(), 1);
}

// F0 7F 7F 01 01 61 02 03 04 F7 is 01:02:03:04 at 30 fps: the window shows it and the client
// receives the timecode packet FA 08 41 84. A full frame for device 0x00 is not for us; quarter
// frames make a time only when piece 7 completes the eight.
TEST (EditorTimecode, MidiTimecodeReachesTheWindowAndTheClient)
{
    REQUIRE_DISPLAY();
    Sequencer sequencer;
    const int clock = FakeSequencer::addSource ("Sync Box");
    EditorSession s;
    auto& p = s.processor();
    auto& e = s.editor();
    ASSERT_EQ (e.timecodeSourceCombo.getNumItems(), 2);
    EXPECT_EQ (e.timecodeSourceCombo.getItemText (1), "MTC: Sync Box");
    EXPECT_EQ (e.timecodeSourceCombo.getItemId (1), 2);

    UdpSocket client;
    ASSERT_TRUE (client.bind ("127.0.0.1", 0));
    p.setUDPDestination ("127.0.0.1", client.localPort());
    setParameter (p, "timecodeEnabled", 1.0f);

    choose (e, 2);
    EXPECT_TRUE (p.useMidiTimecode.load());
    EXPECT_TRUE (p.mtcReceiver.hasOpenInput());
    EXPECT_EQ (p.mtcReceiver.getDeviceName(), "Sync Box");
    EXPECT_EQ (FakeSequencer::connections (clock), 1);
    s.refresh();
    EXPECT_EQ (e.timecodeReadout.getText(), "MTC --:--:--:--") << "no time from the source yet";

    deliver (clock, fullFrame01020304);
    ASSERT_TRUE (dispatchUntil ([&] { return p.mtcReceiver.currentTime().valid; }));
    s.refresh();
    EXPECT_EQ (e.timecodeReadout.getText(), "MTC 01:02:03:04 (30 fps)");

    timecodePackets (client);
    p.udpSender.timerCallback();
    std::vector<Bytes> packets;
    ASSERT_TRUE (dispatchUntil ([&] { return ! (packets = timecodePackets (client)).empty(); }));
    EXPECT_EQ (packets.back(), (Bytes { 0xFA, 0x08, 0x41, 0x84 }));

    deliver (clock, fullFrameForDevice0);
    s.refresh();
    EXPECT_EQ (e.timecodeReadout.getText(), "MTC 01:02:03:04 (30 fps)");

    const auto cycle = quarterFrames (10, 20, 30, 12, 1);
    for (int piece = 0; piece < 7; ++piece)
        deliver (clock, cycle[static_cast<size_t> (piece)]);
    s.refresh();
    EXPECT_EQ (e.timecodeReadout.getText(), "MTC 01:02:03:04 (30 fps)") << "seven pieces are not a time";
    deliver (clock, cycle[7]);
    ASSERT_TRUE (dispatchUntil ([&] { return p.mtcReceiver.currentTime().hours == 10; }));
    s.refresh();
    EXPECT_EQ (e.timecodeReadout.getText(), "MTC 10:20:30:12 (25 fps)");

    // The source goes on after the window has closed; a new window offers the list from the top.
    s.closeEditor();
    deliver (clock, fullFrame01020304);
    ASSERT_TRUE (dispatchUntil ([&] { return p.mtcReceiver.currentTime().hours == 1; }));
    timecodePackets (client);
    p.udpSender.timerCallback();
    ASSERT_TRUE (dispatchUntil ([&] { return ! (packets = timecodePackets (client)).empty(); }));
    EXPECT_EQ (packets.back(), (Bytes { 0xFA, 0x08, 0x41, 0x84 }));

    s.openEditor();
    EXPECT_EQ (s.editor().timecodeSourceCombo.getSelectedId(), 1);
    EXPECT_TRUE (p.mtcReceiver.hasOpenInput());
    s.refresh();
    EXPECT_EQ (s.editor().timecodeReadout.getText(), "MTC 01:02:03:04 (30 fps)");

    // Back to the host's timecode (the new window shows it already, so it is picked after the
    // source): the input is closed.
    choose (s.editor(), 2);
    choose (s.editor(), 1);
    EXPECT_FALSE (p.useMidiTimecode.load());
    EXPECT_FALSE (p.mtcReceiver.hasOpenInput());
    EXPECT_EQ (FakeSequencer::connections (clock), 0);
}

TEST (EditorTimecode, SwitchingTimecodeOffClosesTheSource)
{
    REQUIRE_DISPLAY();
    Sequencer sequencer;
    const int clock = FakeSequencer::addSource ("Sync Box");
    EditorSession s (false);
    auto& p = s.processor();
    setParameter (p, "timecodeEnabled", 1.0f);
    choose (s.editor(), 2);
    ASSERT_TRUE (p.mtcReceiver.hasOpenInput());

    setParameter (p, "timecodeEnabled", 0.0f);
    s.refresh();
    EXPECT_FALSE (p.mtcReceiver.hasOpenInput());
    EXPECT_FALSE (p.useMidiTimecode.load());
    EXPECT_TRUE (p.mtcReceiver.getDeviceName().isEmpty());
    EXPECT_EQ (s.editor().timecodeSourceCombo.getSelectedId(), 1);
    EXPECT_EQ (FakeSequencer::connections (clock), 0);
    EXPECT_FALSE (s.editor().timecodeSourceCombo.isEnabled());
}

TEST (EditorTimecode, DevicesThatGoOrShareANameAreHandled)
{
    REQUIRE_DISPLAY();
    Sequencer sequencer;

    {
        // Two inputs of one name; the first is gone by the time it is opened: the second is used.
        const int first = FakeSequencer::addSource ("Clock", 2); // listed by the window and by the choice
        const int second = FakeSequencer::addSource ("Clock");
        EditorSession s (false);
        ASSERT_EQ (s.editor().timecodeSourceCombo.getNumItems(), 3);
        choose (s.editor(), 2);
        EXPECT_TRUE (s.processor().mtcReceiver.hasOpenInput());
        EXPECT_EQ (FakeSequencer::connections (first), 0);
        EXPECT_EQ (FakeSequencer::connections (second), 1);
        EXPECT_EQ (s.editor().timecodeSourceCombo.getSelectedId(), 2);
        choose (s.editor(), 1);
        FakeSequencer::removeSource (second);
    }
    {
        // Unplugged after the list was made: back to the host's timecode.
        const int a = FakeSequencer::addSource ("Interface A");
        const int b = FakeSequencer::addSource ("Interface B");
        EditorSession s (false);
        auto& e = s.editor();
        ASSERT_EQ (e.timecodeSourceCombo.getNumItems(), 3);
        FakeSequencer::removeSource (b);
        choose (e, 3);
        EXPECT_EQ (e.timecodeSourceCombo.getSelectedId(), 1);
        EXPECT_FALSE (s.processor().useMidiTimecode.load());
        EXPECT_FALSE (s.processor().mtcReceiver.hasOpenInput());

        // A refresh keeps the selection by its place in the list while it is still in range.
        choose (e, 2);
        ASSERT_TRUE (s.processor().mtcReceiver.hasOpenInput());
        FakeSequencer::addSource ("Interface C");
        e.refreshMidiButton.onClick();
        EXPECT_EQ (e.timecodeSourceCombo.getNumItems(), 3);
        EXPECT_EQ (e.timecodeSourceCombo.getSelectedId(), 2);
        FakeSequencer::removeSource (a);
        e.refreshMidiButton.onClick();
        EXPECT_EQ (e.timecodeSourceCombo.getText(), "MTC: Interface C") << "the same place now names another device";
        EXPECT_TRUE (s.processor().mtcReceiver.hasOpenInput()) << "a refresh does not change the open input";
    }
}
