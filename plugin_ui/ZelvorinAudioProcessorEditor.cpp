/*
 * Builds the plug-in's editor window and keeps it in step with the processor. The constructor
 * creates the form, binds sliders and toggles to parameters through attachments, and adds a
 * loudness dashboard that covers the form while it is visible. From then on a timer polls the
 * processor and rewrites readouts, combo boxes and enabled states, while user actions go the other
 * way through the on... handlers into the processor. Values are pushed into controls without
 * notification, so polling does not trigger those handlers. The processor holds the lasting state,
 * such as the pinned interface, the MIDI input and the active view, so a new editor can start from
 * it.
 */
#include "plugin_ui/ZelvorinAudioProcessorEditor.h"

#include "plugin_ui/DashboardSeam.h"
#include "plugin_ui/EditorText.h"
#include "plugin_ui/MidiInputs.h"

#include <algorithm>
#include <cmath>
#include <limits>

using zv::ui::isShown;
using zv::ui::oneDecimal;

namespace
{
// Reading used when there is no dialogue anchor meter. It goes through the same isShown test as a
// measured value, so the readout code needs no separate branch for the missing meter.
constexpr double noValue = -std::numeric_limits<double>::infinity();

void setUpCaption (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setJustificationType (juce::Justification::centredRight);
}

void setUpSlider (juce::Slider& slider, const juce::String& suffix)
{
    slider.setSliderStyle (juce::Slider::LinearHorizontal);
    slider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 60, 20);
    slider.setTextValueSuffix (suffix);
}

// Silent update for labels that the timer rewrites: no listener is told, so refreshing a readout
// cannot be mistaken for an edit.
void setText (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
}

/** Lays out one row of the form: controls take fixed widths from the left, with fixed gaps,
    each clamped to what is left of the row. */
class RowCursor
{
public:
    // Takes its own copy of the rectangle and eats into it from the left, so the order of the
    // calls is the order on screen. In a row 100 wide, take (60), gap (5), take (50) yields widths
    // 60 and 35, and a further take yields width 0.
    explicit RowCursor (juce::Rectangle<int> rowToUse) : row (rowToUse) {}

    // Returns the cursor itself so that a gap and the control after it can be written as one
    // chain, as in gap (5).take (115).
    RowCursor& gap (int width)
    {
        row.removeFromLeft (width);
        return *this;
    }

    juce::Rectangle<int> take (int width) { return row.removeFromLeft (width); }

private:
    juce::Rectangle<int> row;
};
} // namespace

