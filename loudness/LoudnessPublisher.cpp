/*
 * Holds the calculations behind each publishing tick: energy conversion, decay of the values
 * during silence, settling countdowns, history times and the offsets per host profile. On silent
 * ticks the smoothers start from the last loudness and sink towards their floor while a hold
 * countdown runs; when sound returns, that state is set up afresh. The remaining functions depend
 * on their arguments alone, and the packet encoder uses the offset table at the end.
 */
#include "loudness/LoudnessPublisher.h"

#include <algorithm>
#include <cmath>

namespace zv::loudness
{
double energyFromLoudness (double lufs) noexcept
{
    return std::pow (10.0, 0.1 * lufs + 0.0691);
}

double loudnessFromEnergy (double energy) noexcept
{
    // Energy of zero or below is lifted to 1e-30, so the lowest result is about -300.7 and never
    // minus infinity.
    return 10.0 * std::log10 (std::max (energy, 1e-30)) - 0.691;
}

//==============================================================================
void LoudnessSmoother::startFrom (double lufs) noexcept
{
    // Only a smoother that is not yet valid takes a start value, so silentTick can call this on
    // every tick without restarting the decay.
    if (! valid && std::isfinite (lufs) && lufs > floor)
    {
        energy = energyFromLoudness (lufs);
        valid = true;
    }
}

double smoothLoudness (LoudnessSmoother& smoother, double dtSeconds) noexcept
{
    if (! smoother.valid)
        return -std::numeric_limits<double>::infinity();

    if (dtSeconds > 0.0)
    {
        // The decay runs on energy, not decibels, and closes a share of the distance to the floor
        // that depends on elapsed time: about 57% for 0.25 s. A step of zero or less changes
        // nothing.
        constexpr double inverseTimeConstant = 3.3333333333333335; // 1 / 0.3 s
        smoother.energy += (energyFromLoudness (smoother.floor) - smoother.energy)
                         * (1.0 - std::exp (-dtSeconds * inverseTimeConstant));
    }
    return loudnessFromEnergy (smoother.energy);
}

void RunningAverage::take (double v) noexcept
{
    if (! std::isfinite (v))
        return;

    if (valid)
    {
        value += factor * (v - value);
    }
    else
    {
        // The first finite value is taken whole, so the average does not have to climb from its
        // initial value. Later, with a factor of 0.25, 8 after 4 gives 5.
        value = v;
        valid = true;
    }
}

//==============================================================================
bool SettlingCounters::advance (bool active, Snapshot& before) noexcept
{
    // Taken before counting down, so the caller sees the counts the tick began with. A counter at
    // 1 is reported as 1, drops to 0, and makes this call return true, once. While inactive both
    // counters stand still.
    before = { postEventTicks, anchorSettleTicks };
    if (! active)
        return false;

    bool settlingEnded = false;
    if (postEventTicks > 0)
    {
        --postEventTicks;
        settlingEnded = postEventTicks == 0;
    }
    if (anchorSettleTicks > 0)
        --anchorSettleTicks;
    return settlingEnded;
}

//==============================================================================
void SilenceState::soundPresent() noexcept
{
    silenceSmoother.clear();
    anchorSilenceSmoother.clear();
    silenceTicks = holdTicks;
    silenceHold = false;
}

SilenceState::Step SilenceState::silentTick (double shortTerm, double anchorShortTerm, double w) noexcept
{
    Step step;

    silenceSmoother.startFrom (shortTerm);
    step.value = smoothLoudness (silenceSmoother, w);
    // An exponential decay only approaches its floor, so coming within 1 dB counts as arrival. A
    // smoother that never started gives minus infinity and counts as arrived too.
    step.floorReached = ! std::isfinite (step.value) || step.value <= silenceSmoother.floor + 1.0;

    // Counting down before the test means that a hold of 3 ticks expires on the third silent tick.
    // Until then the anchor value is passed on undecayed.
    if (silenceTicks > 0)
        --silenceTicks;
    step.expired = silenceTicks == 0;

    if (step.expired)
    {
        anchorSilenceSmoother.startFrom (anchorShortTerm);
        step.anchorValue = smoothLoudness (anchorSilenceSmoother, w);
        step.anchorFloorReached = ! std::isfinite (step.anchorValue)
                               || step.anchorValue <= anchorSilenceSmoother.floor + 1.0;
    }
    else
    {
        step.anchorValue = std::isfinite (anchorShortTerm) ? anchorShortTerm
                                                          : -std::numeric_limits<double>::infinity();
        step.anchorFloorReached = false;
    }

    // Cleared only after step.value was taken, so this tick still reports the level reached.
    if (step.floorReached)
        silenceSmoother.clear();

    if (step.expired)
        silenceHold = true;

    return step;
}

//==============================================================================
double historyTime (double lastMeasuredPosition, double lastMeasuredDuration, double tickClockSeconds) noexcept
{
    // A position of 20 with a duration of 0.4 gives 18.7. A negative or NaN position falls back to
    // the tick clock, which is returned unclamped.
    if (lastMeasuredPosition >= 0.0)
        return std::max (lastMeasuredPosition - 1.5 + lastMeasuredDuration * 0.5, 0.0);
    return tickClockSeconds;
}

double smootherStep (double dtSeconds) noexcept
{
    // clamp would return NaN unchanged, and it would then reach the smoothers.
    if (std::isnan (dtSeconds))
        return 0.0;
    return std::clamp (dtSeconds, 0.0, 1.0);
}

int offsetRow (uint8_t hostProfile, bool realtimePlayback) noexcept
{
    // Realtime playback is tested first and so overrides the host profile.
    if (realtimePlayback || hostProfile == 1)
        return 1;
    if (hostProfile == 0)
        return 0;
    if (hostProfile == 2)
        return 2;
    return 3;
}

std::array<double, 4> profileOffsetsSeconds (uint8_t hostProfile, bool realtimePlayback, int lastBlockSize) noexcept
{
    static constexpr double rows[4][4] = {
        { -3.0, 0.0, -1.0, -1.5 },
        { -3.0, -2.0, -3.5, -4.0 },
        { -4.0, 0.5, -0.5, -1.0 },
        { -4.0, -4.0, -4.5, -5.0 },
    };

    const int row = offsetRow (hostProfile, realtimePlayback);

    // Block-size adjustment; row 2 takes none.
    double adjustment = 0.0;
    // The limits are tested in rising order, so each branch covers only sizes above the previous
    // one. Profile 0 without realtime playback and a block of 1024 adds 2, giving -1, 2, 1 and
    // 0.5.
    if (row != 2)
    {
        if (lastBlockSize <= 384)
            adjustment = row == 1 ? -5.0 : -4.0;
        else if (lastBlockSize <= 512)
            adjustment = 0.0;
        else if (lastBlockSize <= 896)
            adjustment = 1.0;
        else if (lastBlockSize <= 1536)
            adjustment = 2.0;
        else
            adjustment = row == 1 ? 2.5 : 2.0;
    }

    std::array<double, 4> offsets {};
    for (size_t i = 0; i < 4; ++i)
        offsets[i] = rows[row][i] + adjustment;
    return offsets;
}
} // namespace zv::loudness
