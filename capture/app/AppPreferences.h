#pragma once

#include "capture/app/CapturePreset.h"
#include "platform/dispatch/MainQueue.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The model behind the presets and the automatic state: the list of saved preset names, the
// name of the active preset and the debounce of the automatic state. It reaches the rest of the
// application only through the two operations the application delegate installs. Main thread
// only.
namespace zv::captureapp
{
class AppPreferences
{
public:
    /** Lists the presets folder (presetsDirectory() unless a folder is given). */
    explicit AppPreferences (juce::File folder = {});
    ~AppPreferences();

    AppPreferences (const AppPreferences&) = delete;
    AppPreferences& operator= (const AppPreferences&) = delete;

    /** Preset names, sorted; names beginning with "__" are never listed. */
    std::vector<std::string> savedPresets;
    /** The preset last applied or saved in this run. */
    std::optional<std::string> activePresetName;

    /** Collects the current settings. */
    std::function<CapturePreset()> captureState;
    /** Applies a preset. */
    std::function<void (const CapturePreset&)> applyState;

    /** Called whenever savedPresets or activePresetName changed (the preset panel redraws). */
    std::function<void()> onChange;

    /** After every change of a setting: the automatic state is written 0.5 s after the last
        call of a burst. */
    void captureStateChanged();

    /** Encodes the preset and replaces "<name>.json" atomically; the list is not reloaded.
        False (and nothing written) for a name that is not safe as a file name. */
    bool savePreset (const CapturePreset& preset, const std::string& name);

    /** Saves the current settings under the name, makes it the active preset and reloads the
        list. Nothing for an empty or unsafe name or without captureState. */
    void savePresetAs (const std::string& name);

    /** Reads and decodes the preset; when both succeed, applies it, makes it the active preset
        and saves it at once as the automatic state. A file that fails leaves everything as it
        was and logs why. Returns whether it was applied. */
    bool applyPreset (const std::string& name);

    /** Removes the preset's file; clears the active name when it is that one; reloads. */
    void deletePreset (const std::string& name);

    /** Lists the folder: "*.json" (extension exactly "json"), without the extension, without
        names beginning with "__", sorted by code point. */
    void reloadPresets();

    /** The file of a preset name (none for an unsafe name). */
    std::optional<juce::File> fileForPreset (const std::string& name) const;

    const juce::File& folder() const noexcept { return directory; }

    /** Seconds of the debounce (0.5). */
    static constexpr double kDebounceSeconds = 0.5;

    /** Times the automatic state was written (diagnostics, tests). */
    int automaticStateWrites = 0;

    /** Where failures are reported: one line each (default: the process log). */
    std::function<void (const std::string&)> log;

private:
    void changed();
    void debounceFired();

    juce::File directory;
    uint64_t debounceGeneration = 0;
    dispatch::Lifetime life;
};
} // namespace zv::captureapp