//==============================================================================
ZelvorinAudioProcessorEditor::ZelvorinAudioProcessorEditor (ZelvorinAudioProcessor& processorToUse)
    : juce::AudioProcessorEditor (processorToUse), processor (processorToUse)
{
    // Setting the size calls resized() at once, before the dashboard has been created. That is why
    // resized() has to accept a null dashboard.
    setSize (windowWidth, windowHeight);

    // Connection: address, port, name and interface.
    setUpCaption (ipCaption, "IP Address:");
    addAndMakeVisible (ipCaption);
    ipEditor.setText (processor.clientIP, true);
    addAndMakeVisible (ipEditor);

    setUpCaption (portCaption, "Port:");
    addAndMakeVisible (portCaption);
    // Five digits still admit numbers such as 99999, which is above the highest port, 65535. The
    // filter therefore does not replace the isManualPort check made on connecting.
    portEditor.setInputFilter (new juce::TextEditor::LengthAndCharacterRestriction (5, "0123456789"), true);
    portEditor.setText (juce::String (processor.clientPort), true);
    addAndMakeVisible (portEditor);

    setUpCaption (displayNameCaption, "Display Name:");
    addAndMakeVisible (displayNameCaption);
    // The stored name goes in before onTextChange is attached, so filling the field does not write
    // the name back to the processor as if the user had typed it.
    displayNameEditor.setText (processor.getStudioName(), true);
    displayNameEditor.setTextToShowWhenEmpty ("Optional identifier...", juce::Colour (0xff808080));
    displayNameEditor.onTextChange = [this] { onDisplayNameChanged(); };
    addAndMakeVisible (displayNameEditor);

    setUpCaption (interfaceCaption, "NIC:");
    addAndMakeVisible (interfaceCaption);
    refreshInterfacesButton.setButtonText ("R");
    refreshInterfacesButton.onClick = [this] { onRefreshInterfacesClicked(); };
    addAndMakeVisible (refreshInterfacesButton);
    interfaceCombo.onChange = [this] { onInterfaceChanged(); };
    addAndMakeVisible (interfaceCombo);
    // Fills the list and picks the pinned address without notification. Although onChange is
    // already attached, opening the editor therefore does not pin an interface again.
    refreshNetworkInterfaces();

    connectButton.setButtonText ("Connect");
    connectButton.onClick = [this] { onConnectClicked(); };
    addAndMakeVisible (connectButton);
    disconnectButton.setButtonText ("Disconnect");
    disconnectButton.onClick = [this] { onDisconnectClicked(); };
    disconnectButton.setEnabled (false);
    addAndMakeVisible (disconnectButton);

    setText (connectionStatusLabel, "Waiting for client...");
    connectionStatusLabel.setColour (juce::Label::textColourId, juce::Colour (waitingColour));
    connectionStatusLabel.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (connectionStatusLabel);

    setUpCaption (clientLabel, "Client: Not connected");
    addAndMakeVisible (clientLabel);
    setUpCaption (formatLabel, zv::ui::channelFormatName (processor.layoutMode.load()));
    addAndMakeVisible (formatLabel);

    // Parameters.
    setUpCaption (updateRateCaption, "Update Rate:");
    addAndMakeVisible (updateRateCaption);
    setUpSlider (updateRateSlider, " Hz");
    addAndMakeVisible (updateRateSlider);
    // The attachment takes the slider's range and value from the parameter and then keeps both
    // sides in step. It refers to the slider, so it must be destroyed before the slider is.
    updateRateAttachment = std::make_unique<SliderAttachment> (processor.parameters, "updateRate", updateRateSlider);

    setUpCaption (rmsWindowCaption, "RMS Window:");
    addAndMakeVisible (rmsWindowCaption);
    // Item ids start at 1 because a JUCE combo box reports 0 when nothing is selected. The order
    // matters as well: id minus 1 is the step that onRmsWindowChanged turns into a parameter
    // value.
    rmsWindowCombo.addItem ("Fast - 70ms", 1);
    rmsWindowCombo.addItem ("Normal - 100ms", 2);
    rmsWindowCombo.addItem ("Slow - 130ms", 3);
    rmsWindowCombo.onChange = [this] { onRmsWindowChanged(); };
    addAndMakeVisible (rmsWindowCombo);

    setUpCaption (truePeakCaption, "True Peak:");
    addAndMakeVisible (truePeakCaption);
    setText (truePeakReadout, "--");
    addAndMakeVisible (truePeakReadout);

    ebuToggle.setButtonText ("EBU R128");
    addAndMakeVisible (ebuToggle);
    loudnessEnabledAttachment = std::make_unique<ButtonAttachment> (processor.parameters, "loudnessEnabled", ebuToggle);
    atscToggle.setButtonText ("ATSC A85");
    addAndMakeVisible (atscToggle);
    dialogueAnchorAttachment = std::make_unique<ButtonAttachment> (processor.parameters, "dialogueAnchorEnabled", atscToggle);
    timecodeToggle.setButtonText ("Enable Timecode");
    addAndMakeVisible (timecodeToggle);
    timecodeAttachment = std::make_unique<ButtonAttachment> (processor.parameters, "timecodeEnabled", timecodeToggle);
    leqToggle.setButtonText ("Leq Mode");
    addAndMakeVisible (leqToggle);
    leqEnabledAttachment = std::make_unique<ButtonAttachment> (processor.parameters, "leqEnabled", leqToggle);

    leqModeCombo.addItem ("Leq(a)", 1);
    leqModeCombo.addItem ("Leq(c)", 2);
    leqModeCombo.addItem ("Leq(m)", 3);
    // A provisional choice: the first timer tick replaces it with the item that matches the
    // leqMode parameter. The gate list below is started in the same way.
    leqModeCombo.setSelectedId (1, juce::dontSendNotification);
    leqModeCombo.onChange = [this] { onLeqModeChanged(); };
    addAndMakeVisible (leqModeCombo);
    setText (leqReadout, "--");
    addAndMakeVisible (leqReadout);
    setText (leqIntegratedReadout, "--");
    addAndMakeVisible (leqIntegratedReadout);

    // Timecode source.
    setUpCaption (timecodeSourceCaption, "Timecode Source:");
    addAndMakeVisible (timecodeSourceCaption);
    timecodeSourceCombo.addItem ("DAW transport", 1);
    // Has to come before refreshMidiDevices(), which reads the current id in order to restore it
    // after rebuilding the list.
    timecodeSourceCombo.setSelectedId (1, juce::dontSendNotification);
    timecodeSourceCombo.setTextWhenNothingSelected ("Select MIDI device...");
    timecodeSourceCombo.onChange = [this] { onTimecodeSourceChanged(); };
    addAndMakeVisible (timecodeSourceCombo);
    refreshMidiButton.setButtonText ("R");
    refreshMidiButton.setTooltip ("Refresh MIDI device list");
    refreshMidiButton.onClick = [this] { onRefreshMidiClicked(); };
    addAndMakeVisible (refreshMidiButton);
    setUpCaption (timecodeReadout, "TC: --");
    addAndMakeVisible (timecodeReadout);
    refreshMidiDevices();

    // Loudness section.
    setUpCaption (gateCaption, "Gate:");
    addAndMakeVisible (gateCaption);
    gateCombo.addItem ("G10 (Default)", 1);
    gateCombo.addItem ("G8", 2);
    gateCombo.addItem ("Ungated", 3);
    gateCombo.setSelectedId (1, juce::dontSendNotification);
    gateCombo.onChange = [this] { onGateModeChanged(); };
    addAndMakeVisible (gateCombo);

    setUpCaption (dialAnchorCaption, "Dial Anchor (LUFS):");
    addAndMakeVisible (dialAnchorCaption);
    setText (dialogueIntegratedReadout, "I Dx: --");
    addAndMakeVisible (dialogueIntegratedReadout);
    setText (speechPercentReadout, "%: --%");
    addAndMakeVisible (speechPercentReadout);
    setText (dialogueShortTermReadout, "LRA Dx: --");
    addAndMakeVisible (dialogueShortTermReadout);

    setUpCaption (leqCaption, "Leq (dB)");
    addAndMakeVisible (leqCaption);

    setUpCaption (latencyCaption, "Latency Compensation:");
    addAndMakeVisible (latencyCaption);
    setUpSlider (latencySlider, " ms");
    addAndMakeVisible (latencySlider);
    latencyAttachment = std::make_unique<SliderAttachment> (processor.parameters, "latencyCompensation", latencySlider);

    setUpCaption (loudnessCaption, "Loudness (LUFS):");
    addAndMakeVisible (loudnessCaption);
    setText (momentaryReadout, "M: --");
    addAndMakeVisible (momentaryReadout);
    setText (integratedReadout, "I: --");
    addAndMakeVisible (integratedReadout);
    setText (rangeReadout, "LRA: --");
    addAndMakeVisible (rangeReadout);

    resetLoudnessButton.setButtonText ("Reset Loudness");
    resetLoudnessButton.onClick = [this] { onResetLoudnessClicked(); };
    addAndMakeVisible (resetLoudnessButton);
    dashboardButton.setButtonText (juce::String (juce::CharPointer_UTF8 ("\xe2\x86\x92"))); // rightwards arrow
    dashboardButton.setTooltip ("Open loudness dashboard");
    dashboardButton.onClick = [this] { onOpenDashboardClicked(); };
    addAndMakeVisible (dashboardButton);

    // The dashboard lies over the whole form, hidden until it is asked for (or at once when it
    // was open when the state was saved).
    dashboard = zv::ui::createLoudnessDashboard (processor, [this] { onDashboardBack(); });
    if (dashboard != nullptr)
    {
        // Added without being made visible, unlike the form's controls. It is shown here when
        // activeView is 1, the value stored by onOpenDashboardClicked; onDashboardBack stores 0.
        addChildComponent (*dashboard);
        if (processor.activeView.load() == 1)
        {
            dashboard->setBounds (getLocalBounds());
            dashboard->setVisible (true);
            dashboard->toFront (true);
        }
    }

    // Converts the normalised parameter value into an item id: 0 gives 1, 0.5 gives 1 + 1 = 2
    // ("Normal - 100ms") and 1 gives 3. Rounding absorbs small float errors. The handlers for
    // these lists apply the inverse, (id - 1) * 0.5.
    rmsWindowCombo.setSelectedId (1 + juce::roundToInt (2.0f * parameterValue ("rmsWindow")), juce::dontSendNotification);

    // Laid out again because the pass caused by setSize ran before the dashboard existed, which
    // left a hidden dashboard without bounds.
    resized();
    // Started last, since timerCallback touches the controls, the lists and the dashboard and
    // expects them to be set up.
    startTimer (refreshIntervalMs);
}

