#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>

namespace zv
{
/** The meter's channel-layout code for a block: 2 for mono, stereo and unknown sets, 5 / 6 for
    5.0 / 5.1, 7 / 8 for 7.0 / 7.1, 9 / 10 for 7.0.2 / 7.1.2, 11 / 12 for 7.0.4 / 7.1.4, and the
    channel count for 12 to 16 channels. A quad bus in Media Composer is metered as 5.1.
    recognised is cleared when the set fell back to 2 without being mono or stereo. */
struct LayoutCode
{
    uint8_t mode = 2;
    bool recognised = true;
    bool quadAsFivePointOne = false;
};

LayoutCode layoutCodeFor (const juce::AudioChannelSet& inputSet, int numChannels, bool hostIsMediaComposer);
} // namespace zv
