#pragma once

#include "capture/app/AppPreferences.h"
#include "capture/app/CapturePreset.h"
#include "capture/app/DeviceConfigManager.h"
#include "capture/app/StatusBarController.h"
#include "capture/engine/CaptureEngine.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/dispatch/MainQueue.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

// The capture application's one long-lived controller: it owns the capture engine, the
// preferences, the status-bar controller, the capture window with its controls and the display
// timer; it launches the application, wires the engine's callbacks to the window and the
// preferences, turns the current settings into a capture preset and back, and answers the
// window's actions. Everything runs on the main (message) thread; each piece of work it hands
// out holds it weakly and does nothing once it is gone.
namespace zv::captureapp
{
/** The capture window: hidden, not destroyed, by its close button; minimised instead when
    `hidesOnClose` says no (nothing would bring a hidden window back). */
class CaptureWindow : public juce::DocumentWindow
{
public:
    explicit CaptureWindow (const juce::String& title)
        : juce::DocumentWindow (title, juce::Colour (0xffececec), juce::DocumentWindow::closeButton | juce::DocumentWindow::minimiseButton)
    {
        setUsingNativeTitleBar (true);
        setResizable (false, false);
    }

    /** Called when the window closes (before it is hidden). */
    std::function<void()> onClose;
    /** Whether closing hides the window (default) or minimises it. */
    std::function<bool()> hidesOnClose;

    void closeButtonPressed() override
    {
        if (onClose)
            onClose();
        if (! hidesOnClose || hidesOnClose())
            setVisible (false);
        else
            setMinimised (true);
    }
};

/** One cell of the signal monitor: a rounded rectangle of a colour (corner radius 4). */
class SignalCell : public juce::Component
{
public:
    void setBackground (juce::Colour c)
    {
        if (c != background)
        {
            background = c;
            repaint();
        }
    }
    juce::Colour getBackground() const noexcept { return background; }
    void paint (juce::Graphics& g) override
    {
        g.setColour (background);
        g.fillRoundedRectangle (getLocalBounds().toFloat(), 4.0f);
    }

private:
    juce::Colour background { juce::Colour (0xff8e8e93).withAlpha (0.35f) };
};

/** How the application was started (command line). */
struct LaunchOptions
{
    bool showWindowAtLaunch = false;   // --show: the window comes up after launch
    bool registerLoginItem = true;     // --no-login-item: leave the autostart entry alone
};

class AppDelegate
{
public:
    /** Creates the preferences (which list the presets) and the status-bar controller (which
        places the status item), reads the version. */
    explicit AppDelegate (LaunchOptions options = {});
    ~AppDelegate();

    AppDelegate (const AppDelegate&) = delete;
    AppDelegate& operator= (const AppDelegate&) = delete;

    // ---- Stored state, in order ----
    std::unique_ptr<CaptureWindow> window;
    std::unique_ptr<capture::CaptureEngine> engine;
    std::unique_ptr<AppPreferences> prefsManager;
    std::unique_ptr<StatusBarController> statusBar;
    std::unique_ptr<juce::Label> heroLabel, statusLabel, playingLabel;
    std::unique_ptr<appkit::PopUpButton> outputDevicePicker, formatPicker;
    std::unique_ptr<juce::Label> srStatusLabel;
    std::vector<std::unique_ptr<appkit::PopUpButton>> matrixPickers;
    std::unique_ptr<juce::DocumentWindow> matrixWindow;
    std::vector<std::unique_ptr<SignalCell>> signalCells;
    std::vector<std::unique_ptr<juce::Label>> signalCellLabels;
    std::unique_ptr<juce::ToggleButton> loudEnableBtn, diEnableBtn;
    std::unique_ptr<appkit::PopUpButton> gatingPicker;
    bool gatingPickerOpen = false;
    std::unique_ptr<appkit::PopUpButton> rmsPicker;
    std::unique_ptr<juce::ToggleButton> leqEnableBtn;
    std::unique_ptr<appkit::PopUpButton> leqModePicker;
    bool leqModePickerOpen = false;
    std::unique_ptr<juce::Label> leqALabel, leqCLabel, loudMLabel, loudILabel, loudLRALabel, loudTPLabel, loudDPLabel, loudDILabel, loudDMLabel;
    std::unique_ptr<juce::Slider> updateRateSlider;
    std::unique_ptr<juce::Label> updateRateLabel;
    double updateRateHz = 30.0;
    std::unique_ptr<appkit::PopUpButton> mtcDevicePicker;
    std::unique_ptr<juce::ToggleButton> mtcEnableBtn;
    std::unique_ptr<juce::Label> mtcTCLabel;
    std::unique_ptr<juce::TextEditor> controlLogView;
    std::unique_ptr<juce::Viewport> controlLogScroll;
    std::unique_ptr<juce::Label> controlLogHeader;
    std::unique_ptr<juce::TextEditor> ipField, portField;
    std::unique_ptr<juce::TextButton> connectBtn;
    std::unique_ptr<juce::TextEditor> nameField;
    std::unique_ptr<appkit::PopUpButton> nicPicker;
    std::unique_ptr<dispatch::MainTimer> uiTimer;
    std::string version;

