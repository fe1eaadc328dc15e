#pragma once

#include "loudness/RelaxedAtomic.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>

// Per-block level meters: per-channel block peak, RMS over a 70 / 100 / 130 ms window, held
// levels that survive silent blocks, and up to sixteen channel-pair correlations chosen by the
// channel layout. Runs on the audio thread: no allocation, no lock, f32 sums.
namespace zv::loudness
{
inline constexpr int blockMeterChannels = 16;

/** One channel position's meter values (linear, 1.0 = full scale). Written by the audio
    callback (and decayed by a message-thread timer), read by the packet sender: each value is
    a relaxed atomic, so a reader never sees a torn value. */
struct ChannelMeterState
{
    Relaxed<float> peak { 0.0f };        ///< largest magnitude of the last block
    Relaxed<float> rms { 0.0f };         ///< RMS of the last completed window
    Relaxed<float> correlation { 0.0f }; ///< correlation slot k of the layout's list (record k holds slot k)
    Relaxed<float> heldPeak { 0.0f };    ///< last block peak above 0.001
    Relaxed<float> heldRms { 0.0f };     ///< last window RMS taken while the block peak was above 0.001
};

/** The meter values and the RMS window state that the audio callback keeps between blocks. */
struct BlockMeterState
{
    std::array<ChannelMeterState, blockMeterChannels> channelMeters {};
    std::array<float, blockMeterChannels> rmsSumSquares {};
    std::int32_t rmsSampleCount = 0;
    std::int32_t rmsWindowSamples = 0; ///< 0: no window ever completes
};

/** Which correlation lists apply: modes 11..16 differ between the Pro Tools family of hosts and
    the others; the capture build also correlates quad (mode 4). */
enum class CorrelationFamily
{
    otherHosts,
    proToolsFamily,
    capture
};

/** One correlation slot: channels a and b, or a = -1 for a slot that stays 0. */
struct CorrelationPair
{
    std::int8_t a = -1;
    std::int8_t b = -1;
};

using CorrelationList = std::array<CorrelationPair, blockMeterChannels>;

/** The list of a layout mode, or null when the mode has none. */
const CorrelationList* correlationList (int layoutMode, CorrelationFamily family) noexcept;

/** Channels a layout mode needs before its correlations are computed (2 for mode 2). */
int layoutModeChannelCount (int layoutMode) noexcept;

/** RMS window in samples for the "rmsWindow" choice (0: 70 ms, 2: 130 ms, else 100 ms),
    rounded to the nearest integer with ties to even; 0 for a rate that is not positive. */
std::int32_t rmsWindowSamplesFor (double rmsWindowChoice, double sampleRate) noexcept;

/** Sets the window length, zeroes the sample count and the sums (the held values stay). */
void prepareBlockMeters (BlockMeterState& state, double rmsWindowChoice, double sampleRate) noexcept;

/** How a correlation's sums are kept. The plug-in sums in single precision and needs the root
    above 1e-5; the capture build sums in double precision and needs it above 1e-10. */
enum class CorrelationSums
{
    single,
    doublePrecision
};

/** Correlation of channels a and b over f samples: Sab / sqrt(Saa Sbb) when the root is above
    the floor of `sums`, else 0; 0 for a channel index out of range or no samples. */
float pairCorrelation (int numChannels, const float* const* channels, int numFrames, int a, int b,
                       CorrelationSums sums = CorrelationSums::single) noexcept;

using CorrelationSlots = std::array<float, blockMeterChannels>;

/** Every correlation slot of a layout mode for one block: the slots of the family's list, 0 for
    slots it does not name, and all 0 when the block has fewer channels than the mode needs.
    knownSquares (single precision only): the block's sum of squares of each of the first
    knownCount channels, already summed by the caller. */
void computeCorrelationSlots (CorrelationSlots& slots, const float* const* channels, int numChannels, int numFrames,
                              int layoutMode, CorrelationFamily family, CorrelationSums sums,
                              const float* knownSquares = nullptr, int knownCount = 0) noexcept;

/** Updates the meter values with one block exactly as the host delivered it. */
void computeBlockMeters (BlockMeterState& state, const float* const* channels, int numChannels, int numFrames,
                         int layoutMode, CorrelationFamily family) noexcept;

void computeBlockMeters (BlockMeterState& state, const juce::AudioBuffer<float>& buffer, int layoutMode,
                         CorrelationFamily family) noexcept;
} // namespace zv::loudness
