#include "loudness/dialogue/SpeechClassifier.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "loudness/VectorDispatch.h"
#include "loudness/VectorLog.h"

namespace zv::dialogue
{
namespace
{
constexpr double kPi = 3.14159265358979323846;

constexpr double dbl (float v) noexcept { return static_cast<double> (v); }

// Resampler set-ups. framesIn = ceil(1024 M / L); delayLength = the smallest power of two
// not below ceil(filterLength / L).
constexpr ResamplerSetup kSetup48000 { 48000, 1, 3, 193, 3072, 256, constants::kFilter48000 };
constexpr ResamplerSetup kSetup44100 { 44100, 160, 441, 28225, 2823, 256, constants::kFilter44100 };
constexpr ResamplerSetup kSetup32000 { 32000, 1, 2, 129, 2048, 256, constants::kFilter32000 };

// ---------------------------------------------------------------------------------------
// Constant table

double besselI0 (double x) noexcept
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200; ++k)
    {
        const double f = x / (2.0 * k);
        term *= f * f;
        sum += term;
        if (term < 1.0e-17 * sum)
            break;
    }
    return sum;
}

// Kaiser-windowed sinc low-pass (beta 8.6) of the given length for an L-phase polyphase
// filter at L x inputRate, each phase scaled to a DC gain of 0.99. Cutoffs sit a little below
// 8 kHz so that the 16 kHz output keeps the speech band without aliasing.
void designResamplingFilter (float* out, int length, int phases, double inputRate, double cutoffHz)
{
    constexpr double beta = 8.6;
    const double prototypeRate = inputRate * phases;
    const double fc = cutoffHz / prototypeRate; // cycles per prototype sample
    const double centre = 0.5 * (length - 1);
    const double i0Beta = besselI0 (beta);

    std::vector<double> h (static_cast<std::size_t> (length));
    for (int j = 0; j < length; ++j)
    {
        const double x = j - centre;
        const double sinc = x == 0.0 ? 2.0 * fc : std::sin (2.0 * kPi * fc * x) / (kPi * x);
        const double r = x / centre;
        const double window = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / i0Beta;
        h[static_cast<std::size_t> (j)] = sinc * window;
    }

    for (int p = 0; p < phases; ++p)
    {
        double sum = 0.0;
        for (int j = p; j < length; j += phases)
            sum += h[static_cast<std::size_t> (j)];
        const double scale = sum != 0.0 ? 0.99 / sum : 0.0;
        for (int j = p; j < length; j += phases)
            out[j] = static_cast<float> (h[static_cast<std::size_t> (j)] * scale);
    }
}

struct ConstantTable
{
    std::vector<float> values;

    ConstantTable() : values (static_cast<std::size_t> (constants::kTableSize), 0.0f)
    {
        float* t = values.data();
        for (int i = 0; i < 512; ++i)
            t[constants::kWindow512 + i] = static_cast<float> (0.54 - 0.46 * std::cos (2.0 * kPi * (i + 0.5) / 512.0));
        for (int i = 0; i < 1024; ++i)
            t[constants::kWindow1024 + i] = static_cast<float> (0.54 - 0.46 * std::cos (2.0 * kPi * (i + 0.5) / 1024.0));

        // Rotation of stage length m = 2^s (s = 1..10): cos(2 pi / m), sin(2 pi / m).
        for (int s = 1; s <= 10; ++s)
        {
            const double angle = 2.0 * kPi / static_cast<double> (1 << s);
            t[constants::kRotations + 2 * (s - 1)] = static_cast<float> (std::cos (angle));
            t[constants::kRotations + 2 * (s - 1) + 1] = static_cast<float> (std::sin (angle));
        }

        designResamplingFilter (t + constants::kFilter48000, 193, 1, 48000.0, 7447.86);
        designResamplingFilter (t + constants::kFilter44100, 28225, 160, 44100.0, 7399.07);
        designResamplingFilter (t + constants::kFilter32000, 129, 1, 32000.0, 7171.89);
    }
};

// ---------------------------------------------------------------------------------------
// Helpers

// Four floats in one vector register (SSE2 on x86-64): the transform's butterflies run four
// at a time, each lane doing exactly the operations of one butterfly.
using simd::FloatLanes;
using simd::loadLanes;
using simd::storeLanes;
using simd::absLanes;

// The largest magnitude of n samples, four lanes at a time in four independent vectors (a
// maximum does not depend on the order in which it is taken). A lane keeps its maximum
// unless a sample is larger, exactly as a running std::max does, so the result is the same.
float largestMagnitude (const float* x, int n) noexcept
{
    const auto magnitude = [] (const float* p) noexcept { return absLanes (loadLanes (p)); };
    FloatLanes lanes[4] {};
    int i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 4; ++j)
        {
            const FloatLanes v = magnitude (x + i + 4 * j);
            lanes[j] = lanes[j] < v ? v : lanes[j];
        }
    for (; i + 4 <= n; i += 4)
    {
        const FloatLanes v = magnitude (x + i);
        lanes[0] = lanes[0] < v ? v : lanes[0];
    }
    for (int j = 1; j < 4; ++j)
        lanes[0] = lanes[0] < lanes[j] ? lanes[j] : lanes[0];
    float peak = 0.0f;
    for (int l = 0; l < 4; ++l)
        peak = std::max (peak, lanes[0][l]);
    for (; i < n; ++i)
        peak = std::max (peak, std::abs (x[i]));
    return peak;
}

// The transform's twiddle factors: for a stage of length m = 2 half, entries half .. m - 1
// hold w_j (j = 0 .. half - 1), advanced from w_0 = 1 by complex rotation with the stage's
// cosine and sine from the constant table, in float, one rotation per factor.
struct TransformTwiddles
{
    float re[kClassifierFrame] {};
    float im[kClassifierFrame] {};

    // The pairs (i, j), i < j, that bit reversal swaps, for 256, 512 and 1024 points.
    struct Swaps
    {
        std::uint16_t pairs[kClassifierFrame][2] {};
        int count = 0;
    };
    Swaps swaps[3];

    // Where output k of the stages sits before bit reversal, for 256, 512 and 1024 points.
    std::uint16_t reversed[3][kClassifierFrame] {};

    static int sizeIndex (int n) noexcept { return n == 256 ? 0 : (n == 512 ? 1 : 2); }

    TransformTwiddles()
    {
        for (const int n : { 256, 512, 1024 })
        {
            auto& list = swaps[sizeIndex (n)];
            auto* order = reversed[sizeIndex (n)];
            for (int i = 1, j = 0; i < n; ++i)
            {
                int bit = n >> 1;
                for (; (j & bit) != 0; bit >>= 1)
                    j ^= bit;
                j ^= bit;
                order[i] = static_cast<std::uint16_t> (j);
                if (i < j)
                {
                    list.pairs[list.count][0] = static_cast<std::uint16_t> (i);
                    list.pairs[list.count][1] = static_cast<std::uint16_t> (j);
                    ++list.count;
                }
            }
        }

        const float* rotations = classifierConstants() + constants::kRotations;
        for (int half = 2, stage = 2; half < kClassifierFrame; half <<= 1, ++stage)
        {
            const float c = rotations[2 * (stage - 1)];
            const float s = -rotations[2 * (stage - 1) + 1];
            float wr = 1.0f, wi = 0.0f;
            for (int j = 0; j < half; ++j)
            {
                re[half + j] = wr;
                im[half + j] = wi;
                const float nr = wr * c - wi * s;
                wi = wr * s + wi * c;
                wr = nr;
            }
        }
    }
};

const TransformTwiddles& transformTwiddles() noexcept
{
    static const TransformTwiddles twiddles;
    return twiddles;
}

// Time-ordered read of a ring whose oldest entry is at 'pos'.
template <typename T>
T ringAt (const T* ring, int size, int pos, int k) noexcept
{
    return ring[(pos + k) % size];
}

// Autocorrelation by transform: power spectrum of (re, im) in place into re (im cleared),
// then the transform again; the real part is the (scaled) circular autocorrelation.
void powerSpectrum (float* re, float* im, int n) noexcept
{
    for (int k = 0; k < n; ++k)
    {
        re[k] = re[k] * re[k] + im[k] * im[k];
        im[k] = 0.0f;
    }
}

// ---------------------------------------------------------------------------------------
// Frame measures

// The transform's stages without the final bit reversal: output k sits at
// transformTwiddles().reversed[...][k]. Readers that need only some outputs take them from
// there instead of reordering the whole transform.
void transformStages (float* re, float* im, int n) noexcept;

