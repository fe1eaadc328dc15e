#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace zv::host
{
/** Opens the plug-in's editor as a DAW does (the instance's editor in a window of the host's
    own), lets it run for `settleMs` on this, the message thread, so that it refreshes, and
    writes what the X server shows of the editor's area of the window to a PNG file (the
    editor's own size). Throws HostError. */
void writeEditorSnapshot (juce::AudioPluginInstance& instance, const juce::File& png, int settleMs);

/** What the X server shows of an area of a component that is on the screen (in the
    component's coordinates); an invalid image when it cannot be read. */
juce::Image grabComponentPixels (juce::Component& component, juce::Rectangle<int> area);
} // namespace zv::host
