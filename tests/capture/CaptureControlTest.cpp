// The capture build's control-message readers and its MIDI timecode receiver, fed through an
// injection source as a MIDI device would feed it.
#include "capture/engine/MTCReceiver.h"
#include "link/ControlMessages.h"
#include "platform/coremidi/CoreMIDI.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

namespace zv::capture
{
namespace
{
using link::ControlCommand;

// Each message is parsed by itself, with no engine or socket, so the rows pin the parser's choice
// of command, its defaults and its clamping separately from anything a command sets off.
TEST (CaptureControl, CommandsAreQuotedNamesInTheTablesOrderAndFieldsTakeTheirDefaults)
{
    struct Case
    {
        const char* text;
        // The command is found by its quoted name anywhere in the text, not by the value of
        // "type". With "leq" first and "leq_mode" later in one message the result is leqMode, so
        // the table's order decides, not the position in the text. Without quotes, as in
        // {"type":loudness}, nothing matches.
        ControlCommand command;
        // The number as it was read, before clamping, or the command's default when the field is
        // absent, quoted, fractional or too large for the type. A missing spectrum channel gives 2
        // and a missing histogram target 5.
        long long read;
        // The number after clamping to the command's range: mode 7 becomes 2, mode -1 becomes 0
        // and zone 9 becomes 3.
        int value;
        // The default applies only when the key is absent, and it differs by command: true for
        // loudness, false for timecode. A key that is present without a lowercase "true" after it
        // gives false, as FALSE does. Commands that take no switch expect false.
        bool enabled;
    };
    const Case cases[] = {
        { R"({"type":"loudness_gating_mode","mode":7})", ControlCommand::loudnessGatingMode, 7, 2, false },
        { R"({"type":"loudness_gating_mode","mode":-1})", ControlCommand::loudnessGatingMode, -1, 0, false },
        { R"({"type":"loudness_gating_mode"})", ControlCommand::loudnessGatingMode, 0, 0, false },
        { R"({"type":"loudness_gating_mode","mode":"1"})", ControlCommand::loudnessGatingMode, 0, 0, false },   // quoted: default
        { R"({"type":"loudness_gating_mode","mode": 1 })", ControlCommand::loudnessGatingMode, 1, 1, false },
        { R"({"type":"loudness_gating_mode","mode":1.5})", ControlCommand::loudnessGatingMode, 0, 0, false },
        { R"({"type":"loudness_gating_mode","mode":99999999999999999999})", ControlCommand::loudnessGatingMode, 0, 0, false },
        { R"({"type":"loudness"})", ControlCommand::loudness, 0, 0, true },
        { R"({"type":"loudness","enabled":false,"note":"true"})", ControlCommand::loudness, 0, 0, true },   // "true" after the key
        { R"({"type":"loudness","enabled":FALSE})", ControlCommand::loudness, 0, 0, false },
        { R"({"type":"timecode"})", ControlCommand::timecode, 0, 0, false },
        { R"({"type":"leq","enabled":true})", ControlCommand::leq, 0, 0, true },
        { R"({"type":"leq_mode","mode":1})", ControlCommand::leqMode, 1, 1, false },
        { R"({"type":"leq","x":"leq_mode","mode":1})", ControlCommand::leqMode, 1, 1, false },
        { R"({"type":"spectrum_channel"})", ControlCommand::spectrumChannel, 2, 2, false },
        { R"({"type":"histo_target"})", ControlCommand::histoTarget, 5, 5, false },
        { R"({"type":"histo_zone","zone":9})", ControlCommand::histoZone, 9, 3, false },
        { R"({"type":"goniometer_pair","pair":30})", ControlCommand::goniometerPair, 30, 30, false },
        { R"({"x":"loudness_reset","y":"loudness"})", ControlCommand::loudnessReset, 0, 0, false },
        { R"({"type":"register_client"})", ControlCommand::none, 0, 0, false },
        { R"({"type":loudness})", ControlCommand::none, 0, 0, false },
    };
    for (const auto& c : cases)
    {
        const auto request = link::parseCaptureControl (c.text);
        EXPECT_EQ (request.command, c.command) << c.text;
        EXPECT_EQ (request.read, c.read) << c.text;
        EXPECT_EQ (request.value, c.value) << c.text;
        EXPECT_EQ (request.enabled, c.enabled) << c.text;
    }
    // A pair past 30 is marked invalid instead of being clamped, unlike the modes and zones above.
    EXPECT_FALSE (link::parseCaptureControl (R"({"type":"goniometer_pair","pair":31})").valid);
    EXPECT_EQ (link::parseCaptureControl (R"({"type":"sync_settings"})").command, ControlCommand::syncSettings);
}

/** A receiver reading an injection source of its own. */
class TimecodeFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The source has to exist before the receiver opens, since open looks it up by name and
        // fails when there is none.
        source = coremidi::MIDIInjectionSourceCreate (name);
        ASSERT_TRUE (receiver.open (name));
        receiver.onChange = [this] (const SMPTETime& t) { reported.push_back (t.text()); };
    }
    void TearDown() override
    {
        // The receiver lets go of the source before it is disposed of. The quarter-frame test has
        // already closed it by then, so close must also work on a closed receiver.
        receiver.close();
        coremidi::MIDIInjectionSourceDispose (source);
    }