// The sums of one half frame that its spectral slope starts from: each in sample order.
struct HalfFrameSums
{
    double sumAbs = 0.0;
    double sum = 0.0;
    float peak = 0.0f;
};

// The zero-crossing sign state after n samples that start in state 'before': 1 when the last
// sample above or below zero is below.
int signStateAfter (const float* x, int n, int before) noexcept
{
    for (int i = n - 1; i >= 0; --i)
        if (x[i] > 0.0f || x[i] < 0.0f)
            return x[i] < 0.0f ? 1 : 0;
    return before;
}

// Each quarter frame's mean, mean square and zero crossings into the quarter rings, and the
// two half frames' sums for their slopes, in one pass over the frame. A quarter's sums are
// running sums in sample order, so the four quarters go side by side in the lanes of one
// vector (lane q adds the samples of quarter q in order, exactly as a loop over that quarter
// does); their dependent additions then overlap instead of following each other. Each lane
// counts crossings from the sign state its quarter starts in (the state after the quarter
// before it). The halves' sums run beside them in the lanes of another vector.
void frameMeasures (DIInstance& d, HalfFrameSums halves[2]) noexcept
{
    using zv::simd::Doubles4;
    typedef std::int32_t IntLanes __attribute__ ((vector_size (16)));
    const float* f = d.frame;

    int start[4];
    start[0] = d.crossingNegative;
    for (int q = 1; q < 4; ++q)
        start[q] = signStateAfter (f + 256 * (q - 1), 256, start[q - 1]);
    IntLanes negative { -start[0], -start[1], -start[2], -start[3] }; // all bits set while below zero
    IntLanes crossings {};
    Doubles4 sum {}, sumSquares {};

    // Lanes: |half 0|, |half 1|, half 0, half 1.
    Doubles4 halfSums {};
    const zv::simd::BitLanes absFirstTwo { 0x7fffffffu, 0x7fffffffu, 0xffffffffu, 0xffffffffu };
    const auto halfStep = [&halfSums, absFirstTwo] (FloatLanes v) noexcept {
        zv::simd::BitLanes bits;
        std::memcpy (&bits, &v, sizeof (bits));
        bits &= absFirstTwo;
        std::memcpy (&v, &bits, sizeof (v));
        halfSums += __builtin_convertvector (v, Doubles4);
    };
    FloatLanes peak0 {}, peak1 {};
    const auto keepLarger = [] (FloatLanes& peak, FloatLanes v) noexcept {
        v = absLanes (v);
        peak = peak < v ? v : peak;
    };

    // The first half of each half frame (quarters 0 and 2) together with the quarters.
    for (int i = 0; i < 256; i += 4)
    {
        const FloatLanes r0 = loadLanes (f + i), r1 = loadLanes (f + 256 + i);
        const FloatLanes r2 = loadLanes (f + 512 + i), r3 = loadLanes (f + 768 + i);
        keepLarger (peak0, r0);
        keepLarger (peak1, r2);
        // Transposed: c[t] holds sample i + t of the four quarters.
        const FloatLanes t0 = __builtin_shufflevector (r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector (r2, r3, 0, 4, 1, 5);
        const FloatLanes t2 = __builtin_shufflevector (r0, r1, 2, 6, 3, 7), t3 = __builtin_shufflevector (r2, r3, 2, 6, 3, 7);
        const FloatLanes c[4] = { __builtin_shufflevector (t0, t1, 0, 1, 4, 5), __builtin_shufflevector (t0, t1, 2, 3, 6, 7),
                                  __builtin_shufflevector (t2, t3, 0, 1, 4, 5), __builtin_shufflevector (t2, t3, 2, 3, 6, 7) };
        for (const FloatLanes& v : c)
        {
            const Doubles4 x = __builtin_convertvector (v, Doubles4);
            sum += x;
            sumSquares += x * x;
            // A crossing: a sample below zero while positive, or above zero while negative.
            const IntLanes flip = (negative & (v > 0.0f)) | (~negative & (v < 0.0f));
            crossings -= flip;
            negative ^= flip;
            halfStep (__builtin_shufflevector (v, v, 0, 2, 0, 2));
        }
    }
    // The second half of each half frame (quarters 1 and 3).
    for (int i = 0; i < 256; i += 4)
    {
        const FloatLanes a = loadLanes (f + 256 + i), b = loadLanes (f + 768 + i);
        keepLarger (peak0, a);
        keepLarger (peak1, b);
        halfStep (__builtin_shufflevector (a, b, 0, 4, 0, 4));
        halfStep (__builtin_shufflevector (a, b, 1, 5, 1, 5));
        halfStep (__builtin_shufflevector (a, b, 2, 6, 2, 6));
        halfStep (__builtin_shufflevector (a, b, 3, 7, 3, 7));
    }

    for (int q = 0; q < 4; ++q)
    {
        const double mean = sum[q] / 256.0;
        const double meanSquare = sumSquares[q] / 256.0;
        const int pos = d.quarterPos;
        d.energyA[pos] = static_cast<float> (meanSquare);
        d.energyB[pos] = static_cast<float> (meanSquare);
        d.varianceRing[pos] = static_cast<float> (std::max (0.0, meanSquare - mean * mean));
        d.crossingA[pos] = crossings[q];
        d.crossingB[pos] = crossings[q];
        d.quarterPos = (pos + 1) & 127;
    }
    d.crossingNegative = negative[3] & 1;

    for (int h = 0; h < 2; ++h)
    {
        const FloatLanes& peak = h == 0 ? peak0 : peak1;
        float largest = 0.0f;
        for (int l = 0; l < 4; ++l)
            largest = std::max (largest, peak[l]);
        halves[h].sumAbs = halfSums[h];
        halves[h].sum = halfSums[2 + h];
        halves[h].peak = largest;
    }
}

} // namespace

// With AVX2, four logarithms at a time (within about one unit in the last place of the
// library's; the slope, a float, then comes out the same in all but about one frame in
// ten million); a vector with a value outside the positive normal range (a NaN from the
// input) goes to the library.
#if ZV_SIMD_AVX_CLONES
namespace
{
template <typename Doubles4>
ZV_ALWAYS_INLINE void spectrumLog10In (const double* power, double* lg, int n) noexcept
{
    int k = 0;
    for (; k + 4 <= n; k += 4)
    {
        Doubles4 p;
        std::memcpy (&p, power + k, sizeof (p));
        const auto normal = (p >= 0x1p-1022) & (p <= 0x1.fffffffffffffp+1023);
        if (normal[0] && normal[1] && normal[2] && normal[3])
        {
            const Doubles4 v = zv::simd::log10Lanes (p);
            std::memcpy (lg + k, &v, sizeof (v));
        }
        else
            for (int j = 0; j < 4; ++j)
                lg[k + j] = std::log10 (power[k + j]);
    }
    for (; k < n; ++k)
        lg[k] = std::log10 (power[k]);
}

ZV_TARGET_AVX2_FMA void spectrumLog10Fma (const double* power, double* lg, int n) noexcept
{
    spectrumLog10In<zv::simd::Doubles4> (power, lg, n);
}
} // namespace
#endif

void spectrumLog10 (const double* power, double* lg, int n) noexcept
{
#if ZV_SIMD_AVX_CLONES
    if (zv::simd::useFma())
        return spectrumLog10Fma (power, lg, n);
#endif
    for (int k = 0; k < n; ++k)
        lg[k] = std::log10 (power[k]);
}

