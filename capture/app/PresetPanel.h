#pragma once

#include "capture/app/AppPreferences.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The preset panel: a small floating window in which the user saves the current capture
// settings under a name, applies a saved preset and deletes presets. It works only through the
// AppPreferences operations and holds no settings of its own. Main thread only.
//
// Component IDs (tests find, press and read the controls by them): "presetHeaderTitle",
// "presetCount", "presetNameField", "presetEmptyText", "presetList", "presetRow:<name>",
// "presetLoad", "presetSave", "presetDelete".
namespace zv::captureapp
{
/** One row of the list: the name (semibold when it is the active preset), a check mark when it
    is selected; tapping it selects the name or clears the selection. */
class PresetNameRow : public juce::Button
{
public:
    PresetNameRow (const std::string& name, bool isActive, bool isSelected, std::function<void()> onTap);

    const std::string name;
    bool isActive;
    bool isSelected;

    static constexpr int kHeight = 36;   // 10 + text + 10

    void paintButton (juce::Graphics& g, bool highlighted, bool down) override;

private:
    std::function<void()> tap;
};

/** The panel's content. */
class PresetManagerView : public juce::Component
{
public:
    explicit PresetManagerView (AppPreferences& prefs);
    ~PresetManagerView() override;

    AppPreferences& prefs;
    std::optional<std::string> selectedName;

    /** The text of the name field. */
    std::string newPresetName() const;
    void setNewPresetName (const std::string& text);

    /** Redraws from the preferences and the view's own state. */
    void refresh();

    /** The save step (Return in the name field, and the end of "Save"). */
    void saveStep();
    void loadPressed();
    void savePressed();
    void deletePressed();
    /** A row tapped. */
    void tapRow (const std::string& name);

    bool loadEnabled() const { return selectedName.has_value(); }
    bool saveEnabled() const;
    bool deleteEnabled() const { return selectedName.has_value(); }

    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::Label title, count, emptyText;
    juce::TextEditor nameField;
    juce::Viewport list;
    juce::TextButton loadButton { "Load" }, saveButton { "Save" }, deleteButton { "Delete" };

private:
    class SymbolIcon;
    std::unique_ptr<juce::Component> headerIcon;
    juce::Component rows;
    std::vector<std::unique_ptr<PresetNameRow>> rowButtons;
    std::function<void()> previousOnChange;
};

/** Owner of the process's one preset panel window. */
class PresetPanel
{
public:
    static constexpr int kWidth = 320, kHeight = 440;
    static constexpr int kMinWidth = 260, kMinHeight = 280;

    /** Brings the existing panel to the front, or builds one beside the capture window (left
        edge 8 points right of it, tops level) and shows it without taking the focus. */
    static void showPresetPanel (juce::Component* captureWindow, AppPreferences& prefs);

    /** The open panel's window and its content (none while closed). */
    static juce::DocumentWindow* window();
    static PresetManagerView* view();

    /** Closes the panel as its close button does (its selection and typed name are lost). */
    static void close();
};
} // namespace zv::captureapp
