/*
 * Turns blocks of multichannel audio into a per-frame speech mask of 0 or 1 by feeding the
 * 128-sample classifier instances. Memory is obtained first by allocate, then reinitialise builds
 * the instances inside it; until both have succeeded, process only writes a zero mask. Each block
 * is copied or mixed into per-slot staging buffers, cut into sub-blocks with leftovers waiting in
 * accumulators, and classified. The last decision is shared state: it fills the mask of frames
 * whose sub-block is still incomplete. One or two channels use one instance, three or more use
 * three.
 */
#include "loudness/dialogue/SpeechDetectorCore.h"

#include "loudness/VectorDispatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zv::dialogue
{
// Accepts rates near a supported one, so 44056 gives 44100. Anything between or outside the bands,
// such as 46000, falls to 48000 with the second value false.
ClassifierRate mapClassifierRate (double hostRate) noexcept
{
    if (hostRate >= 47000.0 && hostRate <= 49000.0)
        return { 48000, true };
    if (hostRate >= 43000.0 && hostRate <= 45000.0)
        return { 44100, true };
    if (hostRate >= 31000.0 && hostRate <= 33000.0)
        return { 32000, true };
    return { 48000, false };
}

int SpeechDetectorCore::allocate (int classifierRate, int maxBlockFrames)
{
    // Mapping again means an unsupported rate is sized and later initialised as 48000, never with
    // the raw number.
    rate = mapClassifierRate (classifierRate).rate;
    // At least one sub-block, which also guarantees that the piece loop in process advances.
    staging = std::max (kClassifierSubBlock, maxBlockFrames);
    memorySize = di_get_memory_size (rate, static_cast<uint32_t> (staging));

    int allocated = 0;
    for (auto& slot : slots)
    {
        // The handle points into the block about to be replaced, so it is dropped first.
        slot.handle = nullptr;
        // calloc because di_init requires zero-filled memory.
        slot.memory.reset (std::calloc (1, memorySize));
        slot.fill = 0;
        slot.accumulator.fill (0.0f);
        if (slot.memory == nullptr)
        {
            // A failed slot doesn't stop the others; the returned count tells the caller how many
            // have memory. No slot is usable until reinitialise sets its handle.
            slot.staging = {};
            continue;
        }
        slot.staging.assign (static_cast<std::size_t> (staging), 0.0f);
        ++allocated;
    }
    return allocated;
}

int SpeechDetectorCore::reinitialise() noexcept
{
    int initialised = 0;
    for (auto& slot : slots)
    {
        slot.handle = nullptr;
        slot.fill = 0;
        slot.accumulator.fill (0.0f);
        if (slot.memory == nullptr)
            continue;
        // Size, rate and block length must be the ones allocate computed the size from, otherwise
        // di_init could find the block too small and return nullptr.
        slot.handle = di_init (slot.memory.get(), memorySize, rate, static_cast<uint32_t> (staging));
        if (slot.handle != nullptr)
            ++initialised;
    }
    // Zero matches no layout, so the next processed block takes the layout-change path and picks
    // its instance count afresh.
    activeInstances = 0;
    speech = false;
    instanceFlags.fill (false);
    clearCounters();
    return initialised;
}

// Afterwards readyFor fails, so process yields a zero mask. The counters keep their totals.
void SpeechDetectorCore::release() noexcept
{
    for (auto& slot : slots)
    {
        slot.handle = nullptr;
        slot.memory.reset();
        slot.staging = {};
        slot.fill = 0;
    }
    memorySize = 0;
    activeInstances = 0;
}

// Each store is atomic on its own, but the four are not cleared as one unit.
void SpeechDetectorCore::clearCounters() noexcept
{
    decided.store (0, std::memory_order_relaxed);
    speechDecided.store (0, std::memory_order_relaxed);
    frames.store (0, std::memory_order_relaxed);
    speechFrames.store (0, std::memory_order_relaxed);
}

bool SpeechDetectorCore::readyFor (int numChannels) const noexcept
{
    // Stereo is mixed to mono and needs only slot 0; from three channels on, slots 0 to 2 must all
    // hold an instance.
    const int needed = numChannels < 3 ? 1 : 3;
    for (int i = 0; i < needed; ++i)
        if (slots[static_cast<std::size_t> (i)].handle == nullptr)
            return false;
    return numChannels > 0;
}

double SpeechDetectorCore::speechPercentage() const noexcept
{
    const auto d = decidedSubBlocks();
    // Sub-blocks before the first decision are not in the divisor: 3 speech out of 8 decided gives
    // 37.5. With none decided the result is 0 rather than a division by zero.
    return d == 0 ? 0.0 : static_cast<double> (speechSubBlocks()) * 100.0 / static_cast<double> (d);
}

bool SpeechDetectorCore::process (const float* const* channels, int numChannels, int stride, int numFrames,
                                  float* mask) noexcept
{
    // An empty block succeeds even when no instance is ready, and leaves the mask untouched.
    if (numFrames <= 0)
        return true;

    if (channels == nullptr || ! readyFor (numChannels))
    {
        // The caller still gets a defined mask, but these frames enter no counter.
        std::fill (mask, mask + numFrames, 0.0f);
        return false;
    }

    const int wanted = numChannels < 3 ? 1 : 3;
    if (wanted != activeInstances)
    {
        // A change of layout without a new preparation: partial sub-blocks of the old
        // layout do not belong to the new one.
        for (auto& slot : slots)
            slot.fill = 0;
        activeInstances = wanted;
    }

    // The staging holds at most maxBlock frames; a longer block is analysed in pieces.
    for (int offset = 0; offset < numFrames; offset += staging)
    {
        // With a staging of 512, a block of 1200 frames runs as 512, 512 and 176.
        const int count = std::min (staging, numFrames - offset);
        stage (channels, numChannels, stride, offset, count);
        runStaged (count, mask + offset);
    }

    // A single instance speaks for all three flags, so readers need not know the layout.
    if (activeInstances == 1)
        instanceFlags[1] = instanceFlags[2] = instanceFlags[0];

    // Counts frames, not sub-blocks, and includes frames from before the first decision, whose
    // mask is 0.
    uint64_t speechInBlock = 0;
    for (int i = 0; i < numFrames; ++i)
        speechInBlock += mask[i] > 0.5f ? 1u : 0u;
    frames.fetch_add (static_cast<uint64_t> (numFrames), std::memory_order_relaxed);
    speechFrames.fetch_add (speechInBlock, std::memory_order_relaxed);
    return true;
}

void SpeechDetectorCore::stage (const float* const* channels, int numChannels, int stride, int offset,
                                int count) noexcept
{
    // Covers both layouts: planar input has stride 1 and separate pointers, interleaved input has
    // adjacent pointers and a stride of the frame width.
    const auto at = [stride, offset] (const float* base, int i) { return base[static_cast<std::ptrdiff_t> (offset + i) * stride]; };

    if (numChannels == 1)
    {
        float* out = slots[0].staging.data();
        for (int i = 0; i < count; ++i)
            out[i] = at (channels[0], i);
    }
    else if (numChannels == 2)
    {
        float* out = slots[0].staging.data();
        // Halving the sum keeps the mix within the full scale of +-1 that di_process expects.
        for (int i = 0; i < count; ++i)
            out[i] = (at (channels[0], i) + at (channels[1], i)) * 0.5f;
    }
    else
    {
        // One pass for the three: with interleaved input their samples share a cache line.
        float* out0 = slots[0].staging.data();
        float* out1 = slots[1].staging.data();
        float* out2 = slots[2].staging.data();
        int i = 0;
        // Each load reads four neighbouring floats, so four adjacent channels are required
        // although only three are used. With just three, the load at the last frame would run past
        // the end of the buffer.
        if (numChannels >= 4 && stride >= 4 && channels[1] == channels[0] + 1 && channels[2] == channels[0] + 2
            && channels[3] == channels[0] + 3)
        {
            // Interleaved frames: the first four samples of four frames, transposed, give
            // four samples of each of the first four channels.
            using zv::simd::FloatLanes;
            using zv::simd::loadLanes;
            using zv::simd::storeLanes;
            const float* frame = channels[0] + static_cast<std::ptrdiff_t> (offset) * stride;
            for (; i + 4 <= count; i += 4, frame += 4 * static_cast<std::ptrdiff_t> (stride))
            {
                const FloatLanes f0 = loadLanes (frame), f1 = loadLanes (frame + stride);
                const FloatLanes f2 = loadLanes (frame + 2 * stride), f3 = loadLanes (frame + 3 * stride);
                // Indices 0-3 pick from the first operand and 4-7 from the second. With frames a0
                // b0 c0 d0, a1 b1 c1 d1 and so on, t0 is a0 a1 b0 b1 and t1 is a2 a3 b2 b3; the
                // stores join their halves into a0 a1 a2 a3 and b0 b1 b2 b3. The fourth channel is
                // discarded.
                const FloatLanes t0 = __builtin_shufflevector (f0, f1, 0, 4, 1, 5), t1 = __builtin_shufflevector (f2, f3, 0, 4, 1, 5);
                const FloatLanes t2 = __builtin_shufflevector (f0, f1, 2, 6, 3, 7), t3 = __builtin_shufflevector (f2, f3, 2, 6, 3, 7);
                storeLanes (out0 + i, __builtin_shufflevector (t0, t1, 0, 1, 4, 5));
                storeLanes (out1 + i, __builtin_shufflevector (t0, t1, 2, 3, 6, 7));
                storeLanes (out2 + i, __builtin_shufflevector (t2, t3, 0, 1, 4, 5));
            }
        }
        // Takes the last one to three frames after the vector loop, or the whole block when the
        // input is not interleaved that way.
        for (; i < count; ++i)
        {
            out0[i] = at (channels[0], i);
            out1[i] = at (channels[1], i);
            out2[i] = at (channels[2], i);
        }
    }
}

// Each input must hold a full 128 samples, while count is only the number of mask frames to write;
// it is smaller when the sub-block began in an earlier call.
void SpeechDetectorCore::classify (const float* const* inputs, float* mask, int count) noexcept
{
    bool anyDecision = false;
    bool anySpeech = false;
    for (std::size_t c = 0; c < static_cast<std::size_t> (activeInstances); ++c)
    {
        const int result = di_process (slots[c].handle, inputs[c]);
        instanceFlags[c] = result == 1;
        anyDecision = anyDecision || result != -1;
        anySpeech = anySpeech || result == 1;
    }

    // One instance hearing speech is enough. While all return -1, the previous state stands and
    // nothing is counted.
    if (anyDecision)
    {
        speech = anySpeech;
        decided.fetch_add (1, std::memory_order_relaxed);
        if (speech)
            speechDecided.fetch_add (1, std::memory_order_relaxed);
    }
    std::fill (mask, mask + count, speech ? 1.0f : 0.0f);
}

void SpeechDetectorCore::runStaged (int count, float* mask) noexcept
{
    const auto n = static_cast<std::size_t> (activeInstances);
    const float* inputs[kInstances] {};
    int done = 0;

    // Complete the pending sub-block first (every instance in use has the same fill).
    const int fill = slots[0].fill;
    if (fill > 0)
    {
        // Example with 100 samples pending and 300 staged: 28 complete the sub-block, two whole
        // ones take 256, and the remaining 16 wait.
        const int take = std::min (count, kClassifierSubBlock - fill);
        for (std::size_t c = 0; c < n; ++c)
        {
            std::memcpy (slots[c].accumulator.data() + fill, slots[c].staging.data(),
                         static_cast<std::size_t> (take) * sizeof (float));
            slots[c].fill = fill + take;
            inputs[c] = slots[c].accumulator.data();
        }
        if (fill + take == kClassifierSubBlock)
        {
            for (std::size_t c = 0; c < n; ++c)
                slots[c].fill = 0;
            classify (inputs, mask, take);
        }
        else
        {
            // Still short of 128, so these frames carry the previous decision. Here take equals
            // count, which leaves nothing for the steps below.
            std::fill (mask, mask + take, speech ? 1.0f : 0.0f);
        }
        done = take;
    }

    // Whole sub-blocks straight from the staging.
    while (count - done >= kClassifierSubBlock)
    {
        for (std::size_t c = 0; c < n; ++c)
            inputs[c] = slots[c].staging.data() + done;
        classify (inputs, mask + done, kClassifierSubBlock);
        done += kClassifierSubBlock;
    }

    // The rest waits in the accumulators.
    const int rest = count - done;
    // Reached only with empty accumulators, so copying to their start overwrites no pending
    // samples.
    if (rest > 0)
    {
        for (std::size_t c = 0; c < n; ++c)
        {
            std::memcpy (slots[c].accumulator.data(), slots[c].staging.data() + done,
                         static_cast<std::size_t> (rest) * sizeof (float));
            slots[c].fill = rest;
        }
        std::fill (mask + done, mask + count, speech ? 1.0f : 0.0f);
    }
}
} // namespace zv::dialogue
