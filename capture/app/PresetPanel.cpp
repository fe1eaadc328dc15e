/*
 * Shows the saved capture presets in a floating window and turns button presses, row taps and
 * typing into calls on AppPreferences. The view itself keeps just the selected name and the typed
 * text; refresh() reads the rest from the preferences, brings rows and buttons in line and lays
 * them out again. A hook on the preferences' change callback leads to the same refresh(). The
 * window lives in one static pointer, which showPresetPanel() fills, close() empties at once and
 * the close button empties through a queued call.
 */
#include "capture/app/PresetPanel.h"

#include "platform/appkit/SystemColours.h"

namespace zv::captureapp
{
namespace
{
namespace colours = appkit::colours;

/** Spaces, tabs and the other horizontal space characters; line breaks are not among them. */
bool isHorizontalSpace (juce::juce_wchar c)
{
    switch (c)
    {
        case 0x09: case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
            return true;
        // The run U+2000 to U+200A is tested as a range, so an em space (U+2003) gives true here
        // and a letter gives false.
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Cuts the spaces at both ends and keeps those inside. The text is decoded from UTF-8 first, since
// a space such as U+3000 takes several bytes and has to be tested as one character.
std::string trimHorizontalSpace (const std::string& text)
{
    const auto s = juce::String::fromUTF8 (text.c_str());
    // [begin, end) is what remains: for " a b " it shrinks from [0, 5) to [1, 4). Text made of
    // spaces alone ends with begin == end and gives an empty string.
    int begin = 0, end = s.length();
    while (begin < end && isHorizontalSpace (s[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace (s[end - 1]))
        --end;
    return s.substring (begin, end).toStdString();
}

/** The check mark drawn in the accent colour. */
void drawCheckmark (juce::Graphics& g, juce::Rectangle<float> r)
{
    juce::Path tick;
    // The points are fractions of the box, so the tick scales with it: in a 16 by 16 box at the
    // origin it runs from (2.4, 8) down to (6.72, 13.12) and up to (14.4, 2.4).
    tick.startNewSubPath (r.getX() + r.getWidth() * 0.15f, r.getCentreY());
    tick.lineTo (r.getX() + r.getWidth() * 0.42f, r.getBottom() - r.getHeight() * 0.18f);
    tick.lineTo (r.getRight() - r.getWidth() * 0.1f, r.getY() + r.getHeight() * 0.15f);
    g.setColour (colours::accent);
    g.strokePath (tick, juce::PathStrokeType (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font systemFont (float points, bool bold = false)
{
    return juce::Font (points, bold ? juce::Font::bold : juce::Font::plain);
}

// Declared ahead because PanelWindow's close handling uses it before its definition.
std::unique_ptr<juce::DocumentWindow>& panelReference();
} // namespace

//==============================================================================
/** The "slider.horizontal.3" symbol: three rails with a knob each, in the accent colour. */
class PresetManagerView::SymbolIcon : public juce::Component
{
public:
    void paint (juce::Graphics& g) override
    {
        const auto r = getLocalBounds().toFloat().reduced (1.0f);
        g.setColour (colours::accent);
        const float knobs[] = { 0.7f, 0.3f, 0.55f };
        for (int i = 0; i < 3; ++i)
        {
            // The rails lie at 0.2, 0.5 and 0.8 of the height; the offsets of 0.75 and 2.5 centre
            // the 1.5 thick rail and the 5 wide knob on y.
            const float y = r.getY() + r.getHeight() * (0.2f + 0.3f * static_cast<float> (i));
            g.fillRect (r.getX(), y - 0.75f, r.getWidth(), 1.5f);
            g.fillEllipse (r.getX() + r.getWidth() * knobs[i] - 2.5f, y - 2.5f, 5.0f, 5.0f);
        }
    }
};

//==============================================================================
PresetNameRow::PresetNameRow (const std::string& n, bool active, bool selected, std::function<void()> onTap)
    : juce::Button (juce::String::fromUTF8 (n.c_str())), name (n), isActive (active), isSelected (selected), tap (std::move (onTap))
{
    setComponentID ("presetRow:" + juce::String::fromUTF8 (n.c_str()));
    onClick = [this] {
        if (tap)
            tap();
    };
}

void PresetNameRow::paintButton (juce::Graphics& g, bool, bool)
{
    auto r = getLocalBounds();
    g.fillAll (isSelected ? colours::accent.withAlpha (0.1f) : juce::Colours::transparentBlack);
    // These margins leave 16 of the 36 units of height, so the check mark takes a 16 by 16 square
    // off the right. It is cut off before the text is drawn, so a long name is shortened in front
    // of it.
    r = r.reduced (16, 10);
    if (isSelected)
        drawCheckmark (g, r.removeFromRight (r.getHeight()).toFloat());
    g.setColour (colours::label);
    g.setFont (isActive ? juce::Font (13.0f, juce::Font::bold) : juce::Font (13.0f));
    g.drawText (getButtonText(), r, juce::Justification::centredLeft, true);
}

//==============================================================================
PresetManagerView::PresetManagerView (AppPreferences& p) : prefs (p)
{
    setComponentID ("presetManagerView");

    // Has to exist before the setSize() below, which runs resized(), and that dereferences the
    // icon.
    headerIcon = std::make_unique<SymbolIcon>();
    addAndMakeVisible (*headerIcon);

    title.setComponentID ("presetHeaderTitle");
    title.setText ("Capture Presets", juce::dontSendNotification);
    title.setFont (systemFont (13.0f, true));
    title.setColour (juce::Label::textColourId, colours::label);
    title.setBorderSize ({});
    addAndMakeVisible (title);

    count.setComponentID ("presetCount");
    count.setFont (systemFont (10.0f));
    count.setColour (juce::Label::textColourId, colours::secondaryLabel);
    count.setJustificationType (juce::Justification::centredRight);
    count.setBorderSize ({});
    addAndMakeVisible (count);

    nameField.setComponentID ("presetNameField");
    nameField.setTextToShowWhenEmpty (juce::String::fromUTF8 ("New preset name\xe2\x80\xa6"), colours::tertiaryLabel);
    nameField.setColour (juce::TextEditor::backgroundColourId, juce::Colours::white);
    nameField.setColour (juce::TextEditor::textColourId, colours::label);
    nameField.setColour (juce::TextEditor::outlineColourId, colours::systemGray.withAlpha (0.5f));
    nameField.setColour (juce::TextEditor::focusedOutlineColourId, colours::accent);
    nameField.setFont (systemFont (13.0f));
    nameField.onReturnKey = [this] { saveStep(); };
    // Each edit goes through refresh() so that Save is enabled or disabled along with the text.
    nameField.onTextChange = [this] { refresh(); };
    addAndMakeVisible (nameField);

    emptyText.setComponentID ("presetEmptyText");
    emptyText.setText ("No presets saved yet", juce::dontSendNotification);
    emptyText.setFont (systemFont (12.0f));
    emptyText.setColour (juce::Label::textColourId, colours::secondaryLabel);
    emptyText.setJustificationType (juce::Justification::centred);
    // Added hidden, as the list is; refresh() then shows one of the two.
    addChildComponent (emptyText);

    list.setComponentID ("presetList");
    // With false the viewport does not delete rows, which is a member of this view.
    list.setViewedComponent (&rows, false);
    list.setScrollBarsShown (true, false);
    addChildComponent (list);

    loadButton.setComponentID ("presetLoad");
    saveButton.setComponentID ("presetSave");
    deleteButton.setComponentID ("presetDelete");
    for (auto* b : { &loadButton, &saveButton, &deleteButton })
    {
        b->setColour (juce::TextButton::buttonColourId, juce::Colours::white);
        b->setColour (juce::TextButton::textColourOffId, colours::label);
        b->setColour (juce::ComboBox::outlineColourId, colours::systemGray.withAlpha (0.5f));
        addAndMakeVisible (*b);
    }
    deleteButton.setColour (juce::TextButton::textColourOffId, colours::systemRed);
    loadButton.onClick = [this] { loadPressed(); };
    saveButton.onClick = [this] { savePressed(); };
    deleteButton.onClick = [this] { deletePressed(); };

    // The panel follows the preferences while it exists: their change hook is chained, and a
    // panel that is gone is passed over.
    previousOnChange = prefs.onChange;
    juce::Component::SafePointer<PresetManagerView> safe (this);
    // The earlier hook is captured by value, so it still runs, ahead of the refresh, after this
    // view has been destroyed.
    prefs.onChange = [safe, previous = previousOnChange] {
        if (previous)
            previous();
        if (safe != nullptr)
            safe->refresh();
    };

    setSize (PresetPanel::kWidth, PresetPanel::kHeight);
    refresh();
}

// rowButtons is declared after rows, so the buttons are destroyed before the component that holds
// them.
PresetManagerView::~PresetManagerView() = default;

// Gives the text as typed, outer spaces included; saveEnabled() and saveStep() trim it themselves.
std::string PresetManagerView::newPresetName() const
{
    return nameField.getText().toStdString();
}

void PresetManagerView::setNewPresetName (const std::string& text)
{
    // Without a notification onTextChange does not run, hence the explicit refresh().
    nameField.setText (juce::String::fromUTF8 (text.c_str()), juce::dontSendNotification);
    refresh();
}

// A selected row is enough even when the field is blank, because savePressed() takes the name from
// it. Whether the name can be a file name is left to saveStep().
bool PresetManagerView::saveEnabled() const
{
    return selectedName.has_value() || ! trimHorizontalSpace (newPresetName()).empty();
}

// Saves under the trimmed text of the field, whatever row is selected. Past the two checks the
// name becomes the selection and the field is emptied; a blank or refused name returns before
// anything changes.
void PresetManagerView::saveStep()
{
    const auto name = trimHorizontalSpace (newPresetName());
    if (name.empty())
        return;
    // A name that cannot be a file name is refused as it stands (the field keeps it).
    if (! isSafePresetName (name))
        return;
    prefs.savePresetAs (name);
    selectedName = name;
    nameField.setText ({}, juce::dontSendNotification);
    refresh();
}

void PresetManagerView::loadPressed()
{
    if (! selectedName)
        return;
    // A copy, so the name passed on does not depend on selectedName staying as it is during the
    // call.
    const auto name = *selectedName;
    prefs.applyPreset (name);
    refresh();
}

// A selected row wins over typed text. With "A" selected and "B" typed, this puts "A" into the
// field and saves under "A", while Return in the field goes straight to saveStep() and saves under
// "B".
void PresetManagerView::savePressed()
{
    if (! saveEnabled())
        return;
    if (selectedName)
        nameField.setText (juce::String::fromUTF8 (selectedName->c_str()), juce::dontSendNotification);
    saveStep();
}

void PresetManagerView::deletePressed()
{
    if (! selectedName)
        return;
    const auto name = *selectedName;
    prefs.deletePreset (name);
    // Load and Delete are enabled by the selection, so clearing it disables both in the refresh
    // below; Save then depends on the field alone.
    selectedName.reset();
    refresh();
}

// Taps on A, B and B again select A, then B, then nothing, as an empty optional equals no name.
// The list of presets is untouched, so refresh() keeps the row whose click is still running.
void PresetManagerView::tapRow (const std::string& name)
{
    if (selectedName == name)
        selectedName.reset();
    else
        selectedName = name;
    refresh();
}

// Brings the controls in line with the preferences and the selection. It runs on each edit of the
// name field and on each change the preferences report, so it must not itself change the
// preferences.
void PresetManagerView::refresh()
{
    count.setText (juce::String (static_cast<int> (prefs.savedPresets.size())) + " saved", juce::dontSendNotification);

    const bool empty = prefs.savedPresets.empty();
    emptyText.setVisible (empty);
    list.setVisible (! empty);

    // Rows are made anew only when the list changed (a tapped row is never deleted under its
    // own click).
    bool sameNames = rowButtons.size() == prefs.savedPresets.size();
    // Names are compared in order and the loop stops at the first difference: rows A, B against
    // presets A, C end at index 1 and are rebuilt. A changed order rebuilds them too.
    for (size_t i = 0; sameNames && i < rowButtons.size(); ++i)
        sameNames = rowButtons[i]->name == prefs.savedPresets[i];
    if (! sameNames)
    {
        // A destroyed component takes itself out of its parent, so rows needs no clearing of its
        // own.
        rowButtons.clear();
        for (const auto& name : prefs.savedPresets)
        {
            // The lambda holds its own copy of the name, as the loop variable refers into
            // savedPresets. Both flags start false because the loop below sets them.
            auto row = std::make_unique<PresetNameRow> (name, false, false, [this, name] { tapRow (name); });
            rows.addAndMakeVisible (*row);
            rowButtons.push_back (std::move (row));
        }
    }
    // Kept rows need this as much as new ones: a tap or a loaded preset changes the flags without
    // changing the names.
    for (auto& row : rowButtons)
    {
        row->isActive = prefs.activePresetName == row->name;
        row->isSelected = selectedName == row->name;
        row->repaint();
    }

    loadButton.setEnabled (loadEnabled());
    saveButton.setEnabled (saveEnabled());
    deleteButton.setEnabled (deleteEnabled());
    // Called directly because the view's own size has not changed, while the number of rows, and
    // with it the height of the scrolled content, may have.
    resized();
    repaint();
}

namespace
{
// Each height is top margin, content and bottom margin: 44, 44 and 48. resized() and paint() both
// use them, so a change here moves controls and dividers together.
constexpr int kHeaderHeight = 12 + 20 + 12;
constexpr int kNameRowHeight = 10 + 24 + 10;
constexpr int kButtonRowHeight = 12 + 24 + 12;
} // namespace

// Takes strips off the top and bottom and leaves the rest to the list, with one unit free at each
// divider that paint() draws. At a height of 440 the list gets 440 - (44 + 1 + 44 + 1) - (48 + 1)
// = 301.
void PresetManagerView::resized()
{
    auto r = getLocalBounds();

    auto header = r.removeFromTop (kHeaderHeight).reduced (16, 12);
    headerIcon->setBounds (header.removeFromLeft (20).withSizeKeepingCentre (18, 16));
    header.removeFromLeft (6);
    count.setBounds (header.removeFromRight (80));
    title.setBounds (header);
    r.removeFromTop (1);

    nameField.setBounds (r.removeFromTop (kNameRowHeight).reduced (16, 10));
    r.removeFromTop (1);

    auto buttons = r.removeFromBottom (kButtonRowHeight).reduced (16, 12);
    r.removeFromBottom (1);
    const int w = 64;
    loadButton.setBounds (buttons.removeFromLeft (w));
    deleteButton.setBounds (buttons.removeFromRight (w));
    // Load and Delete are already cut off, and as both are equally wide, the middle of the
    // remainder is the middle of the panel.
    saveButton.setBounds (buttons.withSizeKeepingCentre (w, buttons.getHeight()));

    emptyText.setBounds (r);
    list.setBounds (r);
    const int rowsHeight = static_cast<int> (rowButtons.size()) * (PresetNameRow::kHeight + 1);
    // Rows give way to the scroll bar just when it is needed: at a list height of 301, eight rows
    // (8 * 37 = 296) keep the full width and nine (333) become narrower.
    const int rowWidth = r.getWidth() - (rowsHeight > r.getHeight() ? list.getScrollBarThickness() : 0);
    int y = 0;
    for (auto& row : rowButtons)
    {
        row->setBounds (0, y, rowWidth, PresetNameRow::kHeight);
        y += PresetNameRow::kHeight + 1;   // a divider after each row
    }
    rows.setSize (rowWidth, y);
}

void PresetManagerView::paint (juce::Graphics& g)
{
    g.fillAll (colours::windowBackground);
    g.setColour (juce::Colours::black.withAlpha (0.12f));
    const int w = getWidth();
    g.fillRect (0, kHeaderHeight, w, 1);
    g.fillRect (0, kHeaderHeight + 1 + kNameRowHeight, w, 1);
    g.fillRect (0, getHeight() - kButtonRowHeight - 1, w, 1);
    // The dividers after the rows lie in the list.
    if (list.isVisible())
    {
        // Turns row coordinates into view coordinates, scrolling included. With the list at y 90
        // and scrolled by 20, the origin is 70 and the first row's divider lies at 70 + 36 = 106.
        const auto origin = list.getPosition() - list.getViewPosition();
        for (auto& row : rowButtons)
        {
            const int y = origin.y + row->getBottom();
            // Rows scrolled out of the list would otherwise put their lines across the header or
            // the buttons.
            if (y >= list.getY() && y < list.getBottom())
                g.fillRect (list.getX(), y, list.getWidth(), 1);
        }
    }
}

//==============================================================================
namespace
{
class PanelWindow : public juce::DocumentWindow
{
public:
    PanelWindow()
        : juce::DocumentWindow ("Presets", colours::windowBackground, juce::DocumentWindow::closeButton)
    {
        setComponentID ("presetPanel");
        setUsingNativeTitleBar (true);
        setResizable (true, false);
        setResizeLimits (PresetPanel::kMinWidth, PresetPanel::kMinHeight, 4096, 4096);
        setAlwaysOnTop (true);
        setWantsKeyboardFocus (false);
        look.setColour (juce::ResizableWindow::backgroundColourId, colours::windowBackground);
        setLookAndFeel (&look);
    }

    // The content goes first, while the look it draws with still exists. The look is then
    // detached, because as a member it is destroyed before the base class destructor runs.
    ~PanelWindow() override
    {
        clearContentComponent();
        setLookAndFeel (nullptr);
    }

    void closeButtonPressed() override
    {
        // The reference is dropped once the close is over, so that the next call builds anew.
        setVisible (false);
        // Deleting the window here would destroy it inside its own member function. By the time
        // the queued call runs, a new panel may have taken its place, so the pointer is compared
        // and a different window is left alone.
        juce::Component::SafePointer<juce::Component> safe (this);
        juce::MessageManager::callAsync ([safe] {
            if (safe != nullptr && panelReference().get() == safe.getComponent())
                panelReference().reset();
        });
    }

private:
    juce::LookAndFeel_V4 look { juce::LookAndFeel_V4::getLightColourScheme() };
};

// One pointer for the whole process, created empty on first use.
std::unique_ptr<juce::DocumentWindow>& panelReference()
{
    static std::unique_ptr<juce::DocumentWindow> panel;
    return panel;
}
} // namespace

// A visible panel is only raised, with the focus, and keeps its position and content; both
// arguments are then unused.
void PresetPanel::showPresetPanel (juce::Component* captureWindow, AppPreferences& prefs)
{
    auto& panel = panelReference();
    if (panel != nullptr && panel->isVisible())
    {
        panel->toFront (true);
        return;
    }
    // A window may still be here, hidden by its close button and waiting for the queued deletion;
    // it is replaced, not shown again.
    panel.reset();

    auto window = std::make_unique<PanelWindow>();
    // The window owns the view from here on, and true makes it follow the size of its content.
    window->setContentOwned (new PresetManagerView (prefs), true);
    window->setContentComponentSize (kWidth, kHeight);

    // Left edge 8 points right of the capture window, tops level (screen coordinates grow
    // downwards here, so "top level" is the same y).
    if (captureWindow != nullptr)
    {
        const auto capture = captureWindow->getScreenBounds();
        // A capture window with its right edge at 700 and its top at 120 puts the panel at (708,
        // 120).
        window->setTopLeftPosition (capture.getRight() + 8, capture.getY());
    }
    else
    {
        window->centreWithSize (window->getWidth(), window->getHeight());
    }

    // Stored before it is shown, so window() and view() already find it while it appears.
    panel = std::move (window);
    panel->setVisible (true);
    panel->toFront (false);
}

// The pointer stays owned by panelReference(). Between a press of the close button and the queued
// deletion it still gives the hidden window.
juce::DocumentWindow* PresetPanel::window()
{
    return panelReference().get();
}

PresetManagerView* PresetPanel::view()
{
    auto* w = window();
    return w != nullptr ? dynamic_cast<PresetManagerView*> (w->getContentComponent()) : nullptr;
}

// Destroys window and view at once, so pointers obtained from window() and view() must not be used
// afterwards. Without a panel it does nothing.
void PresetPanel::close()
{
    panelReference().reset();
}
} // namespace zv::captureapp
