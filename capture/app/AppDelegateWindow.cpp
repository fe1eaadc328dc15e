// The capture window: every control with its text, place, initial value and action, the network
// interface and MIDI timecode source lists, the control log and the window's picture in a file.
#include "capture/app/AppDelegate.h"
#include "capture/app/Version.h"

#include "capture/engine/NetworkInterfaces.h"
#include "platform/appkit/SystemColours.h"

#include <cmath>
#include <ctime>

namespace zv::captureapp
{
namespace
{
namespace colours = appkit::colours;

constexpr int kContentWidth = 530;
constexpr int kContentHeight = 770;

/** A frame given from the bottom left of the content (points) as JUCE bounds (from the top left). */
juce::Rectangle<int> frame (int x, int y, int w, int h)
{
    return { x, kContentHeight - y - h, w, h };
}

juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

juce::String utf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.c_str());
}

bool hasTypeface (const juce::String& family)
{
    static const auto names = juce::Font::findAllTypefaceNames();
    return names.contains (family, true);
}

juce::Font systemFont (float points)
{
    return juce::Font (points);
}

juce::Font boldSystemFont (float points)
{
    return juce::Font (points, juce::Font::bold);
}

/** "Menlo" 11, or the system's monospaced font at 11 (regular) when there is no Menlo. */
juce::Font chooseMonoFont()
{
    if (hasTypeface ("Menlo"))
        return juce::Font ("Menlo", 11.0f, juce::Font::plain);
    return juce::Font (juce::Font::getDefaultMonospacedFontName(), 11.0f, juce::Font::plain);
}

/** A section heading: its title between a short rule and one that runs to the heading's right
    edge, so that every section's rule ends at the same x whatever its title's length (rules of
    a fixed number of line characters ended wherever the title left them). The rules are drawn
    lines, at the title's middle height, in the title's colour. */
class SectionHeading : public juce::Label
{
public:
    static constexpr float leadingRule = 14.0f, gap = 5.0f;

    void paint (juce::Graphics& g) override
    {
        const auto font = getFont();
        const auto border = getBorderSize();
        const float textLeft = static_cast<float> (border.getLeft()) + leadingRule + gap;
        const float textWidth = font.getStringWidthFloat (getText());
        const float y = std::round (static_cast<float> (getHeight()) * 0.5f) - 0.5f;
        g.setColour (findColour (juce::Label::textColourId));
        g.setFont (font);
        g.drawText (getText(), juce::Rectangle<float> (textLeft, 0.0f, textWidth + 2.0f, static_cast<float> (getHeight())),
                    juce::Justification::centredLeft, false);
        g.fillRect (static_cast<float> (border.getLeft()), y, leadingRule, 1.0f);
        const float ruleLeft = textLeft + textWidth + gap;
        if (ruleLeft < static_cast<float> (getWidth()))
            g.fillRect (ruleLeft, y, static_cast<float> (getWidth()) - ruleLeft, 1.0f);
    }
};

/** The window's content: its background and the update rate slider's twelve tick marks. */
class CaptureWindowContent : public juce::Component
{
public:
    CaptureWindowContent()
    {
        setComponentID ("captureWindowContent");
        setSize (kContentWidth, kContentHeight);
    }

    juce::Rectangle<int> sliderFrame;

    void paint (juce::Graphics& g) override
    {
        g.fillAll (colours::windowBackground);
        if (! sliderFrame.isEmpty())
        {
            // Tick marks below the track, the first and last at the track's ends.
            g.setColour (colours::systemGray);
            const float inset = 8.0f;
            const float left = static_cast<float> (sliderFrame.getX()) + inset;
            const float width = static_cast<float> (sliderFrame.getWidth()) - 2.0f * inset;
            for (int i = 0; i < 12; ++i)
            {
                const float x = left + width * static_cast<float> (i) / 11.0f;
                g.fillRect (x - 0.5f, static_cast<float> (sliderFrame.getBottom()) - 4.0f, 1.0f, 4.0f);
            }
        }
    }
};
} // namespace

