// Each settings action of the capture window, pressed as the user presses it: its effect on the
// engine, on the configuration block as the virtual device reads it, on the control log, on the
// acknowledgements a client receives and on the automatic state.
#include "WindowTestSupport.h"

#include "platform/coremidi/CoreMIDI.h"

#include <cmath>

namespace zv::windowtest
{
namespace
{
// The tests open the real window, drive its controls by name and compare what the engine, the
// driver's view of the configuration, the log, a UDP client and the saved state show afterwards.
// In the long test the table rows share one window and build on each other: the connection made
// before the loop serves them all, and the last row needs the MIDI source opened by the row before
// it. The saved state is then checked once for the sum of all rows. The other two tests cover
// actions that must send and save nothing, and how the connection fields are read.
const std::string kArrow = "\xe2\x86\x92";

int indexOfTitle (appkit::PopUpButton& picker, const juce::String& title)
{
    return picker.indexOfItemWithTitle (title);
}
} // namespace

TEST (WindowActions, EachActionReachesEngineBlockLogClientAndSavedState)
{
    WindowApp w;
    AckClient client;
    ASSERT_TRUE (client.ready());
    auto& engine = w.engine();
    // Both references are null until the engine has set them up, and the rows below pass them
    // straight to the metering functions.
    ASSERT_TRUE (pumpUntil ([&] { return engine._loudnessRef != nullptr && engine._metricsRef != nullptr; }));

    // A client that did not register: the window's manual connection.
    w.control<juce::TextEditor> ("ipField").setText ("127.0.0.1");
    w.control<juce::TextEditor> ("portField").setText (juce::String (client.dataPort()));
    press (w.control<juce::TextButton> ("connectBtn"));
    ASSERT_TRUE (pumpUntil ([&] { return engine.udpSender.isConnected(); }));
    // Runs the display refresh by hand, to show that it keeps the button's title while the sender
    // is connected.
    w.app().uiTimerTick();
    EXPECT_EQ (w.control<juce::TextButton> ("connectBtn").getButtonText(), "Disconnect") << "kept while the sender is connected";
    EXPECT_FALSE (engine.clientRegistered) << "no registration is recorded";

    // A MIDI source of the test's own for the timecode actions.
    const auto source = coremidi::MIDIInjectionSourceCreate ("Window Test MTC");
    ASSERT_NE (source, 0u);

    struct Case
    {
        const char* name;
        // Performs the user's action; engineEffect is called right after it, so an effect that
        // arrives later has to be waited for inside engineEffect.
        std::function<void()> act;
        std::function<void()> engineEffect;
        std::string log;   // the last control-log line; empty: none
        std::string ack;   // the acknowledgement the client receives; empty: none
    };
    // Carries the block's generation from a row's action to its check: the action stores it just
    // before choosing, and the check expects exactly one more.
    const auto generationBefore = std::make_shared<uint32_t> (0);
    // The order of the rows matters. The switches are toggled, not set, so the first two rows turn
    // off what starts on and the third turns on what starts off. Send MTC has to follow the MIDI
    // source row, because without a chosen device that switch is refused.
    const Case cases[] = {
        { "EBU R128 off", [&] { press (w.control<juce::ToggleButton> ("loudEnableBtn")); },
          [&] { EXPECT_EQ (capture::loudnessEngineLoudnessEnabled (engine._loudnessRef), 0); }, "Loudness disabled",
          R"({"type":"loudness_ack","enabled":false})" },
        { "ATSC A85 off", [&] { press (w.control<juce::ToggleButton> ("diEnableBtn")); },
          [&] { EXPECT_EQ (capture::loudnessEngineDialogueEnabled (engine._loudnessRef), 0); }, "Dial Anchor disabled",
          R"({"type":"dialogue_anchor_ack","enabled":false})" },
        { "Leq on", [&] { press (w.control<juce::ToggleButton> ("leqEnableBtn")); },
          [&] { EXPECT_EQ (capture::loudnessEngineLeqEnabled (engine._loudnessRef), 1); }, "Leq enabled",
          R"({"type":"leq_ack","enabled":true})" },
        { "gate Ungated", [&] { choose (w.control<appkit::PopUpButton> ("gatingPicker"), 2); },
          [&] { EXPECT_EQ (capture::loudnessEngineGatingMode (engine._loudnessRef), 2); }, "Gating " + kArrow + " Ungated",
          R"({"type":"loudness_gating_mode_ack","mode":2})" },
        { "Leq weighting C", [&] { choose (w.control<appkit::PopUpButton> ("leqModePicker"), 1); },
          [&] { EXPECT_EQ (capture::loudnessEngineLeqMode (engine._loudnessRef), 1); }, "Leq mode " + kArrow + " Leq(C)",
          R"({"type":"leq_mode_ack","mode":1})" },
        { "RMS window 130 ms", [&] { choose (w.control<appkit::PopUpButton> ("rmsPicker"), 2); },
          [&] { EXPECT_FLOAT_EQ (capture::levelMeterRmsWindow (engine._metricsRef), 130.0f); }, "RMS window " + kArrow + " 130 ms", "" },
        { "update rate 44.5 -> 45 Hz", [&] { w.control<juce::Slider> ("updateRateSlider").setValue (44.5, juce::sendNotificationSync); },
          [&] {
              // Rounding halves to even would give 44 here.
              EXPECT_EQ (w.app().updateRateHz, 45.0) << "halves away from zero";
              EXPECT_EQ (w.control<juce::Label> ("updateRateLabel").getText(), "45 Hz");
              // Guards the dereference on the next line; a failure leaves only this lambda, and
              // the loop goes on with its other checks.
              ASSERT_NE (engine.senderTimer, nullptr);
              // The timer's interval is the reciprocal of the rounded rate, about 0.0222 s, and
              // not that of the 44.5 set on the slider.
              EXPECT_NEAR (engine.senderTimer->interval().count(), 1.0 / 45.0, 1e-9);
          },
          "", "" },
        { "NIC pinned", [&] {
              auto& nic = w.control<appkit::PopUpButton> ("nicPicker");
              // The entry's title and its value differ on purpose of the check: the engine, the
              // beacon and the log must all show the bare address, not the displayed title.
              nic.addItemWithTitle (juce::String::fromUTF8 ("lo \xe2\x80\x94 127.0.0.1"), "127.0.0.1");
              choose (nic, nic.numberOfItems() - 1);
          },
          [&] {
              EXPECT_EQ (engine.pinnedNIC, "127.0.0.1");
              EXPECT_EQ (engine.beacon.pinnedNIC, "127.0.0.1");
          },
          "NIC " + kArrow + " 127.0.0.1", "" },
        { "output device chosen", [&] {
              *generationBefore = w.readAsDriver().generation;
              // Read immediately before the choice, so that changes made by earlier rows are not
              // counted.
              auto& devices = w.control<appkit::PopUpButton> ("outputDevicePicker");
              devices.addItemWithTitle ("Test Out  [2ch]", "test-out-uid");
              choose (devices, devices.numberOfItems() - 1);
          },
          [&] {
              const auto driver = w.readAsDriver();
              EXPECT_EQ (driver.outputDeviceUID, "test-out-uid");
              EXPECT_EQ (driver.generation, *generationBefore + 1) << "bumped once";
              // The application's own configuration must agree with what the driver reads.
              EXPECT_EQ (w.config().outputDeviceUID, "test-out-uid");
          },
          "Output device " + kArrow + " test-out-uid", "" },
        { "format 7.1.2", [&] {
              *generationBefore = w.readAsDriver().generation;
              choose (w.control<appkit::PopUpButton> ("formatPicker"), 3);
          },
          [&] {
              EXPECT_EQ (engine.currentMeterFormat(), capture::MeterFormat::atmos7_1_2);
              const auto driver = w.readAsDriver();
              // 7 + 1 + 2 = 10 channels.
              EXPECT_EQ (driver.meterChannels, 10u);
              EXPECT_EQ (driver.generation, *generationBefore + 1);
              // All 32 entries are checked, not just the 10 that are metered: each channel still
              // maps to itself.
              for (int i = 0; i < 32; ++i)
                  EXPECT_EQ (driver.channelMap[static_cast<size_t> (i)], i) << "the map does not change";
          },
          "Format " + kArrow + " 7.1.2 (10ch)", "" },
        { "MIDI source chosen", [&] {
              press (w.control<juce::TextButton> ("refreshMTCButton"));
              auto& mtc = w.control<appkit::PopUpButton> ("mtcDevicePicker");
              const int index = indexOfTitle (mtc, "Window Test MTC");
              // Index 0 is refused as well as a title that is not found, so the source has to be
              // listed after the picker's first entry.
              ASSERT_GT (index, 0);
              choose (mtc, index);
          },
          [&] {
              EXPECT_TRUE (engine.mtc.isOpen());
              EXPECT_EQ (engine.mtc.openDeviceName, "Window Test MTC");
              // Has to be checked before the frame is sent, as the waiting text is gone once a
              // timecode arrives.
              EXPECT_EQ (w.control<juce::Label> ("mtcTCLabel").getText(), juce::String::fromUTF8 ("TC: --:--:--:--  (waiting\xe2\x80\xa6)"));
              // 01:02:03:04 at 25 fps as a full frame.
              const uint8_t fullFrame[] = { 0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xF7 };
              coremidi::MIDIInjectionSourceSendBytes (source, fullFrame, sizeof (fullFrame));
              coremidi::MIDIWaitForDelivery();
              // The label does not change in the sending call itself, so the test pumps until the
              // text appears.
              EXPECT_TRUE (pumpUntil ([&] { return w.control<juce::Label> ("mtcTCLabel").getText() == "TC: 01:02:03:04  25.00fps"; }))
                  << w.control<juce::Label> ("mtcTCLabel").getText();
          },
          "", "" },
        { "Send MTC on", [&] { press (w.control<juce::ToggleButton> ("mtcEnableBtn")); },
          [&] { EXPECT_TRUE (engine.timecodeEnabled); }, "", R"({"type":"timecode_ack","enabled":true})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const size_t logBefore = w.logLines.size();
        // Takes in what has already arrived, so that a late message from the previous row is not
        // counted for this one.
        client.collect (0);
        const size_t acksBefore = client.acks.size();
        c.act();
        c.engineEffect();
        if (c.log.empty())
            EXPECT_EQ (w.logLines.size(), logBefore);
        else
        {
            // Exactly one new line is required. ASSERT also protects back(), which must not be
            // called on an empty vector.
            ASSERT_EQ (w.logLines.size(), logBefore + 1);
            EXPECT_EQ (w.logLines.back(), c.log);
        }
        if (c.ack.empty())
        {
            // There is no event to wait for when nothing should come, so a stray message is given
            // some time to arrive before the count is compared.
            client.collect (100);
            EXPECT_EQ (client.acks.size(), acksBefore) << "nothing is sent to the client";
        }
        else
        {
            EXPECT_TRUE (client.waitFor (c.ack)) << c.ack;
            // The count catches an acknowledgement sent twice, which waitFor alone would let
            // through.
            EXPECT_EQ (client.acks.size(), acksBefore + 1);
        }
    }

    // Every change reached the automatic state, written once 0.5 s after the last of them.
    ASSERT_TRUE (pumpUntil (
        [&] {
            // The state may not be readable yet, so it is tested before use. mtcEnabled is changed
            // by the last row, so a file that has it set was written after all the other changes.
            const auto s = w.automaticState();
            return s && s->mtcEnabled;
        },
        3000));
    const auto saved = *w.automaticState();
    EXPECT_FALSE (saved.loudnessEnabled);
    EXPECT_FALSE (saved.diEnabled);
    EXPECT_TRUE (saved.leqEnabled);
    EXPECT_EQ (saved.gatingMode, 2);
    EXPECT_EQ (saved.leqMode, 1);
    EXPECT_FLOAT_EQ (saved.rmsWindowMs, 130.0f);
    EXPECT_EQ (saved.updateRateHz, 45.0);
    EXPECT_EQ (saved.pinnedNIC, "127.0.0.1");
    EXPECT_EQ (saved.outputDeviceUID, "test-out-uid");
    // The saved number is 10, not the index 3 chosen in the picker.
    EXPECT_EQ (saved.meterFormat, 10);
    EXPECT_EQ (saved.meterChannelCount, 10);
    EXPECT_EQ (saved.mtcDeviceName, "Window Test MTC");
    EXPECT_TRUE (saved.mtcEnabled);

    // Disconnecting the manual client: "disconnect_ack", then the sender is dropped.
    w.app().toggleConnect();   // the button's action, without a display tick in between
    EXPECT_EQ (w.control<juce::TextButton> ("connectBtn").getButtonText(), "Manual Connect");
    // The client must still receive this message, so the sender may be dropped only after it has
    // gone out.
    EXPECT_TRUE (client.waitFor (R"({"type":"disconnect_ack"})"));
    EXPECT_TRUE (pumpUntil ([&] { return ! engine.udpSender.isConnected(); }, 1000));
    // A refresh after the disconnection must not bring the old title back.
    w.app().uiTimerTick();
    EXPECT_EQ (w.control<juce::TextButton> ("connectBtn").getButtonText(), "Manual Connect");

    coremidi::MIDIInjectionSourceDispose (source);
}

TEST (WindowActions, ResetAndRefusedTimecodeSwitchSendAndSaveNothing)
{
    WindowApp w;
    AckClient client;
    ASSERT_TRUE (client.ready());
    auto& engine = w.engine();
    ASSERT_TRUE (pumpUntil ([&] { return engine._loudnessRef != nullptr; }));
    ASSERT_TRUE (engine.connectManually ("127.0.0.1", client.dataPort()));
    ASSERT_TRUE (pumpUntil ([&] { return engine.udpSender.isConnected(); }));
    // The launch saves the state by itself; a count taken before that write would make it look
    // like an effect of the buttons below.
    ASSERT_TRUE (pumpUntil ([&] { return w.app().prefsManager->automaticStateWrites > 0; })) << "the launch's own write";
    // Longer than the half-second save delay, so a save still pending from the launch is done
    // before the count is taken.
    pump (600);
    const int writes = w.app().prefsManager->automaticStateWrites;
    w.logLines.clear();

    press (w.control<juce::TextButton> ("resetLoudnessButton"));
    auto& mtcSwitch = w.control<juce::ToggleButton> ("mtcEnableBtn");
    // No MIDI device has been chosen in this test, so the switch is refused and has to turn itself
    // off again.
    press (mtcSwitch);

    // Comparing the whole list fixes the order and also shows that neither action logs anything
    // more.
    EXPECT_EQ (w.logLines, (std::vector<std::string> { "Loudness reset", "\xe2\x9a\xa0\xef\xb8\x8f Select a MIDI device first" }));
    EXPECT_FALSE (mtcSwitch.getToggleState()) << "turned off again";
    EXPECT_FALSE (engine.timecodeEnabled);
    // 700 ms is longer than the save delay, so the writes are counted only after a save caused by
    // either button would have been due.
    client.collect (700);
    EXPECT_TRUE (client.acks.empty());
    EXPECT_EQ (w.app().prefsManager->automaticStateWrites, writes) << "the state is not saved";
}

TEST (WindowActions, ManualConnectionReadsAddressAndPortAsTyped)
{
    WindowApp w;
    auto& engine = w.engine();
    struct Row
    {
        const char* ip;
        const char* port;
        const char* expectedIp;
        int expectedPort;
    };
    // A port above 65535, one without digits, an empty one and a negative one all become 6000,
    // while a leading plus is accepted: "+7000" gives 7000. An empty address becomes 127.0.0.1.
    const Row rows[] = {
        { "127.0.0.1", "70000", "127.0.0.1", 6000 }, { "127.0.0.1", "abc", "127.0.0.1", 6000 }, { "", "", "127.0.0.1", 6000 },
        { "127.0.0.2", "+7000", "127.0.0.2", 7000 }, { "127.0.0.1", "-5", "127.0.0.1", 6000 },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (std::string (r.ip) + " / " + r.port);
        w.control<juce::TextEditor> ("ipField").setText (r.ip);
        w.control<juce::TextEditor> ("portField").setText (r.port);
        w.app().toggleConnect();   // the button's action, without a display tick in between
        // Read directly after the action: the destination is in place when toggleConnect returns.
        EXPECT_EQ (engine.udpSender.destinationIP, r.expectedIp);
        EXPECT_EQ (engine.udpSender.destinationPort, r.expectedPort);
        EXPECT_EQ (w.control<juce::TextButton> ("connectBtn").getButtonText(), "Disconnect");
        // Disconnects behind the window's back, so only the refresh below can change the title. It
        // also lets the next row's toggleConnect connect again instead of disconnecting.
        engine.udpSender.disconnect();
        w.app().updateSignalCells();
        EXPECT_EQ (w.control<juce::TextButton> ("connectBtn").getButtonText(), "Manual Connect") << "the refresh follows the sender";
    }
}
} // namespace zv::windowtest
