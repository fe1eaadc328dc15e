/*
 * Turns interleaved sample blocks into a current and an integrated Leq value under one of three
 * weightings. The mode passed with each block picks the one meter that advances; A and C take the
 * samples at the input rate, M takes them after fourfold upsampling. Filter histories and meter
 * state carry over from block to block, so prepare has to run before the first block and again
 * when the rate or channel count changes.
 */
#include "capture/engine/CaptureLeq.h"

#include <algorithm>
#include <cmath>

namespace zv::capture
{
namespace
{
constexpr double pi = 3.14159265358979323846;
}

// Power series in which each term is the previous one times (x / 2k) squared. For x = 8 the
// factors are 16, 4, 1.78, 1 and then shrink, so the loop ends on the relative tolerance.
double besselI0 (double x) noexcept
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 30; ++k)
    {
        const double f = x / (2.0 * k);
        term *= f * f;
        sum += term;
        if (term < 1e-14 * sum)
            break;
    }
    return sum;
}

// Kaiser-windowed sinc of 72 taps dealt out to four phases of 18: tap 5 becomes phase 1,
// coefficient 1. The factor 4 in norm gives each phase a gain of about 1 at DC.
void designUpsampler4x (Upsampler4x& u) noexcept
{
    const double norm = 4.0 / besselI0 (8.0);
    for (int i = 0; i < 72; ++i)
    {
        // The centre lies between two taps, so t is never 0 and the division below needs no
        // special case.
        const double t = i - 35.5;
        const double c = 2.0 * i / 71.0 - 1.0;
        const double h = norm * std::sin (pi * t / 4.0) / (pi * t) * besselI0 (8.0 * std::sqrt (std::max (0.0, 1.0 - c * c)));
        u.phases[static_cast<std::size_t> (i % 4)][static_cast<std::size_t> (i / 4)] = h;
    }
    u.history.fill (0.0);
    u.position = 0;
}

// Stores one input in the 18-sample ring and yields four outputs in time order. Each phase walks
// back from the newest sample, so position may move on only after all four are done.
void upsample4x (Upsampler4x& u, double x, double (&out)[4]) noexcept
{
    u.history[static_cast<std::size_t> (u.position)] = x;
    for (int p = 0; p < 4; ++p)
    {
        double acc = 0.0;
        const auto& h = u.phases[static_cast<std::size_t> (p)];
        int j = u.position;
        for (int k = 0; k < 18; ++k)
        {
            acc += h[static_cast<std::size_t> (k)] * u.history[static_cast<std::size_t> (j)];
            j = j == 0 ? 17 : j - 1;
        }
        out[p] = acc;
    }
    u.position = u.position == 17 ? 0 : u.position + 1;
}

loudness::LeqDesign designLeqWeightingA (double rate) noexcept { return loudness::designLeqWeightingA (rate); }

loudness::LeqDesign designLeqWeightingC (double rate) noexcept { return loudness::designLeqWeightingC (rate); }

loudness::LeqDesign designLeqWeightingM (double rate) noexcept
{
    return loudness::designLeqWeightingFilters (rate, loudness::MWeightingTangents::fixedAt192k);
}

double captureLeqChannelWeight (int channels, int channel) noexcept
{
    if (channels > leqMaxChannels)
        return 1.0;
    // 8 channels (7.1: L R C LFE Lss Rss Lrs Rrs) take the first eight weights of the 7.1.x
    // tables; the plug-in's table already reads so.
    return loudness::leqChannelWeight (channels, channel);
}

void CaptureLeq::prepare (int channels, double sampleRate)
{
    const int n = std::clamp (channels, 1, leqMaxChannels);
    meters[0].prepare (designLeqWeightingA (sampleRate), sampleRate, n);
    meters[1].prepare (designLeqWeightingC (sampleRate), sampleRate, n);
    // The M filters see upsampled frames, so design and meter both get the fourfold rate: 192000
    // for 48000 input.
    meters[2].prepare (designLeqWeightingM (4.0 * sampleRate), 4.0 * sampleRate, n);
    upsamplers.assign (static_cast<std::size_t> (std::max (channels, 1)), Upsampler4x {});
    for (auto& u : upsamplers)
        designUpsampler4x (u);
    preparedChannels = channels;
    leqValue = leqIntegratedValue = leqNoValue;
}

void CaptureLeq::process (const float* samples, int channels, int frames, LeqMode mode) noexcept
{
    if (samples == nullptr || channels <= 0 || frames <= 0)
        return;
    auto& m = meter (mode);
    const int n = std::min (channels, leqMaxChannels);
    double weights[leqMaxChannels];
    for (int c = 0; c < n; ++c)
        weights[c] = captureLeqChannelWeight (channels, c);

    double frame[leqMaxChannels];
    if (mode != LeqMode::m)
    {
        for (int f = 0; f < frames; ++f)
        {
            // The stride is the full channel count, even when only the first leqMaxChannels are
            // measured.
            const float* x = samples + static_cast<std::size_t> (f) * static_cast<std::size_t> (channels);
            for (int c = 0; c < n; ++c)
                frame[c] = static_cast<double> (x[c]);
            m.addLeqFrame (frame, weights, n);
        }
    }
    else
    {
        const int u = std::min (n, static_cast<int> (upsamplers.size()));
        double up[leqMaxChannels][4] {};
        for (int f = 0; f < frames; ++f)
        {
            const float* x = samples + static_cast<std::size_t> (f) * static_cast<std::size_t> (channels);
            for (int c = 0; c < u; ++c)
                upsample4x (upsamplers[static_cast<std::size_t> (c)], static_cast<double> (x[c]), up[c]);
            for (int p = 0; p < 4; ++p)
            {
                // A channel without an upsampler counts as silence.
                for (int c = 0; c < n; ++c)
                    frame[c] = c < u ? up[c][p] : 0.0;
                m.addLeqFrame (frame, weights, n);
            }
        }
    }

    const double offset = offsetDb (mode);
    const double current = m.leqLevelDb();
    const double integrated = m.leqIntegratedDb();
    // -999 marks no level and is tested before the offset, which would otherwise turn it into an
    // ordinary number. In M mode a level of -20 becomes 82.4.
    leqValue = current == -999.0 ? leqNoValue : static_cast<float> (current + offset);
    leqIntegratedValue = integrated == -999.0 ? leqNoValue : static_cast<float> (integrated + offset);
}

void CaptureLeq::clear() noexcept
{
    for (auto& m : meters)
        m.resetLeqMeter();
    // Only the sample history is wiped; the coefficients stay, so measuring can go on without
    // another prepare.
    for (auto& u : upsamplers)
    {
        u.history.fill (0.0);
        u.position = 0;
    }
    leqValue = leqIntegratedValue = leqNoValue;
}

double CaptureLeq::offsetDb (LeqMode mode) noexcept
{
    switch (mode)
    {
        case LeqMode::a: return 3.0;
        case LeqMode::c: return 0.0;
        case LeqMode::m: return 102.4;
    }
    return 0.0;
}
} // namespace zv::capture
