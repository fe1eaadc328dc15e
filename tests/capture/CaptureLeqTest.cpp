// The capture build's Leq: weighting curves, the four-times interpolator, channel weights and
// the readouts with their offsets. A 1 kHz sine reads 0 dB through every weighting, so its
// Leq is the plain level of the weighted channel sum: a stereo sine of amplitude 0.1 has a
// frame energy of 2 x 0.1^2 / 2 = 0.01, -20 dB, published as -17.0 (A), -20.0 (C), 82.4 (M).
#include "capture/engine/CaptureLeq.h"
#include "capture/engine/LoudnessEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zv::capture
{
namespace
{
constexpr double twoPi = 6.283185307179586;

double db (double magnitude) { return 20.0 * std::log10 (magnitude); }

TEST (CaptureLeqWeighting, CurvesAtFortyEightKilohertz)
{
    struct Point
    {
        char weighting;
        double frequency, expectedDb;
    };
    const Point points[] = {
        { 'A', 1000, 0.0 }, { 'A', 100, -19.1 }, { 'A', 31.5, -39.5 }, { 'C', 1000, 0.0 }, { 'C', 31.5, -3.0 },
        { 'M', 1000, 0.0 }, { 'M', 2000, 5.6 },  { 'M', 6300, 12.1 },  { 'M', 12500, 0.0 }, { 'M', 20000, -22.2 },
    };
    for (const auto& p : points)
    {
        const double rate = p.weighting == 'M' ? 192000.0 : 48000.0;
        const auto design = p.weighting == 'A' ? designLeqWeightingA (rate)
                                               : (p.weighting == 'C' ? designLeqWeightingC (rate) : designLeqWeightingM (rate));
        EXPECT_NEAR (db (loudness::leqDesignMagnitude (design, p.frequency, rate)), p.expectedDb, 0.15) << p.weighting << " " << p.frequency;
    }
    // The capture build's M sections do not follow the rate: the same as the rate-matched
    // design at 192 kHz, and at 176.4 kHz a curve whose peak sits 8 % lower in frequency.
    const auto fixed192 = designLeqWeightingM (192000.0);
    const auto matched192 = loudness::designLeqWeightingFilters (192000.0);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR (fixed192.sections[static_cast<size_t> (i)].a1, matched192.sections[static_cast<size_t> (i)].a1, 1e-12);
    auto peakFrequency = [] (const loudness::LeqDesign& d, double rate) {
        double best = 0.0, bestMagnitude = 0.0;
        for (double f = 3000.0; f <= 12000.0; f += 1.0)
            if (const double m = loudness::leqDesignMagnitude (d, f, rate); m > bestMagnitude)
            {
                bestMagnitude = m;
                best = f;
            }
        return best;
    };
    const double fixedPeak = peakFrequency (designLeqWeightingM (176400.0), 176400.0);
    const double matchedPeak = peakFrequency (loudness::designLeqWeightingFilters (176400.0), 176400.0);
    EXPECT_NEAR (fixedPeak / matchedPeak, 176.4 / 192.0, 0.01);
}

TEST (CaptureLeqWeighting, BesselAndTheInterpolator)
{
    EXPECT_EQ (besselI0 (0.0), 1.0);
    EXPECT_NEAR (besselI0 (8.0), 427.564, 0.001);

    // A 1 kHz sine at 48 kHz comes out as the same sine at 192 kHz (gain 1 in the pass band),
    // delayed by the filter's 35.5 taps at the high rate.
    Upsampler4x u;
    designUpsampler4x (u);
    std::vector<double> out;
    for (int n = 0; n < 4800; ++n)
    {
        double four[4];
        upsample4x (u, std::sin (twoPi * 1000.0 * n / 48000.0), four);
        out.insert (out.end(), four, four + 4);
    }
    double peak = 0.0, error = 0.0;
    for (size_t i = 4000; i < out.size(); ++i)
    {
        const double expected = std::sin (twoPi * 1000.0 * (static_cast<double> (i) - 35.5) / 192000.0);
        peak = std::max (peak, std::abs (out[i]));
        error = std::max (error, std::abs (out[i] - expected));
    }
    EXPECT_NEAR (peak, 1.0, 0.01);
    EXPECT_LT (error, 0.01);
}

/** Leq readouts of the engine after `seconds` of a 1 kHz sine of `amplitude` on every channel. */
std::pair<double, double> leqOf (int mode, int channels, double amplitude, double seconds)
{
    auto* e = loudnessEngineCreate();
    loudnessEngineSetLoudnessEnabled (e, 0);
    loudnessEngineSetDialogueEnabled (e, 0);
    loudnessEngineSetLeqEnabled (e, 1);
    loudnessEnginePrepare (e, channels, 48000.0);
    loudnessEngineSetLeqMode (e, mode);
    std::vector<float> block (static_cast<size_t> (512 * channels));
    long long n = 0;
    for (long long done = 0; done < static_cast<long long> (seconds * 48000.0); done += 512)
    {
        for (int i = 0; i < 512; ++i, ++n)
            for (int c = 0; c < channels; ++c)
                block[static_cast<size_t> (i * channels + c)]
                    = static_cast<float> (amplitude * std::sin (twoPi * std::fmod (static_cast<double> (n) * 1000.0, 48000.0) / 48000.0));
        loudnessEngineProcess (e, block.data(), channels, 512);
    }
    const std::pair<double, double> result { loudnessEngineLeqMomentary (e), loudnessEngineLeqIntegrated (e) };
    loudnessEngineDestroy (e);
    return result;
}

TEST (CaptureLeqMeters, ReadoutsWithTheCaptureOffsets)
{
    const double offsets[] = { 3.0, 0.0, 102.4 };
    for (int mode = 0; mode < 3; ++mode)
    {
        const auto [current, integrated] = leqOf (mode, 2, 0.1, 10.0);
        EXPECT_NEAR (current, -20.0 + offsets[mode], 0.05) << "mode " << mode;
        EXPECT_NEAR (integrated, -20.0 + offsets[mode], 0.1) << "mode " << mode;
        const auto [silentCurrent, silentIntegrated] = leqOf (mode, 2, 0.0, 1.0);
        EXPECT_EQ (silentCurrent, -999.0) << "mode " << mode;
        EXPECT_EQ (silentIntegrated, -999.0) << "mode " << mode;
    }
}

// Channel weights: the frame energy is 0.005 x the sum of the weights. 7.1 (8 channels), which
// the weight table does not list, takes the first eight weights of 7.1.2 / 7.1.4: L R C 1,
// LFE 0, the four surrounds 0.5 -> sum 5. Above 16 channels only the first 16 count, each 1.
TEST (CaptureLeqMeters, ChannelWeightsByLayout)
{
    struct Case
    {
        int channels;
        double weightSum;
    };
    const Case cases[] = { { 1, 1 }, { 4, 4 }, { 5, 4 }, { 6, 4 }, { 8, 5 }, { 10, 7 }, { 12, 9 }, { 14, 11 }, { 16, 13 }, { 32, 16 } };
    for (const auto& c : cases)
    {
        const auto [current, integrated] = leqOf (1, c.channels, 0.1, 3.0);
        EXPECT_NEAR (current, 10.0 * std::log10 (0.005 * c.weightSum), 0.05) << c.channels << " channels";
        (void) integrated;
    }
    EXPECT_EQ (captureLeqChannelWeight (8, 3), 0.0);
    EXPECT_EQ (captureLeqChannelWeight (8, 7), 0.5);
    EXPECT_EQ (captureLeqChannelWeight (20, 3), 1.0);
}

TEST (CaptureLeqMeters, ModeChangeStartsFromNothing)
{
    auto* e = loudnessEngineCreate();
    loudnessEngineSetLeqEnabled (e, 1);
    loudnessEnginePrepare (e, 2, 48000.0);
    std::vector<float> block (1024);
    for (int i = 0; i < 512; ++i)
        block[static_cast<size_t> (2 * i)] = block[static_cast<size_t> (2 * i + 1)]
            = static_cast<float> (0.1 * std::sin (twoPi * 1000.0 * i / 48000.0)); // one block of a 1 kHz sine, repeated
    for (int i = 0; i < 100; ++i)
        loudnessEngineProcess (e, block.data(), 2, 512);
    EXPECT_GT (loudnessEngineLeqMomentary (e), -40.0);
    loudnessEngineSetLeqMode (e, 9);
    EXPECT_EQ (loudnessEngineLeqMode (e), 2);
    EXPECT_EQ (loudnessEngineLeqMomentary (e), -999.0);
    EXPECT_EQ (loudnessEngineLeqIntegrated (e), -999.0);
    loudnessEngineDestroy (e);
}
} // namespace
} // namespace zv::capture
