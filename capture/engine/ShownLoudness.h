#pragma once

#include <cmath>
#include <limits>

// The loudness tick's shown values while the input is silent: the last value falls toward
// -70 LUFS with a time constant of 0.3 s and is shown as minus infinity once it is within
// 1 LU of -70; a decayed state stays decayed until two ticks with signal in a row reset it.
namespace zv::capture
{
struct SilenceDecayState
{
    bool initialized = false;
    bool fullyDecayed = false;
    double currentLUFS = -70.0;
    double absGateLUFS = -70.0;
};

/** One silent tick of dt seconds with the engine's value v; returns the value to show. */
inline double decayShownLoudness (SilenceDecayState& state, double v, double dt) noexcept
{
    constexpr double none = -std::numeric_limits<double>::infinity();
    const double g = state.absGateLUFS;
    if (! state.initialized)
    {
        if (! std::isfinite (v) || v <= g || state.fullyDecayed)
        {
            state.fullyDecayed = true;
            return none;
        }
        state.initialized = true;
        state.currentLUFS = v;
    }
    state.currentLUFS = std::exp (dt / -0.3) * (state.currentLUFS - g) + g;
    if (! std::isfinite (state.currentLUFS) || ! (state.currentLUFS > g + 1.0))
    {
        state.fullyDecayed = true;
        return none;
    }
    return state.currentLUFS;
}
} // namespace zv::capture
