// The capture window's live state, refreshed on every tick of the display timer: playing and
// connection indicators, the sixteen signal cells, the loudness, dialogue and Leq readouts, the
// loudness controls kept in step with the engine, and the studio name taken over while typed.
#include "capture/app/AppDelegate.h"

#include "platform/appkit/SystemColours.h"

#include <cmath>
#include <cstdio>

namespace zv::captureapp
{
namespace
{
namespace colours = appkit::colours;

juce::String utf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.c_str());
}

const std::string kDash = "\xe2\x80\x94";

/** "%.1f" of a value that is finite and above -200, else the dash. */
std::string readoutValue (double value)
{
    if (! std::isfinite (value) || value <= -200.0)
        return kDash;
    char text[64];
    std::snprintf (text, sizeof (text), "%.1f", value);
    return text;
}

void setLabel (juce::Label* label, const std::string& text, juce::Colour colour)
{
    if (label == nullptr)
        return;
    label->setText (utf8 (text), juce::dontSendNotification);
    label->setColour (juce::Label::textColourId, colour);
}
} // namespace

void AppDelegate::updateSignalCells()
{
    if (engine == nullptr)
        return;
    const auto meter = engine->_metricsRef;
    if (meter == nullptr)
    {
        for (auto& cell : signalCells)
            cell->setBackground (colours::systemGray.withAlpha (0.35f));
        if (playingLabel != nullptr)
            playingLabel->setText (juce::String::fromUTF8 ("\xe2\x96\xb6 \xe2\x80\x94"), juce::dontSendNotification);
        return;
    }

    const bool signal = capture::levelMeterHasSignal (meter);
    const bool registered = engine->clientRegistered;

    if (playingLabel != nullptr)
    {
        if (signal)
            setLabel (playingLabel.get(), "\xe2\x96\xb6  PLAYING", colours::systemGreen);
        else
            setLabel (playingLabel.get(), "\xe2\x96\xa0  STOPPED", colours::secondaryLabel);
    }
    if (statusLabel != nullptr)
        statusLabel->setColour (juce::Label::textColourId, registered ? colours::systemGreen : colours::systemOrange);
    if (connectBtn != nullptr)
        connectBtn->setButtonText (registered || engine->udpSender.isConnected() ? "Disconnect" : "Manual Connect");

    if (statusBar != nullptr)
    {
        if (! statusBar->hasButton())
            statusBar->createStatusItem();
        statusBar->updateStatusIcon (registered, signal);
    }

    const int n = capture::rawValue (engine->currentMeterFormat());
    for (int i = 0; i < 16; ++i)
    {
        auto* cell = i < static_cast<int> (signalCells.size()) ? signalCells[static_cast<size_t> (i)].get() : nullptr;
        auto* caption = i < static_cast<int> (signalCellLabels.size()) ? signalCellLabels[static_cast<size_t> (i)].get() : nullptr;
        if (i < n)
        {
            setLabel (caption, matrixRowLabel (i), colours::secondaryLabel);
            if (cell != nullptr)
                cell->setBackground (capture::levelMeterChannelLevel (meter, i) > 0.001f ? colours::systemGreen
                                                                                         : colours::systemGray.withAlpha (0.35f));
        }
        else
        {
            setLabel (caption, {}, colours::tertiaryLabel);
            if (cell != nullptr)
                cell->setBackground (colours::systemGray.withAlpha (0.05f));
        }
    }
}

