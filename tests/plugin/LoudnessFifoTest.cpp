#include "loudness/LoudnessFifo.h"

#include <gtest/gtest.h>

#include <vector>

using zv::loudness::FifoBlock;
using zv::loudness::LoudnessFifo;

namespace
{
/** Channel-per-buffer audio where sample f of channel c is base + 1000 c + f. */
struct Block
{
    Block (int channels, int frames, float base)
        : data (static_cast<size_t> (channels), std::vector<float> (static_cast<size_t> (frames)))
    {
        for (int c = 0; c < channels; ++c)
        {
            for (int f = 0; f < frames; ++f)
                data[static_cast<size_t> (c)][static_cast<size_t> (f)] = base + 1000.0f * static_cast<float> (c) + static_cast<float> (f);
            pointers.push_back (data[static_cast<size_t> (c)].data());
        }
    }
    std::vector<std::vector<float>> data;
    std::vector<const float*> pointers;
};
} // namespace

TEST (LoudnessFifo, BlocksComeOutInterleavedWithTheirDescriptors)
{
    LoudnessFifo fifo;
    fifo.prepare (2, 4, 48000.0);
    // Three seconds at the rate (more than eight blocks of four frames), two channels.
    EXPECT_EQ (fifo.sampleCapacity(), 2u * 144000u);

    Block a (2, 4, 0.0f);
    FifoBlock position;
    position.hasPosition = 1;
    position.hostPosition = 12.0;
    position.duration = 4.0 / 48000.0;
    position.remeasure = 1;
    position.live = 1;
    position.transportChange = 1;
    ASSERT_TRUE (fifo.push (a.pointers.data(), 2, 4, position));
    ASSERT_EQ (fifo.ready(), 1);

    const auto& block = fifo.front();
    EXPECT_EQ (block.frames, 4);
    EXPECT_EQ (block.channels, 2);
    EXPECT_EQ (block.hostPosition, 12.0);
    EXPECT_EQ (block.remeasure, 1);
    EXPECT_EQ (block.live, 1);
    EXPECT_EQ (block.transportChange, 1);
    const float* s = fifo.frontSamples();
    EXPECT_EQ (std::vector<float> (s, s + 8), (std::vector<float> { 0, 1000, 1, 1001, 2, 1002, 3, 1003 }));
    fifo.pop();
    EXPECT_EQ (fifo.ready(), 0);
}

TEST (LoudnessFifo, ARingFilledExactlyNeverOverwritesUnreadAudio)
{
    // 128 floats (eight blocks of 16 frames; three seconds at 1 Hz is less); blocks of up to 32 frames.
    LoudnessFifo fifo;
    fifo.prepare (1, 16, 1.0);
    ASSERT_EQ (fifo.sampleCapacity(), 128u);
    ASSERT_EQ (fifo.maxBlockFrames(), 32);

    int queued = 0;
    for (int i = 0; i < 129; ++i)
    {
        Block b (1, 32, static_cast<float> (i * 100));
        queued += fifo.push (b.pointers.data(), 1, 32, {}) ? 1 : 0;
    }
    EXPECT_EQ (queued, 4); // exactly full: the fifth would overwrite block 0
    EXPECT_EQ (fifo.ready(), 4);

    // Freeing one block makes room for exactly one more.
    EXPECT_EQ (fifo.frontSamples()[0], 0.0f);
    fifo.pop();
    Block late (1, 32, 9000.0f);
    EXPECT_TRUE (fifo.push (late.pointers.data(), 1, 32, {}));
    EXPECT_FALSE (fifo.push (late.pointers.data(), 1, 32, {}));

    for (float expected : { 100.0f, 200.0f, 300.0f, 9000.0f })
    {
        ASSERT_GT (fifo.ready(), 0);
        const float* s = fifo.frontSamples();
        EXPECT_EQ (s[0], expected);
        EXPECT_EQ (s[31], expected + 31.0f);
        fifo.pop();
    }
    EXPECT_EQ (fifo.ready(), 0);
}

TEST (LoudnessFifo, EveryDescriptorSlotCanHoldABlock)
{
    LoudnessFifo fifo;
    fifo.prepare (1, 1, 48000.0);
    Block a (1, 1, 0.0f);
    int queued = 0;
    for (int i = 0; i < LoudnessFifo::capacity + 10; ++i)
        queued += fifo.push (a.pointers.data(), 1, 1, {}) ? 1 : 0;
    EXPECT_EQ (queued, LoudnessFifo::capacity);
    EXPECT_EQ (fifo.ready(), LoudnessFifo::capacity);
}

TEST (LoudnessFifo, ABlockPastTheEndIsReadFromAContiguousCopy)
{
    // Two channels in an area that is no multiple of the block; five channels (four taken
    // together, one alone) in an area prepared for six, where frames straddle the end.
    struct Case
    {
        int prepared, channels;
        size_t capacity;
    };
    for (const auto& k : { Case { 2, 2, 160u }, Case { 6, 5, 480u } })
    {
        SCOPED_TRACE (k.channels);
        LoudnessFifo fifo;
        fifo.prepare (k.prepared, 10, 1.0); // 80 frames
        ASSERT_EQ (fifo.sampleCapacity(), k.capacity);

        // Blocks of 7 frames: 14 or 35 floats, neither dividing the area.
        const auto n = static_cast<size_t> (k.channels);
        float base = 0.0f;
        bool sawWrap = false;
        for (int i = 0; i < 800; ++i, base += 1.0f)
        {
            Block b (k.channels, 7, base);
            ASSERT_TRUE (fifo.push (b.pointers.data(), k.channels, 7, {}));
            const auto& d = fifo.front();
            sawWrap |= static_cast<size_t> (d.sampleOffset) + 7 * n > fifo.sampleCapacity();
            const float* s = fifo.frontSamples();
            for (size_t f = 0; f < 7; ++f)
                for (size_t c = 0; c < n; ++c)
                    ASSERT_EQ (s[n * f + c], base + 1000.0f * static_cast<float> (c) + static_cast<float> (f)) << f << " " << c;
            fifo.pop();
        }
        EXPECT_TRUE (sawWrap);
    }
}

TEST (LoudnessFifo, UnpreparedOversizedOrWiderBlocksAreRefused)
{
    LoudnessFifo fifo;
    Block a (1, 8, 0.0f);
    EXPECT_FALSE (fifo.push (a.pointers.data(), 1, 8, {}));

    fifo.prepare (1, 16, 1.0); // blocks of up to 32 frames, one channel
    Block big (1, 33, 0.0f);
    EXPECT_FALSE (fifo.push (big.pointers.data(), 1, 33, {}));
    Block wide (2, 8, 0.0f);
    EXPECT_FALSE (fifo.push (wide.pointers.data(), 2, 8, {}));
    EXPECT_EQ (fifo.ready(), 0);
}
