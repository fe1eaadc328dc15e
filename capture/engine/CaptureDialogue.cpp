/*
 * Turns interleaved audio into a speech mask, and audio plus mask into dialogue loudness and its
 * range. The detector hands per-channel pointers to the core, which fills the mask; the anchor
 * passes that mask to its measurement, which calls back through Sink into addFrame for the range
 * inputs and addBlock for the integrated sums. The anchor's mutex covers all its accounting, while
 * results are atomics that readers load without it. Live, process publishes the integrated value;
 * offline, the owner calls updateDialogueResults.
 */
#include "capture/engine/CaptureDialogue.h"
#include "shared/AudioRing.h"

#include <algorithm>
#include <cmath>

namespace zv::capture
{
namespace
{
constexpr double noLoudness = -std::numeric_limits<double>::infinity();

// Averages loudness values as power, not as decibels: -20 and -30 give about -22.6, not -25.
double powerMean (const double* values, std::size_t n) noexcept
{
    double sum = 0.0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        // Skips the -100 that addBlock records for a block without speech; it does not count in
        // the divisor either.
        if (values[i] <= -99.999)
            continue;
        sum += std::pow (10.0, 0.1 * values[i] + 0.0691);
        ++used;
    }
    if (used == 0)
        return noLoudness;
    return 10.0 * std::log10 (sum / static_cast<double> (used)) - 0.691;
}
} // namespace

//==============================================================================
void CaptureDialogueDetector::prepare (int, double rate)
{
    // The incoming rate is kept beside the mapped one because speechPercentage derives its
    // one-second threshold from it.
    sampleRate = rate;
    const auto mapped = dialogue::mapClassifierRate (rate);
    core.allocate (mapped.rate, maxBlock);
    core.reinitialise();
}

void CaptureDialogueDetector::reset() noexcept
{
    if (core.instanceMemorySize() == 0)
        return;
    core.reinitialise();
}

void CaptureDialogueDetector::process (const float* samples, int channels, int frames, std::vector<float>& mask) noexcept
{
    if (frames < 0)
        frames = 0;
    // Sized before the early exit, so the caller gets one value per frame even when nothing is
    // classified, and no old mask remains.
    mask.resize (static_cast<std::size_t> (frames));
    if (samples == nullptr || channels <= 0 || frames <= 0 || ! enabled.load() || ! core.readyFor (channels))
    {
        std::fill (mask.begin(), mask.end(), 0.0f);
        return;
    }
    // The staging reads as many channel pointers as the block has channels (it checks the
    // first four for an interleaved layout): one for every channel.
    const float* inputs[ring::kMaxChannels] {};
    const int fed = std::min (channels, static_cast<int> (ring::kMaxChannels));
    // In interleaved frames channel c starts at samples + c and its next sample lies `channels`
    // floats further on, so the full channel count is passed beside the capped one.
    for (int c = 0; c < fed; ++c)
        inputs[c] = samples + c;
    core.process (inputs, fed, channels, frames, mask.data());
}

float CaptureDialogueDetector::speechPercentage() const noexcept
{
    const auto decided = core.decidedSubBlocks();
    // At 48000 Hz this is 375 sub-blocks; at 44100 Hz 344.5 rounds up to 345.
    const auto needed = static_cast<uint64_t> (std::ceil (sampleRate / 128.0));
    if (decided == 0 || decided < needed)
        return -1.0f;
    return 100.0f * static_cast<float> (core.speechSubBlocks()) / static_cast<float> (decided);
}

//==============================================================================
void SlidingDialogueAnchor::prepare (int channels, double sampleRate)
{
    const std::lock_guard<std::mutex> lock (mutex);
    rate = sampleRate;
    channelCount = channels;
    // BS.1770's K-weighting, the meter state's own (the high-pass numerator 1, -2, 1).
    measurement.prepare (channels, sampleRate);
    sliding = channels >= 3;
    // At 48 kHz the three lengths are 144000, 9600 and 19200 frames. The lower bound of 1 keeps a
    // very low rate from giving a length of zero.
    segmentMaximum = std::max (1, static_cast<int> (std::lround (3.0 * sampleRate)));
    segmentMinimum = std::max (1, static_cast<int> (std::lround (0.2 * sampleRate)));
    pieceLength = std::max (1, static_cast<int> (std::lround (0.4 * sampleRate)));
    slidingValues.clear();
    segmentValues.clear();
    if (sliding)
    {
        // Each mode reserves its own store and releases the other's. The reservation is needed
        // here because pushBounded adds values only within existing capacity.
        slidingValues.reserve (maxSlidingValues);
        segmentValues.shrink_to_fit();
        pieces.clear();
        pieces.shrink_to_fit();
    }
    else
    {
        segmentValues.reserve (maxSegmentValues);
        slidingValues.shrink_to_fit();
        if (offline.load() && pieces.capacity() < maxPieces)
            pieces.reserve (maxPieces);
    }
    clearMeasurements();
}

