#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

namespace zv::test
{
/** The play head of a test host: a sample position that the test advances with the blocks, the
    playing flag, and a time in seconds at the same position (plus an optional start offset, as a
    timecode start). `present` false gives the processor no position at all. */
class TestPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! present)
            return {};
        PositionInfo info;
        info.setTimeInSamples (samples);
        info.setTimeInSeconds (offsetSeconds + static_cast<double> (samples) / rate);
        info.setIsPlaying (playing);
        info.setFrameRate (juce::AudioPlayHead::fps25);
        return info;
    }

    bool present = true;
    bool playing = true;
    int64_t samples = 0;
    double rate = 48000.0;
    double offsetSeconds = 0.0;
};
} // namespace zv::test
