#include "plugin_ui/ZelvorinAudioProcessorEditor.h"

#include "plugin/ZelvorinAudioProcessor.h"

ZelvorinAudioProcessorEditor::ZelvorinAudioProcessorEditor (ZelvorinAudioProcessor& processorToUse)
    : juce::AudioProcessorEditor (processorToUse), meter (processorToUse)
{
    setSize (600, 630);

    dashboardButton.setButtonText (juce::String::fromUTF8 ("→"));
    dashboardButton.setTooltip ("Open loudness dashboard");
    dashboardButton.onClick = [this] { onOpenDashboardClicked(); };
    addAndMakeVisible (dashboardButton);

    dashboard = std::make_unique<LoudnessDashboardComponent> (meter);
    dashboard->onBack = [this] { onDashboardBack(); };
    addChildComponent (*dashboard);
    if (meter.activeView.load() == 1)
    {
        dashboard->setBounds (getLocalBounds());
        dashboard->setVisible (true);
        dashboard->toFront (true);
    }

    startTimer (200);
}

ZelvorinAudioProcessorEditor::~ZelvorinAudioProcessorEditor()
{
    stopTimer();
}

void ZelvorinAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (20.0f));
    g.drawText ("Halvexon", juce::Rectangle<int> (15, 0, std::min (getWidth() - 15, 220), std::min (getHeight(), 35)),
                juce::Justification::centredLeft, true);

    // The loudness panel and its section header.
    g.setColour (juce::Colours::black.withAlpha (0.2f));
    g.fillRect (0, getHeight() - 290, getWidth(), 270);
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (18.0f));
    g.drawText ("Loudness Configuration", juce::Rectangle<int> (0, getHeight() - 545, getWidth(), 545),
                juce::Justification::centred, true);
}

void ZelvorinAudioProcessorEditor::resized()
{
    dashboardButton.setBounds (559, 574, 28, 27);
    if (dashboard != nullptr)
    {
        dashboard->setBounds (getLocalBounds());
        if (dashboard->isVisible())
            dashboard->repaint();
    }
}

void ZelvorinAudioProcessorEditor::timerCallback()
{
    if (dashboard != nullptr && dashboard->isVisible())
        dashboard->refreshFromProcessor();
}

void ZelvorinAudioProcessorEditor::onOpenDashboardClicked()
{
    if (dashboard == nullptr)
        return;
    dashboard->setBounds (getLocalBounds());
    dashboard->setVisible (true);
    dashboard->toFront (true);
    meter.activeView = 1;
    dashboard->repaint();
}

void ZelvorinAudioProcessorEditor::onDashboardBack()
{
    dashboard->setVisible (false);
    meter.activeView = 0;
    repaint();
}
