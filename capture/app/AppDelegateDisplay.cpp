#include "capture/app/AppDelegate.h"

#include "platform/appkit/SystemColours.h"

namespace zv::captureapp
{
void AppDelegate::startDisplayTimer()
{
    if (uiTimer != nullptr)
        uiTimer->invalidate();
    auto weakSelf = weak();
    uiTimer = std::make_unique<dispatch::MainTimer> (dispatch::Seconds (0.2), [this, weakSelf] {
        if (auto alive = weakSelf.lock())
            uiTimerTick();
    });
}

void AppDelegate::uiTimerTick()
{
    if (loudMLabel == nullptr || leqALabel == nullptr)
        return;
    updateSignalCells();
    updateLoudnessLabels();
    if (mtcEnableBtn != nullptr && engine != nullptr)
        mtcEnableBtn->setToggleState (engine->timecodeEnabled, juce::dontSendNotification);
    updateLoudnessControls();
    syncStudioName();
    updateChainStatus();
}

void AppDelegate::updateChainStatus()
{
    if (srStatusLabel == nullptr)
        return;
    const juce::String rate (engine != nullptr ? static_cast<int64_t> (static_cast<uint32_t> (engine->lastSampleRate.load())) : int64_t (0));
    juce::String text;
    juce::Colour colour = appkit::colours::secondaryLabel;
    const bool chained = deviceConfig != nullptr && ! deviceConfig->outputDeviceUID.empty();
    if (chained)
    {
        const uint32_t chainedRate = deviceConfig->chainedSR();
        if (deviceConfig->srMismatch())
        {
            const juce::String runsAt = chainedRate == 0 ? juce::String ("unknown rate") : juce::String (chainedRate) + " Hz";
            text = juce::String (juce::CharPointer_UTF8 ("\xe2\x9a\xa0 Driver is ")) + rate + " Hz but chained device runs at " + runsAt
                   + juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 chain disabled"));
            colour = appkit::colours::systemOrange;
        }
        else
            text = "Driver: " + rate + juce::String (juce::CharPointer_UTF8 (" Hz \xe2\x80\x94 chained device: ")) + juce::String (chainedRate)
                   + juce::String (juce::CharPointer_UTF8 (" Hz \xe2\x9c\x93"));
    }
    else if (rate != "0")
        text = "Driver: " + rate + juce::String (juce::CharPointer_UTF8 (" Hz \xe2\x80\x94 not chained"));

    // Audio the meters never saw (the capture side fell behind, or blocks were invalid).
    if (engine != nullptr)
        if (const auto missing = lostBlocksText (engine->lostBlocks.load(), engine->invalidBlocks.load()); ! missing.empty())
        {
            text += juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 \xe2\x9a\xa0 ")) + juce::String::fromUTF8 (missing.c_str());
            colour = appkit::colours::systemOrange;
        }

    if (srStatusLabel->getText() != text)
        srStatusLabel->setText (text, juce::dontSendNotification);
    if (srStatusLabel->findColour (juce::Label::textColourId) != colour)
        srStatusLabel->setColour (juce::Label::textColourId, colour);
}
} // namespace zv::captureapp
