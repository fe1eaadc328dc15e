#pragma once

#include "tools/halvexon-host/HostOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zv::host
{
/** Loads plug-in bundles through JUCE's hosting formats, as a DAW does. Lives on the message
    thread and must outlive every instance it creates. */
class PluginLoader
{
public:
    PluginLoader();
    ~PluginLoader();

    /** Creates an instance of the plug-in in `bundle`. Throws HostError with the reason if the
        bundle is missing or does not load. */
    std::unique_ptr<juce::AudioPluginInstance> load (const juce::File& bundle, PluginFormat format,
                                                     double sampleRate, int blockSize);

private:
    std::unique_ptr<juce::PluginDescription> describeVst3 (const juce::File& bundle);
    std::unique_ptr<juce::PluginDescription> describeLv2 (const juce::File& bundle);

    juce::AudioPluginFormatManager formats;
    juce::AudioPluginFormat* vst3 = nullptr;
    juce::AudioPluginFormat* lv2 = nullptr;
    // A private folder holding only links to the LV2 bundles asked for, so that what else
    // lies beside a bundle (other builds, half-built bundles) is never read.
    juce::File lv2Folder;
};

/** The URI of the (first) plug-in an LV2 bundle declares in its manifest.ttl, or empty. */
juce::String lv2PluginUri (const juce::File& bundle);
} // namespace zv::host