ZelvorinAudioProcessorEditor::~ZelvorinAudioProcessorEditor()
{
    // The timer base class is destroyed after this class's members, so its own clean-up would come
    // too late to keep a callback from reaching controls that are already gone.
    stopTimer();
}

//==============================================================================
void ZelvorinAudioProcessorEditor::paint (juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();

    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));

    g.setColour (juce::Colours::white);
    g.setFont (20.0f);
    // The title has at most 220 pixels, from x = 15 to 235, and shrinks with a narrower or lower
    // window. The final argument lets text that does not fit end in an ellipsis.
    g.drawText ("Halvexon", juce::Rectangle<int> (15, 0, std::min (w - 15, 220), std::min (h, 35)),
                juce::Justification::centredLeft, true);

    // The loudness panel and its heading.
    g.setColour (juce::Colours::black.withAlpha (0.2f));
    // Panel and heading are placed from the bottom edge, while resized() places the rows from the
    // top, so a change of window height shifts the two against each other. The panel starts 290
    // pixels above the bottom and leaves a 20 pixel strip free below it.
    g.fillRect (0, h - 290, w, 270);
    g.setColour (juce::Colours::white);
    g.setFont (18.0f);
    // The text is centred in a box 545 high that ends at the bottom edge, which puts its middle
    // 272.5 pixels above that edge, or 17.5 pixels below the top of the panel.
    g.drawText ("Loudness Configuration", juce::Rectangle<int> (0, h - 545, w, 545), juce::Justification::centred, true);
}

