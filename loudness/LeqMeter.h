#pragma once

#include <array>
#include <vector>

// Leq: the equivalent continuous level through an A, C (IEC 61672) or M (ITU-R BS.468)
// weighting. A meter runs one weighting cascade per channel, sums the weighted frame energies
// into 20 ms sub-blocks and keeps a 2.8 s sliding level and a level integrated since the last
// reset, in which a sudden rise of more than 3 dB is counted extra for 160 ms.
namespace zv::loudness
{
/** One biquad of a weighting (transposed direct form II, a0 = 1). */
struct LeqSection
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

/** A weighting: up to six sections and an output gain making 1 kHz read 0 dB. */
struct LeqDesign
{
    static constexpr int maxSections = 6;
    std::array<LeqSection, maxSections> sections {};
    int numSections = 0;
    double gain = 1.0;
};

/** A weighting at `rate`: the IEC 61672 poles mapped by the bilinear transform without
    prewarping (three sections), normalised to 0 dB at 1 kHz. */
LeqDesign designLeqWeightingA (double rate) noexcept;

/** C weighting at `rate` (the A design's first and last sections). */
LeqDesign designLeqWeightingC (double rate) noexcept;

/** How the M sections' tangent constants follow the processing rate: derived from it so that
    the curve matches the reference at every rate (the plug-in), or fixed at their 192 kHz
    values whatever the rate (the capture build: at 176.4 kHz its curve sits 8 % lower in
    frequency). */
enum class MWeightingTangents
{
    rateMatched,
    fixedAt192k
};

/** M (BS.468) weighting at processing rate `rate`: six prewarped sections whose tangent
    constants are derived from the rate so that the curve matches the reference design at
    192 kHz; meant for processing rates of 176.4 kHz and above. */
LeqDesign designLeqWeightingFilters (double rate, MWeightingTangents tangents = MWeightingTangents::rateMatched) noexcept;

/** Magnitude of the design (gain included) at `frequency` Hz for processing rate `rate`. */
double leqDesignMagnitude (const LeqDesign& design, double frequency, double rate) noexcept;

/** Channel weight of channel `channel` for a block of `channelCount` channels (counts above 16
    are taken as 16): 5.x surrounds 0.5, LFE 0, heights 1; counts without a table weigh 1. */
double leqChannelWeight (int channelCount, int channel) noexcept;

class LeqMeter
{
public:
    static constexpr double signalThreshold = 1e-6;
    static constexpr int windowSubBlocks = 140;
    static constexpr int recentSubBlocks = 10;
    static constexpr int delaySubBlocks = 6;
    static constexpr int maxChannels = 16;

    LeqMeter() = default;

    /** Sets the design, the processing rate and `numChannels` (1..16) cascades, and clears
        everything accumulated. Allocates; false (meter unchanged) for invalid arguments or
        when out of memory. */
    bool prepare (const LeqDesign& design, double processingRate, int numChannels) noexcept;

    /** Runs cascade c on x and returns its output times the gain (x itself without cascade c). */
    double filterLeqFrame (int c, double x) noexcept;

    /** Adds the weighted energy of one frame; completes a sub-block every subBlockLength frames. */
    void addLeqBlock (double energy) noexcept;

    /** Filters, weighs and adds one frame of `count` channels (weights null: all 1) and notes
        whether it carried signal. */
    void addLeqFrame (const double* samples, const double* weights, int count) noexcept;

    /** Sliding level over the last 140 sub-blocks, dB; -999 without signal. */
    double leqLevelDb() const noexcept;

    /** Level integrated since the last reset, dB; -999 when there is none. */
    double leqIntegratedDb() const noexcept;

    /** Runs every cascade `frames` times on silence; nothing is accumulated. */
    void ringOutLeq (int frames) noexcept;

    /** Clears everything accumulated and every filter state; keeps the design. */
    void resetLeqMeter() noexcept;

    void markSignal() noexcept { signal = true; }
    bool hasSignal() const noexcept { return signal; }
    int numCascades() const noexcept { return static_cast<int> (states.size()); }
    int subBlockLength() const noexcept { return subLength; }
    double subBlockSeconds() const noexcept { return subSeconds; }
    double processingRate() const noexcept { return rate; }
    const LeqDesign& design() const noexcept { return weighting; }

private:
    struct CascadeState
    {
        std::array<double, LeqDesign::maxSections * 2> z {};
    };

    LeqDesign weighting;
    std::vector<CascadeState> states;
    double rate = 48000.0;

    int subLength = 960;
    double subSeconds = 0.005;
    int subFrames = 0;
    double subSum = 0.0;

    std::array<double, windowSubBlocks> windowRing {};
    double windowSum = 0.0;
    int windowPos = 0;

    std::array<double, recentSubBlocks> recentRing {};
    double recentSum = 0.0;
    int recentPos = 0;

    std::array<double, delaySubBlocks> delayRing {};
    int delayPos = 0;

    double jumpSecondsLeft = 0.0;
    double jumpWeight = 0.0;
    bool previousWasJump = false;

    double integratedEnergy = 0.0;
    double integratedSeconds = 0.0;
    bool signal = false;
};
} // namespace zv::loudness