void AppDelegate::updateLoudnessLabels()
{
    if (engine == nullptr)
        return;
    const auto le = engine->_loudnessRef;
    if (le == nullptr)
    {
        if (loudMLabel != nullptr)
            loudMLabel->setText ("M: (no engine)", juce::dontSendNotification);
        return;
    }

    const bool loud = capture::loudnessEngineLoudnessEnabled (le) != 0;
    const bool dialogue = capture::loudnessEngineDialogueEnabled (le) != 0;
    const bool leq = capture::loudnessEngineLeqEnabled (le) != 0;
    const auto on = colours::label;
    const auto off = colours::tertiaryLabel;

    const auto loudColour = loud ? on : off;
    setLabel (loudMLabel.get(), loud ? "M:  " + readoutValue (capture::loudnessEngineMomentary (le)) + " LUFS" : "M:  " + kDash, loudColour);
    setLabel (loudILabel.get(), loud ? "I:  " + readoutValue (capture::loudnessEngineIntegrated (le)) + " LUFS" : "I:  " + kDash, loudColour);
    setLabel (loudLRALabel.get(), loud ? "LRA: " + readoutValue (capture::loudnessEngineLoudnessRange (le)) + " LU" : "LRA: " + kDash, loudColour);
    setLabel (loudTPLabel.get(), loud ? "TP: " + readoutValue (capture::loudnessEngineTruePeak (le)) + " dBTP" : "TP: " + kDash, loudColour);

    // The dialogue values use the protocol's "no value", -1 (a share and a loudness that is
    // not there yet): the window shows its dash for it, as for every other missing readout.
    const auto dialogueColour = dialogue ? on : off;
    const double percent = capture::loudnessEngineDialoguePercent (le);
    const std::string percentText = percent >= 0.0 ? readoutValue (percent) + " %" : kDash;
    const double dialogueMomentary = capture::loudnessEngineDialogueMomentary (le);
    setLabel (loudDPLabel.get(), dialogue ? "DX%: " + percentText : "DX%: " + kDash, dialogueColour);
    setLabel (loudDILabel.get(), dialogue ? "DX I: " + readoutValue (capture::loudnessEngineDialogueIntegrated (le)) : "DX I: " + kDash,
              dialogueColour);
    setLabel (loudDMLabel.get(), dialogue ? "DX M: " + (dialogueMomentary == -1.0 ? kDash : readoutValue (dialogueMomentary)) : "DX M: " + kDash,
              dialogueColour);

    const int mode = std::min (std::max (capture::loudnessEngineLeqMode (le), 0), 2);
    const char* letter = mode == 0 ? "a" : (mode == 1 ? "c" : "m");
    const char* unit = mode == 2 ? "dB" : "dBFS";
    const auto leqColour = leq ? on : off;
    setLabel (leqALabel.get(),
              leq ? "Leq(" + std::string (letter) + ") M: " + readoutValue (capture::loudnessEngineLeqMomentary (le)) + " " + unit
                  : "Leq M: " + kDash,
              leqColour);
    setLabel (leqCLabel.get(),
              leq ? "Leq(" + std::string (letter) + ") I: " + readoutValue (capture::loudnessEngineLeqIntegrated (le)) + " " + unit
                  : "Leq I: " + kDash,
              leqColour);
}

void AppDelegate::updateLoudnessControls()
{
    if (engine == nullptr || engine->_loudnessRef == nullptr)
        return;
    const auto le = engine->_loudnessRef;
    if (loudEnableBtn != nullptr)
        loudEnableBtn->setToggleState (capture::loudnessEngineLoudnessEnabled (le) != 0, juce::dontSendNotification);
    if (diEnableBtn != nullptr)
        diEnableBtn->setToggleState (capture::loudnessEngineDialogueEnabled (le) != 0, juce::dontSendNotification);
    if (leqEnableBtn != nullptr)
        leqEnableBtn->setToggleState (capture::loudnessEngineLeqEnabled (le) != 0, juce::dontSendNotification);

    const auto follow = [] (appkit::PopUpButton* picker, bool open, int index) {
        if (picker == nullptr || open || picker->indexOfSelectedItem() == index)
            return;
        picker->selectItemAtIndex (index);
    };
    follow (gatingPicker.get(), gatingPickerOpen, capture::loudnessEngineGatingMode (le));
    follow (leqModePicker.get(), leqModePickerOpen, capture::loudnessEngineLeqMode (le));
}

void AppDelegate::syncStudioName()
{
    if (engine == nullptr || nameField == nullptr)
        return;
    const auto typed = nameField->getText().toStdString();
    if (typed == engine->beacon.studioName)
        return;
    engine->beacon.studioName = typed;
    engine->beacon.buildAnnounceJSON();
    saveState();
}

void AppDelegate::menuWillOpen (appkit::PopUpButton& picker)
{
    if (&picker == gatingPicker.get())
        gatingPickerOpen = true;
    else if (&picker == leqModePicker.get())
        leqModePickerOpen = true;
}

void AppDelegate::menuDidClose (appkit::PopUpButton& picker)
{
    if (&picker == gatingPicker.get())
        gatingPickerOpen = false;
    else if (&picker == leqModePicker.get())
        leqModePickerOpen = false;
}
} // namespace zv::captureapp
