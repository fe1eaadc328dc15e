/*
 * Keeps the window's controls and labels as plain members, with the analyzer as the source of what
 * they show. The four switches follow their parameters through attachments, while the two boxes
 * depend on a change handler in one direction and the refresh in the other. Results reach the
 * labels only in timerCallback, which refresh() also runs on demand, so a test need not wait for
 * the timer.
 */
#pragma once

#include "analyzer/LoudnessAnalyzerAudioProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

/** The analyzer's window: a fixed 580 x 320 panel with four switches and two choice boxes bound
    to the parameters, "Reset All", and eight readouts that a 200 ms timer refreshes. */
class LoudnessAnalyzerAudioProcessorEditor : public juce::AudioProcessorEditor,
                                             private juce::Timer
{
public:
    explicit LoudnessAnalyzerAudioProcessorEditor (LoudnessAnalyzerAudioProcessor& processor);
    ~LoudnessAnalyzerAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** One refresh, as the timer makes it every 200 ms. */
    void refresh() { timerCallback(); }

    // The controls, for the tests.
    juce::ToggleButton& ebu() noexcept { return ebuToggle; }
    juce::ToggleButton& atsc() noexcept { return atscToggle; }
    juce::ToggleButton& leq() noexcept { return leqToggle; }
    juce::ToggleButton& truePeak() noexcept { return truePeakToggle; }
    juce::ComboBox& gate() noexcept { return gateCombo; }
    juce::ComboBox& leqMode() noexcept { return leqCombo; }
    juce::TextButton& reset() noexcept { return resetButton; }
    // The index must be 0 to 7 and follows the order of `readouts`: 2 is the true peak, 6 the Leq.
    const juce::Label& readout (int index) const noexcept { return *readouts[static_cast<size_t> (index)]; }

private:
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;

    void timerCallback() override;
    void onGateModeChanged();
    void onLeqModeChanged();
    void onResetLoudnessClicked();

    // Held by reference, so the processor must outlive the window.
    LoudnessAnalyzerAudioProcessor& analyzer;

    // Each toggle is declared before its attachment. Members are destroyed in reverse order, so an
    // attachment never outlives the button it listens to.
    juce::ToggleButton ebuToggle { "EBU R128" };
    std::unique_ptr<ButtonAttachment> ebuAttachment;
    juce::ToggleButton atscToggle { "ATSC A85" };
    std::unique_ptr<ButtonAttachment> atscAttachment;
    juce::ToggleButton leqToggle { "Leq" };
    std::unique_ptr<ButtonAttachment> leqAttachment;
    juce::ToggleButton truePeakToggle { "True Peak" };
    std::unique_ptr<ButtonAttachment> truePeakAttachment;

    juce::Label gateLabel { {}, "Gate:" };
    juce::ComboBox gateCombo;
    juce::ComboBox leqCombo;

    juce::Label loudnessHeading { {}, "Loudness (LUFS)" };
    juce::Label dialogueHeading { {}, "Dial Anchor (LUFS)" };
    juce::Label leqHeading { {}, "Leq (dB)" };

    juce::Label integratedReadout { {}, "I: --" };
    juce::Label lraReadout { {}, "LRA: --" };
    juce::Label dialogueIntegratedReadout { {}, "I Dx: --" };
    juce::Label speechPercentReadout { {}, "%: --" };
    juce::Label dialogueLraReadout { {}, "LRA Dx: --" };
    juce::Label leqReadout { {}, "Leq: --" };
    juce::Label leqIntegratedReadout { {}, "I Leq: --" };
    juce::Label truePeakReadout { {}, "TP: --" };
    // Points at the labels above, so a copied editor would point into the original; the class is
    // non-copyable. True peak comes third here although it is declared last, and readout() callers
    // rely on this order.
    std::array<juce::Label*, 8> readouts { &integratedReadout, &lraReadout, &truePeakReadout, &dialogueIntegratedReadout,
                                           &speechPercentReadout, &dialogueLraReadout, &leqReadout, &leqIntegratedReadout };

    juce::TextButton resetButton { "Reset All" };

    // The signal flag as the previous refresh saw it, kept to detect the fall from present to
    // silent.
    bool signalWasPresent = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessAnalyzerAudioProcessorEditor)
};
