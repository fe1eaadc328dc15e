// The settings actions of the capture window and of the channel matrix window: what each control
// changes in the engine, in the driver's configuration block, in the control log and in the
// saved state, and what happens when the application terminates. Main thread only.
#include "capture/app/AppDelegate.h"

#include "capture/app/PresetPanel.h"
#include "platform/appkit/SystemColours.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zv::captureapp
{
namespace
{
juce::String utf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.c_str());
}

// The position in each table is the mode number handed to the loudness engine, so the order here
// has to agree with the item order of the gating and Leq pickers. The names only go into the
// control log.
const char* const kGatingNames[] = { "G10 (BS.1770-4)", "G8 (Netflix A85)", "Ungated" };
const char* const kLeqModeNames[] = { "Leq(A)", "Leq(C)", "Leq(M)" };

/** The name of index i in a table of three, or the decimal index above it. */
std::string nameOrIndex (const char* const (&names)[3], int index)
{
    // A negative index also comes out as a number: 1 gives the second name, 3 gives "3" and -1
    // gives "-1", so the table is never read out of bounds.
    return index >= 0 && index <= 2 ? std::string (names[index]) : std::to_string (index);
}

// Number of source channels a row can choose from. "Silence" takes item 0 of each picker, so
// source s (counted from 0) sits at item s + 1 and is titled "Src s + 1".
constexpr int kMatrixSourceItems = 32;

/** The channel matrix window: hands its close to the delegate, then hides (it is not released
    when closed). */
class ChannelMatrixWindow : public juce::DocumentWindow
{
public:
    ChannelMatrixWindow (std::function<void (juce::Component*)> willClose)
        : juce::DocumentWindow ("Channel Matrix", appkit::colours::windowBackground, juce::DocumentWindow::closeButton),
          onWillClose (std::move (willClose))
    {
        setComponentID ("matrixWindow");
        setUsingNativeTitleBar (true);
        setResizable (false, false);
    }

    // The callback moves this window into the delegate's retiredMatrixWindow instead of deleting
    // it, so the object is still alive when the call returns here. A callback that destroyed the
    // window would pull it away under its own button handler.
    void closeButtonPressed() override
    {
        setVisible (false);
        if (onWillClose)
            onWillClose (this);
    }

private:
    std::function<void (juce::Component*)> onWillClose;
};

class MatrixContent : public juce::Component
{
public:
    void paint (juce::Graphics& g) override { g.fillAll (appkit::colours::windowBackground); }
};
} // namespace

//==============================================================================
DeviceConfigManager& AppDelegate::configBlock()
{
    // deviceConfig stays null until launch fills it in, unless a test has set it, so an action
    // that runs earlier falls back to the shared writer.
    return deviceConfig != nullptr ? *deviceConfig : DeviceConfigManager::shared();
}

void AppDelegate::saveState()
{
    if (prefsManager != nullptr)
        prefsManager->captureStateChanged();
}

