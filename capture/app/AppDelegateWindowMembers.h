// Further members of AppDelegate used by the capture window and its actions (included inside the
// class body of AppDelegate).

// ---- Capture window: the pieces without a field of their own ----
/** The window's content component (owned by the window). */
juce::Component* windowContent = nullptr;
/** The light look of the window's controls. */
std::unique_ptr<juce::LookAndFeel_V4> windowLook;
/** "Menlo" 11, or the system's monospaced font at 11 points. */
juce::Font monoFont;
/** Captions, headings and the version label. */
std::vector<std::unique_ptr<juce::Component>> windowDecorations;
/** The buttons beside the pickers and "Reset Loudness". */
std::unique_ptr<juce::TextButton> refreshDevicesBtn, presetsBtn, matrixBtn, refreshNICBtn, refreshMTCBtn, resetLoudnessBtn;
/** A closed channel matrix window, kept hidden until the next one closes. */
std::unique_ptr<juce::DocumentWindow> retiredMatrixWindow;
/** The matrix window's labels and buttons. */
std::vector<std::unique_ptr<juce::Component>> matrixDecorations;
/** Receives every control-log line's text (before it is time-stamped; diagnostics and tests),
    also while the window has no control-log view. */
std::function<void (const std::string&)> onControlLogLine;

/** The control of the capture window or the open channel matrix window with this component ID. */
juce::Component* findWindowControl (const juce::String& id) const;
/** Closes the channel matrix window as its close button does (no-op when none is open). */
void closeChannelMatrix();
/** The configuration block writer in use (deviceConfig, or the shared one). */
DeviceConfigManager& configBlock();
/** "Save the state": the preferences' captureStateChanged. */
void saveState();
/** The port field's text as an unsigned 16-bit decimal number (an optional leading plus sign). */
static std::optional<uint16_t> parsePortField (const std::string& text);
/** The control log's time stamp: the locale's time of day. */
static std::string controlLogTimestamp();

private:
juce::Label& addWindowLabel (const juce::String& id, const juce::String& text, juce::Rectangle<int> bounds,
                             std::unique_ptr<juce::Label>* field = nullptr);
void addHeading (const juce::String& id, const char* text, int y);
juce::TextButton& addWindowButton (std::unique_ptr<juce::TextButton>& field, const juce::String& id, const juce::String& text,
                                   juce::Rectangle<int> bounds, std::function<void()> action);
appkit::PopUpButton& addWindowPicker (std::unique_ptr<appkit::PopUpButton>& field, const juce::String& id, juce::Rectangle<int> bounds,
                                      std::function<void()> action);
juce::ToggleButton& addWindowCheckbox (std::unique_ptr<juce::ToggleButton>& field, const juce::String& id, const juce::String& text,
                                       bool on, juce::Rectangle<int> bounds, std::function<void()> action);
juce::TextEditor& addWindowField (std::unique_ptr<juce::TextEditor>& field, const juce::String& id, const juce::String& text,
                                  juce::Rectangle<int> bounds);

/** Runs first when the delegate goes: closes the preset panel before the preferences it shows,
    and takes the window look off the windows before the look itself goes. */
struct WindowTeardown
{
    AppDelegate* owner;
    ~WindowTeardown();
} windowTeardown { this };

public:
