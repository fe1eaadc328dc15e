#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zv::loudness
{
/** Descriptor of one audio block waiting for the loudness thread. */
struct FifoBlock
{
    int32_t frames = 0;
    int32_t channels = 0;
    int32_t sampleOffset = 0;    // index in the sample area of the block's first sample
    uint8_t hasPosition = 0;     // 1 when hostPosition is valid
    double hostPosition = -1.0;  // host-timeline time of the first frame, seconds
    double duration = 0.0;       // frames / sample rate, seconds
    uint8_t remeasure = 0;       // 1 when the block begins a pass over the timeline that may measure it again

    // What the audio callback knew when the host played the block.
    uint8_t live = 0;            // no transport information, or the transport stopped and the block carries signal
    uint8_t playing = 0;         // the transport played the block
    uint8_t transportChange = 0; // the first block after a start or a jump
    uint8_t loudnessOn = 1;      // the main loudness state measures it
    uint8_t dialogueOn = 0;      // the dialogue chain measures it

    // A marker without audio: the loudness measurement starts again here. Blocks queued
    // before it belong to the old measurement, blocks after it to the new one.
    uint8_t resetMarker = 0;
    uint32_t resetGeneration = 0;
};

/** Single-producer (audio thread), single-consumer (loudness thread) ring of audio blocks:
    descriptors and an interleaved sample area. Both sides count blocks and samples with
    ever-increasing counters, so a full ring can never be mistaken for an empty one; each
    counter is written by one side only and published after the data it covers. */
class LoudnessFifo
{
public:
    /** Descriptor slots. Enough for the sample area in blocks as short as 32 frames. */
    static constexpr int32_t capacity = 4096;

    /** Seconds of audio the sample area holds at least. */
    static constexpr double minimumSeconds = 3.0;

    /** Sizes the ring and empties it (message thread, while neither side runs on it). The
        sample area holds at least minimumSeconds of audio at the rate and eight blocks of the
        prepared size, for up to 16 channels; the consumer's scratch area fits the largest
        block that can be queued. */
    void prepare (int numChannels, int samplesPerBlock, double sampleRate = 48000.0)
    {
        channels = std::clamp (numChannels, 1, 16);
        const auto block = static_cast<int64_t> (std::max (1, samplesPerBlock));
        const auto rateFrames = static_cast<int64_t> (std::ceil (std::clamp (sampleRate, 1.0, 768000.0) * minimumSeconds));
        const auto frames = std::max (8 * block, rateFrames);
        samples.assign (static_cast<size_t> (frames * channels), 0.0f);
        blocks.assign (capacity, FifoBlock {});
        maxFrames = static_cast<int32_t> (std::min<int64_t> (frames / 4, INT32_MAX));
        scratchArea.assign (static_cast<size_t> (maxFrames) * static_cast<size_t> (channels), 0.0f);
        reset();
    }

    /** Empties the ring (prepare and loudness reset; neither side may run on it). */
    void reset() noexcept
    {
        blocksRead.store (0);
        blocksWritten.store (0);
        floatsRead.store (0);
        floatsWritten.store (0);
    }

    /** Blocks waiting to be read. */
    int32_t ready() const noexcept
    {
        return static_cast<int32_t> (blocksWritten.load (std::memory_order_acquire) - blocksRead.load (std::memory_order_acquire));
    }

    /** The longest block push accepts, in frames (a quarter of the sample area); longer
        blocks are queued in pieces by the caller. */
    int32_t maxBlockFrames() const noexcept { return maxFrames; }

    /** True when a block of this size fits now. */
    bool hasRoomFor (int numChannels, int frames) const noexcept
    {
        const auto count = static_cast<uint64_t> (frames) * static_cast<uint64_t> (std::max (0, numChannels));
        const auto usedBlocks = blocksWritten.load (std::memory_order_relaxed) - blocksRead.load (std::memory_order_acquire);
        const auto usedFloats = floatsWritten.load (std::memory_order_relaxed) - floatsRead.load (std::memory_order_acquire);
        return usedBlocks < static_cast<uint64_t> (capacity) && usedFloats + count <= samples.size();
    }

    /** True while at most half of the descriptor slots and half of the sample area are in
        use: an offline producer that had to wait for room waits until then, so that the two
        sides hand over runs of blocks rather than taking turns block by block. */
    bool atMostHalfFull() const noexcept
    {
        const auto usedBlocks = blocksWritten.load (std::memory_order_acquire) - blocksRead.load (std::memory_order_acquire);
        const auto usedFloats = floatsWritten.load (std::memory_order_acquire) - floatsRead.load (std::memory_order_acquire);
        return usedBlocks <= static_cast<uint64_t> (capacity / 2) && usedFloats <= samples.size() / 2;
    }

    /** Producer: queues one block of channel-per-buffer audio with its descriptor. Returns
        false (and queues nothing) when the ring is not prepared, the block is empty, longer
        than maxBlockFrames() or has more channels than prepared, or there is no room. */
    bool push (const float* const* channelData, int numChannels, int frames, const FifoBlock& descriptor) noexcept
    {
        if (samples.empty() || frames <= 0 || numChannels <= 0 || numChannels > channels || frames > maxFrames
            || ! hasRoomFor (numChannels, frames))
            return false;

        const auto size = samples.size();
        const auto start = floatsWritten.load (std::memory_order_relaxed);
        const auto pos = static_cast<size_t> (start % size);
        const auto count = static_cast<size_t> (frames) * static_cast<size_t> (numChannels);
        if (pos + count <= size)
        {
            interleave (channelData, numChannels, 0, frames, samples.data() + pos);
        }
        else
        {
            // Wraps round the end of the area: whole frames up to the end, then the frame
            // that straddles it sample by sample, then the rest from the start.
            const auto whole = static_cast<int> ((size - pos) / static_cast<size_t> (numChannels));
            interleave (channelData, numChannels, 0, whole, samples.data() + pos);
            auto p = pos + static_cast<size_t> (whole) * static_cast<size_t> (numChannels);
            int f = whole;
            if (p < size)
            {
                for (int c = 0; c < numChannels; ++c)
                {
                    samples[p] = channelData[c][f];
                    if (++p == size)
                        p = 0;
                }
                ++f;
            }
            else
            {
                p = 0;
            }
            interleave (channelData, numChannels, f, frames, samples.data() + p);
        }

        const auto w = blocksWritten.load (std::memory_order_relaxed);
        auto& block = blocks[static_cast<size_t> (w % capacity)];
        block = descriptor;
        block.frames = frames;
        block.channels = numChannels;
        block.sampleOffset = static_cast<int32_t> (start % size);

        floatsWritten.store (start + static_cast<uint64_t> (frames) * static_cast<uint64_t> (numChannels), std::memory_order_release);
        blocksWritten.store (w + 1, std::memory_order_release);
        return true;
    }

    /** Producer: queues a descriptor without samples (a reset marker). False when there is no
        descriptor slot free or the ring is not prepared. */
    bool pushMarker (const FifoBlock& descriptor) noexcept
    {
        if (samples.empty() || ! hasRoomFor (0, 0))
            return false;
        const auto w = blocksWritten.load (std::memory_order_relaxed);
        auto& block = blocks[static_cast<size_t> (w % capacity)];
        block = descriptor;
        block.frames = 0;
        block.channels = 0;
        block.sampleOffset = static_cast<int32_t> (floatsWritten.load (std::memory_order_relaxed) % samples.size());
        blocksWritten.store (w + 1, std::memory_order_release);
        return true;
    }

    /** Consumer: the descriptor at the read position (valid while ready() > 0). */
    const FifoBlock& front() const noexcept
    {
        return blocks[static_cast<size_t> (blocksRead.load (std::memory_order_relaxed) % capacity)];
    }

    /** Consumer: interleaved samples of the front block; in place when they do not wrap,
        otherwise copied into the scratch area sized at prepare. */
    const float* frontSamples() noexcept
    {
        const auto& block = front();
        const auto count = static_cast<size_t> (block.frames) * static_cast<size_t> (block.channels);
        const auto offset = static_cast<size_t> (block.sampleOffset);
        if (offset + count <= samples.size())
            return samples.data() + offset;

        const auto tail = samples.size() - offset;
        std::copy (samples.begin() + static_cast<std::ptrdiff_t> (offset), samples.end(), scratchArea.begin());
        std::copy (samples.begin(), samples.begin() + static_cast<std::ptrdiff_t> (count - tail),
                   scratchArea.begin() + static_cast<std::ptrdiff_t> (tail));
        return scratchArea.data();
    }

    /** Consumer: done with the front block; its slot and samples are free again. */
    void pop() noexcept
    {
        const auto& block = front();
        const auto count = static_cast<uint64_t> (block.frames) * static_cast<uint64_t> (block.channels);
        floatsRead.store (floatsRead.load (std::memory_order_relaxed) + count, std::memory_order_release);
        blocksRead.store (blocksRead.load (std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    size_t sampleCapacity() const noexcept { return samples.size(); }

private:
    // Frames [from, to) of the channel buffers, interleaved into dest: four channels by four
    // frames at a time as a transposition in vector registers, the rest one by one.
    static void interleave (const float* const* channelData, int numChannels, int from, int to, float* dest) noexcept
    {
        typedef float Lanes __attribute__ ((vector_size (16)));
        const auto load = [] (const float* p) noexcept {
            Lanes v;
            std::memcpy (&v, p, sizeof (v));
            return v;
        };
        const auto n = static_cast<size_t> (numChannels);
        int c = 0;
        for (; c + 4 <= numChannels; c += 4)
        {
            const float* s0 = channelData[c];
            const float* s1 = channelData[c + 1];
            const float* s2 = channelData[c + 2];
            const float* s3 = channelData[c + 3];
            float* out = dest + static_cast<size_t> (c);
            int f = from;
            for (; f + 4 <= to; f += 4)
            {
                const Lanes a0 = load (s0 + f), a1 = load (s1 + f), a2 = load (s2 + f), a3 = load (s3 + f);
                const Lanes t0 = __builtin_shufflevector (a0, a1, 0, 4, 1, 5), t1 = __builtin_shufflevector (a0, a1, 2, 6, 3, 7);
                const Lanes t2 = __builtin_shufflevector (a2, a3, 0, 4, 1, 5), t3 = __builtin_shufflevector (a2, a3, 2, 6, 3, 7);
                const Lanes frames[4] = { __builtin_shufflevector (t0, t2, 0, 1, 4, 5), __builtin_shufflevector (t0, t2, 2, 3, 6, 7),
                                          __builtin_shufflevector (t1, t3, 0, 1, 4, 5), __builtin_shufflevector (t1, t3, 2, 3, 6, 7) };
                for (size_t k = 0; k < 4; ++k)
                    std::memcpy (out + (static_cast<size_t> (f - from) + k) * n, &frames[k], sizeof (Lanes));
            }
            for (; f < to; ++f)
            {
                float* frame = out + static_cast<size_t> (f - from) * n;
                frame[0] = s0[f];
                frame[1] = s1[f];
                frame[2] = s2[f];
                frame[3] = s3[f];
            }
        }
        for (; c < numChannels; ++c)
        {
            const float* src = channelData[c];
            float* out = dest + static_cast<size_t> (c);
            for (int f = from; f < to; ++f)
                out[static_cast<size_t> (f - from) * n] = src[f];
        }
    }

public:
    int preparedChannels() const noexcept { return channels; }

private:
    // Counters since the last reset, each written by one side (release) and read by the other
    // (acquire) after the data it covers.
    std::atomic<uint64_t> blocksRead { 0 };
    std::atomic<uint64_t> blocksWritten { 0 };
    std::atomic<uint64_t> floatsRead { 0 };
    std::atomic<uint64_t> floatsWritten { 0 };
    std::vector<float> samples;
    std::vector<FifoBlock> blocks;
    std::vector<float> scratchArea;
    int32_t maxFrames = 0;
    int channels = 1;
};
} // namespace zv::loudness
