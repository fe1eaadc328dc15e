// The editor's refresh: readouts from the published measurements, the enabled groups, the
// latency lock while playing and the connection status.
#include "tests/editor/EditorHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zv::test;

namespace
{
// Stands for a missing momentary reading; the readout must turn it into dashes.
constexpr double none = -std::numeric_limits<double>::infinity();

void setParameter (ZelvorinAudioProcessor& p, const char* id, float plain)
{
    // The id must name an existing parameter: getParameter returns null for an unknown one, and
    // the next line dereferences the result.
    auto* parameter = p.parameters.getParameter (id);
    // setValueNotifyingHost takes values from 0 to 1, so a plain value such as leqMode 2 is first
    // converted through the parameter's own range.
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
}
} // namespace

// No audio is played, so the readouts have nothing to show, and the dashes must hold after
// repeated refreshes.
TEST (EditorRefresh, BeforeAnyMeasurementEveryReadoutShowsItsDashes)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    // A new instance starts in Leq(M), whose caption and readout are worded differently, so the
    // mode is set before the texts below are compared.
    setParameter (s.processor(), "leqMode", 0.0f); // Leq(A)
    s.refresh (3);
    auto& e = s.editor();
    EXPECT_EQ (e.truePeakReadout.getText(), "--");
    EXPECT_EQ (e.momentaryReadout.getText(), "M: --");
    EXPECT_EQ (e.integratedReadout.getText(), "I: --");
    EXPECT_EQ (e.rangeReadout.getText(), "LRA: --");
    EXPECT_EQ (e.dialogueIntegratedReadout.getText(), "I Dx: --");
    EXPECT_EQ (e.speechPercentReadout.getText(), "%: --");
    EXPECT_EQ (e.dialogueShortTermReadout.getText(), "M Dx: --");
    EXPECT_EQ (e.leqCaption.getText(), "Leq (dBFS):");
    EXPECT_EQ (e.leqReadout.getText(), "Leq(a):  --");
    EXPECT_EQ (e.leqIntegratedReadout.getText(), "I Leq(a):  --");
    // Combo ids start at 1, since 0 means no selection in JUCE, so mode 0 is item 1.
    EXPECT_EQ (e.leqModeCombo.getSelectedId(), 1);
    EXPECT_EQ (e.clientLabel.getText(), "Not connected");
    EXPECT_EQ (e.connectionStatusLabel.getText(), "Waiting for client...");
    EXPECT_EQ (e.timecodeReadout.getText(), "TC: --");
}

// Values are rounded, not cut: -18.26 becomes -18.3 and 7.26 becomes 7.3. Leq gets an offset by
// mode: -20 reads 82.4 in Leq(M), so 102.4 is added, -17.0 in Leq(A), so 3 is added, and stays
// -20.0 in Leq(C). A gating index of 7 falls back to the first integrated value.
TEST (EditorRefresh, ReadoutsShowThePublishedValuesWithOneDecimal)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& p = s.processor();
    auto& e = s.editor();

    struct Case
    {
        const char* what;
        std::function<void()> set;
        juce::Label* label;
        const char* text;
    };
    // The rows run in order on one processor and build on each other: the short-term row shows the
    // -20.0 that the momentary row published, the Leq(M) caption row sets nothing, and the last
    // row is still in Leq(C). Moving or removing a row can break later ones.
    const std::vector<Case> cases {
        { "integrated", [&] { p.integratedLoudness[0] = -23.04; }, &e.integratedReadout, "I: -23.0 LUFS" },
        { "integrated at the floor", [&] { p.integratedLoudness[0] = -120.0; }, &e.integratedReadout, "I: --" },
        { "integrated of G8", [&] { p.integratedLoudness[1] = -18.26; p.gatingModeIndex = 1; }, &e.integratedReadout, "I: -18.3 LUFS" },
        { "integrated of Ungated", [&] { p.integratedLoudness[2] = -30.0; p.gatingModeIndex = 2; }, &e.integratedReadout, "I: -30.0 LUFS" },
        { "integrated of an unknown mode", [&] { p.integratedLoudness[0] = -9.0; p.gatingModeIndex = 7; }, &e.integratedReadout, "I: -9.0 LUFS" },
        { "range", [&] { p.loudnessRange = 7.26; }, &e.rangeReadout, "LRA: 7.3 LU" },
        { "range of exactly 0", [&] { p.loudnessRange = 0.0; }, &e.rangeReadout, "LRA: --" },
        { "momentary", [&] { p.momentaryLoudness = -14.94; p.publishedLoudness = -20.0; }, &e.momentaryReadout, "M: -14.9 LUFS" },
        { "short-term while the graph is shown", [&] { p.histogramVisible = true; }, &e.momentaryReadout, "M: -20.0 LUFS" },
        { "no momentary", [&] { p.histogramVisible = false; p.momentaryLoudness = none; }, &e.momentaryReadout, "M: --" },
        { "Leq(M)", [&] { setParameter (p, "leqMode", 2.0f); p.leq.leqValue = -20.0f; }, &e.leqReadout, "Leq(m): 82.4 dB" },
        { "Leq(M) caption", [] {}, &e.leqCaption, "Leq (dB):" },
        { "integrated Leq(M)", [&] { p.leq.leqIntegratedValue = -30.0f; }, &e.leqIntegratedReadout, "I Leq(m): 72.4 dB" },
        { "Leq(A)", [&] { setParameter (p, "leqMode", 0.0f); p.leq.leqValue = -20.0f; }, &e.leqReadout, "Leq(a): -17.0 dBFS" },
        { "Leq(C)", [&] { setParameter (p, "leqMode", 1.0f); p.leq.leqValue = -20.0f; }, &e.leqReadout, "Leq(c): -20.0 dBFS" },
        { "no Leq", [&] { p.leq.leqValue = -999.0f; }, &e.leqReadout, "Leq(c):  --" },
    };
    for (const auto& c : cases)
    {
        // The editor's own timer is stopped, so each row needs its own refresh before its label is
        // read.
        c.set();
        s.refresh();
        EXPECT_EQ (c.label->getText(), c.text) << c.what;
    }
    EXPECT_EQ (e.leqModeCombo.getSelectedId(), 2) << "Leq(C)";
}

