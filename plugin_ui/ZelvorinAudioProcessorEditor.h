#pragma once

// The plug-in's window. This is the part of it that hosts the loudness dashboard: the window's
// size and title, the button that opens the dashboard, the dashboard laid over the whole window
// (shown at once when the saved state says it was open) and the periodic refresh that feeds it.
#include "plugin_ui/LoudnessDashboardComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class ZelvorinAudioProcessor;

class ZelvorinAudioProcessorEditor : public juce::AudioProcessorEditor,
                                     private juce::Timer
{
public:
    explicit ZelvorinAudioProcessorEditor (ZelvorinAudioProcessor& processorToUse);
    ~ZelvorinAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    ZelvorinAudioProcessor& meter;
    juce::TextButton dashboardButton;
    std::unique_ptr<LoudnessDashboardComponent> dashboard;

private:
    void timerCallback() override;
    void onOpenDashboardClicked();
    void onDashboardBack();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZelvorinAudioProcessorEditor)
};