void ZelvorinAudioProcessorEditor::resized()
{
    // Rows are cut from the top of the remaining area one after another, so the order of the
    // blocks below is the order on screen, and changing one height or gap moves the rows beneath
    // it. If the window is too low, the last rows end up with no height.
    auto area = getLocalBounds();
    const int w = area.getWidth();

    // Header: the title is painted on the left, the layout caption takes the rest.
    auto header = area.removeFromTop (35);
    // The label runs from 205 pixels after the left edge to 36 pixels before the right one. The
    // lower limit of 0 keeps the width from going negative in a window narrower than 241.
    formatLabel.setBounds (header.getX() + 205, header.getY(), std::max (0, w - 36 - 205), header.getHeight());

    auto content = area.reduced (15, 0);
    // Captures the content area by reference, so each call uses up its gap and its height for the
    // calls that follow. The returned cursor holds a separate copy of the row, and moving along it
    // does not affect the rows below.
    const auto row = [&content] (int gapAbove, int height) {
        content.removeFromTop (gapAbove);
        return RowCursor (content.removeFromTop (height));
    };

    {
        auto r = row (5, 25); // connection state
        connectionStatusLabel.setBounds (r.take (340));
        clientLabel.setBounds (r.take (230));
    }
    {
        auto r = row (15, 25); // manual connection
        ipCaption.setBounds (r.take (140));
        ipEditor.setBounds (r.gap (5).take (115));
        portCaption.setBounds (r.gap (15).take (40));
        portEditor.setBounds (r.gap (5).take (55));
        connectButton.setBounds (r.gap (20).take (75));
        disconnectButton.setBounds (r.gap (5).take (85));
    }
    {
        auto r = row (8, 25); // name and interface
        displayNameCaption.setBounds (r.take (140));
        displayNameEditor.setBounds (r.gap (5).take (150));
        interfaceCaption.setBounds (r.gap (25).take (40));
        interfaceCombo.setBounds (r.gap (5).take (170));
        refreshInterfacesButton.setBounds (r.gap (5).take (26));
    }
    {
        auto r = row (15, 25); // timecode
        timecodeSourceCaption.setBounds (r.take (140));
        timecodeSourceCombo.setBounds (r.gap (4).take (170));
        refreshMidiButton.setBounds (r.gap (4).take (26));
        timecodeToggle.setBounds (r.gap (20).take (150));
    }
    {
        auto r = row (10, 30);
        updateRateCaption.setBounds (r.take (140));
        updateRateSlider.setBounds (r.gap (5).take (425));
    }
    {
        auto r = row (5, 30);
        latencyCaption.setBounds (r.take (140));
        latencySlider.setBounds (r.gap (5).take (425));
    }
    {
        auto r = row (10, 25);
        rmsWindowCaption.setBounds (r.take (140));
        rmsWindowCombo.setBounds (r.gap (5).take (160));
        timecodeReadout.setBounds (r.gap (15).take (250));
    }
    {
        auto r = row (10, 30);
        truePeakCaption.setBounds (r.take (140));
        truePeakReadout.setBounds (r.gap (5).take (160));
    }
    {
        // The gap of 60 keeps y = 328 to 388 free of controls, which makes room for the heading
        // that paint() draws. Adding up the heights and gaps from the 35 pixel header down to the
        // true peak row gives the 328.
        auto r = row (60, 25); // the three meters' switches
        ebuToggle.setBounds (r.gap (46).take (150));
        atscToggle.setBounds (r.gap (30).take (150));
        leqToggle.setBounds (r.gap (23).take (120));
    }
    {
        auto r = row (10, 25);
        gateCaption.setBounds (r.take (50));
        gateCombo.setBounds (r.take (140));
        // With the 15 pixel margin, 15 + 50 + 140 + 210 puts this list at x = 415, directly under
        // the Leq switch at x = 414. The columns are lined up by such sums, so changing a width in
        // one row calls for a matching gap in the others.
        leqModeCombo.setBounds (r.gap (210).take (100));
    }
    {
        auto r = row (15, 25);
        loudnessCaption.setBounds (r.gap (40).take (130));
        dialAnchorCaption.setBounds (r.gap (45).take (130));
        leqCaption.setBounds (r.gap (12).take (130));
    }
    {
        auto r = row (5, 15);
        momentaryReadout.setBounds (r.gap (80).take (110));
        dialogueShortTermReadout.setBounds (r.gap (52).take (110));
        leqReadout.setBounds (r.gap (57).take (161));
    }
    {
        auto r = row (5, 20);
        integratedReadout.setBounds (r.gap (87).take (110));
        dialogueIntegratedReadout.setBounds (r.gap (52).take (110));
        leqIntegratedReadout.setBounds (r.gap (45).take (130));
    }
    {
        auto r = row (5, 20);
        rangeReadout.setBounds (r.gap (67).take (110));
        speechPercentReadout.setBounds (r.gap (90).take (90));
    }
    {
        auto r = row (15, 30);
        resetLoudnessButton.setBounds (r.gap (205).take (140));
        // The slot is 25 wide and 30 high; the button is resized around the slot's centre to 28 by
        // 27, so it reaches slightly past the slot on both sides.
        dashboardButton.setBounds (r.gap (200).take (25).withSizeKeepingCentre (28, 27));
    }

    if (dashboard != nullptr)
    {
        dashboard->setBounds (getLocalBounds());
        if (dashboard->isVisible())
            dashboard->repaint();
    }
}

