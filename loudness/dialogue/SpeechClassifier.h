#pragma once

#include <cstddef>
#include <cstdint>

// Speech classifier: decides, for one audio channel, whether the programme currently holds
// speech. One instance converts its input to 16 kHz, cuts it into frames of 1024 samples
// (64 ms), keeps per-frame measures in history rings and, every eight frames (512 ms),
// derives seven features from the rings and evaluates a fixed ensemble of 20 decision
// stumps. The answer is -1 (no decision yet), 0 (other) or 1 (speech).
//
// An instance has no thread, lock or allocation of its own: it lives entirely inside one
// memory block that its owner supplies (di_get_memory_size tells how large), and it is
// called from whatever thread processes the audio.
namespace zv::dialogue
{
/** Samples per di_process call. */
constexpr int kClassifierSubBlock = 128;

/** Samples per analysis frame at 16 kHz. */
constexpr int kClassifierFrame = 1024;

/** Fixed part of every instance's memory block, in bytes (the instance record itself). */
constexpr std::size_t kClassifierFixedBytes = 62700;

/** Largest prototype filter and frame input of the integer-ratio (L = 1) set-ups, 48000 Hz. */
constexpr int kMaxDecimatorTaps = 193;
constexpr int kMaxDecimatorInput = 3072 + kMaxDecimatorTaps;

/** The three rates the classifier runs at, and the resampler set-up for each. */
struct ResamplerSetup
{
    int sampleRate = 0;
    int interpolation = 1; // L: phases of the polyphase filter
    int decimation = 1;    // M: phase advance per output sample
    int filterLength = 0;  // taps of the prototype low-pass
    int framesIn = 0;      // input samples taken per 1024-sample frame: ceil(1024 M / L)
    int delayLength = 0;   // delay line: smallest power of two holding one phase's taps
    int tableOffset = 0;   // position of the filter in the constant table
};

/** The set-up for 32000, 44100 or 48000 Hz; any other rate gives the 48000 Hz set-up. */
const ResamplerSetup& resamplerSetupFor (int sampleRate) noexcept;

/** Bytes of one instance's memory block for a rate and the largest block its owner feeds. */
std::size_t di_get_memory_size (int sampleRate, uint32_t maxBlock) noexcept;

/** One classifier instance. Lives at the start of its memory block; the rings whose size
    depends on the rate follow it inside the same block. Fields are public so that the
    owner and tests can inspect the state; only di_* functions change them. */
struct DIInstance
{
    // Resampler.
    ResamplerSetup setup;
    const float* coefficients = nullptr; // prototype filter in the constant table
    int32_t tapsPerPhase = 0;
    int32_t phase = 0;       // 0..L-1
    int32_t delayPos = 0;    // index of the newest sample in the delay line
    int32_t delayMask = 0;
    int32_t carried = 0;     // 0 or 1 input samples kept over for the next frame
    float* delayLine = nullptr;  // delayLength floats
    float* frameInput = nullptr; // framesIn floats: the input of the frame being resampled

    // Input ring (16-bit scaled samples).
    float* inputRing = nullptr;
    int32_t ringCapacity = 0;
    int32_t ringRead = 0;
    int32_t ringCount = 0;

    // Frame measures.
    float frame[kClassifierFrame] {};
    float peakRing[16] {};
    int32_t peakPos = 0;
    float slopeRing[64] {};
    int32_t slopePos = 0;
    float energyA[128] {};
    float energyB[128] {};
    float varianceRing[128] {};
    int32_t crossingA[128] {};
    int32_t crossingB[128] {};
    int32_t quarterPos = 0;      // shared write position of the quarter-frame rings
    int32_t crossingNegative = 0; // zero-crossing sign state: 1 while negative
    float fluxRing[32] {};
    int32_t fluxPos = 0;
    float previousMagnitudes[512] {};

    // Rhythm features: the energy history preceding energy ring A, and the two previous
    // decisions' variance power spectra.
    float energyHistory[128] {};
    float variancePower1[256] {};
    float variancePower2[256] {};

    float scoreRing[4] {};
    int32_t scorePos = 0;

    int32_t frameCounter = -24;
    int32_t decision = -1;

    // Scratch of the transforms and the median.
    float scratchRe[kClassifierFrame] {};
    float scratchIm[kClassifierFrame] {};
    float scratchSort[128] {};
    float scratchMagnitudes[512] {};

    // Integer-ratio decimation (L = 1): the prototype filter in double precision, and the
    // frame's input with the filter's history in front, newest sample first and converted
    // to double, so that every output's taps run forwards through memory. Both start at
    // their first entry on a 32-byte boundary (one vector), wherever the block lies.
    double decimatorTaps[kMaxDecimatorTaps + 4] {};
    double decimatorInput[kMaxDecimatorInput + 4] {};
};

static_assert (sizeof (DIInstance) <= kClassifierFixedBytes, "instance record outgrew its fixed share");

/** Lays out one instance in a zero-filled memory block of at least
    di_get_memory_size(sampleRate, maxBlock) bytes, aligned for a pointer. Rates other than
    32000 and 44100 use the 48000 Hz set-up. Returns the instance (at the block's start), or
    nullptr when the block is missing, misaligned or too small. */
DIInstance* di_init (void* memory, std::size_t size, int sampleRate, uint32_t maxBlock) noexcept;

/** Analyses 128 input samples (full scale +-1). Returns the latest decision: -1 until the
    first one, then 0 (other) or 1 (speech). */
int di_process (DIInstance* instance, const float* samples) noexcept;

/** The spectral slope of 512 samples (16-bit scale) into the slope ring. */
void computeSpectralSlope (DIInstance* instance, const float* samples) noexcept;

/** lg[k] = log10 (power[k]) for k < n: the spectral slope's logarithms (vectorised where the
    processor allows, within about one unit in the last place of std::log10). */
void spectrumLog10 (const double* power, double* lg, int n) noexcept;

/** In-place radix-2 transform (forward, natural-order output) of 256, 512 or 1024 points
    on separate real and imaginary arrays; any other size leaves the arrays untouched. */
void fftRadix2 (float* re, float* im, int n) noexcept;

/** The classifier's constant table: analysis windows, transform rotations and the three
    resampling filters. Built once, on first use (di_init builds it). */
const float* classifierConstants() noexcept;

namespace constants
{
constexpr int kWindow512 = 0;
constexpr int kRotations = 512;
constexpr int kWindow1024 = 712;
constexpr int kFilter48000 = 1736;
constexpr int kFilter44100 = 1932;
constexpr int kFilter32000 = 30160;
constexpr int kTableSize = 30160 + 129;
} // namespace constants
} // namespace zv::dialogue
