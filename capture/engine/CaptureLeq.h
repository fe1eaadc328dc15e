#pragma once

#include "loudness/LeqMeter.h"

#include <array>
#include <atomic>
#include <vector>

// The capture build's Leq: the loudness core's A, C and M weighting meters (block
// accumulator, readouts and filters), fed from interleaved frames. What is its own: the M
// weighting's sections fixed at their 192 kHz values and reached through a four-times
// Kaiser-windowed sinc interpolator, the channel weights (every channel 1 above 16 channels),
// and the readout offsets (A +3.0 dB, C 0, M +102.4 dB).
namespace zv::capture
{
enum class LeqMode : int
{
    a = 0,
    c = 1,
    m = 2
};

inline constexpr float leqNoValue = -999.0f;
inline constexpr int leqMaxChannels = 16;

/** Modified Bessel function of the first kind, order 0 (series, at most 30 terms). */
double besselI0 (double x) noexcept;

/** The four-times interpolator of the M weighting: 72 taps (Kaiser beta 8, cutoff at a quarter
    of the four-times rate, gain 4) as four phases of 18, and an 18-sample history. */
struct Upsampler4x
{
    std::array<std::array<double, 18>, 4> phases {};   // phases[p][k] = h[4k + p]
    std::array<double, 18> history {};
    int position = 0;
};

void designUpsampler4x (Upsampler4x& upsampler) noexcept;

/** Feeds one input sample; writes the four output samples in order. */
void upsample4x (Upsampler4x& upsampler, double x, double (&out)[4]) noexcept;

loudness::LeqDesign designLeqWeightingA (double rate) noexcept;
loudness::LeqDesign designLeqWeightingC (double rate) noexcept;

/** M weighting with the sections' 192 kHz coefficients at any rate (meant for four times the
    stream rate), normalised to 0 dB at 1 kHz at `rate`. */
loudness::LeqDesign designLeqWeightingM (double rate) noexcept;

/** Weight of channel `channel` in a block of `channels`: the 5.x / 7.x / Atmos tables (LFE 0,
    rear or side surrounds 0.5), 1 for counts without a table and for more than 16 channels. */
double captureLeqChannelWeight (int channels, int channel) noexcept;

/** The three meters, the interpolators and the published readouts. The owner serialises
    prepare, process and clear (the loudness engine's mutex); the readouts are atomics. */
class CaptureLeq
{
public:
    /** Allocates: the meters' filters for min(channels, 16) channels and one interpolator per
        channel. Readouts to -999. */
    void prepare (int channels, double sampleRate);

    /** Feeds one interleaved block to the meter of `mode` and publishes its readouts. */
    void process (const float* samples, int channels, int frames, LeqMode mode) noexcept;

    /** Clears every meter and interpolator; readouts to -999. */
    void clear() noexcept;

    /** The weighting's offset: A +3, C 0, M +102.4 dB. */
    static double offsetDb (LeqMode mode) noexcept;

    loudness::LeqMeter& meter (LeqMode mode) noexcept { return meters[static_cast<std::size_t> (mode)]; }

    std::atomic<float> leqValue { leqNoValue };
    std::atomic<float> leqIntegratedValue { leqNoValue };

private:
    std::array<loudness::LeqMeter, 3> meters;
    std::vector<Upsampler4x> upsamplers;
    int preparedChannels = 0;
};
} // namespace zv::capture