//==============================================================================
float ZelvorinAudioProcessorEditor::parameterValue (const char* id) const
{
    // The result is the normalised value between 0 and 1, not the value in the parameter's own
    // units. An unknown id gives 0, which callers read as the first list item or as switched off.
    if (auto* parameter = processor.parameters.getParameter (id))
        return parameter->getValue();
    return 0.0f;
}

// Expects a normalised value from 0 to 1 and tells the host about the change, so that it can
// follow or record it. An unknown id is ignored.
void ZelvorinAudioProcessorEditor::setParameter (const char* id, float normalisedValue)
{
    if (auto* parameter = processor.parameters.getParameter (id))
        parameter->setValueNotifyingHost (normalisedValue);
}

// Runs on the message thread, as JUCE timers do, and so may touch components directly. It pulls
// the current state on each tick instead of being told of changes, which also picks up automation
// and changes made by the client connection.
void ZelvorinAudioProcessorEditor::timerCallback()
{
    auto& p = processor;

    // 1. Combo boxes follow their parameters.
    rmsWindowCombo.setSelectedId (1 + juce::roundToInt (2.0f * parameterValue ("rmsWindow")), juce::dontSendNotification);
    gateCombo.setSelectedId (1 + juce::roundToInt (2.0f * parameterValue ("loudnessGatingMode")), juce::dontSendNotification);

    // 2. Loudness and dialogue readouts.
    const double truePeak = p.maxTruePeakDb();
    setText (truePeakReadout, isShown (truePeak) ? oneDecimal (truePeak) + " dBTP" : juce::String ("--"));

    const double momentary = p.histogramVisible.load() ? p.publishedLoudness.load() : p.momentaryLoudness.load();
    setText (momentaryReadout, isShown (momentary) ? "M: " + oneDecimal (momentary) + " LUFS" : juce::String ("M: --"));

    const int gate = p.gatingModeIndex.load();
    // Modes 1 and 2 pick their own entry and other values fall back to entry 0, so an unexpected
    // mode such as -1 or 5 cannot index outside the array.
    const double integrated = p.integratedLoudness[gate == 1 || gate == 2 ? static_cast<size_t> (gate) : 0].load();
    setText (integratedReadout, isShown (integrated) ? "I: " + oneDecimal (integrated) + " LUFS" : juce::String ("I: --"));

    const double range = p.loudnessRange.load();
    // A range is a difference between levels, so 0 counts as nothing measured yet and shows
    // dashes. The level readouts, where negative numbers are normal, go through isShown instead.
    setText (rangeReadout, std::isfinite (range) && range > 0.0 ? "LRA: " + oneDecimal (range) + " LU" : juce::String ("LRA: --"));

    auto* anchor = p.dialogueAnchorMeter.get();
    const double dialogueIntegrated = anchor != nullptr ? anchor->integratedDialogueLoudness() : noValue;
    setText (dialogueIntegratedReadout,
             isShown (dialogueIntegrated) ? "I Dx: " + oneDecimal (dialogueIntegrated) + " LUFS" : juce::String ("I Dx: --"));

    // Share of the decided sub-blocks that were speech: 30 of 120 gives 25.0. With none decided
    // the division is skipped and the value stays 0, and 0 is shown as dashes.
    float speech = 0.0f;
    if (auto* detector = p.dialogueDetector.get(); detector != nullptr && detector->decidedSubBlocks() > 0)
        speech = static_cast<float> (100.0 * static_cast<double> (detector->speechSubBlocks())
                                     / static_cast<double> (detector->decidedSubBlocks()));
    setText (speechPercentReadout, std::isfinite (speech) && speech > 0.0f ? "%: " + oneDecimal (static_cast<double> (speech)) + "%" : juce::String ("%: --"));

    const double dialogueShortTerm = anchor != nullptr ? anchor->shortTermDialogueLoudness() : noValue;
    setText (dialogueShortTermReadout,
             isShown (dialogueShortTerm) ? "M Dx: " + oneDecimal (dialogueShortTerm) + " LUFS" : juce::String ("M Dx: --"));

    // 3, 4. Leq: the weighting decides the offset and the wording.
    int leqMode = 0;
    if (p.leqModeParam != nullptr)
        leqMode = std::clamp (juce::roundToInt (p.leqModeParam->load()), 0, 2);
    const auto& wording = zv::ui::leqWording (leqMode);
    // The offset is added to real readings alone. The engine's noValue must pass through
    // unchanged, because leqText compares against it: with an offset of 1 added, a missing reading
    // would exceed noValue and appear as a number.
    const auto displayed = [&wording] (float value) {
        return value > zv::loudness::LeqEngine::noValue ? static_cast<double> (value) + wording.offset
                                                         : static_cast<double> (zv::loudness::LeqEngine::noValue);
    };
    leqModeCombo.setSelectedId (1 + std::clamp (juce::roundToInt (2.0f * parameterValue ("leqMode")), 0, 2), juce::dontSendNotification);

    const auto leqText = [&wording] (const juce::String& name, double value) {
        if (value > static_cast<double> (zv::loudness::LeqEngine::noValue))
            return name + wording.prefix + oneDecimal (value) + wording.unit;
        return name + wording.prefix + " --";
    };
    // The caption, prefix, unit and offset come from the same wording entry, so a change of
    // weighting reaches the heading and both values in the same tick.
    setText (leqCaption, juce::String ("Leq") + wording.suffix + ":");
    setText (leqReadout, leqText ("Leq", displayed (p.leq.leqValue.load())));
    setText (leqIntegratedReadout, leqText ("I Leq", displayed (p.leq.leqIntegratedValue.load())));

    // 5. Timecode: switched off, it also closes the MIDI source.
    const bool timecodeOn = parameterValue ("timecodeEnabled") > 0.5f;
    timecodeSourceCaption.setEnabled (timecodeOn);
    timecodeSourceCombo.setEnabled (timecodeOn);
    refreshMidiButton.setEnabled (timecodeOn);
    // The open-input test makes this happen once, on the first tick after switching off. The list
    // is reset silently, since the input has already been closed. Switching timecode on again
    // therefore starts from the host's transport until a MIDI device is chosen anew.
    if (! timecodeOn && p.mtcReceiver.hasOpenInput())
    {
        closeMidiTimecodeInput();
        timecodeSourceCombo.setSelectedId (1, juce::dontSendNotification);
    }
    refreshTimecodeReadout (timecodeOn);

    // 6. Connection fields.
    disconnectButton.setEnabled (p.clientRegistered);
    updateConnectionFields();

    // 7-9. The three meters' groups follow their switches.
    const bool loudnessOn = p.loudnessEnabledParam != nullptr && p.loudnessEnabledParam->load() > 0.5f;
    // The group is held as base class pointers so that labels and combo boxes can share one loop.
    // The EBU R128 switch is left out on purpose of use: greyed out with its group, it could not
    // be switched on again.
    for (auto* c : std::initializer_list<juce::Component*> { &loudnessCaption, &gateCombo, &gateCaption, &truePeakCaption,
                                                             &truePeakReadout, &momentaryReadout, &integratedReadout, &rangeReadout })
        c->setEnabled (loudnessOn);

    atscToggle.setEnabled (true);
    const bool dialogueOn = parameterValue ("dialogueAnchorEnabled") > 0.5f;
    for (auto* c : std::initializer_list<juce::Component*> { &dialAnchorCaption, &dialogueIntegratedReadout, &speechPercentReadout,
                                                             &dialogueShortTermReadout })
        c->setEnabled (dialogueOn);

    // A missing parameter counts as off. The Leq switch itself stays enabled, as it is the way to
    // bring the group back.
    const bool leqOn = p.leqEnabledParam != nullptr && p.leqEnabledParam->load() > 0.5f;
    for (auto* c : std::initializer_list<juce::Component*> { &leqCaption, &leqModeCombo, &leqReadout, &leqIntegratedReadout })
        c->setEnabled (leqOn);

    // 10. Latency can change only while the transport is stopped.
    const bool playing = p.transportPlaying.load();
    latencySlider.setEnabled (! playing);
    latencyCaption.setEnabled (! playing);
    latencySlider.setTooltip (playing ? "Stop transport to adjust latency compensation" : "Latency compensation in milliseconds");

    // 11. The meter's name, unless the user is typing it.
    if (! displayNameEditor.hasKeyboardFocus (true))
        if (const auto name = p.getStudioName(); displayNameEditor.getText() != name)
            displayNameEditor.setText (name, false);

    // 12-14. Layout, client and status.
    setText (formatLabel, zv::ui::channelFormatName (p.layoutMode.load()));
    setText (clientLabel, p.clientRegistered && p.clientIP.isNotEmpty() ? p.clientIP + ":" + juce::String (p.clientPort)
                                                                        : juce::String ("Not connected"));
    if (p.clientRegistered)
    {
        setText (connectionStatusLabel, p.clientName.isEmpty() ? juce::String ("Connected") : "Connected: " + p.clientName);
        connectionStatusLabel.setColour (juce::Label::textColourId, juce::Colour (connectedColour));
    }
    else
    {
        setText (connectionStatusLabel, "Waiting for client...");
        connectionStatusLabel.setColour (juce::Label::textColourId, juce::Colour (waitingColour));
    }

    // 15. The dashboard, while it is shown.
    if (dashboard != nullptr && dashboard->isVisible())
        zv::ui::refreshLoudnessDashboard (*dashboard);
}