void SlidingDialogueAnchor::reset() noexcept
{
    const std::lock_guard<std::mutex> lock (mutex);
    measurement.clearStreaming();
    clearMeasurements();
}

void SlidingDialogueAnchor::restartStream() noexcept
{
    const std::lock_guard<std::mutex> lock (mutex);
    measurement.clearStreaming();
}

// The caller holds the lock. Clearing a vector keeps its capacity, so the storage reserved at
// prepare remains usable without allocating.
void SlidingDialogueAnchor::clearMeasurements() noexcept
{
    energySum = 0.0;
    speechCount = 0;
    blockValues.fill (0.0);
    blockHead = 0;
    recordedBlocks = 0;
    slidingValues.clear();
    slidingHead = 0;
    slidingSum = 0.0;
    slidingCount = 0;
    segmentValues.clear();
    segmentHead = 0;
    inSegment = false;
    segmentSum = 0.0;
    segmentCount = 0;
    pieces.clear();
    openPieces = 0;
    archivedSegments = 0;
    pieceSum = 0.0;
    pieceCount = 0;
    integrated = noLoudness;
    publishedRange = -1.0;
    frames = 0;
    speech = 0;
}

void SlidingDialogueAnchor::setOfflineMode (bool on)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // addFrame and closePieceLocked add a piece only while capacity is left, so without this
    // reservation none would be kept. prepare covers the case where the mode was set first.
    if (on && ! sliding && pieces.capacity() < maxPieces)
        pieces.reserve (maxPieces);
    offline = on;
}

// Ends the open segment's pieces. At 48 kHz a 1 s segment has two full pieces of 19200 frames and
// a rest of 9600, which just reaches the minimum and becomes a third; a shorter rest is dropped.
// Moving openPieces to the end archives them. Once 64 segments are archived it stays put, and the
// next segment's start cuts the extra pieces off.
void SlidingDialogueAnchor::closePieceLocked() noexcept
{
    if (pieceCount >= segmentMinimum && pieces.size() < pieces.capacity())
        pieces.push_back ({ pieceSum, pieceCount });
    pieceSum = 0.0;
    pieceCount = 0;
    if (pieces.size() > openPieces && archivedSegments < maxArchivedSegments)
    {
        ++archivedSegments;
        openPieces = pieces.size();
    }
}

// Until the ring is full, head stays 0; after that it marks the oldest value, the next to be
// replaced. With room for three, pushing 1, 2, 3, 4 leaves 4, 2, 3 with head at 1.
void SlidingDialogueAnchor::pushBounded (std::vector<double>& ring, std::size_t& head, std::size_t limit, double value) noexcept
{
    // Grows only within the capacity taken at prepare; at the bound the oldest value goes.
    if (ring.size() < std::min (limit, ring.capacity()))
    {
        ring.push_back (value);
        return;
    }
    if (ring.empty())
        return;
    ring[head] = value;
    head = (head + 1) % ring.size();
}

// Unrolls a ring to oldest first. rangeOf's sliding window relies on this, since it averages
// values that are neighbours in time.
std::vector<double> SlidingDialogueAnchor::inOrder (const std::vector<double>& ring, std::size_t head, std::size_t)
{
    std::vector<double> out;
    out.reserve (ring.size());
    out.insert (out.end(), ring.begin() + static_cast<std::ptrdiff_t> (head), ring.end());
    out.insert (out.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t> (head));
    return out;
}

