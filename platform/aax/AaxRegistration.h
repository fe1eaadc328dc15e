#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The analyzer's registration with an AAX host, as data. The AAX SDK is not part of this
// build: this is what a build against it registers, derived from the processor in the same
// way (one temporary processor asked for its name, buses, editor, MIDI answers and bus rule),
// together with the host notifications and the state chunk that reach the processor.
//
// Stem formats are numbered as the SDK does, (position << 16) | channel count, with the
// position in the list below; a build against the SDK takes the SDK's own enumerators.
namespace zv::aax
{
/** One AAX stem format: its name, channel count, JUCE channel set and number. */
struct StemFormat
{
    const char* name = "";
    int channels = 0;
    juce::AudioChannelSet set;
    std::uint32_t id = 0;
};

/** The 34 stem formats the wrapper offers, in its order. */
const std::vector<StemFormat>& stemFormats();

/** Property numbers of a component's property map. */
enum Property : std::uint32_t
{
    manufacturerIdProperty = 11,
    productIdProperty = 12,
    audioSuiteIdProperty = 14,
    nativeIdProperty = 13,
    inputStemFormatProperty = 51,
    outputStemFormatProperty = 52,
    canBypassProperty = 60,
    noEditorProperty = 151
};

struct ComponentDescription
{
    StemFormat input, output;
    std::vector<std::pair<std::uint32_t, std::int64_t>> properties; // in the order added
    std::int32_t nativeId = 0;   // computed for the uniqueness check, not registered

    /** The value of a property, or nothing when it is not registered. */
    std::optional<std::int64_t> property (std::uint32_t id) const;
};

/** What the plug-in says about itself, apart from what the processor answers. */
struct PluginIdentity
{
    std::string effectIdentifier, effectName, manufacturer, packageName;
    std::uint32_t packageVersion = 0, category = 0, manufacturerId = 0, productId = 0;
};

struct EffectDescription
{
    std::string effectIdentifier;
    std::vector<std::string> names;         // effect names
    std::string manufacturer;
    std::vector<std::string> packageNames;  // as registered (the description, then the name)
    std::uint32_t packageVersion = 0, category = 0;
    int meters = 0;
    bool midiInput = false, midiOutput = false;
    bool hasEditor = false;
    std::vector<ComponentDescription> components;
};

/** The description the plug-in registers: `processor` is the temporary instance the host's
    description call makes (never prepared); its buses are set to each candidate format. */
EffectDescription describeEffect (juce::AudioProcessor& processor, const PluginIdentity& identity);

/** The AudioSuite (or Native) plug-in ID of a component: 'jyaa' ('jcaa') plus the positions
    of the input and output stem formats (1-based, 0 for none) in the high and low byte. */
std::int32_t pluginIdFor (const StemFormat& input, const StemFormat& output, bool audioSuite);

//==============================================================================
// The host hand-off.

inline constexpr std::uint32_t fourCC (const char (&code)[5]) noexcept
{
    return (static_cast<std::uint32_t> (static_cast<unsigned char> (code[0])) << 24)
         | (static_cast<std::uint32_t> (static_cast<unsigned char> (code[1])) << 16)
         | (static_cast<std::uint32_t> (static_cast<unsigned char> (code[2])) << 8)
         | static_cast<std::uint32_t> (static_cast<unsigned char> (code[3]));
}

inline constexpr std::uint32_t enteringOfflineNotification = fourCC ("AXof");
inline constexpr std::uint32_t exitingOfflineNotification = fourCC ("AXox");
inline constexpr std::uint32_t processingStateNotification = fourCC ("AXPr");
inline constexpr std::uint32_t juceChunkId = fourCC ("juce");

/** A notification from the host: entering or leaving offline mode, or the AudioSuite
    processing state (a 4-byte value; 3 and 5 start a pass). Returns whether it was one of
    these; the processor's non-realtime mode follows. */
bool applyHostNotification (juce::AudioProcessor& processor, std::uint32_t type, const void* data, std::uint32_t size);

/** The 'juce' state chunk: the size call takes the processor's state, the data call hands out
    exactly those bytes (false when no size call came first or the room is too small). */
class StateChunk
{
public:
    std::uint32_t size (juce::AudioProcessor& processor);
    bool data (void* destination, std::uint32_t room);
    static void set (juce::AudioProcessor& processor, const void* data, std::uint32_t size);

private:
    juce::MemoryBlock pending;
    bool valid = false;
};
} // namespace zv::aax
