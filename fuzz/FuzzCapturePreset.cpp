// The capture application's presets and automatic state as another program or a damaged disk
// could leave them. The first byte picks what the rest of the input is:
//   0  a preset file's bytes, decoded as readCapturePreset decodes them: refused with a reason
//      or accepted, and an accepted preset encodes compactly and decodes back to itself;
//   1  a preset name: a safe one becomes "<name>.json" directly inside the presets folder, is
//      saved, listed (unless it is an automatic one) and applied; an unsafe one writes nothing;
//   2  file names (separated by NUL bytes) created in the presets folder by someone else, then
//      listed: every name listed is safe, sorted, names its own file and applies; every file
//      whose name is such a name plus ".json" is listed.
#include "capture/app/AppPreferences.h"
#include "capture/app/CapturePreset.h"
#include "fuzz/FuzzSupport.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

using namespace zv::captureapp;

namespace
{
juce::File folder;
juce::String defaultsText;

void decodeStep (const zv::fuzz::Input& in)
{
    const juce::MemoryBlock bytes (in.restData(), in.restSize());
    std::string why;
    const auto preset = decodeCapturePresetFile (bytes, &why);
    if (! preset)
    {
        ZV_FUZZ_CHECK (! why.empty());
        return;
    }
    const auto text = encodeCapturePreset (*preset);
    ZV_FUZZ_CHECK (! text.containsAnyOf ("\r\n\t"));
    const auto again = decodeCapturePreset (text);
    ZV_FUZZ_CHECK (again.has_value());
    ZV_FUZZ_CHECK (*again == *preset);
    ZV_FUZZ_CHECK (encodeCapturePreset (*again) == text);
}

/** The folder emptied (and made when missing), by the entries' bytes: JUCE cannot name a
    file whose name is no UTF-8. Only files are ever made in it. */
void emptyFolder()
{
    ZV_FUZZ_CHECK (folder.createDirectory());
    DIR* dir = ::opendir (folder.getFullPathName().toRawUTF8());
    ZV_FUZZ_CHECK (dir != nullptr);
    while (const dirent* entry = ::readdir (dir))
        if (std::strcmp (entry->d_name, ".") != 0 && std::strcmp (entry->d_name, "..") != 0)
            ZV_FUZZ_CHECK (::unlinkat (::dirfd (dir), entry->d_name, 0) == 0);
    ::closedir (dir);
}

std::vector<std::string> filesInFolder()
{
    std::vector<std::string> names;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
        names.push_back (f.getFileName().toStdString());
    return names;
}

void nameStep (const zv::fuzz::Input& in)
{
    const std::string name (in.rest());
    emptyFolder();
    AppPreferences prefs (folder);
    prefs.log = [] (const std::string&) {};

    const auto file = prefs.fileForPreset (name);
    CapturePreset preset;
    preset.studioName = "Name";
    if (! isSafePresetName (name))
    {
        ZV_FUZZ_CHECK (! file.has_value());
        ZV_FUZZ_CHECK (! prefs.savePreset (preset, name));
        ZV_FUZZ_CHECK (! prefs.applyPreset (name));
        ZV_FUZZ_CHECK (filesInFolder().empty());
        return;
    }

    ZV_FUZZ_CHECK (file.has_value());
    ZV_FUZZ_CHECK (file->getParentDirectory() == folder);
    ZV_FUZZ_CHECK (file->getFileName() == juce::String::fromUTF8 (name.data(), static_cast<int> (name.size())) + ".json");
    ZV_FUZZ_CHECK (prefs.savePreset (preset, name));
    ZV_FUZZ_CHECK (file->existsAsFile());
    ZV_FUZZ_CHECK (filesInFolder() == std::vector<std::string> { file->getFileName().toStdString() });

    prefs.reloadPresets();
    const bool automatic = name.rfind ("__", 0) == 0;
    ZV_FUZZ_CHECK (prefs.savedPresets == (automatic ? std::vector<std::string>() : std::vector<std::string> { name }));

    CapturePreset applied;
    prefs.applyState = [&applied] (const CapturePreset& p) { applied = p; };
    ZV_FUZZ_CHECK (prefs.applyPreset (name));
    ZV_FUZZ_CHECK (applied == preset && prefs.activePresetName == name);
    ZV_FUZZ_CHECK (decodeCapturePreset (folder.getChildFile ("__default__.json").loadFileAsString()) == preset);

    prefs.deletePreset (name);
    ZV_FUZZ_CHECK (! file->exists() && prefs.savedPresets.empty());
}

void listingStep (const zv::fuzz::Input& in)
{
    emptyFolder();
    // File names as raw bytes, as any program could create them.
    const auto rest = in.rest();
    std::set<std::string> created;
    size_t start = 0;
    for (int count = 0; count < 16 && start <= rest.size(); ++count)
    {
        const size_t end = std::min (rest.find ('\0', start), rest.size());
        const std::string raw (rest.substr (start, end - start));
        start = end + 1;
        if (raw.empty() || raw == "." || raw == ".." || raw.size() > 255 || raw.find ('/') != std::string::npos)
            continue;
        const auto path = folder.getFullPathName().toStdString() + "/" + raw;
        const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ZV_FUZZ_CHECK (fd >= 0);
        const auto* text = defaultsText.toRawUTF8();
        ZV_FUZZ_CHECK (::write (fd, text, std::strlen (text)) == static_cast<ssize_t> (std::strlen (text)));
        ::close (fd);
        created.insert (raw);
    }

    AppPreferences prefs (folder);
    prefs.log = [] (const std::string&) {};
    const auto& listed = prefs.savedPresets;
    ZV_FUZZ_CHECK (std::is_sorted (listed.begin(), listed.end()));
    ZV_FUZZ_CHECK (std::adjacent_find (listed.begin(), listed.end()) == listed.end());
    for (const auto& name : listed)
    {
        ZV_FUZZ_CHECK (isSafePresetName (name) && name.rfind ("__", 0) != 0);
        ZV_FUZZ_CHECK (created.count (name + ".json") == 1);
        const auto file = prefs.fileForPreset (name);
        ZV_FUZZ_CHECK (file.has_value() && file->getParentDirectory() == folder && file->existsAsFile());
        ZV_FUZZ_CHECK (prefs.applyPreset (name));
    }
    for (const auto& raw : created)
    {
        const auto stem = raw.size() > 5 ? raw.substr (0, raw.size() - 5) : std::string();
        const bool listable = raw.size() > 5 && raw.compare (raw.size() - 5, 5, ".json") == 0 && isSafePresetName (stem)
                              && stem.rfind ("__", 0) != 0;
        if (listable)
            ZV_FUZZ_CHECK (std::find (listed.begin(), listed.end(), stem) != listed.end());
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    zv::fuzz::useOwnObjectNames ("preset");
    folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("zv_fuzz_presets_" + juce::String (::getpid()));
    defaultsText = encodeCapturePreset (CapturePreset());
    std::atexit ([] {
        emptyFolder();
        folder.deleteFile();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    zv::fuzz::Input in (data, size);
    switch (in.byte() % 3)
    {
        case 0: decodeStep (in); break;
        case 1: nameStep (in); break;
        default: listingStep (in); break;
    }
    return 0;
}
