/*
 * Tests the small pieces of state and arithmetic behind the published loudness values. The decay
 * used during silence is compared with its closed form, worked out in energy and converted back to
 * LUFS. The stateful types are driven call by call, as their results depend on what came before: a
 * running smoother ignores a new start, the settling counters move only on active ticks, and
 * SilenceState joins a countdown with two smoothers. Pure functions for times, steps and profile
 * offsets follow.
 */
#include "loudness/LoudnessPublisher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zv::loudness;

namespace
{
constexpr double inf = std::numeric_limits<double>::infinity();

// Inverse of lufs() below: 0.0691 is the 0.691 dB offset divided by ten, so lufs (energy (x))
// gives x back.
double energy (double lufs) { return std::pow (10.0, 0.1 * lufs + 0.0691); }
double lufs (double e) { return 10.0 * std::log10 (e) - 0.691; }

/** Closed form of the decay: after t seconds the energy has moved 1 - e^(-t / 0.3) of the way
    from its start to the floor's. */
double decayed (double startLufs, double seconds)
{
    const double floorEnergy = energy (-70.0);
    return lufs (floorEnergy + (energy (startLufs) - floorEnergy) * std::exp (-seconds / 0.3));
}
} // namespace

TEST (LoudnessPublisher, SmootherDecaysTowardsTheFloorWithA300msTimeConstant)
{
    LoudnessSmoother s;
    EXPECT_EQ (smoothLoudness (s, 0.25), -inf);

    s.startFrom (-75.0); // below the floor: stays idle
    EXPECT_FALSE (s.valid);
    s.startFrom (inf);
    EXPECT_FALSE (s.valid);

    s.startFrom (-20.0);
    ASSERT_TRUE (s.valid);
    EXPECT_NEAR (smoothLoudness (s, 0.0), -20.0, 1e-9);
    EXPECT_NEAR (smoothLoudness (s, -1.0), -20.0, 1e-9);

    s.startFrom (-30.0); // already running: ignored
    EXPECT_NEAR (smoothLoudness (s, 0.0), -20.0, 1e-9);

    EXPECT_NEAR (smoothLoudness (s, 0.3), decayed (-20.0, 0.3), 1e-9);
    // The state carries over: 0.3 s and then 0.2 s equal one decay of 0.5 s.
    EXPECT_NEAR (smoothLoudness (s, 0.2), decayed (-20.0, 0.5), 1e-9);
    EXPECT_NEAR (smoothLoudness (s, 100.0), -70.0, 1e-6);

    s.clear();
    EXPECT_FALSE (s.valid);
    EXPECT_EQ (s.energy, 0.0);
}

TEST (LoudnessPublisher, RunningAverageStartsAtTheFirstFiniteValue)
{
    RunningAverage a;
    a.take (-inf);
    a.take (std::nan (""));
    EXPECT_FALSE (a.valid);
    EXPECT_EQ (a.value, -inf);

    a.take (-20.0);
    EXPECT_EQ (a.value, -20.0);
    a.take (-10.0);
    EXPECT_NEAR (a.value, -18.5, 1e-12);
    a.take (-inf);
    EXPECT_NEAR (a.value, -18.5, 1e-12);
    a.take (-38.5);
    EXPECT_NEAR (a.value, -21.5, 1e-12);
}

// The snapshot holds the counters from before the tick's decrement, hence 6 and 12 on the first
// active tick. The call returns true only on the sixth, when the shorter counter goes from 1 to 0;
// the longer one runs six ticks further.
TEST (LoudnessPublisher, SettlingCountsSixAndTwelveActiveTicks)
{
    SettlingCounters c;
    c.arm();
    SettlingCounters::Snapshot before;

    EXPECT_FALSE (c.advance (false, before)); // idle ticks do not count
    EXPECT_EQ (before.p, 6);
    EXPECT_EQ (c.postEventTicks, 6);

    for (int tick = 1; tick <= 12; ++tick)
    {
        const bool ended = c.advance (true, before);
        EXPECT_EQ (before.p, std::max (0, 7 - tick)) << tick;
        EXPECT_EQ (before.a, 13 - tick) << tick;
        EXPECT_EQ (ended, tick == 6) << tick;
    }
    EXPECT_FALSE (c.advance (true, before));
    EXPECT_EQ (before.p, 0);
    EXPECT_EQ (before.a, 0);
}

