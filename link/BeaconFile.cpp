/*
 * Names, writes, removes and lists the per-port files that hold the announce text. The path
 * helpers build on each other, from home folder to beacon folder to file name, and the listing
 * uses the same prefix and suffix, so writer and finder agree on names.
 */
#include "link/BeaconFile.h"

#include "link/UserFiles.h"
#include "shared/MeterMessages.h"

#include <algorithm>
#include <cstdio>

namespace zv::link
{
juce::File beaconFolder (const juce::File& home)
{
    return home.getChildFile (msg::kBeaconFolder);
}

juce::File beaconFile (const juce::File& home, int port)
{
    return beaconFolder (home).getChildFile (juce::String (msg::kBeaconFilePrefix) + juce::String (port)
                                             + msg::kBeaconFileSuffix);
}

juce::File beaconFileForUser (int port)
{
    return beaconFile (juce::File::getSpecialLocation (juce::File::userHomeDirectory), port);
}

bool writeBeaconFile (const juce::File& file, std::string_view text)
{
    const auto folder = file.getParentDirectory();
    if (! createUserFolder (folder))
        return false;

    // A temporary file next to the target, renamed over it once complete: rename replaces the
    // directory entry in one step.
    const auto temp = folder.getChildFile ("." + file.getFileName() + "."
                                          + juce::String::toHexString (juce::Random::getSystemRandom().nextInt()) + ".tmp");
    // Stays false if opening, truncating, writing or flushing fails, which skips the rename and
    // leaves the old file in place.
    bool written = false;
    {
        // The inner scope closes the stream before the rename below.
        juce::FileOutputStream out (temp);
        if (out.openedOk() && out.truncate().wasOk() && out.write (text.data(), text.size()))
        {
            out.flush();
            written = out.getStatus().wasOk();
        }
    }
    if (written && std::rename (temp.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0)
        return true;
    // Reached on a failed write and on a failed rename, so no partial temporary file is left for
    // either.
    temp.deleteFile();
    return false;
}

bool removeBeaconFile (const juce::File& file)
{
    if (! file.existsAsFile())
        return true;
    return file.deleteFile();
}

std::vector<juce::File> findBeaconFiles (const juce::File& folder)
{
    std::vector<juce::File> files;
    if (! folder.isDirectory())
        return files;
    const auto pattern = juce::String (msg::kBeaconFilePrefix) + "*" + msg::kBeaconFileSuffix;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, pattern, juce::File::findFiles))
        files.push_back (entry.getFile());
    // Directory order is unspecified. Names compare as text, so port 10000 comes before port 5000.
    std::sort (files.begin(), files.end(),
               [] (const juce::File& a, const juce::File& b) { return a.getFileName() < b.getFileName(); });
    return files;
}
} // namespace zv::link
