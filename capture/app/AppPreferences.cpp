#include "capture/app/AppPreferences.h"

#include "capture/app/AppLog.h"

#include <algorithm>

namespace zv::captureapp
{
AppPreferences::AppPreferences (juce::File folder) : directory (folder == juce::File() ? presetsDirectory() : folder)
{
    log = [] (const std::string& line) { appLog (line); };
    (void) directory.createDirectory();
    reloadPresets();
}

AppPreferences::~AppPreferences() { life.end(); }

void AppPreferences::changed()
{
    if (onChange)
        onChange();
}

std::optional<juce::File> AppPreferences::fileForPreset (const std::string& name) const
{
    if (! isSafePresetName (name))
        return std::nullopt;
    return directory.getChildFile (juce::String::fromUTF8 (name.c_str()) + ".json");
}

void AppPreferences::captureStateChanged()
{
    const uint64_t generation = ++debounceGeneration;
    auto weak = life.weak();
    dispatch::main::asyncAfter (dispatch::Seconds (kDebounceSeconds), [this, weak, generation] {
        if (auto alive = weak.lock(); alive && generation == debounceGeneration)
            debounceFired();
    });
}

void AppPreferences::debounceFired()
{
    if (! captureState)
        return;
    if (savePreset (captureState(), kAutomaticStateName))
        ++automaticStateWrites;
}

bool AppPreferences::savePreset (const CapturePreset& preset, const std::string& name)
{
    const auto file = fileForPreset (name);
    if (! file)
    {
        if (log)
            log ("Preset name refused (empty, a path, \"..\" or a control character): nothing saved");
        return false;
    }
    (void) directory.createDirectory();
    juce::TemporaryFile temp (*file);
    const auto text = encodeCapturePreset (preset);
    return temp.getFile().replaceWithData (text.toRawUTF8(), text.getNumBytesAsUTF8()) && temp.overwriteTargetFileWithTemporary();
}

void AppPreferences::savePresetAs (const std::string& name)
{
    if (name.empty() || ! captureState)
        return;
    if (! savePreset (captureState(), name))
        return;
    activePresetName = name;
    reloadPresets();
}

bool AppPreferences::applyPreset (const std::string& name)
{
    const auto file = fileForPreset (name);
    if (! file)
    {
        if (log)
            log ("Preset name refused (empty, a path, \"..\" or a control character): nothing applied");
        return false;
    }
    std::string why;
    const auto preset = readCapturePreset (*file, &why);
    if (! preset)
    {
        if (log)
            log ("Preset \"" + name + "\" refused: " + why + " — nothing applied");
        return false;
    }
    if (applyState)
        applyState (*preset);
    activePresetName = name;
    (void) savePreset (*preset, kAutomaticStateName);
    changed();
    return true;
}

void AppPreferences::deletePreset (const std::string& name)
{
    if (const auto file = fileForPreset (name))
        (void) file->deleteFile();
    if (activePresetName && *activePresetName == name)
        activePresetName.reset();
    reloadPresets();
}

void AppPreferences::reloadPresets()
{
    std::vector<std::string> names;
    for (const auto& file : directory.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no))
    {
        if (file.getFileExtension() != ".json")
            continue;
        const std::string name = file.getFileNameWithoutExtension().toStdString();
        if (name.rfind ("__", 0) == 0 || ! isSafePresetName (name))
            continue;
        names.push_back (name);
    }
    std::sort (names.begin(), names.end());
    savedPresets = std::move (names);
    changed();
}
} // namespace zv::captureapp
