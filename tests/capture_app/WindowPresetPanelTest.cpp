// The preset panel opened from the capture window: saving under a typed or selected name, a name
// refused, applying, deleting, the buttons' enabled states and the one panel of the process.
#include "WindowTestSupport.h"

#include "capture/app/PresetPanel.h"
#include "tests/support/MessageLoop.h"

namespace zv::windowtest
{
namespace
{
using captureapp::PresetPanel;

template <typename T>
T& inPanel (const juce::String& id)
{
    auto* view = PresetPanel::view();
    if (view == nullptr)
        throw std::runtime_error ("no panel");
    std::function<juce::Component*(juce::Component&)> find = [&] (juce::Component& c) -> juce::Component* {
        if (c.getComponentID() == id)
            return &c;
        for (auto* child : c.getChildren())
            if (auto* found = find (*child))
                return found;
        return nullptr;
    };
    auto* c = dynamic_cast<T*> (find (*view));
    if (c == nullptr)
    {
        ADD_FAILURE() << "no " << id << " in the panel";
        throw std::runtime_error ("missing");
    }
    return *c;
}

/** Types a name into the field and presses Return. */
void typeAndReturn (const juce::String& text)
{
    auto& field = inPanel<juce::TextEditor> ("presetNameField");
    field.setText (text, true);
    field.grabKeyboardFocus();
    field.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    ASSERT_TRUE (zv::test::dispatchPosted()) << "the posted change and Return have been handled";
    pump (20);
}

juce::StringArray rowNames()
{
    juce::StringArray names;
    for (const auto& n : PresetPanel::view()->prefs.savedPresets)
        names.add (juce::String::fromUTF8 (n.c_str()));
    return names;
}
} // namespace

TEST (WindowPresetPanel, SavesAppliesDeletesAndRefusesANameThatIsNoFileName)
{
    WindowApp w;
    auto& app = w.app();
    app.showMainWindow();
    press (w.control<juce::TextButton> ("userPresetsButton"));
    auto* panel = PresetPanel::window();
    ASSERT_NE (panel, nullptr);
    EXPECT_TRUE (panel->isVisible());
    EXPECT_EQ (panel->getName(), "Presets");
    EXPECT_EQ (panel->getContentComponent()->getWidth(), 320);
    EXPECT_EQ (panel->getContentComponent()->getHeight(), 440);
    EXPECT_EQ (panel->getScreenX(), app.window->getScreenBounds().getRight() + 8) << "8 points right of the capture window";
    EXPECT_EQ (panel->getScreenY(), app.window->getScreenY()) << "tops level";

    // Empty: the list's text, "0 saved", and only what needs nothing selected is enabled.
    EXPECT_TRUE (inPanel<juce::Label> ("presetEmptyText").isVisible());
    EXPECT_EQ (inPanel<juce::Label> ("presetEmptyText").getText(), "No presets saved yet");
    EXPECT_EQ (inPanel<juce::Label> ("presetCount").getText(), "0 saved");
    for (const char* id : { "presetLoad", "presetSave", "presetDelete" })
        EXPECT_FALSE (inPanel<juce::TextButton> (id).isEnabled()) << id;

    // Two spaces and Return save nothing; a name with a path separator is refused.
    typeAndReturn ("  ");
    typeAndReturn ("../escape");
    EXPECT_TRUE (app.prefsManager->savedPresets.empty());
    EXPECT_FALSE (captureapp::presetsDirectory().getParentDirectory().getChildFile ("escape.json").exists());

    // A typed name (trimmed) is saved, selected and becomes the active preset.
    choose (w.control<appkit::PopUpButton> ("gatingPicker"), 1);
    typeAndReturn ("  Mix A\t");
    EXPECT_EQ (rowNames(), juce::StringArray ("Mix A"));
    EXPECT_EQ (PresetPanel::view()->selectedName, std::optional<std::string> ("Mix A"));
    EXPECT_EQ (app.prefsManager->activePresetName, std::optional<std::string> ("Mix A"));
    EXPECT_EQ (inPanel<juce::TextEditor> ("presetNameField").getText(), "");
    EXPECT_EQ (inPanel<juce::Label> ("presetCount").getText(), "1 saved");
    EXPECT_FALSE (inPanel<juce::Label> ("presetEmptyText").isVisible());
    EXPECT_TRUE (inPanel<juce::TextButton> ("presetLoad").isEnabled());
    EXPECT_TRUE (inPanel<captureapp::PresetNameRow> ("presetRow:Mix A").isSelected);
    EXPECT_TRUE (inPanel<captureapp::PresetNameRow> ("presetRow:Mix A").isActive);

    // A second preset with other settings.
    choose (w.control<appkit::PopUpButton> ("gatingPicker"), 2);
    choose (w.control<appkit::PopUpButton> ("rmsPicker"), 0);
    typeAndReturn ("B");
    EXPECT_EQ (rowNames(), juce::StringArray ("B", "Mix A"));

    // Tapping the selected row clears the selection; tapping another selects it.
    press (inPanel<captureapp::PresetNameRow> ("presetRow:B"));
    EXPECT_FALSE (PresetPanel::view()->selectedName.has_value());
    EXPECT_FALSE (inPanel<juce::TextButton> ("presetLoad").isEnabled());
    EXPECT_FALSE (inPanel<juce::TextButton> ("presetDelete").isEnabled());
    press (inPanel<captureapp::PresetNameRow> ("presetRow:Mix A"));
    EXPECT_EQ (PresetPanel::view()->selectedName, std::optional<std::string> ("Mix A"));

    // "Load" applies "Mix A" to the engine and the window (G8, 100 ms) and to the automatic state.
    w.logLines.clear();
    press (inPanel<juce::TextButton> ("presetLoad"));
    auto& engine = w.engine();
    EXPECT_EQ (capture::loudnessEngineGatingMode (engine._loudnessRef), 1);
    EXPECT_FLOAT_EQ (capture::levelMeterRmsWindow (engine._metricsRef), 100.0f);
    EXPECT_EQ (w.control<appkit::PopUpButton> ("rmsPicker").getText(), "100 ms");
    EXPECT_EQ (app.prefsManager->activePresetName, std::optional<std::string> ("Mix A"));
    ASSERT_TRUE (w.automaticState().has_value());
    EXPECT_EQ (w.automaticState()->gatingMode, 1) << "applied at once as the automatic state";
    EXPECT_NE (std::find (w.logLines.begin(), w.logLines.end(), "\xe2\x9c\x93 Preset applied"), w.logLines.end());

    // The display refresh brings the gate picker to the engine's G8.
    app.uiTimerTick();
    EXPECT_EQ (w.control<appkit::PopUpButton> ("gatingPicker").getText(), "G8 (Netflix A85)");

    // "Save" with "Mix A" selected and another name typed overwrites "Mix A".
    choose (w.control<appkit::PopUpButton> ("gatingPicker"), 2);
    inPanel<juce::TextEditor> ("presetNameField").setText ("Other", true);
    press (inPanel<juce::TextButton> ("presetSave"));
    EXPECT_EQ (rowNames(), juce::StringArray ("B", "Mix A")) << "no preset of the typed name";
    EXPECT_EQ (inPanel<juce::TextEditor> ("presetNameField").getText(), "");
    const auto mixA = captureapp::readCapturePreset (captureapp::presetsDirectory().getChildFile ("Mix A.json"));
    ASSERT_TRUE (mixA.has_value());
    EXPECT_EQ (mixA->gatingMode, 2);

    // A picture of the panel with two presets, one selected and active (a build artefact).
    {
        const auto image = PresetPanel::view()->createComponentSnapshot (PresetPanel::view()->getLocalBounds());
        auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("preset-panel.png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        EXPECT_TRUE (out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out));
    }

    // "Delete" removes the selected (active) preset and clears the selection and the active name.
    press (inPanel<juce::TextButton> ("presetDelete"));
    EXPECT_EQ (rowNames(), juce::StringArray ("B"));
    EXPECT_FALSE (PresetPanel::view()->selectedName.has_value());
    EXPECT_FALSE (app.prefsManager->activePresetName.has_value());
    EXPECT_FALSE (captureapp::presetsDirectory().getChildFile ("Mix A.json").exists());
    EXPECT_EQ (inPanel<juce::Label> ("presetCount").getText(), "1 saved");

    // Opening again brings the same panel forward; closing it drops it, and the next opens anew.
    press (w.control<juce::TextButton> ("userPresetsButton"));
    EXPECT_EQ (PresetPanel::window(), panel);
    panel->closeButtonPressed();
    EXPECT_TRUE (pumpUntil ([] { return PresetPanel::window() == nullptr; }));
    press (w.control<juce::TextButton> ("userPresetsButton"));
    ASSERT_NE (PresetPanel::window(), nullptr);
    EXPECT_FALSE (PresetPanel::view()->selectedName.has_value()) << "a new panel: no selection";
    EXPECT_EQ (rowNames(), juce::StringArray ("B"));
}
} // namespace zv::windowtest
