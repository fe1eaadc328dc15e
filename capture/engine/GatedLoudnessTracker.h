#pragma once

#include "loudness/Ebur128State.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Keeps the integrated loudness of the three gates (G10, G8, ungated) and the loudness range
// of a meter state current as its blocks arrive, so that publishing them costs the same after
// a day as after a minute. It mirrors the state's queues through the state's block sink:
//
//   - each gate splits the stored gating blocks at its relative threshold (factor x the mean
//     of all stored blocks) into two indexed heaps, those below it and those at or above it,
//     with the sum and count of the upper part; a new block or a moved mean only moves the
//     blocks that cross the threshold, a block dropped at the history bound leaves its heap;
//   - the short-term block energies are kept sorted, so the range's gate and percentiles are
//     a binary search and two reads.
//
// The results equal a full pass over the queues (ebur128GatedLoudness, ebur128LoudnessRange)
// up to the rounding of the running sums. Storage for the state's whole history bound is
// taken by reserve(); nothing allocates after it.
namespace zv::capture
{
class GatedLoudnessTracker final : public loudness::Ebur128BlockSink
{
public:
    static constexpr int gateCount = 3;                       // 0 G10, 1 G8, 2 ungated
    static constexpr std::array<double, gateCount> gateFactors { loudness::ebur128GateG10, loudness::ebur128GateG8,
                                                                 loudness::ebur128GateUngated };

    /** Room for `gatingBlocks` gating and `shortTermBlocks` short-term blocks; clears. False
        when out of memory (the tracker then holds nothing and reports no values). */
    bool reserve (std::size_t gatingBlocks, std::size_t shortTermBlocks) noexcept;

    /** Forgets every block; keeps the storage. */
    void clear() noexcept;

    void gatingBlockStored (double energy, bool droppedOldest, double droppedEnergy) noexcept override;
    void shortTermBlockStored (double energy, bool droppedOldest, double droppedEnergy) noexcept override;

    /** Integrated loudness of gate 0..2 in LUFS; minus infinity when no block passes. */
    double integrated (int gate) const noexcept;

    /** Loudness range in LU; 0 when no block is stored or none passes its gate. */
    double loudnessRange() const noexcept;

    std::size_t gatingBlocks() const noexcept { return live; }
    std::size_t shortTermBlocks() const noexcept { return sortedShortTerm.size(); }

private:
    /** A sum kept with its rounding error (Neumaier), so that additions and removals over a
        long run do not drift. */
    struct Sum
    {
        double value = 0.0, error = 0.0;
        void add (double x) noexcept;
        double get() const noexcept { return value + error; }
    };

    /** One gate: slots of the stored blocks in a max-heap below the threshold and a min-heap
        at or above it, both in one array (the lower heap from the front, the upper one from
        the back), with each slot's place. */
    struct Gate
    {
        double factor = 0.1;
        std::vector<uint32_t> heaps;
        std::vector<uint32_t> place;     // per slot: index in its heap, upper heap marked by the top bit
        std::size_t lowerCount = 0, upperCount = 0;
        Sum upperSum;
    };

    double energyOf (uint32_t slot) const noexcept { return energies[slot]; }
    double threshold (const Gate& g) const noexcept;

    // Heap primitives on one gate; `upper` picks the heap.
    uint32_t& heapAt (Gate& g, bool upper, std::size_t i) noexcept;
    bool above (const Gate& g, bool upper, uint32_t a, uint32_t b) const noexcept; // a belongs nearer the top than b
    void setPlace (Gate& g, bool upper, std::size_t i) noexcept;
    void siftUp (Gate& g, bool upper, std::size_t i) noexcept;
    void siftDown (Gate& g, bool upper, std::size_t i) noexcept;
    void push (Gate& g, bool upper, uint32_t slot) noexcept;
    uint32_t popTop (Gate& g, bool upper) noexcept;
    void removeSlot (Gate& g, uint32_t slot) noexcept;
    void rebalance (Gate& g) noexcept;

    std::vector<double> energies;        // gating block energies by slot (block number modulo capacity)
    std::size_t capacity = 0;
    uint64_t oldest = 0, next = 0;       // block numbers of the oldest stored and the next block
    std::size_t live = 0;
    Sum total;
    std::array<Gate, gateCount> gates;

    std::vector<double> sortedShortTerm;
    std::size_t shortTermCapacity = 0;
    Sum shortTermTotal;
};
} // namespace zv::capture
