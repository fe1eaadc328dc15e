#pragma once

#include "link/PacketDecoder.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

// --report for the meter: its final readings travel in its saved state. Taking the state makes
// the meter wait until every block handed over so far is measured; the state then carries
// the loudness packet the publisher would send for the values at that moment.
namespace zv::host
{
/** The readings in the meter's own state bytes (the part inside what the hosting classes
    save): the decoded loudness packet, or nothing when the state holds none (nothing was
    measured). Throws HostError when the state cannot be read or its readings are damaged. */
std::optional<link::DecodedLoudness> meterReadingsInState (const juce::MemoryBlock& pluginState);

/** One line of JSON with the final readings of a loudness packet: "integrated",
    "short_term", "lra", "true_peak", "dialogue_integrated", "dialogue_short_term",
    "speech_percent", "leq", "leq_integrated"; null where the packet carries none, and every
    one null without a packet. */
std::string reportJson (const std::optional<link::DecodedLoudness>& loudness);
} // namespace zv::host