TEST (LoudnessPublisher, SilenceDecaysTheDisplayAndHoldsTheAnchorForTwentyTicks)
{
    SilenceState s;
    s.soundPresent();
    EXPECT_EQ (s.silenceTicks, 20);

    // From -20 LUFS the decay needs 0.3 s x ln(99999 / (10^0.1 - 1)) = 3.86 s to come within
    // 1 LU of the floor: the 16th tick of 250 ms.
    for (int tick = 1; tick <= 16; ++tick)
    {
        // Only the first call starts the smoother from -20; later ones pass the same value to a
        // smoother that is already running. Tick 1 already shows 0.25 s of decay.
        const auto step = s.silentTick (-20.0, -25.0, 0.25);
        EXPECT_EQ (step.floorReached, tick == 16) << tick;
        if (tick < 16)
        {
            EXPECT_NEAR (step.value, decayed (-20.0, 0.25 * tick), 1e-9) << tick;
        }
        EXPECT_FALSE (step.expired);
        EXPECT_EQ (step.anchorValue, -25.0); // shown as it is until the hold expires
        EXPECT_FALSE (step.anchorFloorReached);
        EXPECT_FALSE (s.silenceHold);
    }
    EXPECT_FALSE (s.silenceSmoother.valid); // cleared when the floor was reached

    // With the state reset the short-term value is gone.
    for (int tick = 17; tick <= 19; ++tick)
    {
        const auto step = s.silentTick (-inf, -25.0, 0.25);
        EXPECT_TRUE (step.floorReached);
        EXPECT_FALSE (step.expired);
    }

    // The twentieth silent tick ends the hold, and the anchor begins its own decay with this very
    // tick.
    auto step = s.silentTick (-inf, -25.0, 0.25);
    EXPECT_TRUE (step.expired);
    EXPECT_TRUE (s.silenceHold);
    EXPECT_NEAR (step.anchorValue, decayed (-25.0, 0.25), 1e-9);
    EXPECT_FALSE (step.anchorFloorReached);

    // The anchor passed in is gone, but its smoother is running and continues from -25.
    step = s.silentTick (-inf, -inf, 0.25);
    EXPECT_NEAR (step.anchorValue, decayed (-25.0, 0.5), 1e-9);

    // Sound again: everything rearmed.
    s.soundPresent();
    EXPECT_FALSE (s.silenceHold);
    EXPECT_FALSE (s.anchorSilenceSmoother.valid);

    // An anchor without a value at expiry is at its floor at once.
    SilenceState quiet;
    step = quiet.silentTick (-inf, -inf, 0.25); // countdown 0 already: expired
    EXPECT_TRUE (step.expired);
    EXPECT_EQ (step.anchorValue, -inf);
    EXPECT_TRUE (step.anchorFloorReached);
}

// historyTime is the position less 1.5 s plus half a block, floored at 0: 10 - 1.5 + 0.05 = 8.55.
// A negative position returns the third argument instead.
TEST (LoudnessPublisher, HistoryTimeAndSmootherStep)
{
    EXPECT_NEAR (historyTime (10.0, 0.1, 99.0), 8.55, 1e-12);
    EXPECT_EQ (historyTime (1.0, 0.0, 99.0), 0.0);
    EXPECT_EQ (historyTime (-1.0, 0.1, 99.0), 99.0);

    EXPECT_EQ (smootherStep (-0.5), 0.0);
    EXPECT_EQ (smootherStep (0.25), 0.25);
    EXPECT_EQ (smootherStep (7.0), 1.0);
    EXPECT_EQ (smootherStep (std::nan ("")), 0.0);
}

// Sizes such as 384/385 and 896/897 sit on both sides of a step. In profile 0 these steps move the
// offsets by 4 s and by 1 s, while profile 2 gives the same row for 256 and 4096. Realtime
// playback uses row 1 even for profiles 0 and 2.
TEST (LoudnessPublisher, ProfileOffsetRowsAndBlockSizeAdjustment)
{
    struct Case
    {
        uint8_t profile;
        bool realtime;
        int blockSize;
        std::array<double, 4> seconds;
    };
    const Case cases[] {
        { 0, false, 256, { -7.0, -4.0, -5.0, -5.5 } },
        { 0, false, 384, { -7.0, -4.0, -5.0, -5.5 } },
        { 0, false, 385, { -3.0, 0.0, -1.0, -1.5 } },
        { 0, false, 896, { -2.0, 1.0, 0.0, -0.5 } },
        { 0, false, 897, { -1.0, 2.0, 1.0, 0.5 } },
        { 0, false, 1537, { -1.0, 2.0, 1.0, 0.5 } },
        { 1, false, 256, { -8.0, -7.0, -8.5, -9.0 } },
        { 1, false, 1537, { -0.5, 0.5, -1.0, -1.5 } },
        { 2, false, 256, { -4.0, 0.5, -0.5, -1.0 } },
        { 2, false, 4096, { -4.0, 0.5, -0.5, -1.0 } },
        { 2, true, 512, { -3.0, -2.0, -3.5, -4.0 } },
        { 0, true, 1024, { -1.0, 0.0, -1.5, -2.0 } },
        { 3, false, 700, { -3.0, -3.0, -3.5, -4.0 } },
        { 9, false, 2048, { -2.0, -2.0, -2.5, -3.0 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (profileOffsetsSeconds (c.profile, c.realtime, c.blockSize), c.seconds)
            << int (c.profile) << " " << c.realtime << " " << c.blockSize;
}
