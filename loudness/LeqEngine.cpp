/*
 * Measures audio blocks with one of three Leq meters and publishes its sliding and integrated
 * levels. A and C get the host samples directly, while M gets them through the oversampler first.
 * prepareLeqMeters has to run before processBlock, because it creates the filter cascades and
 * sizes the oversampler. Each meter keeps its own history, so a block that switches the weighting
 * publishes whatever the newly chosen meter had gathered before, plus that block.
 */
#include "loudness/LeqEngine.h"

#include "platform/log/LogSink.h"

#include <algorithm>
#include <cmath>

namespace zv::loudness
{
LeqWeighting leqWeightingFromParameter (float value) noexcept
{
    // Rounding a NaN or infinity has no defined result, so those become 0 (A). For example 1.6
    // rounds to 2 (M), and -3 is clamped to 0.
    const long i = std::isfinite (value) ? std::lround (value) : 0;
    return static_cast<LeqWeighting> (std::clamp (i, 0L, 2L));
}

int leqOversamplingFactor (double sampleRate) noexcept
{
    // Both limits are exclusive: 64000 Hz already takes factor 2 and 128000 Hz factor 1, and each
    // then runs at 128 kHz.
    if (sampleRate < 64000.0)
        return 4;
    if (sampleRate < 128000.0)
        return 2;
    return 1;
}

bool LeqEngine::prepareLeqMeters (double sampleRate, int channels, int maxBlockSize)
{
    // Cleared before the rate check, so a failed prepare leaves no old level on show.
    leqValue = leqIntegratedValue = noValue;
    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        return false;

    const int n = std::clamp (channels, 1, LeqMeter::maxChannels);
    mFactor = leqOversamplingFactor (sampleRate);
    const double mRate = sampleRate * mFactor;

    // M is designed for and told the oversampled rate, because its sub-blocks count upsampled
    // frames: at a 48 kHz host, 3840 frames against 960 for A and C.
    bool ok = meters[0].prepare (designLeqWeightingA (sampleRate), sampleRate, n)
              && meters[1].prepare (designLeqWeightingC (sampleRate), sampleRate, n)
              && meters[2].prepare (designLeqWeightingFilters (mRate), mRate, n);

    try
    {
        if (leqOversampler == nullptr || oversamplerChannels != n || oversamplerFactor != mFactor)
        {
            // Two (or one) 2x stages of half-band equiripple FIR filters; only upsampling is used.
            const auto stages = static_cast<size_t> (mFactor == 4 ? 2 : (mFactor == 2 ? 1 : 0));
            leqOversampler = std::make_unique<juce::dsp::Oversampling<float>> (
                static_cast<size_t> (n), stages, juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, true);
            oversamplerChannels = n;
            oversamplerFactor = mFactor;
            // Zero makes the next test initialise the new object for any positive block size.
            oversamplerCapacity = 0;
        }
        if (maxBlockSize > oversamplerCapacity)
        {
            leqOversampler->initProcessing (static_cast<size_t> (maxBlockSize));
            leqOversampler->reset();
            oversamplerCapacity = maxBlockSize;
        }
    }
    catch (...)
    {
        // With no object and zero sizes, processBlock feeds nothing to M and the next prepare
        // builds the oversampler again.
        leqOversampler.reset();
        oversamplerChannels = oversamplerCapacity = oversamplerFactor = 0;
        ok = false;
    }

    ZV_LOG ("Leq meters prepared at " + std::to_string (sampleRate) + " Hz");
    return ok;
}

void LeqEngine::feed (LeqMeter& m, const float* const* channels, int numChannels, int numFrames) noexcept
{
    // Limits the loops to channels that have a cascade. The weights still follow the full channel
    // count, which selects the layout table.
    const int k = std::min ({ numChannels, LeqMeter::maxChannels, m.numCascades() });
    double weights[LeqMeter::maxChannels];
    for (int c = 0; c < k; ++c)
        weights[c] = leqChannelWeight (numChannels, c);

    double frame[LeqMeter::maxChannels];
    for (int i = 0; i < numFrames; ++i)
    {
        for (int c = 0; c < k; ++c)
            frame[c] = static_cast<double> (channels[c][i]);
        m.addLeqFrame (frame, weights, k);
    }
}

void LeqEngine::processBlock (const juce::AudioBuffer<float>& buffer, LeqWeighting weighting) noexcept
{
    auto& m = meter (weighting);
    const int n = buffer.getNumChannels();
    const int f = buffer.getNumSamples();

    if (weighting != LeqWeighting::m)
    {
        feed (m, buffer.getArrayOfReadPointers(), n, f);
    }
    else
    {
        const int used = std::min (n, LeqMeter::maxChannels);
        // When this test fails the M meter gets no frames, and the readouts below repeat its
        // present levels.
        if (leqOversampler != nullptr && used >= 1 && f >= 1 && oversamplerChannels >= used && oversamplerCapacity >= f)
        {
            const juce::dsp::AudioBlock<const float> input (buffer.getArrayOfReadPointers(),
                                                            static_cast<size_t> (used), static_cast<size_t> (f));
            auto up = leqOversampler->processSamplesUp (input);
            const float* upChannels[LeqMeter::maxChannels];
            for (int c = 0; c < used; ++c)
                upChannels[c] = up.getChannelPointer (static_cast<size_t> (c));
            // The weights follow the block's own channel count.
            const int k = std::min (used, m.numCascades());
            double weights[LeqMeter::maxChannels];
            for (int c = 0; c < k; ++c)
                weights[c] = leqChannelWeight (n, c);
            double frame[LeqMeter::maxChannels];
            const auto upFrames = static_cast<int> (up.getNumSamples());
            for (int i = 0; i < upFrames; ++i)
            {
                for (int c = 0; c < k; ++c)
                    frame[c] = static_cast<double> (upChannels[c][i]);
                m.addLeqFrame (frame, weights, k);
            }
        }
    }

    leqValue = static_cast<float> (m.leqLevelDb());
    leqIntegratedValue = static_cast<float> (m.leqIntegratedDb());
}

void LeqEngine::skipBlock (int numFrames, LeqWeighting weighting) noexcept
{
    auto& m = meter (weighting);
    // Silence lets the filter tails die away without adding energy. The sliding level therefore
    // stays put, and storing it matters after setDisabled or a change of weighting.
    m.ringOutLeq (numFrames);
    leqValue = static_cast<float> (m.leqLevelDb());
}

void LeqEngine::reset() noexcept
{
    for (auto& m : meters)
        m.resetLeqMeter();
    if (leqOversampler != nullptr)
        leqOversampler->reset();
    leqValue = leqIntegratedValue = noValue;
}
} // namespace zv::loudness
