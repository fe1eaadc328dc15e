#pragma once

#include "tools/halvexon-host/HostOptions.h"

#include <juce_core/juce_core.h>

#include <vector>

// A --state-in file is the host's own form of a plug-in state: for VST3 a binary XML block whose
// "IComponent" and "IEditController" elements hold the plug-in's data as base64, for LV2 a
// Turtle preset whose "StateString" holds it. The hosting classes decode it before the plug-in
// sees anything, and they trust it: their XML parser can loop or read past the end on some
// constructs, and their base64 decoder sizes its buffer from the byte count written before the
// characters. So the host checks the file first.
namespace zv::host
{
/** The largest state file the host reads. */
inline constexpr juce::int64 maxStateFileBytes = juce::int64 { 256 } << 20;

/** Why the file cannot be handed to the hosting classes, or empty when it can. */
juce::String stateFileProblem (const juce::MemoryBlock& file, PluginFormat format);

/** The "StateString" texts of an LV2 state file, in file order (the quoted text after each
    "StateString>"). */
std::vector<juce::String> lv2StateStrings (const juce::MemoryBlock& file);

/** Why a "<bytes>.<characters>" base64 text would not decode to its own byte count (at most
    maxBytes), or empty when it does. */
juce::String base64TextProblem (const juce::String& text, juce::int64 maxBytes);
} // namespace zv::host
