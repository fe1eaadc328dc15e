#include "capture/app/AppDelegate.h"

#include "capture/app/AppLog.h"
#include "capture/app/LoginItem.h"

#include <cmath>

namespace zv::captureapp
{
AppDelegate::AppDelegate (LaunchOptions options) : launchOptions (options)
{
    prefsManager = std::make_unique<AppPreferences>();
    statusBar = std::make_unique<StatusBarController>();
    version = ZELVORIN_CAPTURE_VERSION;
}

AppDelegate::~AppDelegate()
{
    life.end();
    if (uiTimer != nullptr)
        uiTimer->invalidate();
    if (engine != nullptr && engine->isRunning())
        engine->stop();
    if (statusBar != nullptr)
    {
        statusBar->getStatus = nullptr;
        statusBar->window = nullptr;
    }
}

void AppDelegate::applicationDidFinishLaunching()
{
    // 1. Start at login.
    if (launchOptions.registerLoginItem)
        registerLoginItem();

    if (deviceConfig == nullptr)
        deviceConfig = &DeviceConfigManager::shared();

    // 2.-4. The engine and its three callbacks, each only scheduling its work on the main queue.
    auto weakSelf = weak();
    engine = std::make_unique<capture::CaptureEngine> ([this, weakSelf] (const std::string& text) {
        dispatch::main::async ([this, weakSelf, text] {
            if (auto alive = weakSelf.lock())
                showStatus (text);
        });
    });
    engine->onLog = [] (const std::string& line) { appLog (line); };
    engine->onControlMessage = [this, weakSelf] (const std::string& text) {
        dispatch::main::async ([this, weakSelf, text] {
            if (auto alive = weakSelf.lock())
                appendControlLog (text);
        });
    };
    engine->onSettingsChanged = [this, weakSelf] {
        dispatch::main::async ([this, weakSelf] {
            if (auto alive = weakSelf.lock())
                prefsManager->captureStateChanged();
        });
    };
    // A new format's channel count goes into the configuration block (count and generation).
    engine->onMeterChannelCount = [this, weakSelf] (int count) {
        if (auto alive = weakSelf.lock())
            deviceConfig->setMeterChannelCount (count);
    };

    // 5. No studio name until the state says otherwise.
    engine->beacon.studioName.clear();
    engine->beacon.buildAnnounceJSON();

    // 6. The preferences reach the settings through the delegate.
    prefsManager->captureState = [this, weakSelf] {
        if (auto alive = weakSelf.lock())
            return currentCapturePreset();
        return CapturePreset {};
    };
    prefsManager->applyState = [this, weakSelf] (const CapturePreset& preset) {
        if (auto alive = weakSelf.lock())
            applyCapturePreset (preset);
    };

    // 7.-8. The window (hidden, format applied, display timer running), then the engine.
    buildWindow();
    engine->start();

    // 9. The status item gets the window and its status source.
    statusBar->window = window.get();
    statusBar->getStatus = [this, weakSelf] {
        if (auto alive = weakSelf.lock())
            return statusBarStatus();
        return StatusBarStatus {};
    };

    // 10. The automatic state.
    restoreAutomaticState();

    // Without a tray nothing else shows the application: its window opens at launch (and a
    // tray that comes up later takes over; the window stays as the user left it).
    if (window != nullptr)
        window->hidesOnClose = [this, weakSelf] {
            if (auto alive = weakSelf.lock())
                return statusItemShown();
            return false;
        };
    if (launchOptions.showWindowAtLaunch || ! statusItemShown())
        bringCaptureWindowForward();
}

bool AppDelegate::statusItemShown() const { return statusBar != nullptr && statusBar->hasButton(); }

bool AppDelegate::restoreAutomaticState()
{
    // A refused file is moved aside: the application starts with its defaults rather than
    // stumbling over the same file at every login, and the defaults written at the next change
    // of a setting do not replace it.
    const auto state = readAutomaticState (prefsManager->folder());
    if (! state.message.empty())
        appLog (state.message);
    if (! state.preset)
        return false;
    if (prefsManager->applyState)
        prefsManager->applyState (*state.preset);
    return true;
}

bool AppDelegate::applicationShouldHandleReopen (bool)
{
    bringCaptureWindowForward();
    return false;
}

void AppDelegate::showMainWindow() { bringCaptureWindowForward(); }

void AppDelegate::bringCaptureWindowForward()
{
    if (window == nullptr)
        return;
    window->setVisible (true);
    if (window->isMinimised())
        window->setMinimised (false);
    window->toFront (true);
}

void AppDelegate::showStatus (const std::string& text)
{
    if (statusLabel != nullptr)
        statusLabel->setText (juce::String::fromUTF8 (text.c_str()), juce::dontSendNotification);
}

CapturePreset AppDelegate::currentCapturePreset()
{
    CapturePreset p;
    if (deviceConfig != nullptr)
    {
        p.outputDeviceUID = deviceConfig->outputDeviceUID;
        p.channelMap.assign (deviceConfig->channelMap.begin(), deviceConfig->channelMap.end());
        p.meterChannelCount = deviceConfig->meterChannelCount;
    }
    if (engine == nullptr)
        return p;
    p.meterFormat = capture::rawValue (engine->currentMeterFormat());
    if (auto* loudness = engine->_loudnessRef)
    {
        p.loudnessEnabled = capture::loudnessEngineLoudnessEnabled (loudness) != 0;
        p.diEnabled = capture::loudnessEngineDialogueEnabled (loudness) != 0;
        p.gatingMode = capture::loudnessEngineGatingMode (loudness);
        p.leqEnabled = capture::loudnessEngineLeqEnabled (loudness) != 0;
        p.leqMode = capture::loudnessEngineLeqMode (loudness);
    }
    p.rmsWindowMs = engine->_metricsRef != nullptr ? capture::levelMeterRmsWindow (engine->_metricsRef) : 100.0f;
    p.updateRateHz = updateRateHz;
    p.mtcDeviceName = engine->mtc.openDeviceName;
    p.mtcEnabled = engine->timecodeEnabled;
    p.studioName = engine->beacon.studioName;
    p.pinnedNIC = engine->pinnedNIC;
    return p;
}

void AppDelegate::applyCapturePreset (const CapturePreset& p)
{
    if (engine == nullptr || deviceConfig == nullptr)
        return;
    // 1.-2. Output device, and the picker that shows it.
    deviceConfig->outputDeviceUID = p.outputDeviceUID;
    deviceConfig->setOutputDeviceUID();
    deviceConfig->bumpGeneration();
    refreshOutputDevices();

    // 3.-4. Channel map and count; an open matrix window is built anew.
    deviceConfig->setChannelMap (p.channelMap, p.meterChannelCount);
    if (matrixWindow != nullptr)
    {
        windowWillClose (matrixWindow.get());
        matrixWindow.reset();
        showChannelMatrix();
    }

    // 5.-13. on the engine, in order: format, loudness, Leq (with acknowledgements), RMS window,
    // update rate, MIDI source, timecode switch, studio name, pinned interface.
    const auto applied = applyPresetToEngine (*engine, p);

    if (applied.formatApplied && formatPicker != nullptr)
    {
        const int index = formatPicker->indexOfItemMatching ([&p] (const juce::var& v) { return ! v.isVoid() && static_cast<int> (v) == p.meterFormat; });
        if (index >= 0)
            formatPicker->selectItemAtIndex (index);
    }
    if (rmsPicker != nullptr)
    {
        const int index = rmsPicker->indexOfItemMatching ([&p] (const juce::var& v) {
            return (v.isDouble() || v.isInt()) && std::abs (static_cast<double> (v) - static_cast<double> (p.rmsWindowMs)) < 1.0;
        });
        if (index >= 0)
            rmsPicker->selectItemAtIndex (index);
    }
    updateRateHz = applied.updateRateHz;
    if (updateRateSlider != nullptr)
        updateRateSlider->setValue (updateRateHz, juce::dontSendNotification);
    if (updateRateLabel != nullptr)
        updateRateLabel->setText (juce::String (static_cast<int> (updateRateHz)) + " Hz", juce::dontSendNotification);
    if (applied.mtcSourceListed)
    {
        auto weakSelf = weak();
        dispatch::main::asyncAfter (dispatch::Seconds (0.5), [this, weakSelf] {
            if (auto alive = weakSelf.lock())
                mtcDeviceChanged();
        });
        refreshMTCDevices();
    }
    if (nameField != nullptr)
        nameField->setText (juce::String::fromUTF8 (p.studioName.c_str()), juce::dontSendNotification);
    if (nicPicker != nullptr)
    {
        const auto pinned = juce::String::fromUTF8 (p.pinnedNIC.c_str());
        const int index = nicPicker->indexOfItemMatching ([&pinned] (const juce::var& v) { return v.isString() && v.toString() == pinned; });
        nicPicker->selectItemAtIndex (index >= 0 ? index : 0);
    }

    // 14.-15.
    appendControlLog ("\xe2\x9c\x93 Preset applied");
    prefsManager->captureStateChanged();
}

StatusBarStatus AppDelegate::statusBarStatus()
{
    StatusBarStatus s;
    if (engine == nullptr)
        return s;
    s.registered = engine->clientRegistered;
    s.signalPresent = engine->_metricsRef != nullptr && capture::levelMeterHasSignal (engine->_metricsRef);
    s.clientIP = engine->clientIP;
    s.clientPort = engine->clientPort;
    s.lostBlocks = engine->lostBlocks.load();
    s.invalidBlocks = engine->invalidBlocks.load();
    return s;
}

std::string AppDelegate::matrixRowLabel (int meterChannel) const
{
    const auto format = engine != nullptr ? engine->currentMeterFormat() : capture::initialMeterFormat;
    return capture::matrixRowLabel (format, meterChannel);
}

void showAllWindows()
{
    dispatch::main::async ([] {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* w = juce::TopLevelWindow::getTopLevelWindow (i))
            {
                w->setVisible (true);
                w->toFront (true);
            }
    });
}
} // namespace zv::captureapp
