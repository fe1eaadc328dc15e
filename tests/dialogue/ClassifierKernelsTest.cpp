// The classifier's resampler and transform are written for speed (vector lanes, outputs
// computed in groups, precomputed twiddles). Their arithmetic must stay that of the plain
// loops below, operation for operation, so that every frame measure, feature and decision
// stays the same: these tests run the plain loops beside the classifier over minutes of
// speech and music and require the resampled frames and the transforms to agree to the bit;
// the frame's input (zeroed below one 16-bit step), the zero crossings, energies and
// variances of its quarters, the spectral slopes of its halves and its spectral flux are
// checked beside them.
#include "DialogueFixtures.h"

#include "loudness/dialogue/SpeechClassifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace zv::dialogue
{
namespace
{
using namespace zv::dialogue::test;

// The resampler as plain loops: output n is the sum over the taps of coefficient times
// delay-line sample, newest first; the walk is split where it wraps round the delay line
// and, within each run, taps go four at a time into four partial sums, the run's last
// one to three taps into the first; the result is (s0 + s1) + (s2 + s3), rounded to float.
struct PlainResampler
{
    ResamplerSetup setup;
    const float* h = nullptr;
    std::vector<float> line;
    int pos = 0;
    int phase = 0;

    explicit PlainResampler (int rate)
        : setup (resamplerSetupFor (rate)),
          h (classifierConstants() + setup.tableOffset),
          line (static_cast<std::size_t> (setup.delayLength), 0.0f)
    {
    }

    void frame (const float* input, float* out)
    {
        const int L = setup.interpolation, M = setup.decimation, mask = setup.delayLength - 1;
        int used = 0;
        for (int n = 0; n < kClassifierFrame; ++n)
        {
            const int taps = (setup.filterLength - phase + L - 1) / L;
            double acc[4] = {};
            int k = 0;
            for (int run = 0; run < 2; ++run)
            {
                const int newest = run == 0 ? pos : pos + setup.delayLength;
                const int end = std::min (taps, newest + 1);
                for (; k + 3 < end; k += 4)
                    for (int j = 0; j < 4; ++j)
                        acc[j] += static_cast<double> (h[phase + (k + j) * L]) * static_cast<double> (line[static_cast<std::size_t> (newest - k - j)]);
                for (; k < end; ++k)
                    acc[0] += static_cast<double> (h[phase + k * L]) * static_cast<double> (line[static_cast<std::size_t> (newest - k)]);
            }
            out[n] = static_cast<float> ((acc[0] + acc[1]) + (acc[2] + acc[3]));
            phase += M;
            while (phase >= L)
            {
                phase -= L;
                pos = (pos + 1) & mask;
                line[static_cast<std::size_t> (pos)] = input[used++];
            }
        }
    }
};

// The transform as plain loops: decimation in frequency, the twiddle advanced by rotation
// in float inside each stage, the two-point stage on pairs, then bit reversal.
void plainTransform (float* re, float* im, int n)
{
    const float* rotations = classifierConstants() + constants::kRotations;
    for (int m = n, stage = 0; m > 2; m >>= 1)
    {
        stage = 0;
        while ((1 << stage) < m)
            ++stage;
        const int half = m >> 1;
        const float c = rotations[2 * (stage - 1)];
        const float s = -rotations[2 * (stage - 1) + 1];
        float wr = 1.0f, wi = 0.0f;
        for (int j = 0; j < half; ++j)
        {
            for (int i = j; i < n; i += m)
            {
                const int k = i + half;
                const float tr = re[i] - re[k];
                const float ti = im[i] - im[k];
                re[i] += re[k];
                im[i] += im[k];
                re[k] = tr * wr - ti * wi;
                im[k] = tr * wi + ti * wr;
            }
            const float nr = wr * c - wi * s;
            wi = wr * s + wi * c;
            wr = nr;
        }
    }
    for (int i = 0; i < n; i += 2)
    {
        const float tr = re[i] - re[i + 1];
        const float ti = im[i] - im[i + 1];
        re[i] += re[i + 1];
        im[i] += im[i + 1];
        re[i + 1] = tr;
        im[i + 1] = ti;
    }
    for (int i = 1, j = 0; i < n; ++i)
    {
        int bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
        {
            std::swap (re[i], re[j]);
            std::swap (im[i], im[j]);
        }
    }
}

// The frame measures as plain loops over the resampled frame, the form they had before
// they were tuned: each quarter's mean square and variance, each half's spectral slope (its
// peak ring carried from frame to frame) and the frame's spectral flux (the previous
// magnitudes carried).
struct PlainFrameMeasures
{
    float peakRing[16];
    int peakPos = 0;
    float previous[512] {};

    PlainFrameMeasures() { std::fill (std::begin (peakRing), std::end (peakRing), 32768.0f); }

    static void quarters (const float* frame, float energy[4], float variance[4])
    {
        for (int q = 0; q < 4; ++q)
        {
            double sum = 0.0, sumSq = 0.0;
            for (int i = 256 * q; i < 256 * (q + 1); ++i)
            {
                const double v = frame[i];
                sum += v;
                sumSq += v * v;
            }
            const double mean = sum / 256.0, meanSquare = sumSq / 256.0;
            energy[q] = static_cast<float> (meanSquare);
            variance[q] = static_cast<float> (std::max (0.0, meanSquare - mean * mean));
        }
    }

    float slope (const float* x)
    {
        double sumAbs = 0.0, sum = 0.0;
        float peak = 0.0f;
        for (int i = 0; i < 512; ++i)
        {
            sumAbs += static_cast<double> (std::abs (x[i]));
            peak = std::max (peak, std::abs (x[i]));
            sum += static_cast<double> (x[i]);
        }
        if (sumAbs < 5120.0)
            return 0.0f;
        peakRing[peakPos] = std::max (1.0f, peak);
        peakPos = (peakPos + 1) & 15;
        float v = 1.0f;
        for (float p : peakRing)
            v = std::max (v, p);
        const float dc = static_cast<float> (sum / 512.0);
        const float* w = classifierConstants() + constants::kWindow512;
        std::vector<float> re (512), im (512, 0.0f);
        for (int i = 0; i < 512; ++i)
            re[static_cast<std::size_t> (i)] = (x[i] - dc) * w[i] / v;
        plainTransform (re.data(), im.data(), 512);
        double sumLog = 0.0, sumKLog = 0.0;
        for (std::size_t k = 0; k < 256; ++k)
        {
            const double p = static_cast<double> (re[k]) * static_cast<double> (re[k]) + static_cast<double> (im[k]) * static_cast<double> (im[k]);
            const double lg = std::log10 (std::max (p, 1.0e-30));
            sumLog += lg;
            sumKLog += static_cast<double> (k) * lg;
        }
        return static_cast<float> ((256.0 * sumKLog - sumLog * (255.0 * 256.0 / 2.0)) * 2.7940104e-9);
    }

    float flux (const float* frame)
    {
        float peak = 0.0f;
        for (int i = 0; i < kClassifierFrame; ++i)
            peak = std::max (peak, std::abs (frame[i]));
        const float scale = 1.0f / std::max (1.0f, peak);
        const float* w = classifierConstants() + constants::kWindow1024;
        std::vector<float> re (kClassifierFrame), im (kClassifierFrame, 0.0f);
        for (int i = 0; i < kClassifierFrame; ++i)
            re[static_cast<std::size_t> (i)] = frame[i] * scale * w[i];
        plainTransform (re.data(), im.data(), kClassifierFrame);
        double sumSquares = 0.0;
        for (std::size_t k = 0; k < 512; ++k)
        {
            re[k] = std::sqrt (re[k] * re[k] + im[k] * im[k]);
            sumSquares += static_cast<double> (re[k]) * static_cast<double> (re[k])
                        + static_cast<double> (previous[k]) * static_cast<double> (previous[k]);
        }
        const double m = sumSquares / 1024.0;
        const double norm = m > 0.0 ? 1.0 / std::sqrt (m) : 1.0;
        double result = 0.0;
        for (std::size_t k = 7; k <= 499; ++k)
        {
            const double f = (static_cast<double> (re[k]) - static_cast<double> (previous[k])) * norm;
            result += f * f;
        }
        std::copy (re.begin(), re.begin() + 512, previous);
        return static_cast<float> (result);
    }
};

bool sameBits (const float* a, const float* b, int n)
{
    return std::memcmp (a, b, static_cast<std::size_t> (n) * sizeof (float)) == 0;
}

// Speech (when the synthesiser is there), a band, pads, chords, noise, quiet and silent
// stretches, one after the other: about two minutes that take every path of the classifier.
std::vector<float> mixedProgramme (double rate)
{
    std::vector<float> all;
    const auto add = [&all] (std::vector<float> part, float rms) {
        if (rms > 0.0f)
            setRms (part, rms);
        all.insert (all.end(), part.begin(), part.end());
    };
    if (speechSynthesiserAvailable())
    {
        const char* text = "The committee met again on Thursday morning to review the budget for the coming year, "
                           "and the chairman promised a clear answer by the end of the month.";
        for (const char* voice : { "en", "en-us", "en+f3" })
            if (auto speech = synthesiseSpeech (text, voice, 160, rate))
            {
                add (*speech, 0.1f);
                addNoise (*speech, 30.0, 5);
                add (*speech, 0.05f);
            }
    }
    add (band (30.0, rate, 2), 0.1f);
    add (padChords (10.0, rate), 0.08f);
    add (chordProgression (10.0, rate, 1.5, 3), 0.1f);
    add (pinkNoise (5.0, rate, 0.1f, 4), 0.0f);
    add (sweep (5.0, rate, 50.0, 7000.0, 0.3f), 0.0f);
    add (whiteNoise (3.0, rate, 1.0e-5f, 6), 0.0f); // below one 16-bit step: zeroed frames
    add (std::vector<float> (static_cast<std::size_t> (rate * 2.0), 0.0f), 0.0f);
    add (band (10.0, rate, 7), 0.5f);
    return all;
}

TEST (ClassifierKernels, ResampledFramesAndTheirMeasuresAgreeWithThePlainLoopsToTheBitOverSpeechAndMusic)
{
    // One programme for both set-ups: the resampler's arithmetic does not depend on it.
    const auto programme = mixedProgramme (48000.0);
    for (const int rate : { 48000, 32000 })
    {
        SCOPED_TRACE (rate);
        const std::size_t bytes = di_get_memory_size (rate, 8192);
        std::unique_ptr<void, decltype (&std::free)> memory (std::calloc (1, bytes), &std::free);
        DIInstance* d = di_init (memory.get(), bytes, rate, 8192);
        ASSERT_NE (d, nullptr);

        PlainResampler plain (rate);
        PlainFrameMeasures plainMeasures;
        int measureMismatches = 0;
        std::vector<float> expected (kClassifierFrame);
        std::vector<float> re (kClassifierFrame), im (kClassifierFrame), plainRe (kClassifierFrame), plainIm (kClassifierFrame);
        const float* window = classifierConstants() + constants::kWindow1024;
        int frames = 0, mismatches = 0, transformMismatches = 0, inputMismatches = 0, crossingMismatches = 0;
        int plainNegative = 0;
        for (std::size_t start = 0; start + kClassifierSubBlock <= programme.size(); start += kClassifierSubBlock)
        {
            const int before = d->ringCount;
            di_process (d, programme.data() + start);
            if (d->ringCount >= before + kClassifierSubBlock)
                continue; // no frame completed

            // The frame's input stays in frameInput (nothing is carried at these rates): the
            // next framesIn samples of the programme in 16-bit scale, or zeros when none of
            // them reaches one step.
            ASSERT_EQ (d->carried, 0);
            {
                const int framesIn = d->setup.framesIn;
                const float* in = programme.data() + static_cast<std::size_t> (frames) * static_cast<std::size_t> (framesIn);
                float peak = 0.0f;
                for (int i = 0; i < framesIn; ++i)
                    peak = std::max (peak, std::abs (in[i] * 32768.0f));
                std::vector<float> scaled (static_cast<std::size_t> (framesIn), 0.0f);
                if (peak >= 1.0f)
                    for (int i = 0; i < framesIn; ++i)
                        scaled[static_cast<std::size_t> (i)] = in[i] * 32768.0f;
                inputMismatches += sameBits (d->frameInput, scaled.data(), framesIn) ? 0 : 1;
            }
            plain.frame (d->frameInput, expected.data());
            ++frames;
            mismatches += sameBits (d->frame, expected.data(), kClassifierFrame) ? 0 : 1;

            // Zero crossings of the frame's quarters, counted with the sign state carried
            // from frame to frame.
            for (int q = 0; q < 4; ++q)
            {
                int crossings = 0;
                for (int i = 256 * q; i < 256 * (q + 1); ++i)
                {
                    if (plainNegative == 0 && d->frame[i] < 0.0f)
                        plainNegative = 1, ++crossings;
                    else if (plainNegative == 1 && d->frame[i] > 0.0f)
                        plainNegative = 0, ++crossings;
                }
                crossingMismatches += d->crossingA[(d->quarterPos + 124 + q) & 127] == crossings ? 0 : 1;
            }

            // The frame's other measures: quarter energies and variances, the halves'
            // slopes, the flux.
            {
                float energy[4], variance[4];
                PlainFrameMeasures::quarters (d->frame, energy, variance);
                for (int q = 0; q < 4; ++q)
                {
                    const int at = (d->quarterPos + 124 + q) & 127;
                    measureMismatches += sameBits (&d->energyA[at], &energy[q], 1) && sameBits (&d->varianceRing[at], &variance[q], 1) ? 0 : 1;
                }
                for (int h = 0; h < 2; ++h)
                {
                    const float slope = plainMeasures.slope (d->frame + 512 * h);
                    measureMismatches += sameBits (&d->slopeRing[(d->slopePos + 62 + h) & 63], &slope, 1) ? 0 : 1;
                }
                const float flux = plainMeasures.flux (d->frame);
                measureMismatches += sameBits (&d->fluxRing[(d->fluxPos + 31) & 31], &flux, 1) ? 0 : 1;
            }

            // The classifier's own transforms run on windowed frames like this one.
            for (const int n : { 1024, 512, 256 })
            {
                for (int i = 0; i < n; ++i)
                {
                    re[static_cast<std::size_t> (i)] = plainRe[static_cast<std::size_t> (i)] = d->frame[i] / 32768.0f * window[i * (1024 / n)];
                    im[static_cast<std::size_t> (i)] = plainIm[static_cast<std::size_t> (i)] = d->frame[kClassifierFrame - 1 - i] / 65536.0f;
                }
                fftRadix2 (re.data(), im.data(), n);
                plainTransform (plainRe.data(), plainIm.data(), n);
                transformMismatches += sameBits (re.data(), plainRe.data(), n) && sameBits (im.data(), plainIm.data(), n) ? 0 : 1;
            }
        }
        EXPECT_GT (frames, 1500); // over 100 s of material
        EXPECT_EQ (mismatches, 0) << "of " << frames << " frames";
        EXPECT_EQ (transformMismatches, 0);
        EXPECT_EQ (inputMismatches, 0);
        EXPECT_EQ (crossingMismatches, 0);
        EXPECT_EQ (measureMismatches, 0);
        EXPECT_EQ (d->delayPos, plain.pos);
        EXPECT_TRUE (std::equal (plain.line.begin(), plain.line.end(), d->delayLine));
    }
}

TEST (ClassifierKernels, TransformAgreesWithThePlainLoopsToTheBitOnEveryScale)
{
    std::mt19937 random (11);
    for (const int n : { 256, 512, 1024 })
        for (const float scale : { 0.0f, 1.0e-30f, 1.0f, 32768.0f, 1.0e12f })
        {
            std::normal_distribution<float> value (0.0f, 1.0f);
            std::vector<float> re (static_cast<std::size_t> (n)), im (re.size());
            for (std::size_t i = 0; i < re.size(); ++i)
            {
                re[i] = value (random) * scale;
                im[i] = (i % 3 == 0) ? 0.0f : value (random) * scale;
            }
            auto plainRe = re, plainIm = im;
            fftRadix2 (re.data(), im.data(), n);
            plainTransform (plainRe.data(), plainIm.data(), n);
            EXPECT_TRUE (sameBits (re.data(), plainRe.data(), n) && sameBits (im.data(), plainIm.data(), n))
                << "n " << n << ", scale " << scale;
        }
}
// The slope's logarithms may come from a vectorised logarithm: each within two units in the
// last place of the library's, over the range of bin powers (the 1e-30 floor up to the
// square of the largest float) and at the edges of its reduction (powers of two, the square
// root of two); a NaN stays a NaN.
TEST (ClassifierKernels, SpectrumLogarithmsAreWithinTwoUnitsInTheLastPlaceOfTheLibrarys)
{
    std::vector<double> power = { 1.0e-30, 1.0, 2.0, 0.5, 10.0, 1000.0, 0.1, 0x1.6a09e667f3bccp+0, 0x1.6a09e667f3bcdp+0,
                                  0x1.6a09e667f3bcep+0, 0x1.fffffffffffffp-1, 0x1.0000000000001p+0, 1.0e77, 0x1p-99, 0x1p+255 };
    std::mt19937_64 random (5);
    std::uniform_real_distribution<double> exponent (-100.0, 256.0);
    while (power.size() < 200003) // not a multiple of the vector width: the tail too
        power.push_back (std::exp2 (exponent (random)));
    std::vector<double> lg (power.size());
    spectrumLog10 (power.data(), lg.data(), static_cast<int> (power.size()));

    std::int64_t worst = 0;
    for (std::size_t i = 0; i < power.size(); ++i)
    {
        const double expected = std::log10 (power[i]);
        std::int64_t a = 0, b = 0;
        std::memcpy (&a, &lg[i], sizeof (a));
        std::memcpy (&b, &expected, sizeof (b));
        // Same sign (or an exact zero on both): the bit patterns count units in the last place.
        const std::int64_t ulps = lg[i] == expected ? 0 : (a < 0) == (b < 0) ? std::llabs (a - b) : INT64_MAX;
        worst = std::max (worst, ulps);
        ASSERT_LE (ulps, 2) << "log10 of " << power[i] << ": " << lg[i] << " against " << expected;
    }

    double withNan[5] = { 1.0, 2.0, std::nan (""), 4.0, 8.0 }, out[5];
    spectrumLog10 (withNan, out, 5);
    EXPECT_TRUE (std::isnan (out[2]));
    EXPECT_EQ (out[0], 0.0);
    EXPECT_EQ (out[4], std::log10 (8.0));
}
} // namespace
} // namespace zv::dialogue