// A -23 dBFS (peak) 1 kHz sine on both channels is -23.0 LUFS (BS.1770) with a true peak of
// -23.0 dBTP; it holds no speech.
TEST (EditorRefresh, AMeasuredProgrammeReachesTheReadouts)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    s.session.play (5.0, tone (1000.0, -23.0, 48000.0));
    s.refresh();
    auto& e = s.editor();
    EXPECT_EQ (e.integratedReadout.getText(), "I: -23.0 LUFS");
    EXPECT_EQ (e.truePeakReadout.getText(), "-23.0 dBTP");
    EXPECT_EQ (e.speechPercentReadout.getText(), "%: --");

    // Reset Loudness starts the measurement again: the readouts go back to their dashes.
    e.resetLoudnessButton.onClick();
    // onClick ran the button's handler at once, without a mouse event or the message loop; this
    // refresh then brings the labels up to date.
    s.refresh();
    EXPECT_EQ (e.integratedReadout.getText(), "I: --");
    EXPECT_EQ (e.momentaryReadout.getText(), "M: --");
}

TEST (EditorRefresh, GroupsAreEnabledByTheirSwitches)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& p = s.processor();
    auto& e = s.editor();
    const std::vector<juce::Component*> loudness { &e.loudnessCaption, &e.gateCombo, &e.gateCaption, &e.truePeakCaption,
                                                   &e.truePeakReadout, &e.momentaryReadout, &e.integratedReadout, &e.rangeReadout };
    const std::vector<juce::Component*> dialogue { &e.dialAnchorCaption, &e.dialogueIntegratedReadout, &e.speechPercentReadout,
                                                   &e.dialogueShortTermReadout };
    const std::vector<juce::Component*> leq { &e.leqCaption, &e.leqModeCombo, &e.leqReadout, &e.leqIntegratedReadout };
    const std::vector<juce::Component*> timecode { &e.timecodeSourceCaption, &e.timecodeSourceCombo, &e.refreshMidiButton,
                                                   &e.timecodeReadout };
    // True only when each member has the wanted state, so one stray component fails its group.
    // isEnabled also looks at the parents, so the editor itself has to be enabled for a true.
    const auto all = [] (const std::vector<juce::Component*>& group, bool enabled) {
        return std::all_of (group.begin(), group.end(), [enabled] (auto* c) { return c->isEnabled() == enabled; });
    };

    // As a new instance starts: loudness and dialogue on, Leq and timecode off.
    s.refresh();
    EXPECT_TRUE (all (loudness, true));
    EXPECT_TRUE (all (dialogue, true));
    EXPECT_TRUE (all (leq, false));
    EXPECT_TRUE (all (timecode, false));

    // All four switches are turned to the opposite of their starting state before one refresh, so
    // no group can pass by having been left alone.
    setParameter (p, "loudnessEnabled", 0.0f);
    setParameter (p, "dialogueAnchorEnabled", 0.0f);
    setParameter (p, "leqEnabled", 1.0f);
    setParameter (p, "timecodeEnabled", 1.0f);
    s.refresh();
    EXPECT_TRUE (all (loudness, false));
    EXPECT_TRUE (all (dialogue, false));
    EXPECT_TRUE (e.atscToggle.isEnabled()) << "the switch itself stays usable";
    EXPECT_TRUE (all (leq, true));
    EXPECT_TRUE (all (timecode, true));
    EXPECT_EQ (e.timecodeReadout.getText(), "DAW --:--:--:--") << "host timecode, none yet";

    // Host timecode once the play head has run: 25 fps from the test's play head.
    s.session.play (1.0, tone (1000.0, -23.0, 48000.0));
    s.refresh();
    // Only the start is compared, so any time under 10 s passes: after 1 s of play the last
    // seconds digit and the frames are left open.
    EXPECT_TRUE (e.timecodeReadout.getText().startsWith ("DAW 00:00:0")) << e.timecodeReadout.getText();
    EXPECT_TRUE (e.timecodeReadout.getText().endsWith (" (25 fps)")) << e.timecodeReadout.getText();
}

