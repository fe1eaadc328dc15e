#pragma once

#include "platform/net/InterfaceList.h"
#include "shared/MeterProtocol.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

// The editor's texts and the small rules behind its controls, apart from the window so that
// they can be checked on their own.
namespace zv::ui
{
/** The header caption of a channel layout code: "Stereo", "5.1 Film", "7.1.4 Atmos", ...;
    "Unknown" for a code without a layout of its own (1, 3, 4) and outside 2..16. */
juce::String channelFormatName (int layoutMode);

/** A loudness-style value with one decimal place ("-23.0"). */
juce::String oneDecimal (double value);

/** True when a readout shows the value: finite and above -120. */
bool isShown (double value) noexcept;

/** The port text of the manual connection as a number: its leading decimal digits, 0 when it
    starts with none. */
int portFromText (const juce::String& text);

/** Ports a client can be sent to by hand: the data port P needs P + 1 (control) and P + 2
    (acknowledgements) too. */
constexpr int lowestManualPort = 1;
constexpr int highestManualPort = zv::proto::kMaxClientPort;
inline bool isManualPort (int port) noexcept { return port >= lowestManualPort && port <= highestManualPort; }

/** One entry of the interface list. */
struct NetworkInterfaceEntry
{
    juce::String address; // dotted IPv4
    juce::String label;   // the item text
    int priority = 0;     // scoreInterfaceAddress
};

/** The interface list from the machine's interfaces (or, when they cannot be read or there are
    none, from bare addresses): loopback and unspecified addresses left out, best score first, equal scores in
    the system's order. Interfaces scoring 0 are listed too. */
std::vector<NetworkInterfaceEntry> interfaceEntries (const std::optional<std::vector<zv::platform::net::NetInterface>>& interfaces,
                                                     const juce::StringArray& fallbackAddresses);

/** The address an interface item names: the text between "(" and ")", trimmed. */
juce::String addressOfInterfaceItem (const juce::String& itemText);

/** The Leq readouts' wording per weighting (0 A, 1 C, 2 M). */
struct LeqWording
{
    const char* prefix;   // "(a): "
    const char* unit;     // " dBFS"
    const char* suffix;   // " (dBFS)"
    double offset;        // added to the meter's value for display
};
const LeqWording& leqWording (int mode) noexcept;

/** hh:mm:ss:ff with two digits each. */
juce::String timecodeText (int hours, int minutes, int seconds, int frames);

/** A frame rate as the timecode readout shows it: "25", "29.97", "30". */
juce::String frameRateText (double fps);
} // namespace zv::ui