    LaunchOptions launchOptions;

    /** The configuration block writer (the process's shared one unless a test sets another
        before launch). */
    DeviceConfigManager* deviceConfig = nullptr;

    // ---- Launch and wiring ----
    /** The launch sequence: login item, engine and its callbacks, announce, preferences'
        operations, window, engine start, status bar, automatic state. */
    void applicationDidFinishLaunching();
    /** Brings the capture window forward; returns false. */
    bool applicationShouldHandleReopen (bool hasVisibleWindows);
    /** The Window menu's "Show Capture Window". */
    void showMainWindow();
    /** When the window exists: make it key and bring it to the front; then activate. */
    void bringCaptureWindowForward();
    /** True when the desktop shows the status item (a tray holds it). Without one the window
        is the application's only way back to itself: it opens at launch, and its close button
        minimises it (the meter keeps serving the driver and the display client; the desktop's
        window list, a second start or Ctrl+Alt+U bring it back, Ctrl+Q quits). */
    bool statusItemShown() const;
    /** Termination: display timer invalidated, then the engine stopped. */
    void applicationWillTerminate();

    /** The engine's status line into the status label, unchanged. */
    void showStatus (const std::string& text);
    /** The current settings. */
    CapturePreset currentCapturePreset();
    /** Applies a preset (output device, map, format, loudness, Leq, RMS window, rate, MIDI
        source, timecode switch, studio name, pinned interface), logs and saves the state. */
    void applyCapturePreset (const CapturePreset& preset);
    /** The status item's source: client registered, signal present, client address. */
    StatusBarStatus statusBarStatus();

    /** Reads "__default__.json" and applies it; a file that fails to decode is refused with
        one log line and the defaults stay. Returns whether it was applied. */
    bool restoreAutomaticState();

    // ---- Output devices and login item ----
    /** Rebuilds the output device picker; selects the configured device. */
    void refreshOutputDevices();
    /** The output device picker's UID of each item (empty for "— None (meter only) —"). */
    std::string outputDeviceUIDOfItem (int index) const;

    // ---- Periodic status display ----
    /** Creates the repeating 0.2 s display timer (end of window construction). */
    void startDisplayTimer();
    void uiTimerTick();
    void updateChainStatus();

    // ---- Capture window (built once at launch, then hidden) ----
    void buildWindow();
    void refreshNICPicker();
    void refreshMTCDevices();
    void appendControlLog (const std::string& text);
    /** Draws the capture window's content into a PNG file. */
    bool renderWindowSnapshot (const juce::File& file);

    // ---- Settings actions ----
    void outputDeviceChanged();
    void showPresets();
    void formatChanged();
    void showChannelMatrix();
    void applyChannelMatrix();
    void resetChannelMatrix();
    void matrixPickerChanged (int tag);
    void windowWillClose (juce::Component* closingWindow);
    void toggleConnect();
    void nicChanged();
    void mtcDeviceChanged();
    void showTimecode (const capture::SMPTETime& time);
    void mtcEnableToggled();
    void updateRateChanged();
    void rmsWindowChanged();
    void loudnessEnableToggled();
    void diEnableToggled();
    void leqEnableToggled();
    void gatingModeChanged();
    void leqModeChanged();
    void loudnessReset();

    // ---- Window readouts ----
    void updateSignalCells();
    void updateLoudnessLabels();
    void updateLoudnessControls();
    void syncStudioName();
    void menuWillOpen (appkit::PopUpButton& picker);
    void menuDidClose (appkit::PopUpButton& picker);

    /** The label of meter channel m under the engine's current format. */
    std::string matrixRowLabel (int meterChannel) const;

    /** A weak reference to this delegate for work handed out. */
    dispatch::Lifetime::Weak weak() const { return life.weak(); }

#include "capture/app/AppDelegateWindowMembers.h"

private:
    dispatch::Lifetime life;
};

/** Every window of the application made visible and brought to the front in turn, on the main
    queue (also when already on it). */
void showAllWindows();
} // namespace zv::captureapp
