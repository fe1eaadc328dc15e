/*
 * Turns a bundle path into a live plug-in instance in two steps: a lookup for the chosen format
 * yields a description, then the shared format manager instantiates it. A format object is made by
 * the first load that needs it and kept for later ones; the manager owns it and the raw pointers
 * only borrow it. LV2 needs a detour because it finds plug-ins by URI, not by path: the URI comes
 * from the manifest, and the bundle is linked into a private folder that is then searched.
 * Failures leave as HostError.
 */
#include "tools/halvexon-host/PluginLoader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <regex>

namespace zv::host
{
namespace
{
[[noreturn]] void fail (const juce::String& message)
{
    throw HostError (message.toStdString());
}
} // namespace

juce::String lv2PluginUri (const juce::File& bundle)
{
    const auto manifest = bundle.getChildFile ("manifest.ttl").loadFileAsString().toStdString();
    // Static, so the pattern is compiled once. Group 1 is the text between the angle brackets of
    // the subject, and the type has to follow the "a" directly, in its prefixed or its full form.
    static const std::regex plugin (R"(<([^>\s]+)>\s+a\s+(?:lv2:Plugin|<http://lv2plug\.in/ns/lv2core#Plugin>))");
    std::smatch match;
    if (std::regex_search (manifest, match, plugin))
        return juce::String::fromUTF8 (match[1].str().c_str());
    return {};
}

PluginLoader::PluginLoader() = default;

PluginLoader::~PluginLoader()
{
    // Only the links go: deleteRecursively does not follow them into the bundles.
    if (lv2Folder != juce::File())
        lv2Folder.deleteRecursively (false);
}

std::unique_ptr<juce::AudioPluginInstance> PluginLoader::load (const juce::File& bundle, PluginFormat format,
                                                               double sampleRate, int blockSize)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! bundle.exists())
        fail ("plug-in bundle not found: " + bundle.getFullPathName());

    // Both lookups throw when they find nothing, so the pointer is never null when it is
    // dereferenced below.
    const auto description = format == PluginFormat::lv2 ? describeLv2 (bundle) : describeVst3 (bundle);

    juce::String error;
    auto instance = formats.createPluginInstance (*description, sampleRate, blockSize, error);
    if (instance == nullptr)
        fail ("cannot load plug-in " + bundle.getFullPathName() + ": " + (error.isEmpty() ? "no instance" : error));
    return instance;
}

std::unique_ptr<juce::PluginDescription> PluginLoader::describeVst3 (const juce::File& bundle)
{
    if (vst3 == nullptr)
    {
        vst3 = new juce::VST3PluginFormat();
        formats.addFormat (vst3);
    }

    // A Linux bundle keeps its library in Contents/<architecture>-linux/<name>.so.
    if (bundle.isDirectory()
        && bundle.getChildFile ("Contents").findChildFiles (juce::File::findFiles, true, bundle.getFileNameWithoutExtension() + ".so").isEmpty())
        fail ("not a VST3 bundle (no Contents/*-linux/" + bundle.getFileNameWithoutExtension() + ".so): "
              + bundle.getFullPathName());

    // A path to a plain file gets here without the folder check above, which applies to
    // directories only.
    juce::OwnedArray<juce::PluginDescription> found;
    vst3->findAllTypesForFile (found, bundle.getFullPathName());
    if (found.isEmpty())
        fail ("no VST3 plug-in could be loaded from " + bundle.getFullPathName());
    // A bundle can hold several plug-in types and the first is taken. removeAndReturn releases it
    // from the array, which would otherwise delete it on return.
    return std::unique_ptr<juce::PluginDescription> (found.removeAndReturn (0));
}

std::unique_ptr<juce::PluginDescription> PluginLoader::describeLv2 (const juce::File& bundle)
{
    const auto uri = lv2PluginUri (bundle);
    if (uri.isEmpty())
        fail ("no LV2 plug-in declared in " + bundle.getChildFile ("manifest.ttl").getFullPathName());

    if (lv2 == nullptr)
    {
        // The format reads the system's LV2 folders (~/.lv2, /usr/lib/lv2...) when created.
        lv2 = new juce::LV2PluginFormat();
        formats.addFormat (lv2);
    }

    // LV2 names plug-ins by URI: a copy installed in a system folder would be loaded in place
    // of the bundle asked for.
    juce::OwnedArray<juce::PluginDescription> found;
    lv2->findAllTypesForFile (found, uri);
    if (! found.isEmpty())
        fail ("an installed LV2 bundle already provides <" + uri + ">, which would hide " + bundle.getFullPathName());

    // LV2 loads bundles from the folders that contain them: search a private folder with a link
    // to this bundle alone.
    if (lv2Folder == juce::File())
    {
        // mkdtemp writes the real name over the X characters, so it needs a writable string of our
        // own.
        auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                           .getChildFile ("halvexon-host-lv2-XXXXXX").getFullPathName().toStdString();
        if (::mkdtemp (pattern.data()) == nullptr)
            fail ("cannot create a folder for LV2 bundles: " + juce::String (std::strerror (errno)));
        // Set only once the folder exists: after a failure the next load tries again and the
        // destructor has nothing to delete.
        lv2Folder = juce::File (pattern);
    }
    const auto link = lv2Folder.getChildFile (bundle.getFileName());
    if (! link.exists() && ! bundle.getFullPathName().isEmpty()
        && ! bundle.createSymbolicLink (link, false))
        fail ("cannot link " + bundle.getFullPathName() + " into " + lv2Folder.getFullPathName());
    lv2->searchPathsForPlugins (juce::FileSearchPath (lv2Folder.getFullPathName()), false, false);
    // The array is still empty here, as a hit in the first lookup has thrown: the lookup that had
    // to miss then must succeed now.
    lv2->findAllTypesForFile (found, uri);
    if (found.isEmpty())
        fail ("no LV2 plug-in <" + uri + "> could be loaded from " + bundle.getFullPathName());
    return std::unique_ptr<juce::PluginDescription> (found.removeAndReturn (0));
}
} // namespace zv::host