    /** Each inner list is one packet; the packets go as one packet list. */
    void send (const std::vector<std::vector<uint8_t>>& packets)
    {
        // The buffer's size follows from the number of packets. A packet that cannot be added ends
        // this helper before anything is sent.
        std::vector<uint8_t> buffer (coremidi::packetListBytes (packets.size()));
        auto* list = reinterpret_cast<coremidi::MIDIPacketList*> (buffer.data());
        for (const auto& p : packets)
            ASSERT_TRUE (coremidi::MIDIPacketListAdd (list, buffer.size(), p.data(), p.size()));
        coremidi::MIDIInjectionSourceSend (source, list);
        // Delivery is waited for, so a test can read committed() straight after send.
        coremidi::MIDIWaitForDelivery();
    }

    const std::string name = "Timecode Test " + std::to_string (::testing::UnitTest::GetInstance()->random_seed());
    coremidi::MIDIEndpointRef source = 0;
    MTCReceiver receiver;
    // Filled by reports that are posted, so a test has to dispatch the posted work before it reads
    // this.
    std::vector<std::string> reported;
};

TEST_F (TimecodeFixture, QuarterFramesCommitWhenPieceSevenCompletesASequence)
{
    EXPECT_EQ (receiver.committed().text(), "--:--:--:--");
    // The high nibble of each data byte is the piece number, the low nibble its value, low half
    // first. Pieces 0 and 1 give frames 0x15 = 21, pieces 2 and 3 seconds 0x23 = 35, pieces 4 and
    // 5 minutes 0x1A = 26. Piece 7 = 6 holds rate code 3 (30 fps) and a clear top hour bit,
    // leaving hour 1 from piece 6.
    send ({ { 0xF1, 0x05, 0xF1, 0x11, 0xF1, 0x23, 0xF1, 0x32, 0xF1, 0x4A, 0xF1, 0x51, 0xF1, 0x61, 0xF1, 0x76 } });
    auto t = receiver.committed();
    EXPECT_EQ (t.text(), "01:26:35:21");
    EXPECT_DOUBLE_EQ (t.fps, 30.0);
    EXPECT_LT (std::chrono::duration<double> (MTCReceiver::Clock::now() - receiver.lastQFTime()).count(), 1.0);

    // Backwards: piece 7 first commits nothing until the next piece 7 after all eight.
    send ({ { 0xF1, 0x77, 0xF1, 0x00, 0xF1, 0x10, 0xF1, 0x20, 0xF1, 0x30, 0xF1, 0x40, 0xF1, 0x50, 0xF1, 0x60 } });
    EXPECT_EQ (receiver.committed().text(), "01:26:35:21");
    // This replaces the earlier piece 7, whose value 7 had hour bit 4 set and would have given
    // hour 16.
    send ({ { 0xF1, 0x76 } });
    EXPECT_EQ (receiver.committed().text(), "00:00:00:00");   // pieces 0..6 all 0, piece 7 = 6: hours bit 4 clear

    // The engine's running flag goes with the source: closed, it is no longer open.
    receiver.close();
    EXPECT_FALSE (receiver.isOpen());
    // Closing keeps the last committed time.
    EXPECT_TRUE (receiver.committed().valid);
    ASSERT_TRUE (zv::test::dispatchPosted()) << "the posted reports have run";
    // Two commits make two reports, in order; the leading piece 7 of the backward run adds none.
    EXPECT_EQ (reported, (std::vector<std::string> { "01:26:35:21", "00:00:00:00" })) << "every time on the main queue";
}