namespace
{
// The spectral slope of a half frame (x, with its sums) into the slope ring.
void spectralSlope (DIInstance& d, const float* x, const HalfFrameSums& sums) noexcept
{
    float slope = 0.0f;
    if (sums.sumAbs >= 5120.0)
    {
        d.peakRing[d.peakPos] = std::max (1.0f, sums.peak);
        d.peakPos = (d.peakPos + 1) & 15;
        float v = 1.0f;
        for (float p : d.peakRing)
            v = std::max (v, p);
        const float dc = static_cast<float> (sums.sum / 512.0);

        const float* w = classifierConstants() + constants::kWindow512;
        float* re = d.scratchRe;
        float* im = d.scratchIm;
        for (int i = 0; i < 512; ++i)
        {
            re[i] = (x[i] - dc) * w[i] / v;
            im[i] = 0.0f;
        }
        transformStages (re, im, 512);
        const std::uint16_t* order = transformTwiddles().reversed[TransformTwiddles::sizeIndex (512)];

        // Least-squares slope of log10 P[k] over k = 0..255. A bin of exactly zero power
        // (a constant input) is floored so that its logarithm stays finite.
        double power[256], lg[256];
        for (int k = 0; k < 256; ++k)
        {
            const int at = order[k];
            const double p = dbl (re[at]) * dbl (re[at]) + dbl (im[at]) * dbl (im[at]);
            power[k] = std::max (p, 1.0e-30);
        }
        spectrumLog10 (power, lg, 256);
        double sumLog = 0.0, sumKLog = 0.0;
        for (int k = 0; k < 256; ++k)
        {
            sumLog += lg[k];
            sumKLog += k * lg[k];
        }
        constexpr double sumK = 255.0 * 256.0 / 2.0;
        slope = static_cast<float> ((256.0 * sumKLog - sumLog * sumK) * 2.7940104e-9);
    }

    d.slopeRing[d.slopePos] = slope;
    d.slopePos = (d.slopePos + 1) & 63;
}

void spectralFlux (DIInstance& d) noexcept
{
    const float* w = classifierConstants() + constants::kWindow1024;
    const float scale = 1.0f / std::max (1.0f, largestMagnitude (d.frame, kClassifierFrame));

    float* re = d.scratchRe;
    float* im = d.scratchIm;
    for (int i = 0; i < kClassifierFrame; ++i)
    {
        re[i] = d.frame[i] * scale * w[i];
        im[i] = 0.0f;
    }
    transformStages (re, im, kClassifierFrame);
    const std::uint16_t* order = transformTwiddles().reversed[TransformTwiddles::sizeIndex (kClassifierFrame)];

    float* magnitudes = d.scratchMagnitudes;
    double sumSquares = 0.0;
    for (int k = 0; k < 512; ++k)
    {
        const int at = order[k];
        magnitudes[k] = std::sqrt (re[at] * re[at] + im[at] * im[at]);
        sumSquares += dbl (magnitudes[k]) * dbl (magnitudes[k])
                    + dbl (d.previousMagnitudes[k]) * dbl (d.previousMagnitudes[k]);
    }
    const double m = sumSquares / 1024.0;
    const double norm = m > 0.0 ? 1.0 / std::sqrt (m) : 1.0;

    double flux = 0.0;
    for (int k = 7; k <= 499; ++k)
    {
        const double f = (dbl (magnitudes[k]) - dbl (d.previousMagnitudes[k])) * norm;
        flux += f * f;
    }
    std::memcpy (d.previousMagnitudes, magnitudes, sizeof (d.previousMagnitudes));
    d.fluxRing[d.fluxPos] = static_cast<float> (flux);
    d.fluxPos = (d.fluxPos + 1) & 31;
}

// ---------------------------------------------------------------------------------------
// Features

float featureF1 (const DIInstance& d) noexcept
{
    double sum = 0.0;
    for (float v : d.fluxRing)
        sum += dbl (v);
    const double mean = sum / 32.0;
    return mean > 0.0 ? static_cast<float> (std::log (mean)) : 0.0f;
}

float featureF2 (const DIInstance& d) noexcept
{
    double mean = 0.0;
    for (float v : d.slopeRing)
        mean += dbl (v);
    mean /= 64.0;
    double m3 = 0.0;
    for (float v : d.slopeRing)
    {
        const double c = dbl (v) - mean;
        m3 += c * c * c;
    }
    m3 /= 64.0;
    return m3 != 0.0 ? static_cast<float> (std::log (std::abs (m3))) : 0.0f;
}

float featureF3 (const DIInstance& d) noexcept
{
    double mean = 0.0;
    for (float v : d.energyB)
        mean += dbl (v);
    mean /= 128.0;
    int count = 0;
    for (int k = 0; k < 127; ++k)
        if (4.0 * dbl (d.energyB[k]) > mean && 4.0 * dbl (d.energyB[k + 1]) < mean)
            ++count;
    return static_cast<float> (count);
}

float featureF4 (const DIInstance& d) noexcept
{
    double mean = 0.0;
    for (int v : d.crossingB)
        mean += v;
    mean /= 128.0;
    double m2 = 0.0, m3 = 0.0;
    for (int v : d.crossingB)
    {
        const double c = v - mean;
        m2 += c * c;
        m3 += c * c * c;
    }
    m2 /= 128.0;
    m3 /= 128.0;
    if (m3 == 0.0 || m2 <= 0.0)
        return 0.0f;
    return static_cast<float> (m3 / std::pow (m2, 1.5));
}

float featureF5 (DIInstance& d) noexcept
{
    double mean = 0.0;
    for (int k = 0; k < 128; ++k)
    {
        d.scratchSort[k] = static_cast<float> (d.crossingA[k]);
        mean += d.crossingA[k];
    }
    mean /= 128.0;
    if (mean == 0.0)
        return 0.0f;
    // The 64th and 65th largest of 128 are the 64th and 65th smallest.
    std::sort (d.scratchSort, d.scratchSort + 128);
    const double median = 0.5 * (dbl (d.scratchSort[63]) + dbl (d.scratchSort[64]));
    return static_cast<float> (median / mean);
}

float featureF6 (DIInstance& d) noexcept
{
    float* re = d.scratchRe;
    float* im = d.scratchIm;
    const int oldest = d.quarterPos;

    double mean = 0.0;
    for (float v : d.varianceRing)
        mean += dbl (v);
    mean /= 128.0;

    for (int k = 0; k < 256; ++k)
    {
        re[k] = 0.0f;
        im[k] = 0.0f;
    }
    if (mean > 0.0)
        for (int k = 0; k < 128; ++k)
            re[k] = static_cast<float> (dbl (ringAt (d.varianceRing, 128, oldest, k)) / mean - 1.0);

    fftRadix2 (re, im, 256);
    powerSpectrum (re, im, 256);

    // The autocorrelation is linear in the power spectrum, so the weighted sum of this and
    // the two previous autocorrelations is the transform of the weighted power spectra.
    for (int k = 0; k < 256; ++k)
    {
        const float current = re[k];
        re[k] = current + 0.5f * d.variancePower1[k] + 0.25f * d.variancePower2[k];
        d.variancePower2[k] = d.variancePower1[k];
        d.variancePower1[k] = current;
    }
    fftRadix2 (re, im, 256);

    if (mean <= 0.0 || re[0] == 0.0f)
        return 0.0f;
    float best = 0.0f;
    for (int lag = 10; lag <= 127; ++lag)
        best = std::max (best, re[lag]);
    return best / re[0];
}

float featureF7 (DIInstance& d) noexcept
{
    float* re = d.scratchRe;
    float* im = d.scratchIm;
    const int oldest = d.quarterPos;

    double mean = 0.0;
    for (int k = 0; k < 128; ++k)
        mean += dbl (d.energyHistory[k]) + dbl (d.energyA[k]);
    mean /= 256.0;

    for (int k = 0; k < 128; ++k)
    {
        re[k] = static_cast<float> (dbl (d.energyHistory[k]) - mean);
        re[128 + k] = static_cast<float> (dbl (ringAt (d.energyA, 128, oldest, k)) - mean);
    }
    for (int k = 0; k < 512; ++k)
    {
        if (k >= 256)
            re[k] = 0.0f;
        im[k] = 0.0f;
    }

    // Keep the history consecutive with the ring: drop its 32 oldest values and append the
    // ring's 32 oldest entries, which the next eight frames overwrite.
    std::memmove (d.energyHistory, d.energyHistory + 32, 96 * sizeof (float));
    for (int k = 0; k < 32; ++k)
        d.energyHistory[96 + k] = ringAt (d.energyA, 128, oldest, k);

    fftRadix2 (re, im, 512);
    powerSpectrum (re, im, 512);
    fftRadix2 (re, im, 512);

    if (re[0] <= 0.0f)
        return 0.0f;
    float best = 0.0f;
    for (int lag = 30; lag <= 255; ++lag)
        best = std::max (best, re[lag]);
    return best / re[0];
}

struct Stump
{
    int feature; // 1..7
    float threshold;
    float below;
    float otherwise;
};

constexpr Stump kStumps[20] = {
    { 1, 5.694554f, -1.123807f, 1.123807f },  { 4, 1.44407f, -0.765697f, 0.765697f },
    { 5, 0.844887f, 0.412701f, -0.412701f },  { 1, 5.807882f, -0.42657f, 0.42657f },
    { 7, 0.24544f, 0.458908f, -0.458908f },   { 6, 0.200922f, 0.32631f, -0.32631f },
    { 6, 0.196127f, 0.292287f, -0.292287f },  { 1, 5.82425f, -0.306604f, 0.306604f },
    { 5, 0.862523f, 0.262362f, -0.262362f },  { 2, -10.885657f, -0.14712f, 0.14712f },
    { 3, 6.042284f, -0.084314f, 0.084314f },  { 1, 5.820881f, -0.077929f, 0.077929f },
    { 6, 0.194203f, 0.046505f, -0.046505f },  { 3, 5.974709f, -0.101153f, 0.101153f },
    { 1, 5.818805f, -0.023984f, 0.023984f },  { 6, 0.194148f, 0.014321f, -0.014321f },
    { 5, 0.866923f, 0.045337f, -0.045337f },  { 6, 0.194921f, 0.022334f, -0.022334f },
    { 1, 5.820068f, -0.015777f, 0.015777f },  { 5, 0.868066f, 0.01912f, -0.01912f },
};

void decide (DIInstance& d) noexcept
{
    float f[8] {};
    f[1] = featureF1 (d);
    f[2] = featureF2 (d);
    f[3] = featureF3 (d);
    f[4] = featureF4 (d);
    f[5] = featureF5 (d);
    f[6] = featureF6 (d);
    f[7] = featureF7 (d);

    float score = 0.0f;
    for (const auto& s : kStumps)
        score += (f[s.feature] - s.threshold < 0.0f) ? s.below : s.otherwise;

    d.scoreRing[d.scorePos] = score;
    d.scorePos = (d.scorePos + 1) & 3;
    const float sum = d.scoreRing[0] + d.scoreRing[1] + d.scoreRing[2] + d.scoreRing[3];
    d.decision = sum >= 0.0f ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Resampling: 1024 outputs at 16 kHz from d.frameInput. Returns the input samples consumed.
//
// Every output is the sum over the taps of coefficient times delay-line sample, walking back
// from the newest sample; the walk is split where it wraps round the delay line, and within
// each of the two runs taps go four at a time into four partial sums (a run's last one to
// three taps into the first), which are then added as (s0 + s1) + (s2 + s3). The products
// of two floats are exact in double precision, so these sums fix the result to the bit.

int resampleFrameGeneral (DIInstance& d) noexcept
{
    const int L = d.setup.interpolation;
    const int M = d.setup.decimation;
    const int length = d.setup.filterLength;
    const float* h = d.coefficients;
    int used = 0;

    for (int n = 0; n < kClassifierFrame; ++n)
    {
        // Tap k (coefficient r + kL) meets the sample k steps older than the newest.
        const int r = d.phase;
        const int taps = (length - r + L - 1) / L;
        const float* line = d.delayLine;
        double acc0 = 0.0, acc1 = 0.0, acc2 = 0.0, acc3 = 0.0;
        int k = 0;
        for (int run = 0; run < 2; ++run)
        {
            const int newest = run == 0 ? d.delayPos : d.delayPos + d.setup.delayLength;
            const int end = std::min (taps, newest + 1);
            for (; k + 3 < end; k += 4)
            {
                acc0 += dbl (h[r + k * L]) * dbl (line[newest - k]);
                acc1 += dbl (h[r + (k + 1) * L]) * dbl (line[newest - k - 1]);
                acc2 += dbl (h[r + (k + 2) * L]) * dbl (line[newest - k - 2]);
                acc3 += dbl (h[r + (k + 3) * L]) * dbl (line[newest - k - 3]);
            }
            for (; k < end; ++k)
                acc0 += dbl (h[r + k * L]) * dbl (line[newest - k]);
        }
        const double acc = (acc0 + acc1) + (acc2 + acc3);
        d.frame[n] = static_cast<float> (acc);

        d.phase += M;
        while (d.phase >= L)
        {
            d.phase -= L;
            d.delayPos = (d.delayPos + 1) & d.delayMask;
            d.delayLine[d.delayPos] = d.frameInput[used++];
        }
    }
    return used;
}

// The integer-ratio case (L = 1, every output one phase): the same sums, with the frame's
// input laid out newest first in double precision (decimatorInput) so that tap k of an
// output sits k entries after the output's newest sample. The delay position, and with it
// the split of the walk, repeats every 'period' outputs; outputs n, n + period, n + 2 period
// and n + 3 period therefore share the order of their additions and are computed together,
// which gives the vector unit eight independent sums (two lanes each of the four partial
// sums) instead of one output's chain of dependent additions.
bool decimatorApplies (const DIInstance& d) noexcept
{
    const int size = d.setup.delayLength;
    const int M = d.setup.decimation;
    int period = size;
    while (period % 2 == 0 && (period / 2) * M % size == 0)
        period /= 2;
    return d.setup.interpolation == 1 && d.phase == 0 && d.setup.filterLength <= kMaxDecimatorTaps
        && d.setup.filterLength <= size && d.setup.framesIn == kClassifierFrame * M
        && d.setup.framesIn + d.setup.filterLength <= kMaxDecimatorInput && period * M % size == 0
        && kClassifierFrame % (4 * period) == 0;
}

// Four outputs of one delay position: x[j][k] is the sample tap k of output j meets; the
// walk splits at 'split'. Each output's four partial sums are the lanes of one vector.
ZV_ALWAYS_INLINE void decimateFour (const double* h, const double* const x[4], int split, int taps, float* out,
                                    int outStride) noexcept
{
    using zv::simd::Doubles4;
    Doubles4 s0 {}, s1 {}, s2 {}, s3 {};
    const double* x0 = x[0];
    const double* x1 = x[1];
    const double* x2 = x[2];
    const double* x3 = x[3];
    int k = 0;
    for (int run = 0, end = split; run < 2; ++run, end = taps)
    {
        for (; k + 3 < end; k += 4)
        {
            Doubles4 hk, v0, v1, v2, v3;
            std::memcpy (&hk, h + k, sizeof (hk));
            std::memcpy (&v0, x0 + k, sizeof (v0));
            std::memcpy (&v1, x1 + k, sizeof (v1));
            std::memcpy (&v2, x2 + k, sizeof (v2));
            std::memcpy (&v3, x3 + k, sizeof (v3));
            s0 += hk * v0;
            s1 += hk * v1;
            s2 += hk * v2;
            s3 += hk * v3;
        }
        // A run's last taps go into the first partial sum only.
        for (; k < end; ++k)
        {
            s0[0] += h[k] * x0[k];
            s1[0] += h[k] * x1[k];
            s2[0] += h[k] * x2[k];
            s3[0] += h[k] * x3[k];
        }
    }
    out[0] = static_cast<float> ((s0[0] + s0[1]) + (s0[2] + s0[3]));
    out[outStride] = static_cast<float> ((s1[0] + s1[1]) + (s1[2] + s1[3]));
    out[2 * outStride] = static_cast<float> ((s2[0] + s2[1]) + (s2[2] + s2[3]));
    out[3 * outStride] = static_cast<float> ((s3[0] + s3[1]) + (s3[2] + s3[3]));
}

// With fused multiply-add the vector unit takes two products and sums per cycle, but each
// sum still waits for its previous addition: four partial-sum vectors (one group of four
// outputs) keep it half busy. Two groups therefore walk their taps side by side. Their
// splits differ, so each walk keeps its own place: run 0 over taps [0, split), run 1 over
// [split, taps), each in whole steps of four taps (one per lane) and then the run's last one
// to three taps into lane 0, the order of decimateFour. A fused multiply-add gives the same
// sum as a product then an addition here, because the product of two floats is exact in
// double precision: only the addition rounds, in both.
struct TapWalk
{
    int k = 0;     // next tap
    int steps = 0; // whole steps left in the current run
    int run = 0;   // 0 or 1; 2 once every tap is added
    int split = 0;
    int taps = 0;

    TapWalk (int splitAt, int tapCount) noexcept : steps (splitAt / 4), split (splitAt), taps (tapCount) {}
    bool done() const noexcept { return run == 2; }
};

// Adds the current run's last taps of a walk into lane 0 and moves the walk to its next run.
ZV_ALWAYS_INLINE void finishRun (TapWalk& w, const double* h, const double* const x[4], zv::simd::Doubles4 s[4]) noexcept
{
    const int end = w.run == 0 ? w.split : w.taps;
    for (; w.k < end; ++w.k)
        for (int j = 0; j < 4; ++j)
            s[j][0] += h[w.k] * x[j][w.k];
    ++w.run;
    w.steps = w.run == 1 ? (w.taps - w.split) / 4 : 0;
}

ZV_ALWAYS_INLINE zv::simd::Doubles4 loadDoubles (const double* p) noexcept
{
    zv::simd::Doubles4 v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

// n whole steps of one walk, or of two side by side.
ZV_ALWAYS_INLINE void wholeSteps (TapWalk& w, int n, const double* h, const double* const x[4], zv::simd::Doubles4 s[4]) noexcept
{
    for (int i = 0; i < n; ++i, w.k += 4)
    {
        const auto hk = loadDoubles (h + w.k);
        for (int j = 0; j < 4; ++j)
            s[j] += hk * loadDoubles (x[j] + w.k);
    }
    w.steps -= n;
}

ZV_ALWAYS_INLINE void wholeSteps (TapWalk& a, TapWalk& b, int n, const double* h, const double* const xa[4],
                                  zv::simd::Doubles4 sa[4], const double* const xb[4], zv::simd::Doubles4 sb[4]) noexcept
{
    for (int i = 0; i < n; ++i, a.k += 4, b.k += 4)
    {
        const auto ha = loadDoubles (h + a.k);
        const auto hb = loadDoubles (h + b.k);
        for (int j = 0; j < 4; ++j)
        {
            sa[j] += ha * loadDoubles (xa[j] + a.k);
            sb[j] += hb * loadDoubles (xb[j] + b.k);
        }
    }
    a.steps -= n;
    b.steps -= n;
}

ZV_ALWAYS_INLINE void storeOutputs (const zv::simd::Doubles4 s[4], float* out, int outStride) noexcept
{
    for (int j = 0; j < 4; ++j)
        out[j * outStride] = static_cast<float> ((s[j][0] + s[j][1]) + (s[j][2] + s[j][3]));
}

// Walks two groups to their ends: a walk at the end of a run finishes it, a walk whose
// partner is done goes on alone, and while both have whole steps left `together` moves them.
template <typename Together>
ZV_ALWAYS_INLINE void walkPair (TapWalk& a, TapWalk& b, const double* h, const double* const xa[4],
                                zv::simd::Doubles4 sa[4], const double* const xb[4], zv::simd::Doubles4 sb[4],
                                Together&& together) noexcept
{
    while (! a.done() || ! b.done())
    {
        if (! a.done() && a.steps == 0)
            finishRun (a, h, xa, sa);
        else if (! b.done() && b.steps == 0)
            finishRun (b, h, xb, sb);
        else if (a.done())
            wholeSteps (b, b.steps, h, xb, sb);
        else if (b.done())
            wholeSteps (a, a.steps, h, xa, sa);
        else
            together();
    }
}

// Two groups of four outputs (x and split as for decimateFour) side by side.
ZV_ALWAYS_INLINE void decimateEight (const double* h, const double* const xa[4], int splitA, const double* const xb[4],
                                     int splitB, int taps, float* outA, float* outB, int outStride) noexcept
{
    using zv::simd::Doubles4;
    Doubles4 sa[4] {}, sb[4] {};
    TapWalk a (splitA, taps), b (splitB, taps);

    // Both walks start at tap 0: until the first split their steps load the same taps.
    const int shared = std::min (a.steps, b.steps);
    for (int i = 0; i < shared; ++i, a.k += 4)
    {
        const auto hk = loadDoubles (h + a.k);
        for (int j = 0; j < 4; ++j)
        {
            sa[j] += hk * loadDoubles (xa[j] + a.k);
            sb[j] += hk * loadDoubles (xb[j] + a.k);
        }
    }
    b.k = a.k;
    a.steps -= shared;
    b.steps -= shared;

    walkPair (a, b, h, xa, sa, xb, sb, [&]() __attribute__ ((always_inline)) {
        wholeSteps (a, b, std::min (a.steps, b.steps), h, xa, sa, xb, sb);
    });
    storeOutputs (sa, outA, outStride);
    storeOutputs (sb, outB, outStride);
}

// The four outputs that share output n's delay position, and their split.
struct OutputGroup
{
    const double* x[4];
    int split;
};

ZV_ALWAYS_INLINE OutputGroup outputGroup (const double* x, int n, int taps, int framesIn, int M, int period, int delayPos,
                                          int mask) noexcept
{
    // Output n's newest sample is the one M n samples into the frame's input (the delay
    // line's newest for n = 0); its walk wraps round the delay line after delayPos + 1 taps.
    const int groupStride = period * M;
    const int position = (delayPos + n * M) & mask;
    const double* newest = x + framesIn - n * M;
    return { { newest, newest - groupStride, newest - 2 * groupStride, newest - 3 * groupStride },
             std::min (taps, position + 1) };
}

// All outputs of the frame, four delay-position groups at a time (the 4 period outputs of
// one pass; a frame is a whole number of passes).
ZV_ALWAYS_INLINE void decimateFrame (const double* h, const double* x, int taps, int framesIn, int M, int period,
                                     int delayPos, int mask, float* frame) noexcept
{
    for (int base = 0; base < kClassifierFrame; base += 4 * period)
        for (int n = base; n < base + period; ++n)
        {
            const auto g = outputGroup (x, n, taps, framesIn, M, period, delayPos, mask);
            decimateFour (h, g.x, g.split, taps, frame + n, period);
        }
}

// The same outputs, two neighbouring groups at a time (when pairs sharing their samples do
// not fit the frame).
ZV_ALWAYS_INLINE void decimateFramePaired (const double* h, const double* x, int taps, int framesIn, int M, int period,
                                           int delayPos, int mask, float* frame) noexcept
{
    for (int base = 0; base < kClassifierFrame; base += 4 * period)
    {
        int n = base;
        for (; n + 1 < base + period; n += 2)
        {
            const auto a = outputGroup (x, n, taps, framesIn, M, period, delayPos, mask);
            const auto b = outputGroup (x, n + 1, taps, framesIn, M, period, delayPos, mask);
            decimateEight (h, a.x, a.split, b.x, b.split, taps, frame + n, frame + n + 1, period);
        }
        if (n < base + period)
        {
            const auto g = outputGroup (x, n, taps, framesIn, M, period, delayPos, mask);
            decimateFour (h, g.x, g.split, taps, frame + n, period);
        }
    }
}

// A vector the compiler must hold in a register at this point (used where GCC would
// otherwise fold one load into two multiply-adds and so load it twice; the inline
// assembly's register is an AVX one once this is inlined into the AVX2 copy). Clang checks
// the operand's size before inlining and keeps such a load in a register by itself.
ZV_ALWAYS_INLINE void keepInRegister (zv::simd::Doubles4& v) noexcept
{
#if defined(__clang__)
    (void) v;
#else
    asm ("" : "+x"(v));
#endif
}

// storeOutputs for four outputs at once: the partial sums transposed so that lane j of
// vector l holds output j's partial sum l, then (s0 + s1) + (s2 + s3) in every lane.
ZV_ALWAYS_INLINE void storeOutputsTransposed (const zv::simd::Doubles4 s[4], float* out, int outStride) noexcept
{
    using zv::simd::Doubles4;
    typedef float Floats4 __attribute__ ((vector_size (16)));
    const Doubles4 t0 = __builtin_shufflevector (s[0], s[1], 0, 4, 2, 6);
    const Doubles4 t1 = __builtin_shufflevector (s[0], s[1], 1, 5, 3, 7);
    const Doubles4 t2 = __builtin_shufflevector (s[2], s[3], 0, 4, 2, 6);
    const Doubles4 t3 = __builtin_shufflevector (s[2], s[3], 1, 5, 3, 7);
    const Doubles4 p0 = __builtin_shufflevector (t0, t2, 0, 1, 4, 5);
    const Doubles4 p1 = __builtin_shufflevector (t1, t3, 0, 1, 4, 5);
    const Doubles4 p2 = __builtin_shufflevector (t0, t2, 2, 3, 6, 7);
    const Doubles4 p3 = __builtin_shufflevector (t1, t3, 2, 3, 6, 7);
    const Floats4 f = __builtin_convertvector ((p0 + p1) + (p2 + p3), Floats4);
    for (int j = 0; j < 4; ++j)
        out[j * outStride] = f[j];
}

// Pairs of groups that share their sample loads. With fused multiply-add the vector unit
// takes two products per cycle but only two loads: a group's step (one tap vector, four
// sample vectors, four products) is bound by its loads. Group n + q, where q M is a whole
// number of steps D (q = 4 at 48 kHz: D = 12), meets with its tap k + D the sample that
// group n meets with its tap k; walking both over the same samples, one load of each
// sample vector serves both groups' products, six loads per eight products. Offsets below
// are counted in samples from group a's newest samples xa[j]; group b's tap k sits at k - D.
// s[j] are a group's four partial-sum vectors, one per output.

// n whole steps of one group, alone.
ZV_ALWAYS_INLINE void stepsAlone (const double* h, const double* const xa[4], int offset, int n,
                                  zv::simd::Doubles4 s[4]) noexcept
{
    for (int i = 0; i < n; ++i, h += 4, offset += 4)
    {
        const auto hk = loadDoubles (h);
        for (int j = 0; j < 4; ++j)
            s[j] += hk * loadDoubles (xa[j] + offset);
    }
}

// n whole steps of both groups over the same samples, each with its own taps.
ZV_ALWAYS_INLINE void stepsShared (const double* ha, const double* hb, const double* const xa[4], int offset, int n,
                                   zv::simd::Doubles4 sa[4], zv::simd::Doubles4 sb[4]) noexcept
{
    for (int i = 0; i < n; ++i, ha += 4, hb += 4, offset += 4)
    {
        const auto ta = loadDoubles (ha);
        const auto tb = loadDoubles (hb);
        for (int j = 0; j < 4; ++j)
        {
            auto v = loadDoubles (xa[j] + offset);
            // In a register: the compiler would otherwise fold the load into both
            // products and load each sample vector twice.
            keepInRegister (v);
            sa[j] += ta * v;
            sb[j] += tb * v;
        }
    }
}

// A run's last r taps into the first partial sum, one after the other. The tap and the
// sample sit in lane 0 of vectors whose other lanes are zero: those lanes add +0, which
// leaves a partial sum unchanged (a sum of products starting from +0 is never -0).
ZV_ALWAYS_INLINE zv::simd::Doubles4 laneZero (double v) noexcept
{
    return zv::simd::Doubles4 { v, 0.0, 0.0, 0.0 };
}

ZV_ALWAYS_INLINE void tailAlone (const double* h, const double* const xa[4], int offset, int r,
                                 zv::simd::Doubles4 s[4]) noexcept
{
    for (int t = 0; t < r; ++t)
    {
        const auto hk = laneZero (h[t]);
        for (int j = 0; j < 4; ++j)
            s[j] += hk * laneZero (xa[j][offset + t]);
    }
}

ZV_ALWAYS_INLINE void tailShared (const double* ha, const double* hb, const double* const xa[4], int offset, int r,
                                  zv::simd::Doubles4 sa[4], zv::simd::Doubles4 sb[4]) noexcept
{
    for (int t = 0; t < r; ++t)
    {
        const auto ta = laneZero (ha[t]);
        const auto tb = laneZero (hb[t]);
        for (int j = 0; j < 4; ++j)
        {
            const auto v = laneZero (xa[j][offset + t]);
            sa[j] += ta * v;
            sb[j] += tb * v;
        }
    }
}

// The general case of two groups whose samples lie D apart: each walk keeps its own place
// (as in decimateEight); where both are in whole steps at the same sample they go
// together, elsewhere the one behind goes on alone up to the other (or to its run's end
// when they cannot meet in this run).
ZV_ALWAYS_INLINE void decimateEightSharingSamples (const double* h, const double* const xa[4], int splitA, int splitB,
                                                   int D, int taps, float* outA, float* outB, int outStride) noexcept
{
    using zv::simd::Doubles4;
    Doubles4 sa[4] {}, sb[4] {};
    const double* const xb[4] = { xa[0] - D, xa[1] - D, xa[2] - D, xa[3] - D };
    TapWalk a (splitA, taps), b (splitB, taps);

    walkPair (a, b, h, xa, sa, xb, sb, [&]() __attribute__ ((always_inline)) {
        const int gap = b.k - D - a.k; // b's next sample relative to a's
        if (gap == 0)
        {
            const int n = std::min (a.steps, b.steps);
            stepsShared (h + a.k, h + b.k, xa, a.k, n, sa, sb);
            a.k += 4 * n, b.k += 4 * n;
            a.steps -= n, b.steps -= n;
        }
        else if (gap < 0)
            wholeSteps (b, gap % 4 == 0 ? std::min (b.steps, -gap / 4) : b.steps, h, xb, sb);
        else
            wholeSteps (a, gap % 4 == 0 ? std::min (a.steps, gap / 4) : a.steps, h, xa, sa);
    });
    storeOutputsTransposed (sa, outA, outStride);
    storeOutputsTransposed (sb, outB, outStride);
}

// Two groups whose samples lie D apart (D = 4 Ds): b's tap k + D meets the sample of a's
// tap k. In the common cases their walks line up, and the whole pair is a fixed sequence:
//  - both split, b's split D after a's (b's run 1 possibly empty): b's first D taps alone,
//    both run 0s over the same samples, both run-0 tails (same samples), both run 1s over
//    the same samples until b's ends, b's tail, the rest of a's run 1 alone, a's tail;
//  - neither split: b's first D taps alone, both together until b reaches its last whole
//    step, b's tail, a's last D taps of whole steps alone, a's tail.
// Anything else goes the general way. Each group adds its taps in the order of decimateFour.
ZV_ALWAYS_INLINE void decimatePairSharingSamples (const double* h, const double* const xa[4], int splitA, int splitB,
                                                  int D, int taps, float* outA, float* outB, int outStride) noexcept
{
    using zv::simd::Doubles4;
    const int Ds = D / 4;
    if (splitB == splitA + D)
    {
        Doubles4 sa[4] {}, sb[4] {};
        const int steps0 = splitA / 4, rest0 = splitA % 4;
        const int steps1 = (taps - splitA) / 4, rest1 = (taps - splitA) % 4;
        const int together1 = steps1 - Ds; // b's whole steps of run 1
        stepsAlone (h, xa, -D, Ds, sb);
        stepsShared (h, h + D, xa, 0, steps0, sa, sb);
        tailShared (h + 4 * steps0, h + 4 * steps0 + D, xa, 4 * steps0, rest0, sa, sb);
        stepsShared (h + splitA, h + splitB, xa, splitA, together1, sa, sb);
        const int offset = splitA + 4 * together1;
        tailAlone (h + offset + D, xa, offset, rest1, sb);
        stepsAlone (h + offset, xa, offset, Ds, sa);
        tailAlone (h + splitA + 4 * steps1, xa, splitA + 4 * steps1, rest1, sa);
        storeOutputsTransposed (sa, outA, outStride);
        storeOutputsTransposed (sb, outB, outStride);
    }
    else if (splitA == taps && splitB == taps)
    {
        Doubles4 sa[4] {}, sb[4] {};
        const int steps = taps / 4, rest = taps % 4;
        stepsAlone (h, xa, -D, Ds, sb);
        stepsShared (h, h + D, xa, 0, steps - Ds, sa, sb);
        tailAlone (h + 4 * steps, xa, 4 * steps - D, rest, sb);
        stepsAlone (h + 4 * (steps - Ds), xa, 4 * (steps - Ds), Ds, sa);
        tailAlone (h + 4 * steps, xa, 4 * steps, rest, sa);
        storeOutputsTransposed (sa, outA, outStride);
        storeOutputsTransposed (sb, outB, outStride);
    }
    else
        decimateEightSharingSamples (h, xa, splitA, splitB, D, taps, outA, outB, outStride);
}

// The outputs in pairs of groups q apart, q the smallest count whose input advance q M is a
// whole number of steps; a frame that cannot be cut so goes two neighbouring groups at a time.
ZV_ALWAYS_INLINE void decimateFrameSharing (const double* h, const double* x, int taps, int framesIn, int M, int period,
                                            int delayPos, int mask, float* frame) noexcept
{
    const int q = M % 2 != 0 ? 4 : (M % 4 != 0 ? 2 : 1);
    if (period % (2 * q) != 0)
    {
        decimateFramePaired (h, x, taps, framesIn, M, period, delayPos, mask, frame);
        return;
    }
    for (int base = 0; base < kClassifierFrame; base += 4 * period)
        for (int block = base; block < base + period; block += 2 * q)
            for (int n = block; n < block + q; ++n)
            {
                const auto a = outputGroup (x, n, taps, framesIn, M, period, delayPos, mask);
                const auto b = outputGroup (x, n + q, taps, framesIn, M, period, delayPos, mask);
                decimatePairSharingSamples (h, a.x, a.split, b.split, q * M, taps, frame + n, frame + n + q, period);
            }
}

// The frame's input, newest first and in double precision, in front of the delay line's
// samples (already in x from framesIn on).
ZV_ALWAYS_INLINE void widenReversed (const float* input, int framesIn, double* x) noexcept
{
    for (int j = 0; j < framesIn; ++j)
        x[j] = dbl (input[framesIn - 1 - j]);
}

void decimateFrameBaseline (const double* h, const float* input, double* x, int taps, int framesIn, int M, int period,
                            int delayPos, int mask, float* frame) noexcept
{
    widenReversed (input, framesIn, x);
    decimateFrame (h, x, taps, framesIn, M, period, delayPos, mask, frame);
}

#if ZV_SIMD_AVX_CLONES
ZV_TARGET_AVX void decimateFrameAvx (const double* h, const float* input, double* x, int taps, int framesIn, int M,
                                     int period, int delayPos, int mask, float* frame) noexcept
{
    widenReversed (input, framesIn, x);
    decimateFrame (h, x, taps, framesIn, M, period, delayPos, mask, frame);
}

ZV_TARGET_AVX2_FMA void decimateFrameFma (const double* h, const float* input, double* x, int taps, int framesIn, int M,
                                          int period, int delayPos, int mask, float* frame) noexcept
{
    widenReversed (input, framesIn, x);
    decimateFrameSharing (h, x, taps, framesIn, M, period, delayPos, mask, frame);
}
#endif

// The first entry of an array of doubles that lies on a 32-byte boundary (the arrays have
// four entries to spare).
double* vectorAligned (double* p) noexcept
{
    const auto address = reinterpret_cast<std::uintptr_t> (p);
    return p + ((32 - address % 32) % 32) / sizeof (double);
}

int resampleFrameDecimating (DIInstance& d) noexcept
{
    const int M = d.setup.decimation;
    const int taps = d.setup.filterLength;
    const int framesIn = d.setup.framesIn;
    const int size = d.setup.delayLength;
    const int mask = d.delayMask;
    int period = size;
    while (period % 2 == 0 && (period / 2) * M % size == 0)
        period /= 2;

    // Newest first: the frame's input (widened by the decimating copy), then the delay line
    // from its newest sample back.
    double* x = vectorAligned (d.decimatorInput);
    const double* h = vectorAligned (d.decimatorTaps);
    for (int i = 0; i < taps; ++i)
        x[framesIn + i] = dbl (d.delayLine[(d.delayPos - i) & mask]);

#if ZV_SIMD_AVX_CLONES
    if (zv::simd::useFma())
        decimateFrameFma (h, d.frameInput, x, taps, framesIn, M, period, d.delayPos, mask, d.frame);
    else if (zv::simd::useAvx())
        decimateFrameAvx (h, d.frameInput, x, taps, framesIn, M, period, d.delayPos, mask, d.frame);
    else
#endif
        decimateFrameBaseline (h, d.frameInput, x, taps, framesIn, M, period, d.delayPos, mask, d.frame);

    // The delay line afterwards holds the last samples of the frame's input.
    const int keep = std::min (framesIn, size);
    int pos = (d.delayPos + framesIn - keep) & mask;
    for (int i = framesIn - keep; i < framesIn; ++i)
    {
        pos = (pos + 1) & mask;
        d.delayLine[pos] = d.frameInput[i];
    }
    d.delayPos = pos;
    return framesIn;
}

int resampleFrame (DIInstance& d) noexcept
{
    if (decimatorApplies (d))
        return resampleFrameDecimating (d);
    return resampleFrameGeneral (d);
}

void analyseFrame (DIInstance& d) noexcept
{
    HalfFrameSums halves[2];
    frameMeasures (d, halves);
    spectralSlope (d, d.frame, halves[0]);
    spectralSlope (d, d.frame + 512, halves[1]);
    spectralFlux (d);

    const int before = d.frameCounter;
    d.frameCounter += 1;
    if (before == 7)
    {
        decide (d);
        d.frameCounter = 0;
    }
}
} // namespace

// -------------------------------------------------------------------------------------------

const float* classifierConstants() noexcept
{
    static const ConstantTable table;
    return table.values.data();
}

const ResamplerSetup& resamplerSetupFor (int sampleRate) noexcept
{
    if (sampleRate == 44100)
        return kSetup44100;
    if (sampleRate == 32000)
        return kSetup32000;
    return kSetup48000;
}

std::size_t di_get_memory_size (int sampleRate, uint32_t maxBlock) noexcept
{
    const auto& s = resamplerSetupFor (sampleRate);
    const std::size_t framesIn = static_cast<std::size_t> (s.framesIn);
    const std::size_t ring = std::max (framesIn, static_cast<std::size_t> (maxBlock)) * 2;
    return (ring + static_cast<std::size_t> (s.delayLength) + framesIn) * sizeof (float) + kClassifierFixedBytes;
}

DIInstance* di_init (void* memory, std::size_t size, int sampleRate, uint32_t maxBlock) noexcept
{
    if (memory == nullptr || reinterpret_cast<std::uintptr_t> (memory) % alignof (DIInstance) != 0
        || size < di_get_memory_size (sampleRate, maxBlock))
        return nullptr;

    const float* table = classifierConstants();
    transformTwiddles(); // built here, not on the first transform
    zv::simd::useAvx();
    zv::simd::useFma();
    const auto& s = resamplerSetupFor (sampleRate);

    std::memset (memory, 0, kClassifierFixedBytes);
    auto* d = new (memory) DIInstance();

    d->setup = s;
    d->coefficients = table + s.tableOffset;
    d->tapsPerPhase = (s.filterLength + s.interpolation - 1) / s.interpolation;
    d->delayMask = s.delayLength - 1;
    if (s.interpolation == 1)
        for (int k = 0; k < std::min (s.filterLength, kMaxDecimatorTaps); ++k)
            vectorAligned (d->decimatorTaps)[k] = dbl (d->coefficients[k]);

    auto* variable = reinterpret_cast<float*> (static_cast<unsigned char*> (memory) + kClassifierFixedBytes);
    d->ringCapacity = std::max (s.framesIn, static_cast<int32_t> (maxBlock)) * 2;
    d->inputRing = variable;
    d->delayLine = variable + d->ringCapacity;
    d->frameInput = d->delayLine + s.delayLength;
    std::memset (variable, 0, (static_cast<std::size_t> (d->ringCapacity) + static_cast<std::size_t> (s.delayLength)
                                  + static_cast<std::size_t> (s.framesIn)) * sizeof (float));

    for (float& p : d->peakRing)
        p = 32768.0f;
    d->frameCounter = -24;
    d->decision = -1;
    return d;
}

int di_process (DIInstance* d, const float* samples) noexcept
{
    if (d == nullptr || samples == nullptr)
        return -1;

    // Append, scaled to 16-bit range (in at most two contiguous pieces).
    {
        const int write = (d->ringRead + d->ringCount) % d->ringCapacity;
        const int first = std::min (kClassifierSubBlock, d->ringCapacity - write);
        for (int i = 0; i < first; ++i)
            d->inputRing[write + i] = samples[i] * 32768.0f;
        for (int i = first; i < kClassifierSubBlock; ++i)
            d->inputRing[i - first] = samples[i] * 32768.0f;
        d->ringCount += kClassifierSubBlock;
    }

    const int framesIn = d->setup.framesIn;
    while (d->ringCount >= framesIn - d->carried)
    {
        const int take = framesIn - d->carried;
        const int first = std::min (take, d->ringCapacity - d->ringRead);
        std::memcpy (d->frameInput + d->carried, d->inputRing + d->ringRead, static_cast<std::size_t> (first) * sizeof (float));
        std::memcpy (d->frameInput + d->carried + first, d->inputRing, static_cast<std::size_t> (take - first) * sizeof (float));
        d->ringRead = (d->ringRead + take) % d->ringCapacity;
        d->ringCount -= take;

        if (largestMagnitude (d->frameInput, framesIn) < 1.0f)
            std::memset (d->frameInput, 0, static_cast<std::size_t> (framesIn) * sizeof (float));

        const int used = resampleFrame (*d);
        d->carried = framesIn - used;
        if (d->carried > 0)
            std::memmove (d->frameInput, d->frameInput + used, static_cast<std::size_t> (d->carried) * sizeof (float));

        analyseFrame (*d);
    }
    return d->decision;
}

void computeSpectralSlope (DIInstance* d, const float* x) noexcept
{
    HalfFrameSums sums;
    for (int i = 0; i < 512; ++i)
    {
        sums.sumAbs += dbl (std::abs (x[i]));
        sums.peak = std::max (sums.peak, std::abs (x[i]));
        sums.sum += dbl (x[i]);
    }
    spectralSlope (*d, x, sums);
}

namespace
{
// One stage of the transform, butterflies (i, i + half) of every block side by side in the
// lanes of V (half a multiple of its lane count).
template <typename V>
ZV_ALWAYS_INLINE void butterflies (float* re, float* im, const float* wr, const float* wi, int n, int half) noexcept
{
    constexpr int lanes = static_cast<int> (sizeof (V) / sizeof (float));
    using zv::simd::loadVector;
    using zv::simd::storeVector;
    const int m = 2 * half;
    for (int block = 0; block < n; block += m)
        for (int j = 0; j < half; j += lanes)
        {
            const int i = block + j;
            const int k = i + half;
            const V xr = loadVector<V> (re + i), xi = loadVector<V> (im + i);
            const V yr = loadVector<V> (re + k), yi = loadVector<V> (im + k);
            const V cr = loadVector<V> (wr + j), ci = loadVector<V> (wi + j);
            const V tr = xr - yr;
            const V ti = xi - yi;
            storeVector (re + i, xr + yr);
            storeVector (im + i, xi + yi);
            storeVector (re + k, tr * cr - ti * ci);
            storeVector (im + k, tr * ci + ti * cr);
        }
}

// Two stages in one pass: the stage of length 2 half and the one of length half after it,
// on the four points a, a + q, a + 2q, a + 3q (q = half / 2) that they combine, kept in
// registers between the stages. Every point goes through the same butterflies, operation
// for operation, as with one pass per stage; only the stores and loads in between are gone
// (the butterflies are bound by their stores).
template <typename V>
ZV_ALWAYS_INLINE void butterfliesTwoStages (float* re, float* im, const float* wr1, const float* wi1, const float* wr2,
                                            const float* wi2, int n, int half) noexcept
{
    constexpr int lanes = static_cast<int> (sizeof (V) / sizeof (float));
    using zv::simd::loadVector;
    using zv::simd::storeVector;
    // One butterfly: (x, y) becomes (x + y, (x - y) w).
    const auto butterfly = [] (V& xr, V& xi, V& yr, V& yi, const V& cr, const V& ci) noexcept {
        const V tr = xr - yr;
        const V ti = xi - yi;
        xr = xr + yr;
        xi = xi + yi;
        yr = tr * cr - ti * ci;
        yi = tr * ci + ti * cr;
    };
    const int m = 2 * half;
    const int q = half / 2;
    for (int block = 0; block < n; block += m)
        for (int j = 0; j < q; j += lanes)
        {
            const int a = block + j, b = a + q, c = a + 2 * q, d = a + 3 * q;
            V ar = loadVector<V> (re + a), ai = loadVector<V> (im + a), br = loadVector<V> (re + b), bi = loadVector<V> (im + b);
            V cr = loadVector<V> (re + c), ci = loadVector<V> (im + c), dr = loadVector<V> (re + d), di = loadVector<V> (im + d);
            const V w1r = loadVector<V> (wr1 + j), w1i = loadVector<V> (wi1 + j);
            const V w3r = loadVector<V> (wr1 + j + q), w3i = loadVector<V> (wi1 + j + q);
            butterfly (ar, ai, cr, ci, w1r, w1i);
            butterfly (br, bi, dr, di, w3r, w3i);
            const V w2r = loadVector<V> (wr2 + j), w2i = loadVector<V> (wi2 + j);
            butterfly (ar, ai, br, bi, w2r, w2i);
            butterfly (cr, ci, dr, di, w2r, w2i);
            storeVector (re + a, ar), storeVector (im + a, ai), storeVector (re + b, br), storeVector (im + b, bi);
            storeVector (re + c, cr), storeVector (im + c, ci), storeVector (re + d, dr), storeVector (im + d, di);
        }
}

void butterfliesBaseline (float* re, float* im, const float* wr, const float* wi, int n, int half) noexcept
{
    butterflies<zv::simd::Floats8> (re, im, wr, wi, n, half);
}

void butterfliesTwoStagesBaseline (float* re, float* im, const float* wr1, const float* wi1, const float* wr2,
                                   const float* wi2, int n, int half) noexcept
{
    butterfliesTwoStages<zv::simd::Floats8> (re, im, wr1, wi1, wr2, wi2, n, half);
}

#if ZV_SIMD_AVX_CLONES
ZV_TARGET_AVX void butterfliesAvx (float* re, float* im, const float* wr, const float* wi, int n, int half) noexcept
{
    butterflies<zv::simd::Floats8> (re, im, wr, wi, n, half);
}

ZV_TARGET_AVX void butterfliesTwoStagesAvx (float* re, float* im, const float* wr1, const float* wi1, const float* wr2,
                                            const float* wi2, int n, int half) noexcept
{
    butterfliesTwoStages<zv::simd::Floats8> (re, im, wr1, wi1, wr2, wi2, n, half);
}
#endif
} // namespace

namespace
{
void transformStages (float* re, float* im, int n) noexcept
{
    const auto& twiddles = transformTwiddles();

    for (int m = n; m > 2; m >>= 1)
    {
        const int half = m >> 1;
        const float* wr = twiddles.re + half;
        const float* wi = twiddles.im + half;
        if (half >= 16)
        {
            // This stage and the next together, eight butterflies of a block side by side.
            const float* wr2 = twiddles.re + half / 2;
            const float* wi2 = twiddles.im + half / 2;
#if ZV_SIMD_AVX_CLONES
            if (zv::simd::useAvx())
                butterfliesTwoStagesAvx (re, im, wr, wi, wr2, wi2, n, half);
            else
#endif
                butterfliesTwoStagesBaseline (re, im, wr, wi, wr2, wi2, n, half);
            m >>= 1;
        }
        else if (half >= 8)
        {
            // Eight butterflies of a block side by side: the same operations per lane.
#if ZV_SIMD_AVX_CLONES
            if (zv::simd::useAvx())
                butterfliesAvx (re, im, wr, wi, n, half);
            else
#endif
                butterfliesBaseline (re, im, wr, wi, n, half);
        }
        else if (half == 4)
        {
            butterflies<FloatLanes> (re, im, wr, wi, n, half);
        }
        else
        {
            // Stage of length 4: two blocks of two butterflies per pair of vectors, the
            // blocks' first halves gathered into one vector and their second halves into
            // another.
            const FloatLanes cr { wr[0], wr[1], wr[0], wr[1] }, ci { wi[0], wi[1], wi[0], wi[1] };
            for (int i = 0; i < n; i += 8)
            {
                const FloatLanes r0 = loadLanes (re + i), r1 = loadLanes (re + i + 4);
                const FloatLanes i0 = loadLanes (im + i), i1 = loadLanes (im + i + 4);
                const FloatLanes xr = __builtin_shufflevector (r0, r1, 0, 1, 4, 5), yr = __builtin_shufflevector (r0, r1, 2, 3, 6, 7);
                const FloatLanes xi = __builtin_shufflevector (i0, i1, 0, 1, 4, 5), yi = __builtin_shufflevector (i0, i1, 2, 3, 6, 7);
                const FloatLanes tr = xr - yr;
                const FloatLanes ti = xi - yi;
                const FloatLanes sr = xr + yr, si = xi + yi;
                const FloatLanes dr = tr * cr - ti * ci, di = tr * ci + ti * cr;
                storeLanes (re + i, __builtin_shufflevector (sr, dr, 0, 1, 4, 5));
                storeLanes (re + i + 4, __builtin_shufflevector (sr, dr, 2, 3, 6, 7));
                storeLanes (im + i, __builtin_shufflevector (si, di, 0, 1, 4, 5));
                storeLanes (im + i + 4, __builtin_shufflevector (si, di, 2, 3, 6, 7));
            }
        }
    }

    // Final two-point stage on pairs, four pairs per pair of vectors.
    {
        for (int i = 0; i < n; i += 8)
        {
            const FloatLanes r0 = loadLanes (re + i), r1 = loadLanes (re + i + 4);
            const FloatLanes i0 = loadLanes (im + i), i1 = loadLanes (im + i + 4);
            const FloatLanes ar = __builtin_shufflevector (r0, r1, 0, 2, 4, 6), br = __builtin_shufflevector (r0, r1, 1, 3, 5, 7);
            const FloatLanes ai = __builtin_shufflevector (i0, i1, 0, 2, 4, 6), bi = __builtin_shufflevector (i0, i1, 1, 3, 5, 7);
            const FloatLanes sr = ar + br, dr = ar - br, si = ai + bi, di = ai - bi;
            storeLanes (re + i, __builtin_shufflevector (sr, dr, 0, 4, 1, 5));
            storeLanes (re + i + 4, __builtin_shufflevector (sr, dr, 2, 6, 3, 7));
            storeLanes (im + i, __builtin_shufflevector (si, di, 0, 4, 1, 5));
            storeLanes (im + i + 4, __builtin_shufflevector (si, di, 2, 6, 3, 7));
        }
    }

}
} // namespace

void fftRadix2 (float* re, float* im, int n) noexcept
{
    if (n != 256 && n != 512 && n != 1024)
        return;

    transformStages (re, im, n);

    // Natural order.
    const auto& list = transformTwiddles().swaps[TransformTwiddles::sizeIndex (n)];
    for (int p = 0; p < list.count; ++p)
    {
        const int i = list.pairs[p][0], j = list.pairs[p][1];
        std::swap (re[i], re[j]);
        std::swap (im[i], im[j]);
    }
}
} // namespace zv::dialogue
