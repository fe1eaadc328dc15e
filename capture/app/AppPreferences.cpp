/*
 * Keeps presets as JSON files in one folder, with the sorted list of their names and the active
 * name in memory. Saving runs from captureState through encodeCapturePreset to a temporary that
 * replaces the target; applying runs from readCapturePreset to applyState. Both operations are
 * installed after construction, so each is tested before it is called.
 */
#include "capture/app/AppPreferences.h"

#include "capture/app/AppLog.h"
#include "link/UserFiles.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace zv::captureapp
{
AppPreferences::AppPreferences (juce::File folder) : directory (folder == juce::File() ? presetsDirectory() : folder)
{
    log = [] (const std::string& line) { appLog (line); };
    (void) link::createUserFolder (directory);
    reloadPresets();
}

AppPreferences::~AppPreferences() { life.end(); }

void AppPreferences::changed()
{
    // The constructor's own reloadPresets gets here before a caller can install onChange, so the
    // first listing is announced to nobody.
    if (onChange)
        onChange();
}

std::optional<juce::File> AppPreferences::fileForPreset (const std::string& name) const
{
    if (! isSafePresetName (name))
        return std::nullopt;
    // Not getChildFile: it takes a name beginning with '~' for a home folder.
    return juce::File (juce::File::addTrailingSeparator (directory.getFullPathName()) + juce::String::fromUTF8 (name.c_str())
                       + ".json");
}

void AppPreferences::captureStateChanged()
{
    const uint64_t generation = ++debounceGeneration;
    auto weak = life.weak();
    // Each call starts its own timer, and only the one holding the latest number writes: after
    // three quick calls, timers 1 and 2 find the counter at 3 and do nothing. The lifetime is
    // tested first because the counter belongs to an object that may be gone.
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
    (void) link::createUserFolder (directory);
    // A hidden temporary: its name must not begin with the preset's, which could begin with '~'
    // and would then be taken for a home folder.
    juce::TemporaryFile temp (*file, juce::TemporaryFile::useHiddenFile);
    const auto text = encodeCapturePreset (preset);
    // The target is replaced only once the temporary is fully written, so a failed write leaves
    // the previous preset intact.
    return temp.getFile().replaceWithData (text.toRawUTF8(), text.getNumBytesAsUTF8()) && temp.overwriteTargetFileWithTemporary();
}

void AppPreferences::savePresetAs (const std::string& name)
{
    if (name.empty() || ! captureState)
        return;
    if (! savePreset (captureState(), name))
        return;
    // Set before the reload, whose changed() announces the new name and the new list together.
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
    // The list stays as it was, so no reload announces the new active name.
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
    // The entries' names are checked as the bytes they are before anything decodes them: a
    // name that is no well-formed UTF-8 could make a decoder read past its end.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir (directory.getFullPathName().toRawUTF8()))
    {
        while (const dirent* entry = ::readdir (dir))
        {
            const std::string file = entry->d_name;
            // The length test drops a bare ".json" and keeps size() - 5 from wrapping; "Mix.json"
            // has 8 bytes, matches from 3 and yields "Mix".
            if (file.size() <= 5 || file.compare (file.size() - 5, 5, ".json") != 0)
                continue;
            const std::string name = file.substr (0, file.size() - 5);
            if (name.rfind ("__", 0) == 0 || ! isSafePresetName (name))
                continue;
            struct stat st {};
            // With flags 0 symbolic links are followed: one to a file is listed, a dangling one is
            // skipped.
            if (::fstatat (::dirfd (dir), entry->d_name, &st, 0) != 0 || S_ISDIR (st.st_mode))
                continue;
            names.push_back (name);
        }
        ::closedir (dir);
    }
    // Byte order of well-formed UTF-8 equals code point order.
    std::sort (names.begin(), names.end());
    savedPresets = std::move (names);
    changed();
}
} // namespace zv::captureapp