TEST (EditorRefresh, LatencyIsLockedWhileTheTransportPlays)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& e = s.editor();
    // The flag is set directly in place of playing audio, so only the editor's reaction to it is
    // tested.
    s.processor().transportPlaying = true;
    s.refresh();
    EXPECT_FALSE (e.latencySlider.isEnabled());
    EXPECT_FALSE (e.latencyCaption.isEnabled());
    EXPECT_EQ (e.latencySlider.getTooltip(), "Stop transport to adjust latency compensation");

    s.processor().transportPlaying = false;
    s.refresh();
    EXPECT_TRUE (e.latencySlider.isEnabled());
    EXPECT_EQ (e.latencySlider.getTooltip(), "Latency compensation in milliseconds");
}

TEST (EditorRefresh, StatusClientAndNameFollowTheProcessor)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& p = s.processor();
    auto& e = s.editor();

    // The connection fields are written directly, so no socket or registration is involved and the
    // refresh alone has to bring them to the window.
    p.clientRegistered = true;
    p.clientIP = "127.0.0.1";
    p.clientPort = 7000;
    p.clientName = "Desk";
    p.setStudioName ("Stage 4");
    s.refresh();
    EXPECT_EQ (e.connectionStatusLabel.getText(), "Connected: Desk");
    EXPECT_EQ (e.connectionStatusLabel.findColour (juce::Label::textColourId), juce::Colour (0xff008000));
    EXPECT_EQ (e.clientLabel.getText(), "127.0.0.1:7000");
    EXPECT_EQ (e.ipEditor.getText(), "127.0.0.1");
    EXPECT_EQ (e.portEditor.getText(), "7000");
    EXPECT_EQ (e.displayNameEditor.getText(), "Stage 4");
    EXPECT_TRUE (e.disconnectButton.isEnabled());
    // The interface controls are locked while a client is registered; the combo is checked again
    // once the client is gone.
    EXPECT_FALSE (e.interfaceCombo.isEnabled());
    EXPECT_FALSE (e.interfaceCaption.isEnabled());
    EXPECT_FALSE (e.refreshInterfacesButton.isEnabled());

    // An empty name drops the colon and the name but keeps the Connected state.
    p.clientName.clear();
    s.refresh();
    EXPECT_EQ (e.connectionStatusLabel.getText(), "Connected");

    p.clientRegistered = false;
    // The port field shows the processor's number as it is, even -5 with no client, while the
    // client label falls back to its own text instead of an address.
    p.clientPort = -5;
    s.refresh();
    EXPECT_EQ (e.connectionStatusLabel.getText(), "Waiting for client...");
    EXPECT_EQ (e.connectionStatusLabel.findColour (juce::Label::textColourId), juce::Colour (0xffffa500));
    EXPECT_EQ (e.clientLabel.getText(), "Not connected");
    EXPECT_EQ (e.portEditor.getText(), "-5");
    EXPECT_FALSE (e.disconnectButton.isEnabled());
    EXPECT_TRUE (e.interfaceCombo.isEnabled());
}