// Called from inside measurement.process with the lock already held, so it must not lock. Only
// speech frames are summed: in sliding mode a pause leaves slidingSum open, and the next speech
// continues the same value.
void SlidingDialogueAnchor::addFrame (double energy, bool active) noexcept
{
    if (active)
    {
        if (sliding)
        {
            slidingSum += energy;
            if (++slidingCount >= measurement.subBlockFrames())
            {
                pushBounded (slidingValues, slidingHead, maxSlidingValues, slidingSum / slidingCount);
                slidingSum = 0.0;
                slidingCount = 0;
            }
            return;
        }
        if (! inSegment)
        {
            inSegment = true;
            segmentSum = 0.0;
            segmentCount = 0;
            if (offline.load (std::memory_order_relaxed))
            {
                pieceSum = 0.0;
                pieceCount = 0;
                // Shrinks back to the archived pieces, dropping what a segment that was not
                // archived left behind.
                pieces.resize (openPieces);
            }
        }
        if (offline.load (std::memory_order_relaxed))
        {
            pieceSum += energy;
            if (++pieceCount >= pieceLength)
            {
                if (pieces.size() < pieces.capacity())
                    pieces.push_back ({ pieceSum, pieceCount });
                pieceSum = 0.0;
                pieceCount = 0;
            }
        }
        segmentSum += energy;
        // Cuts long speech into 3 s values while inSegment stays set: offline, a 7 s run gives two
        // values here and the last second one more at the pause.
        if (++segmentCount >= segmentMaximum)
        {
            if (segmentSum > 0.0)
                pushBounded (segmentValues, segmentHead, maxSegmentValues,
                             10.0 * std::log10 (segmentSum / segmentCount) - 0.691);
            segmentSum = 0.0;
            segmentCount = 0;
        }
        return;
    }
    if (! sliding && inSegment)
    {
        if (segmentCount > 0 && segmentSum > 0.0 && segmentCount >= segmentMinimum)
            pushBounded (segmentValues, segmentHead, maxSegmentValues, 10.0 * std::log10 (segmentSum / segmentCount) - 0.691);
        segmentSum = 0.0;
        segmentCount = 0;
        if (offline.load (std::memory_order_relaxed))
            closePieceLocked();
        inSegment = false;
    }
}

void SlidingDialogueAnchor::addBlock (const dialogue::AnchorBlock& block) noexcept
{
    // Offline, no block values are kept (there is no short-term dialogue loudness).
    const bool keepValues = ! offline.load (std::memory_order_relaxed);
    auto record = [this, keepValues] (double value) {
        if (! keepValues)
            return;
        blockValues[static_cast<std::size_t> (blockHead)] = value;
        blockHead = (blockHead + 1) % blockValueRing;
        ++recordedBlocks;
    };
    const int s = block.speechSamples;
    if (s <= 0)
    {
        record (-100.0);
        return;
    }
    const double mean = block.frameEnergy / s;
    // Written as a negation so that NaN is caught as well. Such a block records nothing, not even
    // the -100 marker.
    if (! (mean > 0.0))
        return;
    const double l = 10.0 * std::log10 (mean) - 0.691;
    record (l);
    if (l > -70.0)
    {
        // Energy and speech samples are summed separately, so a block weighs in the integrated
        // value by how much speech it held.
        energySum += block.frameEnergy;
        speechCount += static_cast<uint64_t> (s);
    }
}

void SlidingDialogueAnchor::endSegment() noexcept
{
    inSegment = false;
    segmentSum = 0.0;
    segmentCount = 0;
}

void SlidingDialogueAnchor::process (const float* samples, int channels, int n, const std::vector<float>& mask,
                                     const std::array<bool, 3>& flags) noexcept
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (! measurement.isPrepared() || channels < 1 || channels > 32 || n <= 0 || samples == nullptr
        || mask.size() < static_cast<std::size_t> (n))
        return;
    frames += static_cast<uint64_t> (n);

    const float* inputs[3] {};
    const int fed = std::min (channels, 3);
    for (int c = 0; c < fed; ++c)
        inputs[c] = samples + c;
    bool flagged[3] {};
    for (int c = 0; c < fed; ++c)
        flagged[c] = flags[static_cast<std::size_t> (c)];
    // The measurement calls addFrame and addBlock through this sink during the call below, on this
    // thread and under this lock.
    Sink sink { *this };
    speech += measurement.process (inputs, fed, channels, n, mask.data(), flagged, -1.0, sink);

    if (! offline.load (std::memory_order_relaxed) && speech.load() >= static_cast<uint64_t> (2.0 * rate))
    {
        // The results: the open segment ends here, the integrated value is the running mean.
        endSegment();
        if (speechCount > 0)
        {
            const double m = energySum / static_cast<double> (speechCount);
            if (m > 0.0)
            {
                const double l = 10.0 * std::log10 (m) - 0.691;
                if (l > -100.0)
                    integrated = l;
            }
        }
    }
}

double SlidingDialogueAnchor::shortTermDialogueLoudness (int n) const noexcept
{
    const std::lock_guard<std::mutex> lock (mutex);
    const int kept = std::min (recordedBlocks, blockValueRing);
    const int take = std::min (kept, n);
    if (take <= 0)
        return noLoudness;
    double values[blockValueRing];
    // Walks back from the newest value; adding the ring size keeps the index positive. With
    // blockHead at 1 it reads slot 0, then slot 31.
    for (int i = 0; i < take; ++i)
        values[i] = blockValues[static_cast<std::size_t> ((blockHead - 1 - i + blockValueRing) % blockValueRing)];
    return powerMean (values, static_cast<std::size_t> (take));
}

