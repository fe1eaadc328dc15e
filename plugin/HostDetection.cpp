/*
 * Works out which application has loaded the plug-in and turns that into flags.
 * HostDetection::current() returns the override if one is set; otherwise typeFromExecutable()
 * tries the name list here before JUCE's own detection. classifyHost() looks nothing up itself: it
 * derives the flags and profile number from the type and description it is given.
 */
#include "plugin/HostDetection.h"

#include <mutex>

namespace zv
{
namespace
{
std::mutex overrideMutex;
std::optional<HostIdentity> hostOverride;

juce::PluginHostType::HostType typeFromName (const juce::String& fileName)
{
    using H = juce::PluginHostType;
    // Lower-casing once makes the tests below ignore case. The first match wins, so their order
    // matters for a name that fits two of them.
    const auto name = fileName.toLowerCase();

    // Hosts known by the names their executables carry here; JUCE's own list for this
    // platform only knows a few Linux hosts.
    if (name.contains ("pro tools") || name.contains ("protools"))   return H::AvidProTools;
    if (name.contains ("nuendo"))                                    return H::SteinbergNuendoGeneric;
    if (name.contains ("wavelab"))                                   return H::SteinbergWavelabGeneric;
    if (name.contains ("cubase"))                                    return H::SteinbergCubaseGeneric;
    if (name.startsWith ("reaper"))                                  return H::Reaper;
    if (name.contains ("resolve") || name.contains ("davinci"))      return H::DaVinciResolve;
    if (name.contains ("garageband"))                                return H::AppleGarageBand;
    if (name.contains ("logic pro"))                                 return H::AppleLogic;
    if (name.contains ("ardour"))                                    return H::Ardour;
    if (name.startsWith ("bitwig"))                                  return H::BitwigStudio;
    // "waveform13" matches here, while "Tracktion Waveform" does not start with the word and gets
    // the generic type from the next test.
    if (name.startsWith ("waveform"))                                return H::TracktionWaveform;
    if (name.contains ("tracktion"))                                 return H::TracktionGeneric;
    if (name.contains ("pluginval"))                                 return H::pluginval;
    if (name.contains ("audiopluginhost"))                           return H::JUCEPluginHost;
    return H::UnknownHost;
}
} // namespace

juce::String HostIdentity::description() const
{
    // The constructor detects the running host; overwriting its type makes the description follow
    // this identity instead, which an override needs.
    juce::PluginHostType host;
    host.type = type;
    return host.getHostDescription();
}

HostIdentity HostDetection::current()
{
    {
        // The override is copied out under the lock, and the block ends before the file lookup so
        // that the lock is not held during it.
        std::lock_guard<std::mutex> lock (overrideMutex);
        if (hostOverride.has_value())
            return *hostOverride;
    }

    const auto executable = juce::File::getSpecialLocation (juce::File::hostApplicationPath);
    HostIdentity identity;
    identity.applicationPath = executable.getFullPathName();
    identity.type = typeFromExecutable (executable);
    return identity;
}

void HostDetection::setOverride (std::optional<HostIdentity> identity)
{
    // An empty optional removes the override, and current() goes back to detection.
    std::lock_guard<std::mutex> lock (overrideMutex);
    hostOverride = std::move (identity);
}

juce::PluginHostType::HostType HostDetection::typeFromExecutable (const juce::File& executable)
{
    const auto byName = typeFromName (executable.getFileName());
    if (byName != juce::PluginHostType::UnknownHost)
        return byName;

    // This looks at the running process, not at the executable passed in, so an unknown name can
    // still yield the current host's type.
    return juce::PluginHostType().type;
}

HostFlags classifyHost (juce::PluginHostType::HostType type, const juce::String& description, bool underAaxWrapper)
{
    using H = juce::PluginHostType;
    HostFlags flags;
    flags.proTools = type == H::AvidProTools;
    // A range test on enum values: it depends on JUCE declaring its Cubase and Nuendo types next
    // to each other.
    flags.steinberg = type >= H::SteinbergCubase4 && type <= H::SteinbergNuendoGeneric;
    // Under the AAX wrapper, a host not identified as Pro Tools counts as Media Composer, even one
    // of unknown type.
    flags.mediaComposer = underAaxWrapper && ! flags.proTools;
    flags.resolve = description.contains ("DaVinci") || description.contains ("Resolve");

    if (type == H::Reaper)
        flags.profile = 1;
    else if (type == H::AppleGarageBand || flags.proTools || flags.steinberg)
        flags.profile = 2;
    else if (flags.resolve)
        flags.profile = 3;
    else
        flags.profile = 0;

    return flags;
}

bool aaxHostIsMediaComposer (const juce::String& hostApplicationPath)
{
    // The whole path is searched, so a folder named "Pro Tools" also gives false. Other hosts give
    // true, so the answer means something only under the AAX wrapper.
    return ! hostApplicationPath.toLowerCase().contains ("pro tools");
}
} // namespace zv
