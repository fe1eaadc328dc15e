/*
 * Binds the window's controls to the analyzer's parameters and turns its published results into
 * text. After laying out its controls, the constructor has the analyzer compute anything still
 * outstanding, makes one refresh by hand and then starts the timer. From there timerCallback
 * carries data towards the screen: analyzer results go through shownValues and readoutTexts into
 * the labels, and parameters go into the choice boxes and enabled states. User choices go the
 * other way, through attachments for the switches and change handlers for the boxes. The analyzer
 * is the shared state; the window keeps only the last seen signal flag.
 */
#include "analyzer/LoudnessAnalyzerAudioProcessorEditor.h"

#include "analyzer/AnalyzerIdentity.h"
#include "analyzer/AnalyzerReadouts.h"

#include <cmath>

namespace
{
constexpr int windowWidth = 580;
constexpr int windowHeight = 320;

// Gives the parameter's value on the 0 to 1 scale, whatever its own range, or `missing` when no
// parameter has this id.
float normalised (juce::AudioProcessorValueTreeState& parameters, const char* id, float missing)
{
    if (auto* parameter = parameters.getParameter (id))
        return parameter->getValue();
    return missing;
}

// Maps the three evenly spaced choices 0, 0.5 and 1 to item ids 1, 2 and 3: 0.5 gives lround (1.0)
// = 1, plus 1 is id 2. The limit keeps a value outside 0 to 1 on an existing item, and ids start
// at 1 because a ComboBox uses 0 for no selection.
int comboIdFor (float normalisedValue)
{
    return static_cast<int> (juce::jlimit (0L, 2L, std::lround (2.0f * normalisedValue))) + 1;
}
} // namespace

LoudnessAnalyzerAudioProcessorEditor::LoudnessAnalyzerAudioProcessorEditor (LoudnessAnalyzerAudioProcessor& p)
    : juce::AudioProcessorEditor (p), analyzer (p)
{
    ebuAttachment = std::make_unique<ButtonAttachment> (analyzer.parameters, "loudnessEnabled", ebuToggle);
    atscAttachment = std::make_unique<ButtonAttachment> (analyzer.parameters, "dialogueAnchorEnabled", atscToggle);
    leqAttachment = std::make_unique<ButtonAttachment> (analyzer.parameters, "leqEnabled", leqToggle);
    truePeakAttachment = std::make_unique<ButtonAttachment> (analyzer.parameters, "truePeakEnabled", truePeakToggle);
    truePeakToggle.setTooltip (juce::String::fromUTF8 ("Enable BS.1770 True Peak measurement (4x oversampled).\n"
                                                       "Requires EBU R128 to be enabled \xe2\x80\x94 enabling this will also enable EBU R128."));

    // The ids must stay 1 to 3 in parameter order, since comboIdFor and the two change handlers
    // convert by arithmetic and not by item text.
    gateCombo.addItem ("G10 (Default)", 1);
    gateCombo.addItem ("G8", 2);
    gateCombo.addItem ("Ungated", 3);
    gateCombo.setSelectedId (1, juce::dontSendNotification);
    leqCombo.addItem ("Leq(a)", 1);
    leqCombo.addItem ("Leq(c)", 2);
    leqCombo.addItem ("Leq(m)", 3);
    // Id 3 matches the fallback of 1.0 that timerCallback uses for leqMode; the first refresh
    // replaces it with the parameter's own choice.
    leqCombo.setSelectedId (3, juce::dontSendNotification);

    for (auto* heading : { &loudnessHeading, &dialogueHeading, &leqHeading })
    {
        heading->setFont (juce::Font (13.0f));
        heading->setJustificationType (juce::Justification::centred);
    }
    gateLabel.setJustificationType (juce::Justification::centredRight);

    gateCombo.onChange = [this] { onGateModeChanged(); };
    leqCombo.onChange = [this] { onLeqModeChanged(); };
    resetButton.onClick = [this] { onResetLoudnessClicked(); };

    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &ebuToggle, &atscToggle, &leqToggle, &truePeakToggle, &gateLabel, &gateCombo, &leqCombo, &loudnessHeading,
             &dialogueHeading, &leqHeading, &integratedReadout, &lraReadout, &dialogueIntegratedReadout,
             &speechPercentReadout, &dialogueLraReadout, &leqReadout, &leqIntegratedReadout, &truePeakReadout, &resetButton })
        addAndMakeVisible (c);

    setSize (windowWidth, windowHeight);
    // A window opened after a render shows its results at once.
    analyzer.updateResultsIfMeasured();
    signalWasPresent = analyzer.signalPresent.load();
    // The timer first fires 200 ms from now, so this call sets the labels, boxes and enabled
    // states until then.
    timerCallback();
    startTimer (200);
}