// Called on each tick with the state of the timecode switch. Switched off, it clears the text as
// well as greying it, so that an old time does not stay on view.
void ZelvorinAudioProcessorEditor::refreshTimecodeReadout (bool timecodeOn)
{
    timecodeReadout.setEnabled (timecodeOn);
    if (! timecodeOn)
    {
        setText (timecodeReadout, "TC: --");
        return;
    }

    // The time the client receives: the MIDI source's while one is in use, else the host's.
    auto& p = processor;
    juce::String source, time;
    // Both conditions are needed: the flag says MIDI was chosen, and the open input says it is
    // available. During a change of device the flag may be set with no input open, and the host's
    // time is then shown.
    if (p.useMidiTimecode.load() && p.mtcReceiver.hasOpenInput())
    {
        source = "MTC ";
        if (const auto t = p.mtcReceiver.currentTime(); t.valid)
            time = zv::ui::timecodeText (t.hours, t.minutes, t.seconds, t.frames) + " (" + zv::ui::frameRateText (t.fps) + " fps)";
    }
    else
    {
        source = "DAW ";
        if (const auto t = p.transport.hostTimecode(); t.valid)
            time = zv::ui::timecodeText (t.hours, t.minutes, t.seconds, t.frames) + " (" + juce::String (t.fps) + " fps)";
    }
    // The source name stays even without a valid time, as in "MTC --:--:--:--", so the user can
    // see which source is being waited for.
    setText (timecodeReadout, source + (time.isEmpty() ? juce::String ("--:--:--:--") : time));
}

