#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// The main-bus rule of the plug-ins: input and output alike, with 1, 2 or 4 to 16 channels.
// Under the AAX wrapper in Media Composer only mono, stereo, 5.1 and 7.1 are offered.
namespace zv
{
inline bool mainBusLayoutSupported (const juce::AudioProcessor::BusesLayout& layouts, bool aaxInMediaComposer)
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    if (in != out)
        return false;

    if (aaxInMediaComposer)
        return in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo()
            || in == juce::AudioChannelSet::create5point1() || in == juce::AudioChannelSet::create7point1();

    const auto channels = in.size();
    return channels == 1 || channels == 2 || (channels >= 4 && channels <= 16);
}
} // namespace zv
