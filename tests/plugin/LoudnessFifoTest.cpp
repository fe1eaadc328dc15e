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

TEST (LoudnessFifo, BlocksComeOutInterleavedWithTheirPositions)
{
    LoudnessFifo fifo;
    fifo.prepare (2, 4);
    EXPECT_EQ (fifo.sampleCapacity(), 2u * 4u * 256u);

    Block a (2, 4, 0.0f);
    FifoBlock position;
    position.hasPosition = 1;
    position.hostPosition = 12.0;
    position.duration = 4.0 / 48000.0;
    position.remeasure = 1;
    ASSERT_TRUE (fifo.push (a.pointers.data(), 2, 4, position));
    ASSERT_EQ (fifo.ready(), 1);

    std::vector<float> scratch;
    const auto& block = fifo.front();
    EXPECT_EQ (block.frames, 4);
    EXPECT_EQ (block.channels, 2);
    EXPECT_EQ (block.hostPosition, 12.0);
    EXPECT_EQ (block.remeasure, 1);
    const float* s = fifo.frontSamples (scratch);
    EXPECT_EQ (std::vector<float> (s, s + 8), (std::vector<float> { 0, 1000, 1, 1001, 2, 1002, 3, 1003 }));
    fifo.pop();
    EXPECT_EQ (fifo.ready(), 0);
}

TEST (LoudnessFifo, AtMost255BlocksWait)
{
    LoudnessFifo fifo;
    fifo.prepare (1, 8);
    Block a (1, 8, 0.0f);
    int queued = 0;
    for (int i = 0; i < 300; ++i)
        queued += fifo.push (a.pointers.data(), 1, 8, {}) ? 1 : 0;
    EXPECT_EQ (queued, 255);
    EXPECT_EQ (fifo.ready(), 255);
}

TEST (LoudnessFifo, ABlockPastTheEndIsReadFromAContiguousCopy)
{
    LoudnessFifo fifo;
    fifo.prepare (2, 10); // 5120 floats
    std::vector<float> scratch;

    // Blocks of 7 frames x 2 channels: 14 floats each; 5120 is not a multiple of 14.
    float base = 0.0f;
    bool sawWrap = false;
    for (int i = 0; i < 800; ++i, base += 1.0f)
    {
        Block b (2, 7, base);
        ASSERT_TRUE (fifo.push (b.pointers.data(), 2, 7, {}));
        const auto& d = fifo.front();
        sawWrap |= static_cast<size_t> (d.sampleOffset) + 14 > fifo.sampleCapacity();
        const float* s = fifo.frontSamples (scratch);
        for (int f = 0; f < 7; ++f)
        {
            ASSERT_EQ (s[2 * f], base + static_cast<float> (f));
            ASSERT_EQ (s[2 * f + 1], base + 1000.0f + static_cast<float> (f));
        }
        fifo.pop();
    }
    EXPECT_TRUE (sawWrap);
}

TEST (LoudnessFifo, UnpreparedOrOversizedBlocksAreRefused)
{
    LoudnessFifo fifo;
    Block a (1, 8, 0.0f);
    EXPECT_FALSE (fifo.push (a.pointers.data(), 1, 8, {}));
    fifo.prepare (1, 1); // 256 floats
    Block big (1, 300, 0.0f);
    EXPECT_FALSE (fifo.push (big.pointers.data(), 1, 300, {}));
    EXPECT_EQ (fifo.ready(), 0);
}

TEST (LoudnessFifo, LargerBlocksThanPreparedNeverOverwriteUnreadAudio)
{
    LoudnessFifo fifo;
    fifo.prepare (1, 4); // 1024 floats, but blocks of 100 frames arrive
    std::vector<float> scratch;
    int queued = 0;
    for (int i = 0; i < 20; ++i)
    {
        Block b (1, 100, static_cast<float> (i * 100));
        queued += fifo.push (b.pointers.data(), 1, 100, {}) ? 1 : 0;
    }
    EXPECT_EQ (queued, 10); // the eleventh would run into the first, still unread
    for (int i = 0; i < queued; ++i)
    {
        const float* s = fifo.frontSamples (scratch);
        EXPECT_EQ (s[0], static_cast<float> (i * 100));
        EXPECT_EQ (s[99], static_cast<float> (i * 100 + 99));
        fifo.pop();
    }
}
