#pragma once

#include "tools/halvexon-host/HostOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

// --report for the loudness analyzer, which has no network side: its results travel in its
// saved state, as an element the analyzer adds after its parameters; the host reads that
// state after the pass.
namespace zv::host
{
/** True when the loaded plug-in is the loudness analyzer (by its name). */
bool isLoudnessAnalyzer (const juce::AudioPluginInstance& instance);

/** The plug-in's own state inside a state the hosting classes wrote (VST3: the component's
    data of the "VST3PluginState" XML; LV2: the plug-in's state string); empty when there is
    none. */
juce::MemoryBlock pluginStateInside (const juce::MemoryBlock& hostedState, PluginFormat format);

/** One line of JSON with the analyzer's results from its state (see --help). Throws
    HostError when the state holds no results. */
std::string analyzerReportJson (const juce::MemoryBlock& pluginState);
} // namespace zv::host