//==============================================================================
void ZelvorinAudioProcessorEditor::updateConnectionFields()
{
    auto& p = processor;
    // A field that has the focus is left alone, so a half-typed address is not replaced by the
    // stored one. The port field below follows the same rule.
    if (! ipEditor.hasKeyboardFocus (true) && ipEditor.getText() != p.clientIP)
        ipEditor.setText (p.clientIP, false);

    if (! portEditor.hasKeyboardFocus (true))
        if (const auto port = juce::String (p.clientPort); portEditor.getText() != port)
            portEditor.setText (port, false);

    // The interface controls are locked while a client is registered, so the choice of interface
    // cannot be changed from here until the client is gone.
    const bool registered = p.clientRegistered;
    disconnectButton.setEnabled (registered);
    interfaceCaption.setEnabled (! registered);
    interfaceCombo.setEnabled (! registered);
    refreshInterfacesButton.setEnabled (! registered);
}

void ZelvorinAudioProcessorEditor::refreshNetworkInterfaces()
{
    const auto pinned = processor.pinnedNicAddress;
    interfaceCombo.clear (juce::dontSendNotification);
    interfaceCombo.addItem ("Auto (recommended)", 1);

    juce::StringArray fallback;
    const auto interfaces = zv::platform::net::listInterfaceAddresses();
    // The plain address list is filled in when the platform call fails or finds nothing. The
    // failure test must come first, as the result may not be dereferenced without a value. Passing
    // false leaves out IPv6 addresses.
    if (! interfaces || interfaces->empty())
        for (const auto& address : juce::IPAddress::getAllAddresses (false))
            fallback.add (address.toString());

    // Starts at the automatic entry, which stays selected when nothing is pinned or the pinned
    // address is not in the list. The silent selection below changes the display and leaves the
    // processor's pin as it was.
    int selected = 1;
    const auto entries = zv::ui::interfaceEntries (interfaces, fallback);
    for (size_t i = 0; i < entries.size(); ++i)
    {
        // Id 1 belongs to the automatic entry, so entry 0 gets id 2, entry 1 gets id 3, and so on.
        const int id = static_cast<int> (i) + 2;
        interfaceCombo.addItem (entries[i].label, id);
        if (pinned.isNotEmpty() && entries[i].address == pinned)
            selected = id;
    }
    interfaceCombo.setSelectedId (selected, juce::dontSendNotification);
}

void ZelvorinAudioProcessorEditor::refreshMidiDevices()
{
    const int previous = timecodeSourceCombo.getSelectedId();
    timecodeSourceCombo.clear (juce::dontSendNotification);
    timecodeSourceCombo.addItem ("DAW transport", 1);

    // The names are kept in list order because onTimecodeSourceChanged finds a device at index id
    // - 2. The array and the combo box must therefore be rebuilt together.
    midiDeviceNames.clear();
    for (const auto& device : zv::ui::availableMidiInputs())
        midiDeviceNames.add (device.name);
    for (int i = 0; i < midiDeviceNames.size(); ++i)
        timecodeSourceCombo.addItem ("MTC: " + midiDeviceNames[i], i + 2);

    // With three devices the valid ids are 2 to 4; an id of 5, or 0 for no selection, falls back
    // to the host's transport. No notification is sent, so refreshing the list neither opens nor
    // closes an input.
    timecodeSourceCombo.setSelectedId (previous > 1 && previous - 2 < midiDeviceNames.size() ? previous : 1, juce::dontSendNotification);
}

//==============================================================================
void ZelvorinAudioProcessorEditor::onDisplayNameChanged()
{
    processor.setStudioName (displayNameEditor.getText().trim());
}

void ZelvorinAudioProcessorEditor::onRefreshInterfacesClicked()
{
    refreshNetworkInterfaces();
}

void ZelvorinAudioProcessorEditor::onInterfaceChanged()
{
    const int id = interfaceCombo.getSelectedId();
    // The automatic entry passes an empty address, which is how no pin is expressed.
    if (id == 1)
    {
        processor.pinMulticastInterface ({});
        return;
    }
    // The address is read back from the item's text, so the labels made by interfaceEntries must
    // stay in a form that addressOfInterfaceItem understands. If no address is found, the current
    // pin is kept.
    if (const auto address = zv::ui::addressOfInterfaceItem (interfaceCombo.getText()); address.isNotEmpty())
        processor.pinMulticastInterface (address);
}