TEST_F (TimecodeFixture, FullFramesOfEveryDeviceSplitOrInterruptedByRealTimeBytes)
{
    // The hours byte carries the rate in bits 5-6: 0x61 is code 3 (30 fps) with hour 1, and 0x41
    // below is code 2 (29.97 fps) with the same hour.
    send ({ { 0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0x1E, 0x0F, 0x0C, 0xF7 } });
    EXPECT_EQ (receiver.committed().text(), "01:30:15:12");
    EXPECT_DOUBLE_EQ (receiver.committed().fps, 30.0);

    send ({ { 0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x41, 0x1E, 0x0F, 0x0D, 0xF7 } });
    EXPECT_EQ (receiver.committed().text(), "01:30:15:13");
    EXPECT_DOUBLE_EQ (receiver.committed().fps, 30000.0 / 1001.0);

    send ({ { 0xF0, 0x7F, 0x10, 0x01, 0x01, 0x61, 0x02, 0x00, 0x00, 0xF7 } });   // device 0x10: ignored
    EXPECT_EQ (receiver.committed().text(), "01:30:15:13");

    // The parser has to keep its state from one packet to the next and step over 0xF8 without
    // counting it as a field, or the seconds would be misread. 0x22 is rate code 1 (25 fps) with
    // hour 2.
    send ({ { 0xF0, 0x7F, 0x7F, 0x01 }, { 0x01, 0x22, 0x03, 0xF8, 0x04, 0x05, 0xF7 } });   // split, a clock byte inside
    EXPECT_EQ (receiver.committed().text(), "02:03:04:05");
    EXPECT_DOUBLE_EQ (receiver.committed().fps, 25.0);

    // The remaining bytes would read 03:04:05:06 if the frame were still being collected, so the
    // unchanged time shows that it was dropped.
    send ({ { 0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x90, 0x23, 0x04, 0x05, 0x06, 0xF7 } });   // a note-on cancels it
    EXPECT_EQ (receiver.committed().text(), "02:03:04:05");

    send ({ { 0xF1 } });   // a quarter frame without its data byte
    EXPECT_EQ (receiver.committed().text(), "02:03:04:05");
}

TEST (CaptureTimecode, NoSuchSourceLeavesTheReceiverClosed)
{
    MTCReceiver receiver;
    EXPECT_FALSE (receiver.open ("no source of this name"));
    EXPECT_FALSE (receiver.isOpen());
    EXPECT_EQ (receiver.openDeviceName, "");
    SMPTETime t { 1, 2, 3, 4, 25.0, true };
    EXPECT_EQ (t.text(), "01:02:03:04");
    // Without a sequencer there are no ALSA sources, and listing them does not fail.
    if (! coremidi::MIDIHasSequencer())
    {
        // Checked only without a sequencer, because with one the list depends on the machine.
        EXPECT_TRUE (MTCReceiver::sourceNames().empty());
    }
}
} // namespace
} // namespace zv::capture
