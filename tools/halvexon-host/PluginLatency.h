#pragma once

#include "tools/halvexon-host/HostOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace zv::host
{
/** The latency the plug-in itself reports now, in samples. A VST3 plug-in is asked through its
    audio processor interface (the hosting classes learn a change only from a restart request,
    which a plug-in may send later, from a thread of its own); for LV2 the hosting classes read
    the plug-in's latency port after each block, so that is what the instance tells. */
int latencyThePluginReports (juce::AudioPluginInstance& instance, PluginFormat format);

/** Lets the message thread run until the instance tells the latency the plug-in reports (at
    most timeoutMs, which only a plug-in that never sends its restart request reaches). */
void waitForReportedLatency (juce::AudioPluginInstance& instance, PluginFormat format, int timeoutMs);
} // namespace zv::host
