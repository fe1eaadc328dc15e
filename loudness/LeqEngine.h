#pragma once

#include "loudness/LeqMeter.h"
#include "loudness/RelaxedAtomic.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <memory>

// The three Leq meters of the audio callback (A, C and M weighting) with the oversampler that
// feeds the M weighting, and the two published readouts. The audio thread feeds only the
// selected meter; all three are prepared and reset together.
namespace zv::loudness
{
enum class LeqWeighting : int
{
    a = 0,
    c = 1,
    m = 2
};

/** "leqMode" parameter value to a weighting: rounded and clamped to 0..2. */
LeqWeighting leqWeightingFromParameter (float value) noexcept;

/** Oversampling factor of the M weighting at host rate `sampleRate`: 4 below 64 kHz, 2 below
    128 kHz, else 1, so that the M filters always run at 128 kHz or more (176.4 / 192 kHz at
    the usual rates) and the curve is the same at every host rate. */
int leqOversamplingFactor (double sampleRate) noexcept;

class LeqEngine
{
public:
    static constexpr float noValue = -999.0f;

    /** Prepares the three meters for `channels` (clamped to 1..16) at `sampleRate` and, when
        needed, the oversampler for `maxBlockSize` frames. Sets both readouts to -999.
        Allocates: call it outside the audio callback. False when the rate is invalid or
        memory ran out (the meters then stay unprepared and measure nothing). */
    bool prepareLeqMeters (double sampleRate, int channels, int maxBlockSize);

    /** Feeds one block to the meter of `weighting` and refreshes both readouts. Blocks larger
        than the oversampler was prepared for are not fed to the M meter. */
    void processBlock (const juce::AudioBuffer<float>& buffer, LeqWeighting weighting) noexcept;

    /** A block that is not measured: the selected meter's filters ring out over its frames and
        the sliding readout is refreshed; the integrated readout keeps its value. */
    void skipBlock (int numFrames, LeqWeighting weighting) noexcept;

    /** Resets all three meters and sets both readouts to -999. */
    void reset() noexcept;

    /** Leq switched off: both readouts -999. */
    void setDisabled() noexcept { leqValue = leqIntegratedValue = noValue; }

    LeqMeter& meter (LeqWeighting w) noexcept { return meters[static_cast<size_t> (w)]; }
    const LeqMeter& meter (LeqWeighting w) const noexcept { return meters[static_cast<size_t> (w)]; }
    int oversamplingFactor() const noexcept { return mFactor; }

    // Written by the audio callback, read by the publisher and the editor.
    Relaxed<float> leqValue { -120.0f };          ///< sliding Leq, dB (-999 none)
    Relaxed<float> leqIntegratedValue { noValue }; ///< integrated Leq, dB (-999 none)

private:
    void feed (LeqMeter& m, const float* const* channels, int numChannels, int numFrames) noexcept;

    std::array<LeqMeter, 3> meters;
    std::unique_ptr<juce::dsp::Oversampling<float>> leqOversampler;
    int oversamplerChannels = 0;
    int oversamplerCapacity = 0;
    int oversamplerFactor = 0;
    int mFactor = 4;
};
} // namespace zv::loudness
