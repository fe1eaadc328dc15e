#pragma once

#include <cmath>

// The two biquads of the K-weighting curve (a high-frequency shelf followed by a high-pass),
// designed for any sample rate by the bilinear transform with pre-warped corners. Every
// loudness measurement of the system filters through these: the meter state multiplies the
// two stages out into one fourth-order filter, the dialogue anchor runs them as a cascade.
namespace zv::loudness
{
/** One biquad: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2 (a0 normalised to 1). */
struct BiquadCoefficients
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

struct KWeightingCoefficients
{
    BiquadCoefficients shelf;
    BiquadCoefficients highPass;
};

inline KWeightingCoefficients designKWeighting (double sampleRate) noexcept
{
    KWeightingCoefficients k;

    // Shelf: +4 dB above about 1.5 kHz.
    {
        const double K = std::tan (5284.078578647628 / sampleRate);
        const double a0 = 1.0 + 1.414076664088621 * K + K * K;
        k.shelf.b0 = (1.5848647011308556 + 1.7799278940417869 * K + K * K) / a0;
        k.shelf.b1 = (2.0 * K * K - 3.1697294022617113) / a0;
        k.shelf.b2 = (1.5848647011308556 - 1.7799278940417869 * K + K * K) / a0;
        k.shelf.a1 = 2.0 * (K * K - 1.0) / a0;
        k.shelf.a2 = (1.0 - 1.414076664088621 * K + K * K) / a0;
    }

    // High-pass: second order at about 38 Hz. Its numerator is 1, -2, 1 as the
    // recommendation gives it (at 48 kHz: 1, -2, 1 over 1, -1.99004745483398,
    // 0.99007225036621), not normalised by the denominator's a0.
    {
        const double H = std::tan (119.8061151453059 / sampleRate);
        const double d = 1.0 + 1.9986927057725021 * H + H * H;
        k.highPass.b0 = 1.0;
        k.highPass.b1 = -2.0;
        k.highPass.b2 = 1.0;
        k.highPass.a1 = 2.0 * (H * H - 1.0) / d;
        k.highPass.a2 = (1.0 - 1.9986927057725021 * H + H * H) / d;
    }

    return k;
}

/** Direct-form-II-transposed state of one biquad on one channel. */
struct BiquadState
{
    double z1 = 0.0, z2 = 0.0;

    double process (const BiquadCoefficients& c, double x) noexcept
    {
        const double y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        return y;
    }

    void reset() noexcept { z1 = z2 = 0.0; }
};

/** Shelf then high-pass on one channel. */
struct KWeightingFilter
{
    BiquadState shelf, highPass;

    double process (const KWeightingCoefficients& c, double x) noexcept
    {
        return highPass.process (c.highPass, shelf.process (c.shelf, x));
    }

    void reset() noexcept
    {
        shelf.reset();
        highPass.reset();
    }
};
} // namespace zv::loudness