//==============================================================================
juce::Label& AppDelegate::addWindowLabel (const juce::String& id, const juce::String& text, juce::Rectangle<int> bounds,
                                          std::unique_ptr<juce::Label>* field)
{
    auto label = std::make_unique<juce::Label>();
    label->setComponentID (id);
    label->setText (text, juce::dontSendNotification);
    label->setFont (systemFont (13.0f));
    label->setBorderSize ({ 0, 2, 0, 2 });
    label->setMinimumHorizontalScale (1.0f);
    label->setColour (juce::Label::textColourId, colours::label);
    label->setBounds (bounds);
    windowContent->addAndMakeVisible (*label);
    auto& ref = *label;
    if (field != nullptr)
        *field = std::move (label);
    else
        windowDecorations.push_back (std::move (label));
    return ref;
}

void AppDelegate::addHeading (const juce::String& id, const char* text, int y)
{
    auto heading = std::make_unique<SectionHeading>();
    heading->setComponentID (id);
    heading->setText (utf8 (text), juce::dontSendNotification);
    heading->setFont (systemFont (13.0f));
    heading->setBorderSize ({ 0, 2, 0, 0 });
    heading->setColour (juce::Label::textColourId, colours::label);
    heading->setBounds (frame (10, y, 510, 18));
    windowContent->addAndMakeVisible (*heading);
    windowDecorations.push_back (std::move (heading));
}

juce::TextButton& AppDelegate::addWindowButton (std::unique_ptr<juce::TextButton>& field, const juce::String& id,
                                                const juce::String& text, juce::Rectangle<int> bounds, std::function<void()> action)
{
    field = std::make_unique<juce::TextButton> (text);
    field->setComponentID (id);
    field->setBounds (bounds);
    field->onClick = std::move (action);
    windowContent->addAndMakeVisible (*field);
    return *field;
}

appkit::PopUpButton& AppDelegate::addWindowPicker (std::unique_ptr<appkit::PopUpButton>& field, const juce::String& id,
                                                   juce::Rectangle<int> bounds, std::function<void()> action)
{
    field = std::make_unique<appkit::PopUpButton>();
    field->setComponentID (id);
    field->setBounds (bounds);
    field->onChange = std::move (action);
    windowContent->addAndMakeVisible (*field);
    return *field;
}

juce::ToggleButton& AppDelegate::addWindowCheckbox (std::unique_ptr<juce::ToggleButton>& field, const juce::String& id,
                                                    const juce::String& text, bool on, juce::Rectangle<int> bounds,
                                                    std::function<void()> action)
{
    field = std::make_unique<juce::ToggleButton> (text);
    field->setComponentID (id);
    field->setToggleState (on, juce::dontSendNotification);
    field->setBounds (bounds);
    field->onClick = std::move (action);
    windowContent->addAndMakeVisible (*field);
    return *field;
}

juce::TextEditor& AppDelegate::addWindowField (std::unique_ptr<juce::TextEditor>& field, const juce::String& id,
                                               const juce::String& text, juce::Rectangle<int> bounds)
{
    field = std::make_unique<juce::TextEditor>();
    field->setComponentID (id);
    field->setColour (juce::TextEditor::textColourId, colours::label);
    field->setColour (juce::TextEditor::backgroundColourId, juce::Colours::white);
    field->setFont (systemFont (13.0f));
    field->setIndents (4, 3);
    field->setBounds (bounds);
    windowContent->addAndMakeVisible (*field);
    field->setText (text, false);
    return *field;
}

juce::Component* AppDelegate::findWindowControl (const juce::String& id) const
{
    std::function<juce::Component*(juce::Component*)> find = [&] (juce::Component* c) -> juce::Component* {
        if (c == nullptr)
            return nullptr;
        if (c->getComponentID() == id)
            return c;
        for (auto* child : c->getChildren())
            if (auto* found = find (child))
                return found;
        return nullptr;
    };
    if (auto* found = find (windowContent))
        return found;
    if (matrixWindow != nullptr)
        return find (matrixWindow.get());
    return nullptr;
}

