#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>
#include <string_view>

// The announce message that makes a meter findable: multicast every few seconds while no
// client is registered, and the content of the meter's beacon file.
namespace zv::link
{
/** How the device text carries the studio name. */
enum class DeviceNameStyle
{
    bracketed,   // "Reaper [Studio B]" (plug-in)
    spaced       // "ZelvorinCapture Studio B" (capture application)
};

struct AnnounceFields
{
    std::string deviceWord;        // "Reaper", "ProTools", "ZelvorinCapture", ...
    std::string studioName;        // empty: none
    DeviceNameStyle style = DeviceNameStyle::bracketed;
    std::string ip = "0.0.0.0";    // the announced local IPv4 address
    int port = 5000;               // the claimed announce port
    bool shmem = false;            // the shared-memory transport is active
};

/** The device text: the word, followed by the studio name in the style's form when one is set. */
std::string announceDeviceName (const AnnounceFields& fields);

/** {"type":"announce","device":...,"ip":...,"port":N[,"shmem":true]}, no spaces; the device text
    and the address are escaped. */
std::string buildAnnounceMessage (const AnnounceFields& fields);

/** What a received announce says. */
struct AnnounceInfo
{
    std::string device;
    std::string ip;
    int port = 0;
    bool shmem = false;
};

/** Reads an announce message; false when the text is no announce or has no usable port. Keys
    count only as member names, never inside a string value; the device text and the address
    come back with their escapes decoded. */
bool parseAnnounceMessage (std::string_view text, AnnounceInfo& out);

/** The device word of the plug-in for its host, from the host type, its description and the
    host flags: "ProTools", "MediaComposer", "Ableton", ..., "DAW" for any other host. */
std::string deviceWordForHost (juce::PluginHostType::HostType type, const juce::String& description,
                               bool hostIsProTools, bool hostIsMediaComposer);
} // namespace zv::link
