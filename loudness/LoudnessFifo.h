#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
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
    double duration = 0.0;       // frames / sample rate, seconds (0 at a transport event)
    uint8_t remeasure = 0;       // 1 when [hostPosition, hostPosition + duration) is measured again
};

/** Single-producer (audio thread), single-consumer (loudness thread) ring of audio blocks:
    256 descriptors and an interleaved sample area for 256 blocks of the prepared size. Each
    index is written by one side only and published after the data it covers. */
class LoudnessFifo
{
public:
    static constexpr int32_t capacity = 256;

    /** Sizes the ring for a channel count and block size and empties it (message thread,
        while neither side runs on it). */
    void prepare (int numChannels, int samplesPerBlock)
    {
        const auto channels = std::clamp (numChannels, 1, 16);
        samples.assign (static_cast<size_t> (channels) * static_cast<size_t> (std::max (1, samplesPerBlock)) * capacity, 0.0f);
        blocks.assign (capacity, FifoBlock {});
        reset();
    }

    /** Empties the ring (prepare and loudness reset). */
    void reset() noexcept
    {
        readIndex.store (0);
        writeIndex.store (0);
        sampleWritePos = 0;
    }

    /** Blocks waiting to be read. */
    int32_t ready() const noexcept
    {
        auto n = writeIndex.load (std::memory_order_acquire) - readIndex.load (std::memory_order_acquire);
        return n < 0 ? n + capacity : n;
    }

    /** Producer: queues one block of channel-per-buffer audio with its position record.
        Returns false (and queues nothing) when fewer than two slots are free or the ring is
        not prepared. */
    bool push (const float* const* channelData, int numChannels, int frames, const FifoBlock& position) noexcept
    {
        const auto w = writeIndex.load (std::memory_order_relaxed);
        auto free = readIndex.load (std::memory_order_acquire) - w;
        if (free <= 0)
            free += capacity;
        if (free < 2 || w >= capacity || samples.empty() || frames <= 0 || numChannels <= 0)
            return false;

        const auto size = static_cast<int64_t> (samples.size());
        const auto count = static_cast<int64_t> (frames) * numChannels;
        if (count > size)
            return false;

        // Blocks larger than the prepared size could otherwise run over samples that are still
        // waiting to be read: refuse the block when the unread area is in the way.
        const auto r = readIndex.load (std::memory_order_acquire);
        if (r != w)
        {
            auto freeFloats = static_cast<int64_t> (blocks[static_cast<size_t> (r)].sampleOffset) - sampleWritePos;
            if (freeFloats <= 0)
                freeFloats += size;
            if (count > freeFloats)
                return false;
        }

        auto pos = static_cast<int64_t> (sampleWritePos);
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < numChannels; ++c)
            {
                samples[static_cast<size_t> (pos)] = channelData[c][f];
                if (++pos == size)
                    pos = 0;
            }

        auto& block = blocks[static_cast<size_t> (w)];
        block = position;
        block.frames = frames;
        block.channels = numChannels;
        block.sampleOffset = sampleWritePos;
        sampleWritePos = static_cast<int32_t> (pos);

        writeIndex.store ((w + 1) % capacity, std::memory_order_release);
        return true;
    }

    /** Consumer: the descriptor at the read position (valid while ready() > 0). */
    const FifoBlock& front() const noexcept { return blocks[static_cast<size_t> (readIndex.load (std::memory_order_relaxed))]; }

    /** Consumer: interleaved samples of the front block. In place when it does not wrap;
        otherwise copied into scratch (which the caller sizes for the largest block). */
    const float* frontSamples (std::vector<float>& scratch) const
    {
        const auto& block = front();
        const auto count = static_cast<size_t> (block.frames) * static_cast<size_t> (block.channels);
        const auto offset = static_cast<size_t> (block.sampleOffset);
        if (offset + count <= samples.size())
            return samples.data() + offset;

        scratch.resize (count);
        const auto tail = samples.size() - offset;
        std::copy (samples.begin() + static_cast<std::ptrdiff_t> (offset), samples.end(), scratch.begin());
        std::copy (samples.begin(), samples.begin() + static_cast<std::ptrdiff_t> (count - tail), scratch.begin() + static_cast<std::ptrdiff_t> (tail));
        return scratch.data();
    }

    /** Consumer: done with the front block. */
    void pop() noexcept
    {
        readIndex.store ((readIndex.load (std::memory_order_relaxed) + 1) % capacity, std::memory_order_release);
    }

    size_t sampleCapacity() const noexcept { return samples.size(); }

private:
    std::atomic<int32_t> readIndex { 0 };
    std::atomic<int32_t> writeIndex { 0 };
    std::vector<float> samples;
    std::vector<FifoBlock> blocks;
    int32_t sampleWritePos = 0;
};
} // namespace zv::loudness
