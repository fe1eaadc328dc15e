// The editor window: where every control sits on the 600 x 630 form, what it says, what it
// offers, and how the dashboard view is shown and left.
#include "tests/editor/EditorHarness.h"

#include "plugin_ui/EditorText.h"

#include <gtest/gtest.h>

using namespace zv::test;

namespace
{
// Pairs a control with the rectangle it must have. The component is borrowed from the open editor,
// so a table of these must not outlive the session.
struct Placement
{
    const char* name;
    juce::Component* component;
    juce::Rectangle<int> bounds;
};
} // namespace

TEST (EditorWindow, EveryControlSitsInItsRowOfTheForm)
{
    REQUIRE_DISPLAY();
    EditorSession s (false);
    auto& e = s.editor();
    EXPECT_EQ (e.getWidth(), 600);
    EXPECT_EQ (e.getHeight(), 630);
    EXPECT_FALSE (e.isResizable());

    // The numbers keep the form's columns. A caption at x 15 with width 140 ends at 155 and its
    // field starts at 160, a gap of 5; the update rate slider then runs to 160 + 425 = 585, which
    // leaves 15 at the right edge, the same as at the left.
    const std::vector<Placement> placements {
        { "formatLabel", &e.formatLabel, { 205, 0, 359, 35 } },
        { "connectionStatusLabel", &e.connectionStatusLabel, { 15, 40, 340, 25 } },
        { "clientLabel", &e.clientLabel, { 355, 40, 230, 25 } },
        { "ipCaption", &e.ipCaption, { 15, 80, 140, 25 } },
        { "ipEditor", &e.ipEditor, { 160, 80, 115, 25 } },
        { "portCaption", &e.portCaption, { 290, 80, 40, 25 } },
        { "portEditor", &e.portEditor, { 335, 80, 55, 25 } },
        { "connectButton", &e.connectButton, { 410, 80, 75, 25 } },
        { "disconnectButton", &e.disconnectButton, { 490, 80, 85, 25 } },
        { "displayNameCaption", &e.displayNameCaption, { 15, 113, 140, 25 } },
        { "displayNameEditor", &e.displayNameEditor, { 160, 113, 150, 25 } },
        { "interfaceCaption", &e.interfaceCaption, { 335, 113, 40, 25 } },
        { "interfaceCombo", &e.interfaceCombo, { 380, 113, 170, 25 } },
        { "refreshInterfacesButton", &e.refreshInterfacesButton, { 555, 113, 26, 25 } },
        { "timecodeSourceCaption", &e.timecodeSourceCaption, { 15, 153, 140, 25 } },
        { "timecodeSourceCombo", &e.timecodeSourceCombo, { 159, 153, 170, 25 } },
        { "refreshMidiButton", &e.refreshMidiButton, { 333, 153, 26, 25 } },
        { "timecodeToggle", &e.timecodeToggle, { 379, 153, 150, 25 } },
        { "updateRateCaption", &e.updateRateCaption, { 15, 188, 140, 30 } },
        { "updateRateSlider", &e.updateRateSlider, { 160, 188, 425, 30 } },
        { "latencyCaption", &e.latencyCaption, { 15, 223, 140, 30 } },
        { "latencySlider", &e.latencySlider, { 160, 223, 425, 30 } },
        { "rmsWindowCaption", &e.rmsWindowCaption, { 15, 263, 140, 25 } },
        { "rmsWindowCombo", &e.rmsWindowCombo, { 160, 263, 160, 25 } },
        { "timecodeReadout", &e.timecodeReadout, { 335, 263, 250, 25 } },
        { "truePeakCaption", &e.truePeakCaption, { 15, 298, 140, 30 } },
        { "truePeakReadout", &e.truePeakReadout, { 160, 298, 160, 30 } },
        { "ebuToggle", &e.ebuToggle, { 61, 388, 150, 25 } },
        { "atscToggle", &e.atscToggle, { 241, 388, 150, 25 } },
        { "leqToggle", &e.leqToggle, { 414, 388, 120, 25 } },
        { "gateCaption", &e.gateCaption, { 15, 423, 50, 25 } },
        { "gateCombo", &e.gateCombo, { 65, 423, 140, 25 } },
        { "leqModeCombo", &e.leqModeCombo, { 415, 423, 100, 25 } },
        { "loudnessCaption", &e.loudnessCaption, { 55, 463, 130, 25 } },
        { "dialAnchorCaption", &e.dialAnchorCaption, { 230, 463, 130, 25 } },
        { "leqCaption", &e.leqCaption, { 372, 463, 130, 25 } },
        { "momentaryReadout", &e.momentaryReadout, { 95, 493, 110, 15 } },
        { "dialogueShortTermReadout", &e.dialogueShortTermReadout, { 257, 493, 110, 15 } },
        { "leqReadout", &e.leqReadout, { 424, 493, 161, 15 } },
        { "integratedReadout", &e.integratedReadout, { 102, 513, 110, 20 } },
        { "dialogueIntegratedReadout", &e.dialogueIntegratedReadout, { 264, 513, 110, 20 } },
        { "leqIntegratedReadout", &e.leqIntegratedReadout, { 419, 513, 130, 20 } },
        { "rangeReadout", &e.rangeReadout, { 82, 538, 110, 20 } },
        { "speechPercentReadout", &e.speechPercentReadout, { 282, 538, 90, 20 } },
        { "resetLoudnessButton", &e.resetLoudnessButton, { 220, 573, 140, 30 } },
        { "dashboardButton", &e.dashboardButton, { 559, 574, 28, 27 } },
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists each control that is out of
    // place.
    for (const auto& p : placements)
    {
        EXPECT_EQ (p.component->getBounds(), p.bounds) << p.name;
        // Bounds are relative to the parent: a control inside a nested panel could match its
        // numbers and still sit elsewhere in the window.
        EXPECT_EQ (p.component->getParentComponent(), &e) << p.name;
        EXPECT_TRUE (p.component->isVisible()) << p.name;
    }
}

// Each default is read before its control is changed. The port text, the update rate and the Leq
// toggle are altered further down, so new checks of their starting values belong above those
// lines.
TEST (EditorWindow, CaptionsChoicesAndFieldsAsTheFormStarts)
{
    REQUIRE_DISPLAY();
    EditorSession s (false);
    auto& e = s.editor();

    struct Caption
    {
        juce::Label* label;
        const char* text;
        bool right;
    };
    for (const auto& c : std::vector<Caption> {
             { &e.interfaceCaption, "NIC:", true },
             { &e.ipCaption, "IP Address:", true },
             { &e.portCaption, "Port:", true },
             { &e.connectionStatusLabel, "Waiting for client...", false },
             { &e.updateRateCaption, "Update Rate:", true },
             { &e.rmsWindowCaption, "RMS Window:", true },
             { &e.dialAnchorCaption, "Dial Anchor (LUFS):", true },
             { &e.leqCaption, "Leq (dB)", true },
             { &e.timecodeSourceCaption, "Timecode Source:", true },
             { &e.gateCaption, "Gate:", true },
             { &e.displayNameCaption, "Display Name:", true },
             { &e.formatLabel, "Stereo", true },
             { &e.clientLabel, "Client: Not connected", true },
             { &e.loudnessCaption, "Loudness (LUFS):", true },
             { &e.truePeakCaption, "True Peak:", true },
             { &e.latencyCaption, "Latency Compensation:", true },
             { &e.truePeakReadout, "--", false },
             { &e.momentaryReadout, "M: --", false },
             { &e.integratedReadout, "I: --", false },
             { &e.rangeReadout, "LRA: --", false },
             { &e.dialogueIntegratedReadout, "I Dx: --", false },
             { &e.speechPercentReadout, "%: --%", false },
             { &e.dialogueShortTermReadout, "LRA Dx: --", false },
             { &e.leqReadout, "--", false },
             { &e.leqIntegratedReadout, "--", false },
         })
    {
        EXPECT_EQ (c.label->getText(), c.text);
        EXPECT_EQ (c.label->getJustificationType(),
                   c.right ? juce::Justification::centredRight : juce::Justification::centredLeft)
            << c.text;
    }
    EXPECT_EQ (e.connectionStatusLabel.findColour (juce::Label::textColourId), juce::Colour (0xffffa500));

    // Flattens a combo into "id=text" entries joined by bars, so a single comparison covers ids,
    // texts, order and the number of entries.
    const auto items = [] (juce::ComboBox& combo) {
        juce::StringArray texts;
        for (int i = 0; i < combo.getNumItems(); ++i)
            texts.add (juce::String (combo.getItemId (i)) + "=" + combo.getItemText (i));
        return texts.joinIntoString ("|");
    };
    EXPECT_EQ (items (e.rmsWindowCombo), "1=Fast - 70ms|2=Normal - 100ms|3=Slow - 130ms");
    EXPECT_EQ (items (e.gateCombo), "1=G10 (Default)|2=G8|3=Ungated");
    EXPECT_EQ (items (e.leqModeCombo), "1=Leq(a)|2=Leq(c)|3=Leq(m)");
    // Cut at the first bar, so the check does not depend on what follows the first entry; with a
    // single entry there is no bar and the whole text is kept.
    EXPECT_EQ (items (e.interfaceCombo).upToFirstOccurrenceOf ("|", false, false), "1=Auto (recommended)");
    // Needs the fake sequencer switched off: it starts that way, and the timecode tests reset it.
    // A source left behind by another test would add an entry here.
    EXPECT_EQ (items (e.timecodeSourceCombo), "1=DAW transport") << "no MIDI inputs without a sequencer";
    EXPECT_EQ (e.timecodeSourceCombo.getSelectedId(), 1);
    EXPECT_EQ (e.timecodeSourceCombo.getTextWhenNothingSelected(), "Select MIDI device...");
    EXPECT_EQ (e.gateCombo.getSelectedId(), 1);
    EXPECT_EQ (e.leqModeCombo.getSelectedId(), 1);

    EXPECT_EQ (e.connectButton.getButtonText(), "Connect");
    EXPECT_EQ (e.disconnectButton.getButtonText(), "Disconnect");
    EXPECT_FALSE (e.disconnectButton.isEnabled());
    EXPECT_EQ (e.resetLoudnessButton.getButtonText(), "Reset Loudness");
    // The three bytes are the UTF-8 form of the right arrow U+2192. They go through fromUTF8
    // because a juce::String made straight from a literal expects ASCII.
    EXPECT_EQ (e.dashboardButton.getButtonText(), juce::String::fromUTF8 ("\xe2\x86\x92"));
    EXPECT_EQ (e.dashboardButton.getTooltip(), "Open loudness dashboard");
    EXPECT_EQ (e.refreshMidiButton.getTooltip(), "Refresh MIDI device list");
    EXPECT_EQ (e.ebuToggle.getButtonText(), "EBU R128");
    EXPECT_EQ (e.atscToggle.getButtonText(), "ATSC A85");
    EXPECT_EQ (e.timecodeToggle.getButtonText(), "Enable Timecode");
    EXPECT_EQ (e.leqToggle.getButtonText(), "Leq Mode");

    // Fields start from the processor; the port takes five digits and nothing else.
    EXPECT_EQ (e.ipEditor.getText(), "");
    EXPECT_EQ (e.portEditor.getText(), "6000");
    EXPECT_EQ (e.displayNameEditor.getTextToShowWhenEmpty(), "Optional identifier...");
    // Emptied first because the limit counts the text already there: with "6000" left in the
    // field, one more digit would fit.
    e.portEditor.setText ({}, false);
    // insertTextAtCaret runs the input filter, which setText does not. Of "12a.345678" the letter
    // and the dot are dropped first, leaving 12345678, and then five digits are kept. Cutting to
    // five before filtering would leave "12a.3" and so "123".
    e.portEditor.insertTextAtCaret ("12a.345678");
    EXPECT_EQ (e.portEditor.getText(), "12345");

    // Sliders and toggles are attached to their parameters, with the parameters' ranges.
    EXPECT_EQ (e.updateRateSlider.getMinimum(), 10.0);
    EXPECT_EQ (e.updateRateSlider.getMaximum(), 60.0);
    EXPECT_EQ (e.updateRateSlider.getValue(), 30.0);
    EXPECT_EQ (e.updateRateSlider.getTextFromValue (30.0), "30 Hz");
    EXPECT_EQ (e.latencySlider.getMaximum(), 100.0);
    EXPECT_EQ (e.latencySlider.getTextFromValue (12.0), "12 ms");
    EXPECT_TRUE (e.ebuToggle.getToggleState());
    EXPECT_TRUE (e.atscToggle.getToggleState());
    EXPECT_FALSE (e.timecodeToggle.getToggleState());
    EXPECT_FALSE (e.leqToggle.getToggleState());
    // With a synchronous notification the attachment has written the parameter by the time
    // setValue returns, so it can be read on the next line; an asynchronous one would wait for the
    // message loop.
    e.updateRateSlider.setValue (45.0, juce::sendNotificationSync);
    EXPECT_EQ (s.processor().updateRateParam->load(), 45.0f);
    e.leqToggle.setToggleState (true, juce::sendNotificationSync);
    EXPECT_EQ (s.processor().leqEnabledParam->load(), 1.0f);
}

// The three choices lie evenly on the normalised range: 0.0, 0.5 and 1.0 give ids 1, 2 and 3, that
// is 1 + 2 x value.
TEST (EditorWindow, RmsComboShowsTheParameterAtOpeningAndOnEveryRefresh)
{
    REQUIRE_DISPLAY();
    for (const auto& [normalised, id] : std::vector<std::pair<float, int>> { { 0.0f, 1 }, { 0.5f, 2 }, { 1.0f, 3 } })
    {
        EditorSession s (false);
        // Set before the window is opened again, so the new editor has to take its selection from
        // the parameter; the test asks for no refresh before the check.
        s.processor().parameters.getParameter ("rmsWindow")->setValueNotifyingHost (normalised);
        s.openEditor();
        EXPECT_EQ (s.editor().rmsWindowCombo.getSelectedId(), id) << normalised;

        // Changed by the host or a client: the next refresh follows.
        s.processor().parameters.getParameter ("rmsWindow")->setValueNotifyingHost (1.0f - normalised);
        // The gate gets the value the RMS window has just left. In the first case RMS goes to id 3
        // and the gate to id 1, so a combo that followed the other's parameter would fail; in the
        // middle case both are 2.
        s.processor().parameters.getParameter ("loudnessGatingMode")->setValueNotifyingHost (normalised);
        s.refresh();
        // Mirroring the value mirrors the id: 1 - 0.0 = 1.0 turns id 1 into 4 - 1 = 3, while 0.5
        // stays at id 2.
        EXPECT_EQ (s.editor().rmsWindowCombo.getSelectedId(), 4 - id);
        EXPECT_EQ (s.editor().gateCombo.getSelectedId(), id);
    }
}

TEST (EditorWindow, HeaderNamesTheChannelLayout)
{
    REQUIRE_DISPLAY();
    EditorSession s (false);
    // Modes 2 and 5 to 16 have names. The cases also cover the gaps below them, 17 as the first
    // value past the end, and 255, the largest a uint8_t holds.
    const std::vector<std::pair<int, const char*>> cases {
        { 0, "Unknown" },      { 1, "Unknown" },      { 2, "Stereo" },       { 3, "Unknown" },      { 4, "Unknown" },
        { 5, "5.0 Film" },     { 6, "5.1 Film" },     { 7, "7.0 Film" },     { 8, "7.1 Film" },     { 9, "7.0.2 Atmos" },
        { 10, "7.1.2 Atmos" }, { 11, "7.0.4 Atmos" }, { 12, "7.1.4 Atmos" }, { 13, "9.0.4 Atmos" }, { 14, "9.1.4 Atmos" },
        { 15, "9.0.6 Atmos" }, { 16, "9.1.6 Atmos" }, { 17, "Unknown" },     { 255, "Unknown" },
    };
    for (const auto& [mode, caption] : cases)
    {
        // The table keeps the mode as an int so that a failure prints a number; streamed as
        // uint8_t it would come out as a character.
        s.processor().layoutMode = static_cast<uint8_t> (mode);
        s.refresh();
        EXPECT_EQ (s.editor().formatLabel.getText(), caption) << mode;
    }
}

// The dashboard view: the arrow opens it over the whole form and the view is remembered by the
// processor; its back action hides it. A build without a dashboard has no view to open.
TEST (EditorWindow, DashboardViewIsOpenedLeftAndRemembered)
{
    REQUIRE_DISPLAY();
    EditorSession s (false);
    auto& p = s.processor();

    // Without a dashboard the click must leave the remembered view at 0. The return is needed
    // because the rest of the test dereferences the pointer.
    if (s.editor().dashboard == nullptr)
    {
        s.editor().dashboardButton.onClick();
        EXPECT_EQ (p.activeView.load(), 0);
        return;
    }

    // Belongs to this window, so after openEditor() below the dashboard is fetched again from the
    // new editor instead of through this pointer.
    auto* dashboard = s.editor().dashboard.get();
    EXPECT_FALSE (dashboard->isVisible());
    EXPECT_EQ (dashboard->getParentComponent(), &s.editor());

    s.editor().onOpenDashboardClicked();
    EXPECT_TRUE (dashboard->isVisible());
    EXPECT_EQ (dashboard->getBounds(), juce::Rectangle<int> (0, 0, 600, 630));
    // JUCE paints children in index order, so a higher index lies in front. Full bounds alone
    // would not be enough: a control above the dashboard would still be seen and take clicks.
    // Children marked always-on-top are left out, since JUCE keeps them above the others.
    for (auto* child : s.editor().getChildren())
    {
        if (child != dashboard && ! child->isAlwaysOnTop())
        {
            EXPECT_LT (s.editor().getIndexOfChildComponent (child), s.editor().getIndexOfChildComponent (dashboard))
                << "in front of the form";
        }
    }
    // The view number is kept in the processor, 1 for the dashboard and 0 for the form, which is
    // how it outlasts the window.
    EXPECT_EQ (p.activeView.load(), 1);

    // A window opened while the view is on shows the dashboard at once.
    s.openEditor();
    ASSERT_NE (s.editor().dashboard, nullptr);
    EXPECT_TRUE (s.editor().dashboard->isVisible());
    EXPECT_EQ (s.editor().dashboard->getBounds(), s.editor().getLocalBounds());

    s.editor().onDashboardBack();
    EXPECT_FALSE (s.editor().dashboard->isVisible());
    EXPECT_EQ (p.activeView.load(), 0);
    // Opened once more to see that leaving the dashboard is remembered too, and not just hidden in
    // the window that was open.
    s.openEditor();
    EXPECT_FALSE (s.editor().dashboard->isVisible());
}
