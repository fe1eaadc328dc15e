#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace zv::host
{
/** Opens the plug-in's editor as a DAW does (the instance's editor in a window of the host's
    own), lets it run for `settleMs` on this, the message thread, so that it refreshes, and
    writes what the X server shows of the window to a PNG file. Throws HostError. */
void writeEditorSnapshot (juce::AudioPluginInstance& instance, const juce::File& png, int settleMs);
} // namespace zv::host
