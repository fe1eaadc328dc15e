#pragma once

// A plain BS.1770-4 meter for expected values: the K-weighting filters with the coefficients
// the standard tables for 48 kHz, 400 ms blocks every 100 ms from the first sample, the
// -70 LUFS absolute gate and a relative gate. Written for clarity, not speed, and sharing
// nothing with the meter under test.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace zv::test::reference
{
/** One second-order section in direct form I. */
inline std::vector<double> biquad (const std::vector<double>& x, const double (&b)[3], const double (&a)[3])
{
    std::vector<double> y (x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        y[i] = b[0] * x[i] + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = y[i];
    }
    return y;
}

/** The K-weighted channel at 48 kHz. */
inline std::vector<double> kWeighted48k (const std::vector<float>& channel)
{
    static const double shelfB[3] = { 1.53512485958697, -2.69169618940638, 1.19839281085285 };
    static const double shelfA[3] = { 1.0, -1.69065929318241, 0.73248077421585 };
    static const double highPassB[3] = { 1.0, -2.0, 1.0 };
    static const double highPassA[3] = { 1.0, -1.99004745483398, 0.99007225036621 };
    return biquad (biquad (std::vector<double> (channel.begin(), channel.end()), shelfB, shelfA), highPassB, highPassA);
}

/** Mean weighted energies of the 400 ms blocks (every 100 ms, each wholly inside the signal). */
inline std::vector<double> blockEnergies48k (const std::vector<std::vector<float>>& channels, const std::vector<double>& weights)
{
    constexpr size_t block = 19200, step = 4800;
    const size_t n = channels.empty() ? 0 : channels[0].size();
    std::vector<double> energies;
    std::vector<std::vector<double>> weighted;
    for (const auto& c : channels)
        weighted.push_back (kWeighted48k (c));
    for (size_t start = 0; start + block <= n; start += step)
    {
        double sum = 0.0;
        for (size_t c = 0; c < weighted.size(); ++c)
        {
            double z = 0.0;
            for (size_t i = start; i < start + block; ++i)
                z += weighted[c][i] * weighted[c][i];
            sum += weights[c] * z / static_cast<double> (block);
        }
        energies.push_back (sum);
    }
    return energies;
}

inline double loudnessOf (double energy)
{
    return energy > 0.0 ? -0.691 + 10.0 * std::log10 (energy) : -std::numeric_limits<double>::infinity();
}

/** Integrated loudness (LUFS) of gating-block energies: the -70 LUFS absolute gate, then the
    relative gate relativeGateLU (-10 for BS.1770-4) below the loudness of what passed it;
    minus infinity when no block passes the gates. */
inline double gatedLoudness (const std::vector<double>& energies, double relativeGateLU = -10.0)
{
    const auto meanAbove = [&energies] (double gateLufs) {
        double sum = 0.0;
        size_t count = 0;
        for (const double e : energies)
            if (loudnessOf (e) > gateLufs)
            {
                sum += e;
                ++count;
            }
        return count > 0 ? sum / static_cast<double> (count) : 0.0;
    };
    const double ungated = meanAbove (-70.0);
    if (ungated <= 0.0)
        return -std::numeric_limits<double>::infinity();
    return loudnessOf (meanAbove (std::max (-70.0, loudnessOf (ungated) + relativeGateLU)));
}

/** Integrated loudness (LUFS) of channels at 48 kHz with their weights (1.0 front, 1.41
    surround, 0 unmeasured). relativeGateLU is -10 for BS.1770-4; minus infinity when no
    block passes the gates. */
inline double integratedLoudness48k (const std::vector<std::vector<float>>& channels, const std::vector<double>& weights,
                                     double relativeGateLU = -10.0)
{
    return gatedLoudness (blockEnergies48k (channels, weights), relativeGateLU);
}

/** A stretch of the timeline played without a break, in samples: [from, to). */
struct Pass
{
    long long from = 0, to = 0;
};

/** The windows of the timeline that a series of passes measured, each pass as BS.1770
    measures one continuous stretch (windows of `window` samples every `hop` from its first
    sample, each wholly inside the pass), a window that several passes measured counted once.
    Returns the start samples in order. */
inline std::vector<long long> measuredWindows (const std::vector<Pass>& passes, long long window, long long hop)
{
    std::vector<long long> starts;
    for (const auto& p : passes)
        for (long long s = p.from; s + window <= p.to; s += hop)
            starts.push_back (s);
    std::sort (starts.begin(), starts.end());
    starts.erase (std::unique (starts.begin(), starts.end()), starts.end());
    return starts;
}

/** Mean weighted energies of the given windows of a timeline at 48 kHz (sample i of a channel
    is timeline sample i). The K-weighting runs over the whole timeline: a pass that starts with
    empty filters differs from it only in the filters' first milliseconds. */
inline std::vector<double> windowEnergies48k (const std::vector<std::vector<float>>& timeline, const std::vector<double>& weights,
                                             const std::vector<long long>& starts, long long window)
{
    std::vector<std::vector<double>> weighted;
    for (const auto& c : timeline)
        weighted.push_back (kWeighted48k (c));
    std::vector<double> energies;
    for (const auto s : starts)
    {
        double sum = 0.0;
        for (size_t c = 0; c < weighted.size(); ++c)
        {
            double z = 0.0;
            for (long long i = s; i < s + window; ++i)
                z += weighted[c][static_cast<size_t> (i)] * weighted[c][static_cast<size_t> (i)];
            sum += weights[c] * z / static_cast<double> (window);
        }
        energies.push_back (sum);
    }
    return energies;
}

/** Integrated loudness of a timeline at 48 kHz played in passes (see measuredWindows). */
inline double passesIntegrated48k (const std::vector<std::vector<float>>& timeline, const std::vector<double>& weights,
                                   const std::vector<Pass>& passes, double relativeGateLU = -10.0)
{
    return gatedLoudness (windowEnergies48k (timeline, weights, measuredWindows (passes, 19200, 4800), 19200), relativeGateLU);
}

/** Loudness range (LU) of a timeline at 48 kHz played in passes, after EBU Tech 3342: 3 s
    windows every second, the -70 LUFS absolute and -20 LU relative gates, the spread from the
    10th to the 95th percentile (nearest rank, rounded); 0 without a window. */
inline double passesLoudnessRange48k (const std::vector<std::vector<float>>& timeline, const std::vector<double>& weights,
                                      const std::vector<Pass>& passes)
{
    auto energies = windowEnergies48k (timeline, weights, measuredWindows (passes, 144000, 48000), 144000);
    std::vector<double> kept;
    for (const double e : energies)
        if (loudnessOf (e) >= -70.0)
            kept.push_back (e);
    if (kept.empty())
        return 0.0;
    double mean = 0.0;
    for (const double e : kept)
        mean += e / static_cast<double> (kept.size());
    std::vector<double> gated;
    for (const double e : kept)
        if (e >= mean * 0.01)
            gated.push_back (e);
    std::sort (gated.begin(), gated.end());
    const auto at = [&gated] (double p) { return gated[static_cast<size_t> (std::floor (static_cast<double> (gated.size() - 1) * p + 0.5))]; };
    return loudnessOf (at (0.95)) - loudnessOf (at (0.10));
}
} // namespace zv::test::reference
