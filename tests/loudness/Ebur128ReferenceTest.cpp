// The meter state against a plain, independent computation of the same quantities: every
// K-weighted sample kept, each window's energy summed afresh over its frames, the true peak
// interpolated sample by sample as the interpolator is specified. The state keeps running
// sums and vectorised filters; the two must agree to rounding.
#include "loudness/Ebur128State.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace zv::loudness
{
namespace
{
constexpr double pi = 3.14159265358979323846;
// The reading for silence and for a programme in which no block passed the gate.
constexpr double minusInf = -std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// Reference meter: the two K-weighting biquads of the recommendation (shelf, then the
// high-pass with numerator 1, -2, 1), every filtered sample stored, sums taken afresh.
struct Biquad
{
    // Already divided by a0, hence five values. The initialisers in ReferenceMeter fill them by
    // position, so this order must stay; the history below then starts at silence.
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double run (double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // The older value moves first; storing x in x1 before this would lose the previous input.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Keeps the whole filtered programme, so energy can sum any window from scratch with no running
// total to drift. Memory grows with the programme, whose longest case here is 100 s.
struct ReferenceMeter
{
    // hop is a tenth of a second rounded to whole frames: 4800 at 48000 Hz, 1103 at 11025 Hz.
    // Every window and block is a multiple of it, so another rounding would shift them all.
    ReferenceMeter (unsigned channelCount, double rateToUse, std::vector<double> channelWeights)
        : channels (channelCount), rate (rateToUse), weights (std::move (channelWeights)),
          hop (static_cast<std::size_t> ((static_cast<unsigned long> (rateToUse) + 5) / 10)), filtered (channelCount)
    {
        // Shelf: f0 1681.974450955533 Hz, G 3.999843853973347 dB, Q 0.7071752369554196.
        // High-pass: f0 38.13547087602444 Hz, Q 0.5003270373238773.
        const double kShelf = std::tan (pi * 1681.974450955533 / rate);
        // Gain of the shelf at the top of the band, about 1.585. At 0 Hz the shelf has gain 1,
        // because its numerator and its denominator both sum to 4 kShelf^2 / a0.
        const double vh = std::pow (10.0, 3.999843853973347 / 20.0);
        const double vb = std::pow (vh, 0.4996667741545416);
        const double q = 0.7071752369554196;
        const double a0 = 1.0 + kShelf / q + kShelf * kShelf;
        const double kHigh = std::tan (pi * 38.13547087602444 / rate);
        const double qh = 0.5003270373238773;
        const double d = 1.0 + kHigh / qh + kHigh * kHigh;
        // The coefficients are the same for every channel, but the filter history belongs to one
        // signal, so each channel needs its own pair.
        for (unsigned c = 0; c < channels; ++c)
        {
            shelves.push_back ({ (vh + vb * kShelf / q + kShelf * kShelf) / a0, 2.0 * (kShelf * kShelf - vh) / a0,
                                 (vh - vb * kShelf / q + kShelf * kShelf) / a0, 2.0 * (kShelf * kShelf - 1.0) / a0,
                                 (1.0 - kShelf / q + kShelf * kShelf) / a0 });
            // The numerator is not divided by d, which leaves a gain of d at the top of the band,
            // about 1.005 at 48 kHz.
            highPasses.push_back ({ 1.0, -2.0, 1.0, 2.0 * (kHigh * kHigh - 1.0) / d, (1.0 - kHigh / qh + kHigh * kHigh) / d });
        }
    }

    // Works frame by frame and closes a block on its very last frame, so the way the audio is cut
    // into calls cannot change the result.
    void add (const float* x, std::size_t frames)
    {
        for (std::size_t f = 0; f < frames; ++f)
        {
            for (unsigned c = 0; c < channels; ++c)
                filtered[c].push_back (highPasses[c].run (shelves[c].run (x[f * channels + c])));
            ++total;
            // Gating blocks are 4 hops long and end on every hop from the fourth on: at 48 kHz
            // after 19200, 24000, 28800 frames, so neighbours share three quarters. The comparison
            // comes first because total - 4 * hop is unsigned and would wrap.
            if (total >= 4 * hop && (total - 4 * hop) % hop == 0)
            {
                const double e = energy (4 * hop);
                // Blocks under the absolute gate are dropped here, so integrated() only has the
                // relative gate left to apply.
                if (e >= ebur128AbsoluteGateEnergy)
                    gatingBlocks.push_back (e);
            }
            // Blocks for the loudness range are 30 hops long and end every 10 hops: at 48 kHz
            // after 144000, 192000, 240000 frames.
            if (total >= 30 * hop && (total - 30 * hop) % (10 * hop) == 0)
            {
                const double e = energy (30 * hop);
                if (e >= ebur128AbsoluteGateEnergy)
                    shortTermBlocks.push_back (e);
            }
        }
    }

    // Mean weighted energy of the last n frames (frames before the start count as silence).
    double energy (std::size_t n) const
    {
        double sum = 0.0;
        for (unsigned c = 0; c < channels; ++c)
        {
            // Four interleaved partial sums: only for speed, the order is still the plain one.
            const double* y = filtered[c].data();
            double s[4] {};
            // Starts at 0 while fewer than n frames exist, where total - n would wrap.
            std::size_t i = total > n ? total - n : 0;
            for (; i + 4 <= total; i += 4)
                for (int k = 0; k < 4; ++k)
                    s[k] += y[i + static_cast<std::size_t> (k)] * y[i + static_cast<std::size_t> (k)];
            for (; i < total; ++i)
                s[0] += y[i] * y[i];
            sum += weights[c] * ((s[0] + s[1]) + (s[2] + s[3]));
        }
        // Divides by n even when fewer frames have arrived. A steady tone one hop into a four-hop
        // window has a quarter of its final energy and reads about 6.02 LU low.
        return sum / static_cast<double> (n);
    }

    // Averages the blocks no more than 10 LU below the mean of all stored ones, a factor of 0.1 in
    // energy. Energies 1 and 0.01 have the mean 0.505 and the limit 0.0505, so only the 1 is kept
    // and the result is -0.691.
    double integrated() const
    {
        if (gatingBlocks.empty())
            return minusInf;
        double mean = 0.0;
        for (double e : gatingBlocks)
            mean += e;
        mean /= static_cast<double> (gatingBlocks.size());
        double sum = 0.0;
        int n = 0;
        for (double e : gatingBlocks)
            if (e >= mean * 0.1)
            {
                sum += e;
                ++n;
            }
        return n > 0 ? 10.0 * std::log10 (sum / n) - 0.691 : minusInf;
    }

    // Distance from the 10th to the 95th percentile of the short-term blocks, after a gate 20 LU
    // below their mean (factor 0.01). The -0.691 offset is left out because it cancels in the
    // difference.
    double range() const
    {
        if (shortTermBlocks.empty())
            return 0.0;
        std::vector<double> v = shortTermBlocks;
        // Sorted before the gate, so that kept comes out in ascending order as the percentile
        // lookup needs.
        std::sort (v.begin(), v.end());
        double mean = 0.0;
        for (double e : v)
            mean += e;
        mean /= static_cast<double> (v.size());
        std::vector<double> kept;
        for (double e : v)
            if (e >= mean * 0.01)
                kept.push_back (e);
        if (kept.empty())
            return 0.0;
        // Nearest rank: with 21 blocks kept, the indices are floor(19.5) = 19 and floor(2.5) = 2.
        const auto at = [&] (double p) { return kept[static_cast<std::size_t> (std::floor ((kept.size() - 1) * p + 0.5))]; };
        return 10.0 * std::log10 (at (0.95)) - 10.0 * std::log10 (at (0.1));
    }

    unsigned channels;
    double rate;
    std::vector<double> weights;
    std::size_t hop;
    std::vector<Biquad> shelves, highPasses;
    std::vector<std::vector<double>> filtered;
    // Frames received so far, equal to the length of each vector in filtered.
    std::size_t total = 0;
    // Mean energies in programme order, not LUFS: the gates average energies, and averaging
    // decibels would give another limit.
    std::vector<double> gatingBlocks, shortTermBlocks;
};

double lufs (double energy) { return energy > 0.0 ? 10.0 * std::log10 (energy) - 0.691 : minusInf; }

// Readings agree to 1e-6 LU; far below any programme level (the reference keeps denormal
// tails that the state flushes) both only need to be silent-ish.
void expectSameLoudness (double state, double reference, const char* what, std::size_t frame)
{
    // This branch also takes a reference of minus infinity, where the difference of two infinities
    // would be NaN and fail EXPECT_NEAR.
    if (reference < -150.0)
        EXPECT_LT (state, -140.0) << what << " at frame " << frame;
    else
        EXPECT_NEAR (state, reference, 1e-6) << what << " at frame " << frame;
}

struct Programme
{
    const char* name;
    unsigned long rate;
    unsigned channels;
    // One per channel, in the order of the interleaved samples.
    std::vector<int> roles;
    std::vector<float> audio; // interleaved
};

// EBU Tech 3341 / 3342 tone sequences (1 kHz, stereo, levels in dBFS over seconds).
Programme toneSequence (const char* name, unsigned long rate, const std::vector<std::pair<double, double>>& segments)
{
    Programme p { name, rate, 2, { ebur128RoleLeft, ebur128RoleRight }, {} };
    // Runs on across the segments, so the phase continues over a level change and only the
    // amplitude jumps.
    std::size_t i = 0;
    for (const auto& [level, seconds] : segments)
    {
        const double a = std::pow (10.0, level / 20.0);
        // Rounded because 20.1 has no exact binary form; truncation could lose a frame of the
        // intended 886410 at 44100 Hz.
        const auto n = static_cast<std::size_t> (std::llround (seconds * static_cast<double> (rate)));
        for (std::size_t k = 0; k < n; ++k, ++i)
        {
            const auto v = static_cast<float> (a * std::sin (2.0 * pi * 1000.0 * static_cast<double> (i) / static_cast<double> (rate)));
            p.audio.push_back (v);
            p.audio.push_back (v);
        }
    }
    return p;
}

// Noise in segments of random length and level per channel, with stretches of digital
// silence, impulses and full-scale bursts.
Programme randomProgramme (const char* name, unsigned long rate, std::vector<int> roles, double seconds, unsigned seed)
{
    // Has to be read before roles is moved into p.
    const auto channels = static_cast<unsigned> (roles.size());
    Programme p { name, rate, channels, std::move (roles), {} };
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> uni (-1.0, 1.0);
    const auto total = static_cast<std::size_t> (seconds * static_cast<double> (rate));
    p.audio.resize (total * channels);
    std::size_t f = 0;
    while (f < total)
    {
        // From 0.05 to 3.05 s, cut to what is left, so a segment can be shorter than the momentary
        // window or just longer than the short-term one.
        const auto n = std::min<std::size_t> (total - f, static_cast<std::size_t> (rate * (0.05 + 1.5 * (uni (rng) + 1.0))));
        // Kind 0 is silence, kind 5 is noise with impulses, and the rest are plain noise.
        const int kind = static_cast<int> (rng() % 6);
        std::vector<double> gains (channels);
        // Each channel draws its own level between -60 and 0 dB.
        for (auto& g : gains)
            g = kind == 0 ? 0.0 : std::pow (10.0, (-60.0 + 60.0 * (uni (rng) + 1.0) / 2.0) / 20.0);
        for (std::size_t k = 0; k < n; ++k, ++f)
            for (unsigned c = 0; c < channels; ++c)
            {
                double v = gains[c] * uni (rng);
                // Every 997th frame is set to full scale on all channels at once, with the sign
                // alternating from +1.
                if (kind == 5 && k % 997 == 0)
                    v = (k / 997) % 2 == 0 ? 1.0 : -1.0;
                p.audio[f * channels + c] = static_cast<float> (v);
            }
    }
    return p;
}

// Feeds the same chunks to the state and to ReferenceMeter. The sliding windows are compared after
// every chunk, and the stored blocks, integrated loudness and range once at the end.
void compareWithReference (const Programme& p)
{
    SCOPED_TRACE (p.name);
    Ebur128State* st = ebur128Init (p.channels, p.rate, ebur128ModeAll);
    ASSERT_NE (st, nullptr);
    std::vector<double> weights;
    for (unsigned c = 0; c < p.channels; ++c)
    {
        // Both sides take their weight from the same role, so a mismatch points to the filters,
        // windows or gates.
        ASSERT_EQ (ebur128SetChannel (st, c, p.roles[c]), ebur128Success);
        weights.push_back (ebur128RoleWeight (p.roles[c]));
    }
    ReferenceMeter ref (p.channels, static_cast<double> (p.rate), weights);

    // Chunks of every size from one frame to a few seconds, read after every chunk.
    std::mt19937 rng (7);
    const std::size_t frames = p.audio.size() / p.channels;
    const std::size_t hop = ref.hop;
    std::size_t f = 0;
    int reads = 0;
    while (f < frames)
    {
        const std::size_t sizes[] = { 1, 32, 512, hop - 1, hop, 4 * hop + 7, 3 * static_cast<std::size_t> (p.rate) + 5 };
        // Adding 0 to 2 frames makes hop - 1 end just before, on or just past a hop. The largest
        // size brings more than a whole 3 s window in one call, so many blocks close inside it.
        const std::size_t n = std::min (frames - f, sizes[rng() % 7] + rng() % 3);
        ASSERT_EQ (ebur128AddFrames (st, p.audio.data() + f * p.channels, n), ebur128Success);
        ref.add (p.audio.data() + f * p.channels, n);
        f += n;

        // Read wherever the chunk ended, not only on a hop. Until a window has filled, its missing
        // frames count as silence on both sides.
        expectSameLoudness (ebur128MomentaryLoudness (st), lufs (ref.energy (4 * hop)), "momentary", f);
        double shortTerm = 0.0;
        ASSERT_EQ (ebur128ShortTermLoudness (st, &shortTerm), ebur128Success);
        expectSameLoudness (shortTerm, lufs (ref.energy (30 * hop)), "short-term", f);
        ++reads;
    }
    // The counts are checked first and fatally, because the loop below indexes the state's queue
    // by the reference's size.
    ASSERT_EQ (st->internal->blockQueue.size(), ref.gatingBlocks.size());
    ASSERT_EQ (st->internal->shortTermQueue.size(), ref.shortTermBlocks.size());
    // Block by block, so that an error in one of them cannot vanish in the gated mean.
    for (std::size_t i = 0; i < ref.gatingBlocks.size(); ++i)
        ASSERT_NEAR (lufs (st->internal->blockQueue[i].energy), lufs (ref.gatingBlocks[i]), 1e-6) << "gating block " << i;
    EXPECT_NEAR (ebur128GatedLoudness (st, ebur128GateG10), ref.integrated(), 1e-6);
    // No valid range is negative, so -1 would reveal a call that left the value unset.
    double range = -1.0;
    ASSERT_EQ (ebur128LoudnessRange (st, &range), ebur128Success);
    EXPECT_NEAR (range, ref.range(), 1e-6);
    // Guards against a few large chunks swallowing the programme with hardly any readings
    // compared.
    EXPECT_GT (reads, 10);
    ebur128Destroy (&st);
}

TEST (Ebur128Reference, WindowsAndBlocksOfTheEbuProgrammesMatchAPlainComputation)
{
    for (unsigned long rate : { 44100ul, 48000ul })
    {
        compareWithReference (toneSequence ("-23 dBFS", rate, { { -23, 20 } }));
        compareWithReference (toneSequence ("-36/-23/-36", rate, { { -36, 10 }, { -23, 60 }, { -36, 10 } }));
        compareWithReference (toneSequence ("-72/-36/-23/-36/-72", rate, { { -72, 10 }, { -36, 10 }, { -23, 60 }, { -36, 10 }, { -72, 10 } }));
        compareWithReference (toneSequence ("-26/-20/-26", rate, { { -26, 20 }, { -20, 20.1 }, { -26, 20 } }));
        compareWithReference (toneSequence ("range -50/-35/-20/-35/-50", rate, { { -50, 20 }, { -35, 20 }, { -20, 20 }, { -35, 20 }, { -50, 20 } }));
    }
}

TEST (Ebur128Reference, WindowsAndBlocksOfRandomProgrammesMatchAPlainComputation)
{
    compareWithReference (randomProgramme ("mono", 48000, { ebur128RoleCentre }, 40.0, 1));
    compareWithReference (randomProgramme ("stereo 44.1 kHz", 44100, { ebur128RoleLeft, ebur128RoleRight }, 40.0, 2));
    compareWithReference (randomProgramme ("5.1 with LFE unmeasured", 48000,
                                           { ebur128RoleLeft, ebur128RoleRight, ebur128RoleCentre, ebur128RoleUnused,
                                             ebur128RoleLeftSurround, ebur128RoleRightSurround },
                                           30.0, 3));
    // A tenth of 11025 is 1102.5, so this case checks that the state rounds its hop up to 1103 as
    // the reference does.
    compareWithReference (randomProgramme ("odd rate", 11025, { ebur128RoleLeft, ebur128RoleDualMono, ebur128RoleSideLeft90 }, 40.0, 4));
}

// ---------------------------------------------------------------------------------------
// True peak: the interpolator as specified, sample by sample in double precision: a 49-tap
// Hann-windowed sinc, split into `factor` phases over a delay line of (49 + factor - 1) /
// factor samples; each output sample is the float of its phase's sum.
std::vector<double> referenceTruePeak (const std::vector<float>& x, unsigned channels, unsigned factor)
{
    // 13 samples for factor 4 and 25 for factor 2, which is just enough for phase 0, the one with
    // the most taps.
    const unsigned delay = (49 + factor - 1) / factor;
    std::vector<std::vector<std::pair<unsigned, double>>> phases (factor);
    for (unsigned j = 0; j < 49; ++j)
    {
        const double m = static_cast<double> (j) - 24.0;
        // The middle tap, j = 24, would be 0 / 0; the limit of the sinc there is 1.
        double c = std::abs (m) <= 1e-6 ? 1.0 : std::sin (m * pi / factor) / (m * pi / factor);
        c *= 0.5 - 0.5 * std::cos (j * 2.0 * pi / 48.0);
        // Drops the taps where the sinc or the window is zero. In phase 0 only the middle tap
        // remains, with coefficient 1, so that phase returns the input samples delayed by 6
        // (factor 4) or 12 (factor 2), and the true peak also covers the sample peak.
        if (std::abs (c) > 1e-6)
            phases[j % factor].push_back ({ j / factor, c });
    }
    std::vector<double> peaks (channels, 0.0);
    std::vector<std::vector<double>> z (channels, std::vector<double> (delay, 0.0));
    // Write position shared by all channels, so it may advance only after the last channel of a
    // frame.
    unsigned zi = 0;
    for (std::size_t f = 0; f < x.size() / channels; ++f)
    {
        for (unsigned c = 0; c < channels; ++c)
        {
            z[c][zi] = x[f * channels + c];
            for (const auto& phase : phases)
            {
                double sum = 0.0;
                // index counts back from the newest sample at zi. Adding delay first keeps the
                // unsigned difference from wrapping below 0.
                for (const auto& [index, coeff] : phase)
                    sum += z[c][(zi + delay - index) % delay] * coeff;
                // Rounded to float before the maximum is taken, as the interpolator's output
                // samples are floats.
                peaks[c] = std::max (peaks[c], static_cast<double> (std::abs (static_cast<float> (sum))));
            }
        }
        zi = (zi + 1) % delay;
    }
    return peaks;
}

TEST (Ebur128Reference, TruePeakMatchesTheSampleBySampleInterpolator)
{
    struct Tone
    {
        double fractionOfRate, amplitudeDb, phaseDegrees;
    };
    // The EBU true-peak tones, then programme-like noise.
    const Tone tones[] = { { 0.25, -6.0, 0.0 }, { 0.25, -6.0, 45.0 }, { 1.0 / 6.0, -6.0, 60.0 }, { 0.125, -6.0, 67.5 },
                           { 0.25, 3.0103, 45.0 } };
    for (unsigned long rate : { 44100ul, 48000ul, 96000ul })
    {
        // Gives 4 for 44100 and 48000 Hz and 2 for 96000 Hz; the state has to choose the same
        // factor from its rate for the peaks to agree.
        const unsigned factor = rate < 96000 ? 4u : 2u;
        std::vector<std::vector<float>> signals;
        for (const auto& t : tones)
        {
            std::vector<float> x;
            for (unsigned long i = 0; i < rate; ++i)
            {
                const double v = std::pow (10.0, t.amplitudeDb / 20.0)
                                 * std::sin (2.0 * pi * t.fractionOfRate * i + t.phaseDegrees * pi / 180.0);
                x.push_back (static_cast<float> (v));
                // The right channel runs at half the amplitude, about 6.02 dB lower, so swapped or
                // mixed channels would show.
                x.push_back (static_cast<float> (0.5 * v));
            }
            signals.push_back (std::move (x));
        }
        signals.push_back (randomProgramme ("noise", rate, { 1, 2 }, 3.0, 11).audio);

        for (const auto& x : signals)
        {
            const auto expected = referenceTruePeak (x, 2, factor);
            Ebur128State* st = ebur128Init (2, rate, ebur128ModeAll);
            ASSERT_NE (st, nullptr);
            // Odd chunk sizes, so the interpolator's history crosses every kind of boundary.
            const std::size_t sizes[] = { 1, 3, 255, 256, 257, 1000, 4096 };
            std::size_t f = 0;
            // x is interleaved stereo: x.size() / 2 is the frame count, and the sample offset is 2
            // * f.
            for (int k = 0; f < x.size() / 2; ++k)
            {
                const std::size_t n = std::min (x.size() / 2 - f, sizes[k % 7]);
                ebur128AddFrames (st, x.data() + 2 * f, n);
                f += n;
            }
            for (unsigned c = 0; c < 2; ++c)
                EXPECT_NEAR (20.0 * std::log10 (st->internal->truePeak[c]), 20.0 * std::log10 (expected[c]), 0.001)
                    << rate << " Hz, channel " << c;
            ebur128Destroy (&st);
        }
    }
}

TEST (Ebur128Reference, TruePeakCatchesLaterPeaksAboveQuieterMaterial)
{
    // Six channels (four gathered together, two alone): quiet noise with short bursts of the
    // fs/4 tone at 45 degrees, whose peaks lie between the samples, each burst louder than
    // the last and on another channel, at positions that fall across chunk and block
    // boundaries. Most of the material cannot raise the peak reached; the bursts must.
    constexpr unsigned channels = 6;
    constexpr unsigned long rate = 48000;
    std::mt19937 random (5);
    std::normal_distribution<float> noise (0.0f, 0.003f);
    // Two seconds of six interleaved channels.
    std::vector<float> x (rate * 2 * channels);
    for (auto& v : x)
        v = noise (random);
    const std::size_t starts[] = { 1000, 9001, 20047, 33333, 47000, 60500, 77777, 90001 };
    double amplitude = 0.05;
    // Each burst is 1.35 times the one before, from 0.05 up to about 0.41, well above the noise.
    for (std::size_t b = 0; b < std::size (starts); ++b, amplitude *= 1.35)
    {
        // Visits channels 0, 5, 4, 3, 2, 1, 0, 5, so each of the six gets at least one burst, and
        // 0 and 5 have to raise a peak they already hold.
        const std::size_t c = (b * 5) % channels;
        // Lengths run 3, 4, 5, 6, 7 and start again, all shorter than the 13-sample delay line.
        const std::size_t length = 3 + b % 5;
        for (std::size_t i = 0; i < length; ++i)
        {
            const std::size_t f = starts[b] + i;
            // Replaces the noise. At a quarter of the rate and 45 degrees every sample lies at
            // 0.707 of the amplitude, about 3 dB under the crest.
            x[f * channels + c] = static_cast<float> (amplitude * std::sin (2.0 * pi * 0.25 * static_cast<double> (f) + pi / 4.0));
        }
    }

    const auto expected = referenceTruePeak (x, channels, 4);
    Ebur128State* st = ebur128Init (channels, rate, ebur128ModeAll);
    ASSERT_NE (st, nullptr);
    const std::size_t sizes[] = { 512, 31, 700, 256, 4096, 1 };
    for (std::size_t f = 0, k = 0; f < x.size() / channels; ++k)
    {
        const std::size_t n = std::min (x.size() / channels - f, sizes[k % 6]);
        ebur128AddFrames (st, x.data() + channels * f, n);
        f += n;
    }
    // Every channel is checked against its own peak, so a louder burst elsewhere must not hide a
    // quieter one.
    for (unsigned c = 0; c < channels; ++c)
        EXPECT_NEAR (20.0 * std::log10 (st->internal->truePeak[c]), 20.0 * std::log10 (expected[c]), 0.001) << "channel " << c;
    ebur128Destroy (&st);
}
} // namespace
} // namespace zv::loudness