void ZelvorinAudioProcessorEditor::onConnectClicked()
{
    // Both fields are checked before the processor is touched, so a rejected entry leaves the
    // existing destination in place.
    const auto ip = ipEditor.getText();
    const int port = zv::ui::portFromText (portEditor.getText());

    if (ip.isEmpty())
    {
        setText (connectionStatusLabel, "Invalid IP address");
        connectionStatusLabel.setColour (juce::Label::textColourId, juce::Colour (failedColour));
        return;
    }
    if (! zv::ui::isManualPort (port))
    {
        setText (connectionStatusLabel, "Invalid port");
        connectionStatusLabel.setColour (juce::Label::textColourId, juce::Colour (failedColour));
        return;
    }

    processor.setUDPDestination (ip, port);
    setText (connectionStatusLabel, "Connected to " + ip + ":" + juce::String (port));
    connectionStatusLabel.setColour (juce::Label::textColourId, juce::Colour (connectedColour));
}

void ZelvorinAudioProcessorEditor::onDisconnectClicked()
{
    // No controls are updated here: the next tick reads clientRegistered and sets the buttons,
    // fields and status from it.
    processor.disconnectClient (true);
}

void ZelvorinAudioProcessorEditor::onRmsWindowChanged()
{
    // Id 0 means nothing is selected and is skipped, as it would give -0.5. Ids 1, 2 and 3 become
    // 0, 0.5 and 1. The Leq and gate handlers work the same way.
    if (const int id = rmsWindowCombo.getSelectedId(); id >= 1)
        setParameter ("rmsWindow", static_cast<float> (id - 1) * 0.5f);
}

void ZelvorinAudioProcessorEditor::onLeqModeChanged()
{
    if (const int id = leqModeCombo.getSelectedId(); id >= 1)
        setParameter ("leqMode", static_cast<float> (id - 1) * 0.5f);
}

void ZelvorinAudioProcessorEditor::onGateModeChanged()
{
    if (const int id = gateCombo.getSelectedId(); id >= 1)
        setParameter ("loudnessGatingMode", static_cast<float> (id - 1) * 0.5f);
}

// The flag is cleared before the input is closed, so code that reads it turns to the host's
// timecode before the MIDI source goes away.
void ZelvorinAudioProcessorEditor::closeMidiTimecodeInput()
{
    processor.useMidiTimecode = false;
    processor.mtcReceiver.closeInput();
}

void ZelvorinAudioProcessorEditor::onTimecodeSourceChanged()
{
    const int id = timecodeSourceCombo.getSelectedId();
    if (id <= 1)
    {
        closeMidiTimecodeInput(); // host timecode again
        return;
    }
    if (id - 2 >= midiDeviceNames.size())
        return;

    const auto name = midiDeviceNames[id - 2];
    auto& receiver = processor.mtcReceiver;
    processor.useMidiTimecode = true;
    // The previous input is closed first, so the receiver holds one device at a time.
    receiver.closeInput();

    // The list is asked for again: the first input of that name that opens is used.
    for (const auto& device : zv::ui::availableMidiInputs())
    {
        if (device.name != name)
            continue;
        // The receiver is registered as the callback for incoming messages, but JUCE delivers none
        // until start() is called. The device name is stored after a successful open. If this
        // input cannot be opened, the loop goes on to another with the same name.
        receiver.midiTimecodeInput = zv::ui::openMidiInput (device.identifier, &receiver);
        if (receiver.midiTimecodeInput != nullptr)
        {
            receiver.midiTimecodeInput->start();
            receiver.deviceName = name;
            return;
        }
    }

    // Gone or cannot be opened: back to the host's timecode.
    processor.useMidiTimecode = false;
    // The flag is already cleared, so the list is reset silently; a notification would run this
    // handler again.
    timecodeSourceCombo.setSelectedId (1, juce::dontSendNotification);
}

void ZelvorinAudioProcessorEditor::onRefreshMidiClicked()
{
    refreshMidiDevices();
}

void ZelvorinAudioProcessorEditor::onResetLoudnessClicked()
{
    // The reset comes before the acknowledgement, so the acknowledgement is not sent ahead of the
    // action it confirms.
    processor.resetLoudnessMeasurements();
    processor.sendLoudnessResetAck();
}

void ZelvorinAudioProcessorEditor::onOpenDashboardClicked()
{
    if (dashboard == nullptr)
        return;
    // The bounds are set again before showing, so the dashboard covers the form at its current
    // size. toFront (true) also asks for the keyboard focus, taking it from the form's text
    // fields.
    dashboard->setBounds (getLocalBounds());
    dashboard->setVisible (true);
    dashboard->toFront (true);
    processor.activeView.store (1);
    dashboard->repaint();
}

// Runs from the callback given to the dashboard at creation. Storing 0 makes a later editor open
// on the form, and the repaint redraws the area the dashboard had covered.
void ZelvorinAudioProcessorEditor::onDashboardBack()
{
    if (dashboard != nullptr)
        dashboard->setVisible (false);
    processor.activeView.store (0);
    repaint();
}