LoudnessAnalyzerAudioProcessorEditor::~LoudnessAnalyzerAudioProcessorEditor()
{
    // No refresh may run once the attachments start to go. Each attachment listens to its toggle
    // and its parameter, so it has to be released while both still exist.
    stopTimer();
    truePeakAttachment.reset();
    leqAttachment.reset();
    atscAttachment.reset();
    ebuAttachment.reset();
}

void LoudnessAnalyzerAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));

    g.setColour (juce::Colours::lightgrey);
    g.setFont (juce::Font (14.0f));
    g.drawText (juce::String ("v") + zv::analyzer::identity::version, 0, windowHeight - 20, windowWidth - 5, 20,
                juce::Justification::centredRight);

    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (18.0f));
    g.drawText ("Halvexon Loudness Analyzer", 15, 0, juce::jmin (getWidth(), 340) - 15, 35, juce::Justification::centredLeft);

    g.setColour (juce::Colours::black.withAlpha (static_cast<juce::uint8> (0x33)));
    // At a height of 320 the darker panel is 320 - 20 - 125 = 175 pixels tall and ends at y = 300,
    // where the version line starts.
    g.fillRect (0, 125, getWidth(), getHeight() - 20 - 125);
}

void LoudnessAnalyzerAudioProcessorEditor::resized()
{
    // Rows from the top, under a 35-pixel header and 15-pixel margins; every cell as the
    // window's fixed size places it.
    ebuToggle.setBounds (60, 43, 150, 30);
    atscToggle.setBounds (240, 43, 150, 30);
    leqToggle.setBounds (413, 43, 120, 30);

    gateLabel.setBounds (15, 83, 50, 25);
    gateCombo.setBounds (65, 83, 140, 25);
    truePeakToggle.setBounds (240, 83, 110, 25);
    leqCombo.setBounds (415, 83, 100, 25);

    // Everything from here down lies on the panel that paint fills from y = 125, so moving these
    // rows means changing paint as well.
    loudnessHeading.setBounds (55, 138, 130, 25);
    dialogueHeading.setBounds (230, 138, 130, 25);
    leqHeading.setBounds (372, 138, 130, 25);

    truePeakReadout.setBounds (90, 169, 110, 18);
    speechPercentReadout.setBounds (280, 169, 90, 18);
    leqReadout.setBounds (417, 169, 130, 18);

    integratedReadout.setBounds (102, 192, 110, 20);
    dialogueIntegratedReadout.setBounds (264, 192, 110, 20);
    leqIntegratedReadout.setBounds (409, 192, 130, 20);

    lraReadout.setBounds (82, 217, 110, 20);
    dialogueLraReadout.setBounds (244, 217, 110, 20);

    resetButton.setBounds (220, 255, 140, 30);
}

// The inverse of comboIdFor: G8 has id 2, so the parameter gets (2 - 1) * 0.5 = 0.5. Setting it
// through the host notification lets the host record the change.
void LoudnessAnalyzerAudioProcessorEditor::onGateModeChanged()
{
    if (auto* parameter = analyzer.parameters.getParameter ("loudnessGatingMode"))
        parameter->setValueNotifyingHost (static_cast<float> (gateCombo.getSelectedId() - 1) * 0.5f);
}

void LoudnessAnalyzerAudioProcessorEditor::onLeqModeChanged()
{
    if (auto* parameter = analyzer.parameters.getParameter ("leqMode"))
        parameter->setValueNotifyingHost (static_cast<float> (leqCombo.getSelectedId() - 1) * 0.5f);
}

