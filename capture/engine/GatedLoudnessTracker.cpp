/*
 * Keeps running figures for a history of block energies, so that a readout needs no pass over the
 * stored blocks. A gating block takes a ring slot, joins the total and is filed in one of two
 * heaps per gate, after which rebalance moves the blocks that the shifted threshold has passed.
 * The place array ties a slot to its heap position, so every heap move must be followed by
 * setPlace, or a later removal would hit the wrong block. Short-term energies go into a sorted
 * vector with a total of its own. Until reserve has succeeded, both callbacks return at once.
 */
#include "capture/engine/GatedLoudnessTracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::capture
{
namespace
{
// Marks the upper heap in a place entry, leaving 31 bits for the index; reserve therefore refuses
// 2^31 blocks or more.
constexpr uint32_t upperMark = 0x80000000u;
constexpr double noLoudness = -std::numeric_limits<double>::infinity();
} // namespace

void GatedLoudnessTracker::Sum::add (double x) noexcept
{
    // The smaller operand loses its low bits in the sum, and subtracting from the larger one first
    // recovers them. With value 1e16 and x 1, t stays 1e16 and error gains 1.
    const double t = value + x;
    error += std::abs (value) >= std::abs (x) ? (value - t) + x : (x - t) + value;
    value = t;
}

bool GatedLoudnessTracker::reserve (std::size_t gatingBlocks, std::size_t shortTermBlocks) noexcept
{
    capacity = 0;
    shortTermCapacity = 0;
    if (gatingBlocks == 0 || gatingBlocks >= upperMark)
        return false;
    try
    {
        energies.assign (gatingBlocks, 0.0);
        for (std::size_t i = 0; i < gates.size(); ++i)
        {
            gates[i].factor = gateFactors[i];
            // One array serves both heaps because a stored block sits in exactly one of them: the
            // two counts add up to at most gatingBlocks, so the ends never collide.
            gates[i].heaps.assign (gatingBlocks, 0);
            gates[i].place.assign (gatingBlocks, 0);
        }
        sortedShortTerm.clear();
        sortedShortTerm.reserve (shortTermBlocks + 1);
    }
    catch (...)
    {
        return false;
    }
    capacity = gatingBlocks;
    shortTermCapacity = shortTermBlocks;
    clear();
    return true;
}

void GatedLoudnessTracker::clear() noexcept
{
    oldest = next = 0;
    live = 0;
    total = {};
    for (auto& g : gates)
    {
        // Zero counts are enough to empty the heaps, as stale slots, places and energies are
        // overwritten before they are read again.
        g.lowerCount = g.upperCount = 0;
        g.upperSum = {};
    }
    sortedShortTerm.clear();
    shortTermTotal = {};
}

double GatedLoudnessTracker::threshold (const Gate& g) const noexcept
{
    // Needs live above 0, which rebalance tests and gatingBlockStored ensures by counting the new
    // block first. A total of 6 over 3 blocks with factor 0.1 gives 0.2.
    return total.get() / static_cast<double> (live) * g.factor;
}

uint32_t& GatedLoudnessTracker::heapAt (Gate& g, bool upper, std::size_t i) noexcept
{
    // With capacity 8, the upper heap's index 0 is entry 7 and its index 1 is entry 6.
    return upper ? g.heaps[capacity - 1 - i] : g.heaps[i];
}

bool GatedLoudnessTracker::above (const Gate&, bool upper, uint32_t a, uint32_t b) const noexcept
{
    return upper ? energyOf (a) < energyOf (b) : energyOf (a) > energyOf (b);
}

void GatedLoudnessTracker::setPlace (Gate& g, bool upper, std::size_t i) noexcept
{
    g.place[heapAt (g, upper, i)] = static_cast<uint32_t> (i) | (upper ? upperMark : 0u);
}

void GatedLoudnessTracker::siftUp (Gate& g, bool upper, std::size_t i) noexcept
{
    while (i > 0)
    {
        const std::size_t parent = (i - 1) / 2;
        if (! above (g, upper, heapAt (g, upper, i), heapAt (g, upper, parent)))
            break;
        std::swap (heapAt (g, upper, i), heapAt (g, upper, parent));
        setPlace (g, upper, i);
        setPlace (g, upper, parent);
        i = parent;
    }
}

void GatedLoudnessTracker::siftDown (Gate& g, bool upper, std::size_t i) noexcept
{
    const std::size_t n = upper ? g.upperCount : g.lowerCount;
    for (;;)
    {
        std::size_t best = i;
        const std::size_t l = 2 * i + 1, r = 2 * i + 2;
        if (l < n && above (g, upper, heapAt (g, upper, l), heapAt (g, upper, best)))
            best = l;
        if (r < n && above (g, upper, heapAt (g, upper, r), heapAt (g, upper, best)))
            best = r;
        if (best == i)
            return;
        std::swap (heapAt (g, upper, i), heapAt (g, upper, best));
        setPlace (g, upper, i);
        setPlace (g, upper, best);
        i = best;
    }
}

void GatedLoudnessTracker::push (Gate& g, bool upper, uint32_t slot) noexcept
{
    std::size_t& n = upper ? g.upperCount : g.lowerCount;
    heapAt (g, upper, n) = slot;
    setPlace (g, upper, n);
    ++n;
    siftUp (g, upper, n - 1);
    // upperSum changes only here, in removeSlot and in clear, so a block crossing over by popTop
    // and push keeps the sum right.
    if (upper)
        g.upperSum.add (energyOf (slot));
}

uint32_t GatedLoudnessTracker::popTop (Gate& g, bool upper) noexcept
{
    const uint32_t top = heapAt (g, upper, 0);
    removeSlot (g, top);
    return top;
}

void GatedLoudnessTracker::removeSlot (Gate& g, uint32_t slot) noexcept
{
    const bool upper = (g.place[slot] & upperMark) != 0;
    const std::size_t i = g.place[slot] & ~upperMark;
    std::size_t& n = upper ? g.upperCount : g.lowerCount;
    --n;
    if (upper)
        g.upperSum.add (-energyOf (slot));
    if (i == n)
        return;
    const uint32_t moved = heapAt (g, upper, n);
    heapAt (g, upper, i) = moved;
    setPlace (g, upper, i);
    // The entry taken from the end may come from another branch and belong either higher or lower.
    // Its index is read again from place for siftDown, because siftUp may have moved it.
    siftUp (g, upper, i);
    siftDown (g, upper, g.place[moved] & ~upperMark);
}

void GatedLoudnessTracker::rebalance (Gate& g) noexcept
{
    if (live == 0)
        return;
    // Moving blocks between the heaps changes neither total nor live, so one threshold serves both
    // loops, and neither loop can undo the other's moves.
    const double t = threshold (g);
    while (g.upperCount > 0 && energyOf (heapAt (g, true, 0)) < t)
        push (g, false, popTop (g, true));
    while (g.lowerCount > 0 && energyOf (heapAt (g, false, 0)) >= t)
        push (g, true, popTop (g, false));
}

void GatedLoudnessTracker::gatingBlockStored (double energy, bool droppedOldest, double) noexcept
{
    if (capacity == 0)
        return;
    if ((droppedOldest || live == capacity) && live > 0)
    {
        // The state dropped its oldest block (or this mirror is full): the oldest leaves.
        const auto slot = static_cast<uint32_t> (oldest % capacity);
        // The slot must leave the heaps before its energy is overwritten, since they compare by
        // energies[slot]. In a full ring the new block reuses this very slot: with capacity 4,
        // blocks 5 and 9 both map to slot 1.
        for (auto& g : gates)
            removeSlot (g, slot);
        total.add (-energyOf (slot));
        ++oldest;
        --live;
    }

    const auto slot = static_cast<uint32_t> (next % capacity);
    energies[slot] = energy;
    ++next;
    ++live;
    total.add (energy);
    for (auto& g : gates)
    {
        // The total already includes the new block, so it is judged against the new mean;
        // rebalance then refiles the older blocks.
        push (g, energy >= threshold (g), slot);
        rebalance (g);
    }
}

void GatedLoudnessTracker::shortTermBlockStored (double energy, bool droppedOldest, double droppedEnergy) noexcept
{
    if (shortTermCapacity == 0)
        return;
    auto& v = sortedShortTerm;
    if (droppedOldest || v.size() >= shortTermCapacity)
    {
        // The vector keeps no ages, so without a reported drop a full one gives up its smallest
        // energy.
        const double gone = droppedOldest ? droppedEnergy : v.front();
        const auto at = std::lower_bound (v.begin(), v.end(), gone);
        if (at != v.end() && *at == gone)
        {
            v.erase (at);
            shortTermTotal.add (-gone);
        }
    }
    v.insert (std::upper_bound (v.begin(), v.end(), energy), energy); // within the reserved capacity
    shortTermTotal.add (energy);
}

double GatedLoudnessTracker::integrated (int gate) const noexcept
{
    if (gate < 0 || gate >= gateCount || live == 0)
        return noLoudness;
    const auto& g = gates[static_cast<std::size_t> (gate)];
    if (g.upperCount == 0)
        return noLoudness;
    return loudness::ebur128EnergyToLoudness (g.upperSum.get() / static_cast<double> (g.upperCount));
}

double GatedLoudnessTracker::loudnessRange() const noexcept
{
    const auto& v = sortedShortTerm;
    const std::size_t n = v.size();
    if (n == 0)
        return 0.0;
    const double gate = shortTermTotal.get() / static_cast<double> (n) * loudness::ebur128LoudnessRangeGate;
    const auto base = static_cast<std::size_t> (std::lower_bound (v.begin(), v.end(), gate) - v.begin());
    if (base == n)
        return 0.0;
    const std::size_t left = n - base;
    // Percentiles take the nearest rank among the blocks that pass. With 21 left, high is at
    // offset 19 (floor of 19.5) and low at offset 2 (floor of 2.5).
    const double high = v[base + static_cast<std::size_t> (std::floor (static_cast<double> (left - 1) * 0.95 + 0.5))];
    const double low = v[base + static_cast<std::size_t> (std::floor (static_cast<double> (left - 1) * 0.1 + 0.5))];
    // The factor is 10 / ln 10, so an energy ratio of 10 gives 10 LU.
    return (std::log (high) - std::log (low)) * 4.3429448190325175;
}
} // namespace zv::capture