//==============================================================================
void AppDelegate::buildWindow()
{
    // 1. The window: titled, closable and minimisable, not resizable, floating, centred.
    window = std::make_unique<CaptureWindow> ("Halvexon Connect");
    window->setComponentID ("captureWindow");
    windowLook = std::make_unique<juce::LookAndFeel_V4> (juce::LookAndFeel_V4::getLightColourScheme());
    windowLook->setColour (juce::ResizableWindow::backgroundColourId, colours::windowBackground);
    windowLook->setColour (juce::ComboBox::backgroundColourId, juce::Colours::white);
    windowLook->setColour (juce::TextButton::buttonColourId, juce::Colours::white);
    windowLook->setColour (juce::TextEditor::backgroundColourId, juce::Colours::white);
    windowLook->setColour (juce::TextEditor::outlineColourId, colours::systemGray.withAlpha (0.5f));
    windowLook->setColour (juce::ToggleButton::textColourId, colours::label);
    windowLook->setColour (juce::ToggleButton::tickColourId, colours::accent);
    window->setLookAndFeel (windowLook.get());
    auto* content = new CaptureWindowContent();
    windowContent = content;
    window->setContentOwned (content, true);
    window->centreWithSize (window->getWidth(), window->getHeight());
    window->setAlwaysOnTop (true);

    // 2. The mono font.
    monoFont = chooseMonoFont();

    // 3. Title, status, playing state, output device and format.
    addWindowLabel ("heroLabel", "Halvexon Connect", frame (10, 740, 320, 18), &heroLabel);
    heroLabel->setFont (boldSystemFont (12.0f));
    if (hasTypeface ("Arial"))
        heroLabel->setFont (juce::Font ("Arial", 20.0f, juce::Font::bold));

    addWindowLabel ("statusLabel", utf8 ("Starting\xe2\x80\xa6"), frame (10, 712, 320, 18), &statusLabel);
    statusLabel->setFont (boldSystemFont (12.0f));
    addWindowLabel ("playingLabel", utf8 ("\xe2\x96\xb6 \xe2\x80\x94"), frame (340, 712, 170, 18), &playingLabel);
    playingLabel->setJustificationType (juce::Justification::centredRight);

    addHeading ("headingOutput", "Output Device & Format", 684);
    addWindowLabel ("deviceCaption", "Device:", frame (10, 652, 50, 18));
    addWindowPicker (outputDevicePicker, "outputDevicePicker", frame (64, 650, 270, 24), [this] { outputDeviceChanged(); });
    addWindowButton (refreshDevicesBtn, "refreshOutputDevicesButton", utf8 ("\xe2\x86\xba"), frame (338, 650, 35, 24),
                     [this] { refreshOutputDevices(); });
    addWindowButton (presetsBtn, "userPresetsButton", "User Presets", frame (378, 650, 142, 24), [this] { showPresets(); });

    addWindowLabel ("formatCaption", "Format:", frame (10, 622, 52, 18));
    addWindowPicker (formatPicker, "formatPicker", frame (64, 620, 270, 24), [this] { formatChanged(); });
    for (const auto format : capture::allMeterFormats)
        formatPicker->addItemWithTitle (utf8 (capture::displayName (format)), static_cast<int> (capture::rawValue (format)));
    formatPicker->selectItemAtIndex (formatPicker->indexOfItemMatching (
        [] (const juce::var& v) { return v.isInt() && static_cast<int> (v) == capture::rawValue (capture::MeterFormat::atmos7_1_4); }));
    addWindowButton (matrixBtn, "channelMatrixButton", "Channel Matrix", frame (378, 620, 142, 24), [this] { showChannelMatrix(); });

    addWindowLabel ("srStatusLabel", {}, frame (10, 596, 510, 18), &srStatusLabel);
    srStatusLabel->setFont (systemFont (11.0f));
    srStatusLabel->setColour (juce::Label::textColourId, colours::secondaryLabel);

    // 4. The output device list and the chain status line.
    refreshOutputDevices();
    updateChainStatus();

    // 5. The rest of the table.
    addHeading ("headingSignal", "Signal Monitor", 574);
    signalCells.clear();
    signalCellLabels.clear();
    for (int i = 0; i < 16; ++i)
    {
        auto cell = std::make_unique<SignalCell>();
        cell->setComponentID ("signalCell" + juce::String (i));
        cell->setBounds (frame (11 + 32 * i, 534, 28, 28));
        cell->setBackground (colours::systemGray.withAlpha (0.35f));
        windowContent->addAndMakeVisible (*cell);
        signalCells.push_back (std::move (cell));

        std::unique_ptr<juce::Label> caption;
        addWindowLabel ("signalCellLabel" + juce::String (i), utf8 (capture::channelLabel (i)), frame (11 + 32 * i, 519, 28, 14), &caption);
        caption->setFont (juce::Font (9.0f).withExtraKerningFactor (0.0f));
        caption->setBorderSize ({});
        caption->setJustificationType (juce::Justification::centred);
        caption->setColour (juce::Label::textColourId, colours::secondaryLabel);
        signalCellLabels.push_back (std::move (caption));
    }

    addHeading ("headingConnection", "Manual Connection", 490);
    addWindowLabel ("ipCaption", "IP:", frame (10, 462, 20, 18));
    addWindowField (ipField, "ipField", "127.0.0.1", frame (34, 460, 125, 22));
    addWindowLabel ("portCaption", "Port:", frame (166, 462, 36, 18));
    addWindowField (portField, "portField", "6000", frame (199, 460, 65, 22));
    addWindowLabel ("nameCaption", "Name:", frame (270, 462, 45, 18));
    // The name field ends 6 points short of the button, as the other fields end short of what follows.
    addWindowField (nameField, "nameField", {}, frame (320, 460, 64, 22));
    addWindowButton (connectBtn, "connectBtn", "Manual Connect", frame (390, 456, 130, 28), [this] { toggleConnect(); });
    addWindowLabel ("nicCaption", "NIC:", frame (10, 428, 32, 18));
    addWindowPicker (nicPicker, "nicPicker", frame (44, 426, 300, 22), [this] { nicChanged(); });
    addWindowButton (refreshNICBtn, "refreshNICButton", utf8 ("\xe2\x86\xba"), frame (348, 426, 35, 22), [this] { refreshNICPicker(); });

    addHeading ("headingMTC", "MIDI Timecode (MTC)", 396);
    addWindowLabel ("mtcDeviceCaption", "Device:", frame (10, 366, 50, 18));
    addWindowPicker (mtcDevicePicker, "mtcDevicePicker", frame (64, 364, 260, 24), [this] { mtcDeviceChanged(); });
    addWindowButton (refreshMTCBtn, "refreshMTCButton", utf8 ("\xe2\x86\xba"), frame (328, 364, 35, 24), [this] { refreshMTCDevices(); });
    addWindowCheckbox (mtcEnableBtn, "mtcEnableBtn", "Send MTC to meter", false, frame (10, 334, 180, 22), [this] { mtcEnableToggled(); });
    addWindowLabel ("mtcTCLabel", utf8 ("TC: --:--:--:--  (no device)"), frame (198, 334, 322, 18), &mtcTCLabel);
    mtcTCLabel->setFont (monoFont);
    refreshMTCDevices();

    addHeading ("headingRate", "Update Rate", 306);
    addWindowLabel ("rateMinCaption", "10 Hz", frame (10, 276, 38, 18));
    updateRateSlider = std::make_unique<juce::Slider> (juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    updateRateSlider->setComponentID ("updateRateSlider");
    updateRateSlider->setRange (10.0, 60.0, 0.0);
    updateRateSlider->setValue (updateRateHz, juce::dontSendNotification);
    updateRateSlider->setBounds (frame (52, 274, 336, 22));
    updateRateSlider->onValueChange = [this] { updateRateChanged(); };
    windowContent->addAndMakeVisible (*updateRateSlider);
    static_cast<CaptureWindowContent*> (windowContent)->sliderFrame = updateRateSlider->getBounds();
    addWindowLabel ("rateMaxCaption", "60 Hz", frame (392, 276, 50, 18));
    addWindowLabel ("updateRateLabel", juce::String (static_cast<int> (updateRateHz)) + " Hz", frame (444, 276, 76, 18), &updateRateLabel);
    updateRateLabel->setJustificationType (juce::Justification::centredRight);

    addWindowLabel ("rmsCaption", "RMS Window:", frame (10, 248, 88, 18));
    addWindowPicker (rmsPicker, "rmsPicker", frame (100, 244, 120, 22), [this] { rmsWindowChanged(); });
    for (const float ms : { 70.0f, 100.0f, 130.0f })
        rmsPicker->addItemWithTitle (juce::String (static_cast<int> (ms)) + " ms", static_cast<double> (ms));
    rmsPicker->selectItemAtIndex (1);

    addHeading ("headingLoudness", "Loudness (EBU R128 / Dialogue / Leq)", 214);
    addWindowCheckbox (loudEnableBtn, "loudEnableBtn", "EBU R128", true, frame (50, 182, 140, 22), [this] { loudnessEnableToggled(); });
    addWindowCheckbox (diEnableBtn, "diEnableBtn", "ATSC A85", true, frame (220, 182, 110, 22), [this] { diEnableToggled(); });
    addWindowCheckbox (leqEnableBtn, "leqEnableBtn", "Leq Mode", false, frame (375, 182, 110, 22), [this] { leqEnableToggled(); });
    addWindowLabel ("gateCaption", "Gate:", frame (10, 158, 40, 18));
    addWindowPicker (gatingPicker, "gatingPicker", frame (50, 154, 140, 22), [this] { gatingModeChanged(); });
    for (const char* title : { "G10 (BS.1770-4)", "G8 (Netflix A85)", "Ungated" })
        gatingPicker->addItemWithTitle (title);
    gatingPicker->selectItemAtIndex (0);
    addWindowPicker (leqModePicker, "leqModePicker", frame (375, 154, 110, 22), [this] { leqModeChanged(); });
    for (const char* title : { "Leq(a)", "Leq(c)", "Leq(m)" })
        leqModePicker->addItemWithTitle (title);
    leqModePicker->selectItemAtIndex (0);
    for (auto* picker : { gatingPicker.get(), leqModePicker.get() })
    {
        picker->onMenuWillOpen = [this] (appkit::PopUpButton& p) { menuWillOpen (p); };
        picker->onMenuDidClose = [this] (appkit::PopUpButton& p) { menuDidClose (p); };
    }

    addWindowLabel ("loudnessHeading", "Loudness", frame (55, 118, 170, 18)).setFont (boldSystemFont (12.0f));
    addWindowLabel ("dialogueHeading", "Dial Anchor", frame (220, 118, 170, 18)).setFont (boldSystemFont (12.0f));
    addWindowLabel ("leqHeading", "Leq", frame (375, 118, 170, 18)).setFont (boldSystemFont (12.0f));
    const char* dash = "\xe2\x80\x94";
    struct Readout
    {
        std::unique_ptr<juce::Label>* field;
        const char* id;
        std::string text;
        int x, y;
    };
    const Readout readouts[] = {
        { &loudMLabel, "loudMLabel", std::string ("M:  ") + dash, 55, 96 },
        { &loudDMLabel, "loudDMLabel", std::string ("DX M: ") + dash, 220, 96 },
        { &leqALabel, "leqALabel", std::string ("Leq M: ") + dash, 375, 96 },
        { &loudILabel, "loudILabel", std::string ("I:  ") + dash, 55, 78 },
        { &loudDILabel, "loudDILabel", std::string ("DX I: ") + dash, 220, 78 },
        { &leqCLabel, "leqCLabel", std::string ("Leq I: ") + dash, 375, 78 },
        { &loudLRALabel, "loudLRALabel", std::string ("LRA: ") + dash, 55, 60 },
        { &loudDPLabel, "loudDPLabel", std::string ("DX%: ") + dash, 220, 60 },
        { &loudTPLabel, "loudTPLabel", std::string ("TP: ") + dash, 375, 60 },
    };
    for (const auto& r : readouts)
        addWindowLabel (r.id, utf8 (r.text), frame (r.x, r.y, 170, 18), r.field).setFont (monoFont);

    addWindowButton (resetLoudnessBtn, "resetLoudnessButton", "Reset Loudness", frame (195, 22, 130, 22), [this] { loudnessReset(); });
    addWindowLabel ("versionLabel", versionText(), frame (400, 9, 120, 18)).setJustificationType (juce::Justification::centredRight);

    // 6. The interface list.
    refreshNICPicker();

    // 7. Hidden until the user asks for it.
    window->setVisible (false);

    // 8. The selected format applied as the picker's action applies it.
    formatChanged();

    // 9. The display timer.
    startDisplayTimer();
}

//==============================================================================
void AppDelegate::refreshNICPicker()
{
    if (nicPicker == nullptr)
        return;
    const std::string pinned = engine != nullptr ? engine->pinnedNIC : std::string();
    nicPicker->removeAllItems();
    nicPicker->addItemWithTitle ("Auto (best NIC)", juce::String());
    for (const auto& nic : capture::listInterfaces())
        nicPicker->addItemWithTitle (utf8 (nic.name + " \xe2\x80\x94 " + nic.ip), utf8 (nic.ip));
    int index = nicPicker->indexOfItemMatching ([&] (const juce::var& v) { return v.isString() && v.toString().toStdString() == pinned; });
    nicPicker->selectItemAtIndex (index >= 0 ? index : 0);
}

void AppDelegate::refreshMTCDevices()
{
    if (mtcDevicePicker == nullptr)
        return;
    mtcDevicePicker->removeAllItems();
    mtcDevicePicker->addItemWithTitle (utf8 ("\xe2\x80\x94 None \xe2\x80\x94"));
    for (const auto& name : capture::MTCReceiver::sourceNames())
        mtcDevicePicker->addItemWithTitle (utf8 (name));
    mtcDevicePicker->selectItemAtIndex (0);
    if (engine != nullptr && engine->mtc.isOpen())
    {
        const int index = mtcDevicePicker->indexOfItemWithTitle (utf8 (engine->mtc.openDeviceName));
        if (index >= 0)
            mtcDevicePicker->selectItemAtIndex (index);
    }
}

//==============================================================================
std::string AppDelegate::controlLogTimestamp()
{
    // The locale's time without a date ("%X": hours, minutes and seconds).
    const std::time_t t = std::time (nullptr);
    std::tm local {};
    ::localtime_r (&t, &local);
    char text[64] = {};
    std::strftime (text, sizeof (text), "%X", &local);
    return text;
}

void AppDelegate::appendControlLog (const std::string& text)
{
    const std::string line = "[" + controlLogTimestamp() + "] " + text + "\n";
    if (onControlLogLine)
        onControlLogLine (text);
    if (controlLogView == nullptr)
        return;

    auto& view = *controlLogView;
    view.moveCaretToEnd();
    view.setColour (juce::TextEditor::textColourId, juce::Colour::greyLevel (0.9f));
    view.insertTextAtCaret (utf8 (line));

    // 220 lines or more (221 pieces, the text ending with a line break): the newest 199 lines.
    auto pieces = juce::StringArray::fromTokens (view.getText(), "\n", {});
    if (pieces.size() >= 221)
    {
        pieces.removeRange (0, pieces.size() - 200);
        view.setText (pieces.joinIntoString ("\n"), false);
    }
    view.moveCaretToEnd();
    view.scrollEditorToPositionCaret (0, view.getHeight());
}

//==============================================================================
bool AppDelegate::renderWindowSnapshot (const juce::File& file)
{
    if (windowContent == nullptr)
        return false;
    const auto image = windowContent->createComponentSnapshot (windowContent->getLocalBounds(), true, 1.0f);
    if (! image.isValid())
        return false;
    file.deleteFile();
    file.getParentDirectory().createDirectory();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (image, out);
}
} // namespace zv::captureapp