// The labels keep their old text until the next refresh, at most about one timer period later.
void LoudnessAnalyzerAudioProcessorEditor::onResetLoudnessClicked()
{
    analyzer.resetMeasurements();
}

// The order matters: the true-peak rule first, then the computation, then the texts, so that one
// refresh shows the results it has just computed and the switches it has just changed.
void LoudnessAnalyzerAudioProcessorEditor::timerCallback()
{
    auto& parameters = analyzer.parameters;
    const bool truePeakOn = analyzer.isOn (analyzer.truePeakEnabledValue, false);

    // True peak needs loudness.
    if (truePeakOn && normalised (parameters, "loudnessEnabled", 1.0f) < 0.5f)
        if (auto* parameter = parameters.getParameter ("loudnessEnabled"))
            parameter->setValueNotifyingHost (1.0f);
    // Locked while true peak is on, because switching loudness off would be undone by the next
    // refresh. A host can still switch the parameter off, and the rule above turns it on again.
    ebuToggle.setEnabled (! truePeakOn);

    // Results: computed when the rendered audio fell silent or a render ended since the last
    // look (the render pass notes both, however short), or when this editor saw the fall itself.
    const bool signalNow = analyzer.signalPresent.load();
    // Computing takes meterMutex, for which the offline render waits, so doing it on every tick
    // would hold up an export.
    if (signalWasPresent && ! signalNow)
        analyzer.computeResults();
    else
        analyzer.updateResultsIfDue();
    // Stored after the comparison, so one fall from true to false triggers this branch once.
    signalWasPresent = signalNow;

    const auto texts = zv::analyzer::readoutTexts (zv::analyzer::shownValues (analyzer));
    integratedReadout.setText (texts.integrated, juce::dontSendNotification);
    lraReadout.setText (texts.loudnessRange, juce::dontSendNotification);
    truePeakReadout.setText (texts.truePeak, juce::dontSendNotification);
    dialogueIntegratedReadout.setText (texts.dialogueIntegrated, juce::dontSendNotification);
    speechPercentReadout.setText (texts.speechPercent, juce::dontSendNotification);
    dialogueLraReadout.setText (texts.dialogueRange, juce::dontSendNotification);
    leqReadout.setText (texts.leq, juce::dontSendNotification);
    leqIntegratedReadout.setText (texts.leqIntegrated, juce::dontSendNotification);

    // The boxes have no attachments, so changes made by the host or a loaded state reach them
    // here. Without dontSendNotification, onChange would send such a change back to the host as if
    // the user had made it.
    leqCombo.setSelectedId (comboIdFor (normalised (parameters, "leqMode", 1.0f)), juce::dontSendNotification);
    gateCombo.setSelectedId (comboIdFor (normalised (parameters, "loudnessGatingMode", 0.0f)), juce::dontSendNotification);

    // Read again after the true-peak rule, so loudness switched on there already counts as on.
    // Disabling greys the labels and blocks the gate box, but the texts are still updated.
    const bool loudnessOn = normalised (parameters, "loudnessEnabled", 1.0f) > 0.5f;
    for (auto* c : std::initializer_list<juce::Component*> { &integratedReadout, &lraReadout, &loudnessHeading, &gateLabel, &gateCombo })
        c->setEnabled (loudnessOn);
    const bool dialogueOn = normalised (parameters, "dialogueAnchorEnabled", 0.0f) > 0.5f;
    for (auto* c : std::initializer_list<juce::Component*> { &dialogueIntegratedReadout, &speechPercentReadout, &dialogueLraReadout, &dialogueHeading })
        c->setEnabled (dialogueOn);
    const bool leqOn = analyzer.isOn (analyzer.leqEnabledValue, false);
    for (auto* c : std::initializer_list<juce::Component*> { &leqReadout, &leqIntegratedReadout, &leqHeading, &leqCombo })
        c->setEnabled (leqOn);
    truePeakReadout.setEnabled (truePeakOn);
}