// Accepts an optional leading '+' followed by decimal digits only; spaces, a minus sign, an empty
// text and a lone "+" give nullopt. Leading zeros are allowed, and "0" yields port 0.
std::optional<uint16_t> AppDelegate::parsePortField (const std::string& text)
{
    size_t i = 0;
    if (! text.empty() && text[0] == '+')
        i = 1;
    if (i >= text.size())
        return std::nullopt;
    uint32_t value = 0;
    for (; i < text.size(); ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint32_t> (text[i] - '0');
        // Checking after each digit also keeps the sum from wrapping: value is at most 65535
        // before the next step, so it reaches at most 655359. "65535" passes, while "65536" goes
        // from 6553 to 65536 and is refused.
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<uint16_t> (value);
}

//==============================================================================
// Output device, presets, format.

void AppDelegate::outputDeviceChanged()
{
    if (engine == nullptr)
        return;
    const auto selected = outputDevicePicker != nullptr ? outputDevicePicker->representedObjectOfSelectedItem() : juce::var();
    // An item that carries no string, or a missing picker, gives an empty UID, which means no
    // output device.
    const std::string uid = selected.isString() ? selected.toString().toStdString() : std::string();

    auto& config = configBlock();
    // setOutputDeviceUID takes no argument, so the new UID has to be in the field before the call.
    // The generation is bumped after both, in the same order as in applyCapturePreset.
    config.outputDeviceUID = uid;
    config.setOutputDeviceUID();
    config.bumpGeneration();
    appendControlLog ("Output device \xe2\x86\x92 " + (uid.empty() ? std::string ("none") : uid));
    saveState();
    updateChainStatus();
    engine->primeAudioRing();
}

void AppDelegate::showPresets()
{
    if (prefsManager != nullptr)
        PresetPanel::showPresetPanel (window.get(), *prefsManager);
}

void AppDelegate::formatChanged()
{
    if (engine == nullptr || formatPicker == nullptr)
        return;
    const auto selected = formatPicker->representedObjectOfSelectedItem();
    // A void value would convert to 0 and be looked up as if it were a format, so an item without
    // a value is turned away first.
    if (selected.isVoid())
        return;
    const auto format = capture::meterFormatFromRaw (static_cast<int> (selected));
    if (! format)
        return;

    engine->setMeterFormat (*format);
    appendControlLog (std::string ("Format \xe2\x86\x92 ") + capture::displayName (*format));
    // The number of rows and their labels depend on the format, so an open matrix is built anew.
    // It must be closed first, because showChannelMatrix only raises a window that matrixWindow
    // still holds, and it must follow setMeterFormat, because the new rows are read from the
    // engine's current format.
    if (matrixWindow != nullptr)
    {
        closeChannelMatrix();
        showChannelMatrix();
    }
    saveState();
}

//==============================================================================
// Channel matrix.

void AppDelegate::showChannelMatrix()
{
    // An open window is only raised. Its pickers are not reloaded from the configuration, so
    // choices not yet applied survive.
    if (matrixWindow != nullptr)
    {
        matrixWindow->setVisible (true);
        matrixWindow->toFront (true);
        return;
    }
    if (engine == nullptr)
        return;

    const auto format = engine->currentMeterFormat();
    const int n = capture::rawValue (format);
    const int height = 26 * n + 90;
    // Positions below are written with y counted upwards from the bottom edge, and this turns them
    // into JUCE's top-down coordinates. With n = 2 the height is 142, so the Apply button at y =
    // 10 with height 28 gets its top at 142 - 10 - 28 = 104.
    const auto at = [height] (int x, int y, int w, int h) { return juce::Rectangle<int> (x, height - y - h, w, h); };

    auto matrix = std::make_unique<ChannelMatrixWindow> ([this] (juce::Component* w) { windowWillClose (w); });
    if (windowLook != nullptr)
        matrix->setLookAndFeel (windowLook.get());
    // The window owns this component once setContentOwned is called. The labels, pickers and
    // buttons placed on it belong to the delegate instead, since addAndMakeVisible takes no
    // ownership.
    auto* content = new MatrixContent();
    content->setComponentID ("matrixContent");
    content->setSize (260, height);
    // Passing true fits the window to the content, so the content needs its size beforehand and
    // the window's own size is only right for centring afterwards.
    matrix->setContentOwned (content, true);
    matrix->centreWithSize (matrix->getWidth(), matrix->getHeight());

    // These may still be children of the retired, hidden window. A JUCE component detaches itself
    // from its parent when destroyed, so they can go before that window does.
    matrixDecorations.clear();
    const auto addLabel = [&] (const juce::String& id, const juce::String& text, juce::Rectangle<int> bounds, juce::Font font) {
        auto label = std::make_unique<juce::Label>();
        label->setComponentID (id);
        label->setText (text, juce::dontSendNotification);
        label->setFont (font);
        label->setBorderSize ({ 0, 2, 0, 2 });
        label->setColour (juce::Label::textColourId, appkit::colours::label);
        label->setBounds (bounds);
        content->addAndMakeVisible (*label);
        matrixDecorations.push_back (std::move (label));
    };
    const juce::Font bold11 (11.0f, juce::Font::bold);
    addLabel ("matrixHeading", "FORMAT " + utf8 (capture::displayName (format)), at (60, 26 * n + 64, 200, 18), bold11);
    addLabel ("matrixMeterHeading", "Meter", at (17, 26 * n + 46, 60, 18), bold11);
    addLabel ("matrixArrowHeading", juce::String::fromUTF8 ("\xe2\x86\x90"), at (80, 26 * n + 46, 30, 18), bold11);
    addLabel ("matrixSourceHeading", "Source Channel", at (125, 26 * n + 46, 130, 18), bold11);

    // From here on matrixPickers describes the new window. Apply and Reset work through this list
    // by row index, so it must hold one picker per row, in channel order.
    matrixPickers.clear();
    const auto& map = configBlock().channelMap;
    for (int i = 0; i < n; ++i)
    {
        // Row 0 is the topmost. With n = 2 it gets y = 71 and a top edge of 142 - 71 - 22 = 49,
        // and row 1 gets y = 45 and a top edge of 75, 26 pixels lower.
        const int y = 26 * (n - i) + 19;
        addLabel ("matrixRowLabel" + juce::String (i), utf8 (matrixRowLabel (i)), at (30, y, 60, 22), monoFont);

        auto picker = std::make_unique<appkit::PopUpButton>();
        picker->setComponentID ("matrixPicker" + juce::String (i));
        picker->addItemWithTitle ("Silence", -1);
        for (int s = 0; s < kMatrixSourceItems; ++s)
            picker->addItemWithTitle ("Src " + juce::String (s + 1), s);
        // A row beyond the end of the stored map counts as -1 and shows "Silence". An entry of 5
        // selects item 6, "Src 6".
        const int entry = i < static_cast<int> (map.size()) ? map[static_cast<size_t> (i)] : -1;
        picker->selectItemAtIndex (entry >= 0 && entry < kMatrixSourceItems ? entry + 1 : 0);
        picker->setBounds (at (115, y, 120, 22));
        picker->onChange = [this, i] { matrixPickerChanged (i); };
        content->addAndMakeVisible (*picker);
        matrixPickers.push_back (std::move (picker));
    }

    const auto addButton = [&] (const juce::String& id, const juce::String& text, juce::Rectangle<int> bounds, std::function<void()> action) {
        auto button = std::make_unique<juce::TextButton> (text);
        button->setComponentID (id);
        button->setBounds (bounds);
        button->onClick = std::move (action);
        content->addAndMakeVisible (*button);
        matrixDecorations.push_back (std::move (button));
    };
    addButton ("matrixApply", "Apply", at (10, 10, 100, 28), [this] { applyChannelMatrix(); });
    addButton ("matrixReset", "Reset", at (120, 10, 100, 28), [this] { resetChannelMatrix(); });

    // The member is set only once the window is complete, so until then the delegate still counts
    // the matrix as closed.
    matrixWindow = std::move (matrix);
    matrixWindow->setVisible (true);
    matrixWindow->toFront (true);
}

// Closes the matrix from code along the same path as its close button. The raw pointer stays valid
// throughout, because windowWillClose keeps the window alive as the retired one.
void AppDelegate::closeChannelMatrix()
{
    if (matrixWindow == nullptr)
        return;
    auto* closing = matrixWindow.get();
    closing->setVisible (false);
    windowWillClose (closing);
}

void AppDelegate::matrixPickerChanged (int)
{
    // Choices take effect on "Apply".
}

// Reacts only to the current matrix window; a null pointer or another component is ignored.
void AppDelegate::windowWillClose (juce::Component* closingWindow)
{
    if (closingWindow != nullptr && closingWindow == matrixWindow.get())
    {
        // Kept (hidden) until the next one closes, so that its pickers stay in matrixPickers
        // and a window is never deleted under its own close button.
        matrixWindow->setVisible (false);
        // The assignment destroys the window retired before this one and leaves matrixWindow null,
        // which is what lets showChannelMatrix build a new one.
        retiredMatrixWindow = std::move (matrixWindow);
    }
}

void AppDelegate::applyChannelMatrix()
{
    if (engine == nullptr)
        return;
    const int n = capture::rawValue (engine->currentMeterFormat());
    auto& config = configBlock();
    // Starting from a copy of the stored map keeps the entries beyond the rows shown. The loop
    // stops at the shortest of pickers, format channels and map entries, so pickers left from a
    // larger format cannot write past the current one.
    std::vector<int> map (config.channelMap.begin(), config.channelMap.end());
    for (int i = 0; i < static_cast<int> (matrixPickers.size()) && i < n && i < static_cast<int> (map.size()); ++i)
    {
        const auto value = matrixPickers[static_cast<size_t> (i)]->representedObjectOfSelectedItem();
        // The items carry -1 for silence or a source index from 0 to 31. The clamp holds any
        // number within a signed byte, and a picker without a numeric value falls back to the
        // straight mapping, row i to source i.
        map[static_cast<size_t> (i)] = value.isInt() || value.isDouble() || value.isInt64()
                                           ? std::clamp (static_cast<int> (value), -128, 127)
                                           : i;
    }
    config.setChannelMap (map, n);
    appendControlLog ("Channel matrix applied (" + std::to_string (n) + " strips)");
    saveState();
}

// Takes effect at once, unlike a choice in a picker, which waits for Apply. The configuration is
// written first and the pickers then follow it; if no matrix was ever opened, the picker list is
// empty and only the configuration changes.
void AppDelegate::resetChannelMatrix()
{
    if (engine == nullptr)
        return;
    const auto format = engine->currentMeterFormat();
    const auto defaults = capture::defaultChannelMap (format);
    configBlock().setChannelMap (std::vector<int> (defaults.begin(), defaults.end()), capture::rawValue (format));
    for (size_t i = 0; i < matrixPickers.size() && i < defaults.size(); ++i)
    {
        const int entry = defaults[i];
        // Any negative default selects "Silence", and a source past the last item is shown as the
        // last one: 5 selects item 6, 40 selects item 32.
        matrixPickers[i]->selectItemAtIndex (entry < 0 ? 0 : std::min (entry, kMatrixSourceItems - 1) + 1);
    }
    appendControlLog (std::string ("Channel matrix reset (") + capture::displayName (format) + ")");
    saveState();
}

//==============================================================================
// Manual connection and network interface.

void AppDelegate::toggleConnect()
{
    if (engine == nullptr)
        return;
    std::string address = ipField != nullptr ? ipField->getText().toStdString() : std::string();
    if (address.empty())
        address = "127.0.0.1";
    // An empty, malformed or out-of-range port text, such as "70000", falls back to 6000 without a
    // message, as an empty address falls back to the local host.
    const uint16_t port = parsePortField (portField != nullptr ? portField->getText().toStdString() : std::string()).value_or (6000);

    // Either condition makes the button a disconnect, so it also ends the session of a client that
    // registered without this button. The address and port fields play no part in that case.
    if (engine->udpSender.isConnected() || engine->clientRegistered)
    {
        engine->requestDisconnect();
        if (connectBtn != nullptr)
            connectBtn->setButtonText ("Manual Connect");
        return;
    }
    engine->connectManually (address, port);
    if (connectBtn != nullptr)
        connectBtn->setButtonText ("Disconnect");
}

void AppDelegate::nicChanged()
{
    if (engine == nullptr)
        return;
    const auto selected = nicPicker != nullptr ? nicPicker->representedObjectOfSelectedItem() : juce::var();
    // An empty string stands for automatic choice of the interface. Items without a string value
    // end up here too, and the log shows them as "Auto".
    const std::string value = selected.isString() ? selected.toString().toStdString() : std::string();
    engine->setPinnedNIC (value);
    appendControlLog ("NIC \xe2\x86\x92 " + (value.empty() ? std::string ("Auto") : value));
    saveState();
}

//==============================================================================
// MIDI timecode.

void AppDelegate::mtcDeviceChanged()
{
    if (engine == nullptr)
        return;
    const juce::String title = mtcDevicePicker != nullptr ? mtcDevicePicker->titleOfSelectedItem() : juce::String();
    // The source is identified by its title. No selection, a blank title and the "None" entry all
    // close the input; the text compared here must stay identical to the title of that picker
    // entry.
    if (title.trim().isEmpty() || title == juce::String::fromUTF8 ("\xe2\x80\x94 None \xe2\x80\x94"))
    {
        engine->mtc.close();
        if (mtcTCLabel != nullptr)
            mtcTCLabel->setText ("TC: --:--:--:--  (no device)", juce::dontSendNotification);
    }
    else
    {
        const bool opened = engine->mtc.open (title.toStdString());
        if (mtcTCLabel != nullptr)
            mtcTCLabel->setText (juce::String::fromUTF8 (opened ? "TC: --:--:--:--  (waiting\xe2\x80\xa6)" : "TC: --:--:--:--  (open FAILED)"),
                                 juce::dontSendNotification);
        // The weak reference is locked before any member is touched, so a time that arrives after
        // the delegate is gone is dropped. The handler is installed even when opening failed, and
        // choosing another device replaces it.
        engine->mtc.onChange = [weak = weak(), this] (const capture::SMPTETime& time) {
            if (auto alive = weak.lock())
                showTimecode (time);
        };
    }
    // currentCapturePreset takes the source name from engine->mtc, so the device is opened or
    // closed before the state is saved.
    saveState();
}

void AppDelegate::showTimecode (const capture::SMPTETime& time)
{
    if (mtcTCLabel == nullptr)
        return;
    char fps[32];
    // Two decimals keep fractional rates apart from whole ones: 29.97 shows as "29.97fps" and 25
    // as "25.00fps".
    std::snprintf (fps, sizeof (fps), "%.2f", time.fps);
    mtcTCLabel->setText ("TC: " + utf8 (time.text()) + "  " + juce::String (fps) + "fps", juce::dontSendNotification);
}

void AppDelegate::mtcEnableToggled()
{
    if (engine == nullptr || mtcEnableBtn == nullptr)
        return;
    const bool on = mtcEnableBtn->getToggleState();
    // Only switching on needs an open device; switching off is always passed to the engine. A
    // refused click puts the button back without notifying its listeners, and neither the engine
    // nor the saved state changes.
    if (on && ! engine->mtc.isOpen())
    {
        mtcEnableBtn->setToggleState (false, juce::dontSendNotification);
        appendControlLog ("\xe2\x9a\xa0\xef\xb8\x8f Select a MIDI device first");
        return;
    }
    engine->setTimecodeEnabled (on);
    saveState();
}

//==============================================================================
// Update rate and RMS window.

void AppDelegate::updateRateChanged()
{
    if (engine == nullptr || updateRateSlider == nullptr)
        return;
    const double rate = std::round (updateRateSlider->getValue());   // halves away from zero
    // This member is what currentCapturePreset stores as the rate, so it is set before saveState.
    // Rounding first gives label, engine and preset the same whole number: 29.6 becomes 30 in all
    // three.
    updateRateHz = rate;
    if (updateRateLabel != nullptr)
        updateRateLabel->setText (juce::String (static_cast<int> (rate)) + " Hz", juce::dontSendNotification);
    engine->setUpdateRate (rate);
    saveState();
}

void AppDelegate::rmsWindowChanged()
{
    if (engine == nullptr || rmsPicker == nullptr || engine->_metricsRef == nullptr)
        return;
    const auto selected = rmsPicker->representedObjectOfSelectedItem();
    // Only numeric items name a window length; anything else leaves the meter as it was.
    if (! (selected.isDouble() || selected.isInt()))
        return;
    const auto ms = static_cast<float> (static_cast<double> (selected));
    capture::levelMeterSetRmsWindow (engine->_metricsRef, ms);
    appendControlLog ("RMS window \xe2\x86\x92 " + std::to_string (static_cast<int> (ms)) + " ms");
    saveState();
}

//==============================================================================
// Loudness switches and pickers: loudness engine, acknowledgement, log line, saved state.

void AppDelegate::loudnessEnableToggled()
{
    if (engine == nullptr || engine->_loudnessRef == nullptr || loudEnableBtn == nullptr)
        return;
    const bool on = loudEnableBtn->getToggleState();
    // The engine is switched first, since currentCapturePreset reads the flag back from it when
    // the settings are collected. The acknowledgement then reports the same value. The dialogue,
    // Leq and mode actions below keep this order.
    capture::loudnessEngineSetLoudnessEnabled (engine->_loudnessRef, on ? 1 : 0);
    engine->sendLoudnessAck (on);
    appendControlLog (on ? "Loudness enabled" : "Loudness disabled");
    saveState();
}

void AppDelegate::diEnableToggled()
{
    if (engine == nullptr || engine->_loudnessRef == nullptr || diEnableBtn == nullptr)
        return;
    const bool on = diEnableBtn->getToggleState();
    capture::loudnessEngineSetDialogueEnabled (engine->_loudnessRef, on ? 1 : 0);
    engine->sendDialogueAnchorAck (on);
    appendControlLog (on ? "Dial Anchor enabled" : "Dial Anchor disabled");
    saveState();
}

void AppDelegate::leqEnableToggled()
{
    if (engine == nullptr || engine->_loudnessRef == nullptr || leqEnableBtn == nullptr)
        return;
    const bool on = leqEnableBtn->getToggleState();
    capture::loudnessEngineSetLeqEnabled (engine->_loudnessRef, on ? 1 : 0);
    engine->sendLeqAck (on);
    appendControlLog (on ? "Leq enabled" : "Leq disabled");
    saveState();
}

void AppDelegate::gatingModeChanged()
{
    if (engine == nullptr || engine->_loudnessRef == nullptr || gatingPicker == nullptr)
        return;
    // The item's position is itself the mode number, so reordering the picker's items would change
    // which mode is set. The Leq mode picker works the same way.
    const int index = gatingPicker->indexOfSelectedItem();
    capture::loudnessEngineSetGatingMode (engine->_loudnessRef, index);
    engine->sendGatingModeAck (index);
    appendControlLog ("Gating \xe2\x86\x92 " + nameOrIndex (kGatingNames, index));
    saveState();
}

void AppDelegate::leqModeChanged()
{
    if (engine == nullptr || engine->_loudnessRef == nullptr || leqModePicker == nullptr)
        return;
    const int index = leqModePicker->indexOfSelectedItem();
    capture::loudnessEngineSetLeqMode (engine->_loudnessRef, index);
    engine->sendLeqModeAck (index);
    appendControlLog ("Leq mode \xe2\x86\x92 " + nameOrIndex (kLeqModeNames, index));
    saveState();
}

void AppDelegate::loudnessReset()
{
    if (engine == nullptr || engine->_loudnessRef == nullptr)
        return;
    // This clears measurements, not settings, so unlike the switches above it sends no
    // acknowledgement from here and saves no state.
    capture::loudnessEngineReset (engine->_loudnessRef);
    appendControlLog ("Loudness reset");
}

//==============================================================================
AppDelegate::WindowTeardown::~WindowTeardown()
{
    // Runs while the owner's windows and their shared look still exist, as it reaches them through
    // owner. JUCE requires that no component still uses a LookAndFeel when it is destroyed, so
    // each window that exists, the retired one included, lets go of it here.
    PresetPanel::close();
    for (juce::Component* w : std::initializer_list<juce::Component*> { owner->window.get(), owner->matrixWindow.get(), owner->retiredMatrixWindow.get() })
        if (w != nullptr)
            w->setLookAndFeel (nullptr);
}

void AppDelegate::applicationWillTerminate()
{
    // The timer goes first so that no display tick runs against a stopped engine. The destructor
    // repeats both steps for an exit that skipped this call, and stops the engine only if it is
    // still running.
    if (uiTimer != nullptr)
        uiTimer->invalidate();
    PresetPanel::close();
    if (engine != nullptr)
        engine->stop();
}
} // namespace zv::captureapp