double SlidingDialogueAnchor::computeDialogueLRA (std::vector<double> values, double low, double high)
{
    values.erase (std::remove_if (values.begin(), values.end(), [] (double v) { return v <= -70.0; }), values.end());
    if (values.size() < 2)
        return -1.0;
    double sum = 0.0;
    for (const double v : values)
        sum += std::pow (10.0, 0.1 * v + 0.0691);
    // The 0.691 belongs to the loudness formula and the 20 is the relative gate, so the gate lies
    // 20 LU below the power mean.
    const double gate = 10.0 * std::log10 (sum / static_cast<double> (values.size())) - 20.691;
    values.erase (std::remove_if (values.begin(), values.end(), [gate] (double v) { return v <= gate; }), values.end());
    if (values.size() < 2)
        return -1.0;
    std::sort (values.begin(), values.end());
    const auto m = static_cast<double> (values.size());
    // Nearest-rank percentile, held within 1..m. For ten values, 10 % gives rank 1 and 95 % gives
    // rank 10, so the range is the highest minus the lowest.
    auto rank = [m] (double p) { return static_cast<std::size_t> (std::min (std::max (std::ceil (p * m), 1.0), m)); };
    return values[rank (high) - 1] - values[rank (low) - 1];
}

std::vector<double> SlidingDialogueAnchor::rangeInputsLocked() const
{
    if (sliding)
        return inOrder (slidingValues, slidingHead, maxSlidingValues);
    auto values = inOrder (segmentValues, segmentHead, maxSegmentValues);
    if (values.size() <= 1 && archivedSegments > 0)
    {
        // Offline, short material: the pieces of the archived segments stand in for them.
        values.clear();
        for (std::size_t i = 0; i < openPieces; ++i)
            if (pieces[i].count > 0 && pieces[i].sum > 0.0)
                values.push_back (10.0 * std::log10 (pieces[i].sum / pieces[i].count) - 0.691);
    }
    return values;
}

double SlidingDialogueAnchor::dialogueLoudnessRange() const
{
    std::vector<double> values;
    bool slidingCopy = false;
    {
        // Only the copy is made under the lock; the sorting runs outside it and does not hold up
        // process.
        const std::lock_guard<std::mutex> lock (mutex);
        slidingCopy = sliding;
        values = rangeInputsLocked();
    }
    return rangeOf (slidingCopy, std::move (values));
}

void SlidingDialogueAnchor::updateDialogueResults()
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Must come before endSegment, which clears the inSegment flag tested here; the open pieces
    // are archived so that they count in the range below.
    if (inSegment && offline.load())
        closePieceLocked();
    endSegment();
    if (speechCount == 0)
        return;
    const double mean = energySum / static_cast<double> (speechCount);
    if (! (mean > 0.0))
        return;
    const double l = 10.0 * std::log10 (mean) - 0.691;
    if (l > -100.0)
        integrated = l;
    const double range = rangeOf (sliding, rangeInputsLocked());
    if (range >= 0.0)
        publishedRange = range;
}

double SlidingDialogueAnchor::rangeOf (bool slidingValuesIn, std::vector<double> values)
{
    if (! slidingValuesIn)
        return computeDialogueLRA (std::move (values));

    const std::size_t n = values.size();
    // With 31 or more values of 100 ms the window is 3 s. Fewer shrink it: 20 values use a window
    // of 10 and give 11 means; below ten the window is 4, so at least five values are needed.
    const std::size_t w = n >= 31 ? 30 : (n >= 10 ? n / 2 : 4);
    if (w >= n)
        return -1.0;
    std::vector<double> loudness;
    loudness.reserve (n - w + 1);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        sum += values[i];
        if (i >= w)
            sum -= values[i - w];
        if (i + 1 >= w)
        {
            // Adding and subtracting in turn can leave a tiny negative sum, hence the floor at
            // zero. A silent window becomes minus infinity, which the -70 gate then removes.
            const double mean = std::max (sum, 0.0) / static_cast<double> (w);
            loudness.push_back (mean > 0.0 ? 10.0 * std::log10 (mean) - 0.691 : noLoudness);
        }
    }
    return computeDialogueLRA (std::move (loudness));
}
} // namespace zv::capture
