#pragma once

#include "plugin/ZelvorinAudioProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** The plug-in's window: a fixed 600 x 630 form with the meter link's connection state, the
    manual connection, the meter's name, the network interface and timecode source, the
    parameters, and the live loudness readouts; the loudness dashboard lies over the whole form
    and is shown on request. Everything it shows is read from the processor by a 200 ms refresh;
    everything the user changes goes to a parameter or a processor operation at once. Message
    thread only. The children are public so that the processor's posted refresh and the tests
    can reach them. */
class ZelvorinAudioProcessorEditor : public juce::AudioProcessorEditor,
                                     public juce::Timer
{
public:
    explicit ZelvorinAudioProcessorEditor (ZelvorinAudioProcessor& processorToUse);
    ~ZelvorinAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** The refresh: readouts, combo boxes, enabled groups, connection state, and the dashboard
        while it is shown. */
    void timerCallback() override;

    /** Mirrors the processor's client into the address and port fields (unless the user is
        editing them) and enables Disconnect or the interface choice. Also posted by the
        processor after a client registered. */
    void updateConnectionFields();

    /** Refills the interface list from the machine's interfaces, selecting the pinned one. */
    void refreshNetworkInterfaces();

    /** Refills the timecode sources: "DAW transport" and one "MTC: " item per MIDI input. The
        selection keeps its position in the list. */
    void refreshMidiDevices();

    //==============================================================================
    // What the controls do.
    void onDisplayNameChanged();
    void onRefreshInterfacesClicked();
    void onInterfaceChanged();
    void onConnectClicked();
    void onDisconnectClicked();
    void onRmsWindowChanged();
    void onLeqModeChanged();
    void onTimecodeSourceChanged();
    void onRefreshMidiClicked();
    void onGateModeChanged();
    void onResetLoudnessClicked();
    void onOpenDashboardClicked();
    void onDashboardBack();

    static constexpr int windowWidth = 600;
    static constexpr int windowHeight = 630;
    static constexpr int refreshIntervalMs = 200;

    static constexpr juce::uint32 waitingColour = 0xffffa500;   // orange
    static constexpr juce::uint32 connectedColour = 0xff008000; // green
    static constexpr juce::uint32 failedColour = 0xffff0000;    // red

    //==============================================================================
    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;

    ZelvorinAudioProcessor& processor;

    juce::Label interfaceCaption;
    juce::ComboBox interfaceCombo;
    juce::TextButton refreshInterfacesButton;
    juce::Label ipCaption;
    juce::TextEditor ipEditor;
    juce::Label portCaption;
    juce::TextEditor portEditor;
    juce::TextButton connectButton;
    juce::TextButton disconnectButton;
    juce::Label connectionStatusLabel;
    juce::Label updateRateCaption;
    juce::Slider updateRateSlider;
    std::unique_ptr<SliderAttachment> updateRateAttachment;
    juce::Label rmsWindowCaption;
    juce::ComboBox rmsWindowCombo;
    juce::ToggleButton ebuToggle;
    std::unique_ptr<ButtonAttachment> loudnessEnabledAttachment;
    juce::Label dialAnchorCaption;
    juce::ToggleButton atscToggle;
    std::unique_ptr<ButtonAttachment> dialogueAnchorAttachment;
    juce::ToggleButton timecodeToggle;
    std::unique_ptr<ButtonAttachment> timecodeAttachment;
    juce::Label leqCaption;
    juce::ToggleButton leqToggle;
    std::unique_ptr<ButtonAttachment> leqEnabledAttachment;
    juce::ComboBox leqModeCombo;
    juce::Label leqReadout;
    juce::Label leqIntegratedReadout;
    juce::Label timecodeSourceCaption;
    juce::ComboBox timecodeSourceCombo;
    juce::TextButton refreshMidiButton;
    juce::Label timecodeReadout; // the time the client receives and where it comes from
    juce::StringArray midiDeviceNames;
    juce::Label gateCaption;
    juce::ComboBox gateCombo;
    juce::Label dialogueIntegratedReadout;
    juce::Label speechPercentReadout;
    juce::Label dialogueShortTermReadout;
    juce::Label displayNameCaption;
    juce::TextEditor displayNameEditor;
    juce::Label formatLabel;
    juce::Label clientLabel;
    juce::Label loudnessCaption;
    juce::Label momentaryReadout;
    juce::Label truePeakCaption;
    juce::Label truePeakReadout;
    juce::Label integratedReadout;
    juce::Label rangeReadout;
    juce::TextButton resetLoudnessButton;
    juce::TextButton dashboardButton;
    std::unique_ptr<juce::Component> dashboard;
    juce::Label latencyCaption;
    juce::Slider latencySlider;
    std::unique_ptr<SliderAttachment> latencyAttachment;
    juce::TooltipWindow tooltipWindow { this };

private:
    void setParameter (const char* id, float normalisedValue);
    float parameterValue (const char* id) const;
    void closeMidiTimecodeInput();
    void refreshTimecodeReadout (bool timecodeOn);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZelvorinAudioProcessorEditor)
};
