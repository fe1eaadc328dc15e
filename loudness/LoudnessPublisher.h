#pragma once

#include <array>
#include <cstdint>
#include <limits>

// The pure arithmetic of the 250 ms loudness publisher: the silence smoothers, the running
// averages of the displayed values, the settling counters after a transport event, the
// silence countdown, the history time of a tick and the per-profile time offsets that the
// packet and the timeline graph share. The processor's timer owns the state structs and
// calls these on the message thread.
namespace zv::loudness
{
inline constexpr double silenceFloorLufs = -70.0;

/** 10^(0.1 L + 0.0691): the mean-square energy of a loudness value. */
double energyFromLoudness (double lufs) noexcept;

/** 10 log10(max(energy, 1e-30)) - 0.691. */
double loudnessFromEnergy (double energy) noexcept;

/** Decay of a displayed loudness towards the floor while the input is silent. */
struct LoudnessSmoother
{
    double energy = 0.0;
    bool valid = false;
    double floor = silenceFloorLufs;

    /** Back to "no value" (energy 0, invalid). */
    void clear() noexcept
    {
        energy = 0.0;
        valid = false;
    }

    /** Starts the decay from a value when the smoother is idle and the value is finite and
        above the floor; otherwise nothing changes. */
    void startFrom (double lufs) noexcept;
};

/** Advances a smoother by dt seconds (time constant 0.3 s towards its floor) and returns its
    loudness; minus infinity for an invalid smoother, the unchanged value for dt <= 0. */
double smoothLoudness (LoudnessSmoother& smoother, double dtSeconds) noexcept;

/** average += factor (value - average) for every finite value; the first one sets it. */
struct RunningAverage
{
    static constexpr double factor = 0.15;

    double value = -std::numeric_limits<double>::infinity();
    bool valid = false;

    void take (double v) noexcept;
};

/** Ticks of settling after a transport event, counted only on active ticks. */
struct SettlingCounters
{
    static constexpr int32_t postEventLength = 6;
    static constexpr int32_t anchorSettleLength = 12;

    int32_t postEventTicks = 0;
    int32_t anchorSettleTicks = 0;

    /** Values at the start of a tick, before advance; p drives the settled publishing and
        byte 17's bit 0, a the anchor history and bit 1. */
    struct Snapshot
    {
        int32_t p = 0;
        int32_t a = 0;
    };

    /** A transport event was pending at this tick. */
    void arm() noexcept
    {
        postEventTicks = postEventLength;
        anchorSettleTicks = anchorSettleLength;
    }

    /** Remembers the counters and, on an active tick, counts both down. Returns true when the
        post-event settling ended on this tick (restored integrated values are then released). */
    bool advance (bool active, Snapshot& before) noexcept;

    void reset() noexcept { *this = {}; }
};

/** The silence side of a tick: both smoothers, the 20-tick countdown before the anchor display
    decays and the hold flag that the packet reports. */
struct SilenceState
{
    static constexpr int32_t holdTicks = 20;

    LoudnessSmoother silenceSmoother;
    LoudnessSmoother anchorSilenceSmoother;
    int32_t silenceTicks = 0;
    bool silenceHold = false;

    /** Sound present: both smoothers cleared, the countdown rearmed, the hold released. */
    void soundPresent() noexcept;

    struct Step
    {
        double value = -std::numeric_limits<double>::infinity();       ///< J: decayed short-term
        bool floorReached = false;                                       ///< J not finite or <= floor + 1
        bool expired = false;                                            ///< the countdown has run out
        double anchorValue = -std::numeric_limits<double>::infinity(); ///< Ja
        bool anchorFloorReached = false;
    };

    /** One silent tick: starts the smoothers when needed, decays them by w seconds, counts the
        countdown down and sets the hold once it expired. The short-term smoother is cleared
        here when it reached the floor; the anchor smoother is left to the caller, which clears
        it together with the anchor meter's reset once anchor settling is over. */
    Step silentTick (double shortTerm, double anchorShortTerm, double w) noexcept;
};

/** Second of the host timeline a tick's values belong to: max(position - 1.5 + duration / 2, 0)
    for a measured position (>= 0), else the tick's clock time. */
double historyTime (double lastMeasuredPosition, double lastMeasuredDuration, double tickClockSeconds) noexcept;

/** dt of a tick clamped to 0..1 s. */
double smootherStep (double dtSeconds) noexcept;

/** Row of the offset table: 1 for hostProfile 1 or real-time playback, else 0, 2 or 3 (3 and
    above). */
int offsetRow (uint8_t hostProfile, bool realtimePlayback) noexcept;

/** The four time offsets, in seconds, of a host profile, including the block-size adjustment;
    index 0 belongs to byte 17, 1..3 to bytes 18..20. */
std::array<double, 4> profileOffsetsSeconds (uint8_t hostProfile, bool realtimePlayback, int lastBlockSize) noexcept;
} // namespace zv::loudness
