/*
 * Measures one audio block at a time: peaks, windowed RMS and correlations between channel pairs.
 * A single pass over each channel yields its peak and sum of squares; the squares feed the running
 * RMS window and are then reused as the denominators of the correlations, so just the cross
 * products need another pass. The layout mode and host family select a constant table of pairs,
 * and a pair's position in that table is the slot its result goes to. prepareBlockMeters must set
 * the window length before RMS values can appear, and the window's sums and sample count live in
 * the caller's state between blocks.
 */
#include "loudness/BlockMeters.h"
#include "loudness/VectorDispatch.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

namespace zv::loudness
{
namespace
{
// Fills a gap inside a list so that later pairs keep their slot numbers. Its indices of -1 fail
// the range test in computeCorrelationSlots, which then writes 0.
constexpr CorrelationPair none {};

constexpr CorrelationPair p (int a, int b) { return { static_cast<std::int8_t> (a), static_cast<std::int8_t> (b) }; }

// Lists shared by every family (modes 2, 4..10), then modes 11..16 for the other hosts and
// for the Pro Tools family.
constexpr CorrelationList mode2 { p (0, 1), p (0, 1) };
// The numbers are zero-based channel indices. This list is handed out to the capture family only.
constexpr CorrelationList mode4 { p (0, 1), p (0, 3), p (2, 3), p (1, 3) };
constexpr CorrelationList mode5 { p (0, 1), p (0, 2), p (1, 2), p (1, 4), p (3, 4), p (0, 3) };
constexpr CorrelationList mode6 { p (0, 1), p (0, 2), p (1, 2), p (1, 5), p (4, 5), p (0, 4) };
// Slot 2 pairs channel 2 with itself, so it reads about 1 while that channel carries signal and 0
// in silence.
constexpr CorrelationList mode7 { p (0, 1), p (1, 4), p (2, 2), p (4, 6), p (3, 4), p (3, 5), p (5, 6), p (0, 3) };
constexpr CorrelationList mode8 { p (0, 1), p (1, 5), p (2, 3), p (5, 7), p (4, 5), p (4, 6), p (6, 7), p (0, 4) };
constexpr CorrelationList mode9 { p (0, 1), p (0, 2), p (1, 2), p (1, 4), p (3, 4), p (4, 6), p (5, 6), p (3, 5), p (7, 8), p (0, 3) };
constexpr CorrelationList mode10 { p (0, 1), p (0, 2), p (1, 2), p (1, 5), p (4, 5), p (5, 7), p (6, 7), p (4, 6), p (8, 9), p (0, 4) };

constexpr CorrelationList other11 { p (0, 1), p (0, 2), p (1, 2), p (1, 4), p (3, 4), p (4, 6), p (5, 6), p (3, 5), p (7, 8), p (0, 3), p (9, 10), p (9, 10) };
constexpr CorrelationList other12 { p (0, 1), p (0, 2), p (1, 2), p (1, 5), p (4, 5), p (5, 7), p (6, 7), p (4, 6), p (8, 9), p (0, 4), p (10, 11), p (10, 11) };
// Slots 12 and 13 are left empty, which puts p (11, 12) in slot 14 and p (0, 7) in slot 15.
constexpr CorrelationList other13 { p (0, 1), p (0, 2), p (1, 2), p (1, 8), p (3, 4), p (4, 8), p (5, 6), p (4, 6), p (7, 8), p (3, 5), p (9, 10), p (3, 7), none, none, p (11, 12), p (0, 7) };
constexpr CorrelationList other14 { p (0, 1), p (0, 2), p (1, 2), p (1, 9), p (4, 5), p (5, 9), p (6, 7), p (5, 7), p (8, 9), p (4, 6), p (10, 11), p (4, 8), p (12, 13), p (0, 8) };
constexpr CorrelationList other15 { p (0, 1), p (0, 2), p (1, 2), p (1, 8), p (3, 4), p (4, 8), p (5, 6), p (4, 6), p (7, 8), p (3, 5), p (9, 10), p (3, 7), p (11, 12), p (0, 7), p (13, 14), p (13, 14) };
constexpr CorrelationList other16 { p (0, 1), p (0, 2), p (1, 2), p (1, 9), p (4, 5), p (5, 9), p (6, 7), p (5, 7), p (8, 9), p (4, 6), p (10, 11), p (4, 8), p (12, 13), p (0, 8), p (14, 15), p (14, 15) };

// The same mode number with another channel order: slot 5 of mode 11 is channels 4 and 10 here,
// but 4 and 6 in other11.
constexpr CorrelationList pro11 { p (0, 1), p (0, 2), p (1, 2), p (1, 4), p (3, 4), p (4, 10), p (9, 10), p (3, 9), p (5, 6), p (0, 3), p (7, 8), p (7, 8) };
constexpr CorrelationList pro12 { p (0, 1), p (0, 2), p (1, 2), p (1, 5), p (4, 5), p (5, 11), p (6, 7), p (0, 4), p (8, 9), p (8, 9), p (10, 11), p (4, 10) };
constexpr CorrelationList pro13 { p (0, 1), p (0, 2), p (1, 2), p (1, 12), p (3, 4), p (4, 12), p (9, 10), p (4, 10), p (11, 12), p (3, 9), p (5, 6), p (3, 11), none, none, p (7, 8), p (0, 11) };
constexpr CorrelationList pro14 { p (0, 1), p (0, 2), p (1, 2), p (1, 13), p (4, 5), p (5, 13), p (6, 7), p (4, 12), p (8, 9), p (0, 12), p (10, 11), p (5, 11), p (12, 13), p (4, 10) };
constexpr CorrelationList pro15 { p (0, 1), p (0, 2), p (1, 2), p (1, 12), p (3, 4), p (4, 12), p (9, 10), p (4, 10), p (11, 12), p (3, 9), p (5, 6), p (3, 11), p (13, 14), p (0, 11), p (7, 8), p (7, 8) };
constexpr CorrelationList pro16 { p (0, 1), p (0, 2), p (1, 2), p (1, 13), p (4, 5), p (5, 13), p (6, 7), p (4, 12), p (8, 9), p (8, 9), p (10, 11), p (5, 11), p (12, 13), p (4, 10), p (14, 15), p (0, 12) };

// Eight floats as two vectors of four: the block sums run in eight partial sums (the sums
// are f32 and their order is free), which the vector unit keeps busy.
using simd::FloatLanes;
using simd::BitLanes;
using simd::loadLanes;
using simd::storeLanes;
using simd::absLanes;

inline float laneSum (FloatLanes a, FloatLanes b) noexcept
{
    const FloatLanes s = a + b;
    return (s[0] + s[1]) + (s[2] + s[3]);
}

inline float laneMax (FloatLanes a, FloatLanes b) noexcept
{
    // Compares lane by lane, then folds the four survivors in pairs down to one value.
    const FloatLanes m = a < b ? b : a;
    const float x = m[0] < m[1] ? m[1] : m[0];
    const float y = m[2] < m[3] ? m[3] : m[2];
    return x < y ? y : x;
}

// Largest magnitude and sum of squares of one channel's block.
void peakAndSquares (const float* x, int n, float& peak, float& squares) noexcept
{
    FloatLanes p0 {}, p1 {}, s0 {}, s1 {};
    int i = 0;
    // Takes only full groups of eight, so nothing past the block is read. With n = 19 two steps
    // cover 16 samples and the tail loop below takes the last 3.
    for (; i + 8 <= n; i += 8)
    {
        const FloatLanes a = loadLanes (x + i), b = loadLanes (x + i + 4);
        const FloatLanes ma = absLanes (a), mb = absLanes (b);
        // A comparison with NaN is false, so such a sample leaves the running maximum as it was.
        p0 = p0 < ma ? ma : p0;
        p1 = p1 < mb ? mb : p1;
        s0 += a * a;
        s1 += b * b;
    }
    // The lanes are folded before the tail, which then continues on plain floats. For n = 0 both
    // results are 0.
    float p = laneMax (p0, p1), s = laneSum (s0, s1);
    for (; i < n; ++i)
    {
        p = std::max (p, std::abs (x[i]));
        s += x[i] * x[i];
    }
    peak = p;
    squares = s;
}

// Numerator of a correlation, summed with the same lane split as the squares in peakAndSquares.
float productSum (const float* x, const float* y, int n) noexcept
{
    FloatLanes s0 {}, s1 {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        s0 += loadLanes (x + i) * loadLanes (y + i);
        s1 += loadLanes (x + i + 4) * loadLanes (y + i + 4);
    }
    float s = laneSum (s0, s1);
    for (; i < n; ++i)
        s += x[i] * y[i];
    return s;
}

float correlationOf (float sab, float saa, float sbb) noexcept
{
    const float r = std::sqrt (saa * sbb);
    // The floor avoids dividing by zero when either channel is silent. With sab = 0.25 and saa =
    // sbb = 0.5 the root is 0.5 and the result 0.5. The result is not clamped, so rounding can
    // leave it slightly beyond 1 or -1.
    return r > 1e-5f ? sab / r : 0.0f;
}
} // namespace

// Slots a list does not name keep the member initialisers {-1, -1}: they stay 0.
const CorrelationList* correlationList (int layoutMode, CorrelationFamily family) noexcept
{
    // The capture family is not counted as Pro Tools, so for modes 11 to 16 it shares the lists of
    // the other hosts.
    const bool pro = family == CorrelationFamily::proToolsFamily;
    switch (layoutMode)
    {
        case 2: return &mode2;
        case 4: return family == CorrelationFamily::capture ? &mode4 : nullptr;
        case 5: return &mode5;
        case 6: return &mode6;
        case 7: return &mode7;
        case 8: return &mode8;
        case 9: return &mode9;
        case 10: return &mode10;
        case 11: return pro ? &pro11 : &other11;
        case 12: return pro ? &pro12 : &other12;
        case 13: return pro ? &pro13 : &other13;
        case 14: return pro ? &pro14 : &other14;
        case 15: return pro ? &pro15 : &other15;
        case 16: return pro ? &pro16 : &other16;
        default: return nullptr;
    }
}

// A mode number equals its channel count, and the pair indices in each mode's lists stay below it.
// A new list has to keep to that.
int layoutModeChannelCount (int layoutMode) noexcept { return layoutMode == 2 ? 2 : layoutMode; }

std::int32_t rmsWindowSamplesFor (double rmsWindowChoice, double sampleRate) noexcept
{
    // Written as a negated comparison so that a NaN rate is rejected too; isfinite then removes
    // infinity.
    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
        return 0;
    // The choice arrives as a double and is rounded, so 1.6 selects 130 ms. A choice that is not
    // finite falls back to 100 ms.
    const long index = std::isfinite (rmsWindowChoice) ? std::lround (rmsWindowChoice) : 1;
    const double seconds = index == 0 ? 0.070 : (index == 2 ? 0.130 : 0.100);
    // At 11025 Hz the 100 ms window is 1102.5 samples and becomes 1102.
    const double samples = std::nearbyint (seconds * sampleRate); // default rounding: ties to even
    // Limited before the cast, because converting a double outside the integer's range is
    // undefined.
    return samples >= static_cast<double> (INT32_MAX) ? INT32_MAX : static_cast<std::int32_t> (samples);
}

void prepareBlockMeters (BlockMeterState& state, double rmsWindowChoice, double sampleRate) noexcept
{
    state.rmsWindowSamples = rmsWindowSamplesFor (rmsWindowChoice, sampleRate);
    // The count and the sums describe the same unfinished window and must be cleared together, or
    // the next RMS would divide by the wrong number of samples.
    state.rmsSampleCount = 0;
    state.rmsSumSquares.fill (0.0f);
}

namespace
{
/** Double-precision sums, four frames per step. */
float pairCorrelationDouble (const float* x, const float* y, int numFrames) noexcept
{
    double sab[4] {}, saa[4] {}, sbb[4] {};
    int i = 0;
    for (; i + 4 <= numFrames; i += 4)
        for (int j = 0; j < 4; ++j)
        {
            // Widened before multiplying: the product of two floats fits a double exactly, so
            // rounding enters only in the additions.
            const double a = x[i + j], b = y[i + j];
            sab[j] += a * b;
            saa[j] += a * a;
            sbb[j] += b * b;
        }
    // The one to three frames left over go into the first partial sum.
    for (; i < numFrames; ++i)
    {
        const double a = x[i], b = y[i];
        sab[0] += a * b;
        saa[0] += a * a;
        sbb[0] += b * b;
    }
    const double ab = (sab[0] + sab[1]) + (sab[2] + sab[3]);
    const double r = std::sqrt (((saa[0] + saa[1]) + (saa[2] + saa[3])) * ((sbb[0] + sbb[1]) + (sbb[2] + sbb[3])));
    // The lower floor keeps quieter signals. Two channels with sums of squares of 1e-7 have a root
    // of 1e-7: above this floor, but below the 1e-5 used in correlationOf.
    return r > 1e-10 ? static_cast<float> (ab / r) : 0.0f;
}
} // namespace

float pairCorrelation (int numChannels, const float* const* channels, int numFrames, int a, int b,
                       CorrelationSums sums) noexcept
{
    // The indices are checked here because they are used directly to pick the channel pointers.
    if (channels == nullptr || a < 0 || b < 0 || a >= numChannels || b >= numChannels || numFrames < 1)
        return 0.0f;
    if (sums == CorrelationSums::doublePrecision)
        return pairCorrelationDouble (channels[a], channels[b], numFrames);
    // The peak is required by peakAndSquares but not used here.
    float peak = 0.0f, saa = 0.0f, sbb = 0.0f;
    peakAndSquares (channels[a], numFrames, peak, saa);
    peakAndSquares (channels[b], numFrames, peak, sbb);
    return correlationOf (productSum (channels[a], channels[b], numFrames), saa, sbb);
}

void computeBlockMeters (BlockMeterState& state, const float* const* channels, int numChannels, int numFrames,
                         int layoutMode, CorrelationFamily family) noexcept
{
    // A null pointer array is treated as a block without channels, so the loop below clears the
    // live levels.
    if (channels == nullptr)
        numChannels = 0;
    numChannels = std::max (numChannels, 0);
    numFrames = std::max (numFrames, 0);
    // Levels stop at sixteen channels, while numChannels keeps the real count for the layout test
    // in computeCorrelationSlots.
    const int m = std::min (numChannels, blockMeterChannels);

    for (int c = m; c < blockMeterChannels; ++c)
    {
        auto& meter = state.channelMeters[static_cast<size_t> (c)];
        meter.peak = meter.rms = meter.correlation = 0.0f;
        // Dropping the sum keeps old energy out of the RMS if the channel returns later. The held
        // values are left alone.
        state.rmsSumSquares[static_cast<size_t> (c)] = 0.0f;
    }

    // Each channel's sum of squares serves its RMS window and every correlation it is in.
    std::array<float, blockMeterChannels> squares {};
    for (int c = 0; c < m; ++c)
    {
        auto& meter = state.channelMeters[static_cast<size_t> (c)];
        // An empty block shows a peak of 0 but leaves the RMS and its running sum untouched.
        if (numFrames < 1)
        {
            meter.peak = 0.0f;
            continue;
        }
        float peak = 0.0f;
        peakAndSquares (channels[c], numFrames, peak, squares[static_cast<size_t> (c)]);
        meter.peak = peak;
        // The held peak is the latest one above 0.001 (-60 dB), not the highest: a block at 0.002
        // replaces a held 0.9.
        if (peak > 0.001f)
            meter.heldPeak = peak;
        state.rmsSumSquares[static_cast<size_t> (c)] += squares[static_cast<size_t> (c)];
    }

    // The count saturates while no window is set, so it never overflows.
    state.rmsSampleCount = static_cast<std::int32_t> (
        std::min<std::int64_t> (static_cast<std::int64_t> (state.rmsSampleCount) + numFrames, INT32_MAX));
    // Tested only after a whole block, so a window can run over its length. With 4800 samples set
    // and blocks of 512, it closes after ten blocks at 5120, and the mean is taken over those
    // 5120.
    if (state.rmsWindowSamples > 0 && state.rmsSampleCount >= state.rmsWindowSamples)
    {
        const float scale = 1.0f / static_cast<float> (state.rmsSampleCount);
        for (int c = 0; c < m; ++c)
        {
            auto& meter = state.channelMeters[static_cast<size_t> (c)];
            const float r = std::sqrt (state.rmsSumSquares[static_cast<size_t> (c)] * scale);
            meter.rms = r;
            // Gated by the peak of the closing block, not of the whole window, so a window that
            // ends in a silent block leaves the held RMS unchanged.
            if (meter.peak > 0.001f)
                meter.heldRms = r;
            state.rmsSumSquares[static_cast<size_t> (c)] = 0.0f;
        }
        // One count serves all channels, so it is cleared after the loop. Samples beyond the
        // window length are not carried over.
        state.rmsSampleCount = 0;
    }

    // Each slot is written once per block (a reader never sees a slot zeroed in between).
    CorrelationSlots slots;
    // The squares summed above are single precision, which is why the single mode is requested
    // along with them.
    computeCorrelationSlots (slots, channels, numChannels, numFrames, layoutMode, family, CorrelationSums::single,
                             squares.data(), m);
    // The index is a slot, not a channel: in mode 5 record 4 holds the correlation of channels 3
    // and 4. All records are written, even those past the channel count.
    for (size_t k = 0; k < state.channelMeters.size(); ++k)
        state.channelMeters[k].correlation = slots[k];
}

void computeCorrelationSlots (CorrelationSlots& slots, const float* const* channels, int numChannels, int numFrames,
                              int layoutMode, CorrelationFamily family, CorrelationSums sums, const float* knownSquares,
                              int knownCount) noexcept
{
    const auto* list = correlationList (layoutMode, family);
    // Too few channels disable the whole list. A stereo block in mode 6 gives zeros throughout,
    // although channels 0 and 1 are present.
    if (list != nullptr && numChannels < layoutModeChannelCount (layoutMode))
        list = nullptr;
    // Each slot gets a value in this loop, so the caller may pass an uninitialised array.
    for (size_t k = 0; k < slots.size(); ++k)
    {
        const auto pair = list != nullptr && k < list->size() ? (*list)[k] : CorrelationPair {};
        float r = 0.0f;
        if (pair.a >= 0 && pair.b >= 0 && pair.a < numChannels && pair.b < numChannels && numFrames >= 1)
        {
            const auto x = static_cast<size_t> (pair.a), y = static_cast<size_t> (pair.b);
            // The caller's squares serve only if they cover both channels and match the requested
            // precision. Otherwise pairCorrelation sums them again, with the same result in single
            // precision.
            if (sums == CorrelationSums::single && knownSquares != nullptr && pair.a < knownCount && pair.b < knownCount)
                r = correlationOf (productSum (channels[x], channels[y], numFrames), knownSquares[x], knownSquares[y]);
            else
                r = pairCorrelation (numChannels, channels, numFrames, pair.a, pair.b, sums);
        }
        slots[k] = r;
    }
}

void computeBlockMeters (BlockMeterState& state, const juce::AudioBuffer<float>& buffer, int layoutMode,
                         CorrelationFamily family) noexcept
{
    computeBlockMeters (state, buffer.getArrayOfReadPointers(), buffer.getNumChannels(), buffer.getNumSamples(),
                        layoutMode, family);
}
} // namespace zv::loudness
