#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <optional>

namespace zv
{
/** Who is hosting the plug-in: the host type and the full path of its executable. */
struct HostIdentity
{
    juce::PluginHostType::HostType type = juce::PluginHostType::UnknownHost;
    juce::String applicationPath;

    /** JUCE's description of the type ("Unknown" for a type outside its list). */
    juce::String description() const;
};

/** What the meter derives from the host. */
struct HostFlags
{
    bool proTools = false;
    bool mediaComposer = false;
    bool steinberg = false;
    bool resolve = false;
    uint8_t profile = 0; // 0 other, 1 Reaper, 2 GarageBand / Pro Tools / Steinberg, 3 Resolve
};

/** The single place where the plug-in learns its host. Tests name the host through
    setOverride; otherwise the host is read from the running process. */
class HostDetection
{
public:
    /** The host this process runs in (or the override). */
    static HostIdentity current();

    /** Names the host for everything that asks from now on; std::nullopt restores detection. */
    static void setOverride (std::optional<HostIdentity> identity);

    /** Host type from the file name of the host executable. Knows the hosts by the names their
        executables carry on this platform and falls back to JUCE's own detection. */
    static juce::PluginHostType::HostType typeFromExecutable (const juce::File& executable);
};

/** Host flags and profile for a host type, its description and whether the processor runs
    under the AAX wrapper. */
HostFlags classifyHost (juce::PluginHostType::HostType type, const juce::String& description, bool underAaxWrapper);

/** Under the AAX wrapper, a host application whose path does not mention "pro tools" (in any
    case) is taken to be Media Composer. */
bool aaxHostIsMediaComposer (const juce::String& hostApplicationPath);
} // namespace zv
