// The audio ring as the capture application sees it: creation and reset at load, and the
// producer rules (full ring, wrap-around, impossible distances, the two-producer claim).
#include "tests/driver/DriverTestSupport.h"

#include "driver/AudioRingWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace zv::ring;
using zv::drivertest::LogLines;
using zv::drivertest::MappedObject;
using zv::drivertest::ScopedObjectNames;

namespace
{
struct UmaskGuard
{
    explicit UmaskGuard (mode_t mask) : previous (umask (mask)) {}
    ~UmaskGuard() { umask (previous); }
    mode_t previous;
};

bool allZero (const unsigned char* p, size_t n)
{
    static const unsigned char zeros[65536] = {};
    while (n > 0)
    {
        const size_t chunk = n < sizeof zeros ? n : sizeof zeros;
        if (std::memcmp (p, zeros, chunk) != 0)
            return false;
        p += chunk;
        n -= chunk;
    }
    return true;
}

void expectFreshHeader (const MappedObject& object)
{
    ASSERT_TRUE (object.valid());
    EXPECT_EQ (object.size(), 33555520u);
    const unsigned char expected[16] = { 0x55, 0x41, 0x4C, 0x5A, 0x01, 0x00, 0x00, 0x00,
                                         0x80, 0xBB, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00 };
    EXPECT_EQ (std::memcmp (object.bytes(), expected, sizeof expected), 0);
    EXPECT_TRUE (allZero (object.bytes() + 16, object.size() - 16)) << "indices, reserved words and every block are zero";
}
} // namespace

TEST (AudioRingCreation, FreshRingHasTheLayoutsHeaderAndMode0666DespiteTheUmask)
{
    ScopedObjectNames names;
    LogLines log;
    UmaskGuard mask (077);

    AudioShmRing* ring = Driver_CreateAudioRing();
    ASSERT_NE (ring, nullptr);

    MappedObject seen (names.ringName());
    expectFreshHeader (seen);
    EXPECT_EQ (seen.mode(), 0666u);
    EXPECT_TRUE (log.contains ("[ZelvorinDriver] Audio SHM ready: isNew=1 size=33555520"));
    Driver_ReleaseAudioRing (ring);
}

TEST (AudioRingCreation, ExistingObjectOfTheRightSizeIsKeptAndReset)
{
    ScopedObjectNames names;
    zv::drivertest::createObject (names.ringName(), kAudioRingSize, 0xAB, 0666);
    const ino_t before = MappedObject (names.ringName()).inode();

    LogLines log;
    AudioShmRing* ring = Driver_CreateAudioRing();
    ASSERT_NE (ring, nullptr);

    MappedObject seen (names.ringName());
    EXPECT_EQ (seen.inode(), before) << "the same object, not a new one";
    expectFreshHeader (seen);
    EXPECT_TRUE (log.contains ("[ZelvorinDriver] Audio SHM ready: isNew=0 size=33555520"));
    Driver_ReleaseAudioRing (ring);
}

TEST (AudioRingCreation, ObjectOfAnotherSizeIsReplacedWithTheFoundSizeLogged)
{
    for (size_t size : { size_t (0), size_t (4096), kAudioRingSize + 1 })
    {
        SCOPED_TRACE (size);
        ScopedObjectNames names;
        zv::drivertest::createObject (names.ringName(), size, 0xCD, 0600);

        LogLines log;
        AudioShmRing* ring = Driver_CreateAudioRing();
        ASSERT_NE (ring, nullptr);

        MappedObject seen (names.ringName());
        expectFreshHeader (seen);
        EXPECT_EQ (seen.mode(), 0666u);
        EXPECT_TRUE (log.contains ("[ZelvorinDriver] SHM size mismatch: existing=" + std::to_string (size)
                                   + " expected=33555520 — relinking"));
        EXPECT_TRUE (log.contains ("isNew=1"));
        Driver_ReleaseAudioRing (ring);
    }
}

namespace
{
class RingProducer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ring = Driver_CreateAudioRing();
        ASSERT_NE (ring, nullptr);
        view = std::make_unique<MappedObject> (names.ringName());
        ASSERT_TRUE (view->valid());
        seen = view->as<AudioShmRing>();
    }

    void TearDown() override { Driver_ReleaseAudioRing (ring); }

    RingWrite writeBlock (uint32_t frames = 64)
    {
        std::vector<float> source (frames * 2, 0.25f);
        const int8_t map[2] = { 0, 1 };
        return Driver_WriteRingBlock (*ring, state, source.data(), frames, 2, map, 2, 48000);
    }

    void setIndices (uint32_t w, uint32_t r)
    {
        seen->header.writeIndex.store (w);
        seen->header.readIndex.store (r);
    }

    ScopedObjectNames names;
    AudioShmRing* ring = nullptr;
    std::unique_ptr<MappedObject> view;
    AudioShmRing* seen = nullptr;
    RingProducerState state;
};
} // namespace

TEST_F (RingProducer, WritesUntilSixtyFourBlocksAreUnreadThenDrops)
{
    struct Case
    {
        uint32_t w, r;
        RingWrite result;
        uint32_t wAfter;
    };
    const Case cases[] = {
        { 63, 0, RingWrite::written, 64 },                          // becomes full
        { 64, 0, RingWrite::full, 64 },                             // full: writeIndex stops at readIndex + 64
        { 1000 + 64, 1000, RingWrite::full, 1000 + 64 },
        { 0xFFFFFFFFu, 0xFFFFFFFEu, RingWrite::written, 0 },         // wrap at 2^32: slot 63, then 0
        { 0x1Fu, 0xFFFFFFE0u, RingWrite::written, 0x20u },          // 63 unread across the wrap
        { 0x20u, 0xFFFFFFE0u, RingWrite::full, 0x20u },             // 64 unread across the wrap
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "w=" << c.w << " r=" << c.r);
        setIndices (c.w, c.r);
        const uint32_t sequenceBefore = gBlockSequence.load();
        EXPECT_EQ (writeBlock(), c.result);
        EXPECT_EQ (seen->header.writeIndex.load(), c.wAfter);
        EXPECT_EQ (seen->header.readIndex.load(), c.r);
        if (c.result == RingWrite::written)
        {
            const AudioShmBlock& b = seen->blocks[c.w & 63];
            EXPECT_EQ (b.frames, 64u);
            EXPECT_EQ (b.channels, 2u);
            EXPECT_EQ (b.sequence, sequenceBefore);
            EXPECT_EQ (b.samples[0], 0.25f);
        }
        else
        {
            EXPECT_EQ (gBlockSequence.load(), sequenceBefore) << "a dropped block takes no sequence number";
        }
    }
    // The wrap case left two unread blocks: 2^32 - 2 and 2^32 - 1.
    setIndices (0xFFFFFFFFu, 0xFFFFFFFEu);
    ASSERT_EQ (writeBlock(), RingWrite::written);
    EXPECT_EQ (unreadBlocks (seen->header.writeIndex.load(), seen->header.readIndex.load()), 2u);
}

TEST_F (RingProducer, ReadIndexAheadOfWriteIndexRecoversToAnEmptyRing)
{
    // A reader that crashed in the middle of a store, or a damaged header: any distance
    // above 64 is impossible and must not read as a full ring for ever.
    const std::pair<uint32_t, uint32_t> damaged[] = { { 10, 11 }, { 10, 5000 }, { 5000, 10 }, { 0, 0x80000000u } };
    for (const auto& [w, r] : damaged)
    {
        SCOPED_TRACE (testing::Message() << "w=" << w << " r=" << r);
        setIndices (w, r);
        const uint32_t recoveries = gRingRecoveries.load();
        EXPECT_EQ (writeBlock(), RingWrite::written);
        EXPECT_EQ (seen->header.readIndex.load(), r);
        EXPECT_EQ (seen->header.writeIndex.load(), r + 1) << "recovered to empty, then one block";
        EXPECT_EQ (seen->blocks[r & 63].frames, 64u);
        EXPECT_EQ (gRingRecoveries.load(), recoveries + 1);
    }
}

TEST_F (RingProducer, FillerClaimMakesTheDriverDropAndAStaleClaimIsTakenOverAfterOneSecond)
{
    seen->header.producerClaim.store (kProducerClaimFiller);
    EXPECT_EQ (writeBlock (512), RingWrite::busy);
    EXPECT_EQ (seen->header.writeIndex.load(), 0u);

    seen->header.producerClaim.store (kProducerClaimFree);
    EXPECT_EQ (writeBlock (512), RingWrite::written);
    EXPECT_EQ (seen->header.producerClaim.load(), kProducerClaimFree) << "released after the block";

    // A filler that died holding the claim: 48,000 frames at 48 kHz in 512-frame blocks are
    // 94 blocks; the 94th takes the claim over.
    seen->header.producerClaim.store (kProducerClaimFiller);
    for (int i = 0; i < 93; ++i)
        ASSERT_EQ (writeBlock (512), RingWrite::busy) << i;
    const uint32_t takeovers = gRingClaimTakeovers.load();
    EXPECT_EQ (writeBlock (512), RingWrite::written);
    EXPECT_EQ (gRingClaimTakeovers.load(), takeovers + 1);
    EXPECT_EQ (seen->header.producerClaim.load(), kProducerClaimFree);
    EXPECT_EQ (seen->header.writeIndex.load(), 2u);
}

TEST_F (RingProducer, DriverAndFillerNeverFillTheSameSlot)
{
    // The driver writes blocks whose samples all hold its block number; a filler following
    // the protocol of the shared header writes blocks of 0.001. A reader checks that each
    // block holds one producer's values only. Both producers run at once throughout; so that
    // each gets its turns however the threads are scheduled, the driver waits for a filler
    // block every kTurn cycles, and otherwise the filler waits for a driver cycle after each
    // time it held the claim.
    constexpr uint32_t kFrames = 256, kChannels = 8;
    constexpr int kDriverBlocks = 20000, kTurn = 256;
    const uint32_t takeovers = gRingClaimTakeovers.load();
    std::atomic<bool> done { false }, fillersTurn { false }, producersGone { false };
    std::atomic<int> mixedBlocks { 0 }, blocksRead { 0 }, fillerBlocks { 0 }, driverCycles { 0 };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);
    auto waitUntil = [&] (auto condition) {
        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    };

    std::thread reader ([&] {
        zv::drivertest::ReadBlock b;
        while (! producersGone.load() || seen->header.writeIndex.load() != seen->header.readIndex.load())
        {
            if (! zv::drivertest::readNextBlock (*seen, b))
            {
                std::this_thread::yield();
                continue;
            }
            ++blocksRead;
            if (b.samples.empty())
                continue;
            for (float v : b.samples)
                if (v != b.samples[0])
                {
                    ++mixedBlocks;
                    break;
                }
        }
    });

    std::thread filler ([&] {
        while (! done.load())
        {
            uint32_t free = kProducerClaimFree;
            if (! seen->header.producerClaim.compare_exchange_strong (free, kProducerClaimFiller, std::memory_order_acquire))
                continue;
            const uint32_t w = seen->header.writeIndex.load (std::memory_order_acquire);
            const uint32_t r = seen->header.readIndex.load (std::memory_order_acquire);
            const bool room = ! ringFull (w, r);
            if (room)
            {
                AudioShmBlock& block = seen->blocks[w & kIndexMask];
                block.frames = kFrames;
                block.channels = kChannels;
                block.sampleRate = 48000;
                block.sequence = w;
                for (uint32_t i = 0; i < kFrames * kChannels; ++i)
                    block.samples[i] = kFillerSampleValue;
                seen->header.writeIndex.store (w + 1, std::memory_order_release);
            }
            seen->header.producerClaim.store (kProducerClaimFree, std::memory_order_release);
            const int cycles = driverCycles.load();
            fillerBlocks += room ? 1 : 0;
            waitUntil ([&] { return done.load() || fillersTurn.load() || driverCycles.load() != cycles; });
        }
    });

    std::vector<float> source (kFrames * kChannels);
    int8_t map[kChannels];
    for (uint32_t c = 0; c < kChannels; ++c)
        map[c] = static_cast<int8_t> (c);
    int driverBlocks = 0;
    bool turnsKept = true;
    for (int i = 0; i < kDriverBlocks && turnsKept; ++i)
    {
        if (i % kTurn == kTurn - 1)
        {
            const int before = fillerBlocks.load();
            fillersTurn = true;
            turnsKept = waitUntil ([&] { return fillerBlocks.load() > before; });
            fillersTurn = false;
        }
        std::fill (source.begin(), source.end(), float (i + 1));
        const auto written = Driver_WriteRingBlock (*ring, state, source.data(), kFrames, kChannels, map, kChannels, 48000);
        driverBlocks += written == RingWrite::written ? 1 : 0;
        // The filler waits for a cycle in which the driver held the claim: refusals in a row
        // are what make the driver take a claim over.
        driverCycles += written == RingWrite::busy ? 0 : 1;
        // A refused cycle waits until the filler has let go: the driver takes a claim over only
        // after a second of refused audio, which this loop would reach in milliseconds (its
        // cycles are not paced like a device's) whenever the filler thread is descheduled.
        if (written == RingWrite::busy)
            turnsKept = waitUntil ([&] { return seen->header.producerClaim.load() != kProducerClaimFiller; });
    }
    done = true;
    filler.join();
    producersGone = true;
    reader.join();

    ASSERT_TRUE (turnsKept) << "the filler got no turn within two minutes";
    ASSERT_EQ (gRingClaimTakeovers.load(), takeovers) << "the filler never held the claim for a second";
    EXPECT_EQ (mixedBlocks.load(), 0);
    EXPECT_GE (fillerBlocks.load(), kDriverBlocks / kTurn);
    EXPECT_GT (driverBlocks, 0);
    EXPECT_EQ (blocksRead.load(), driverBlocks + fillerBlocks.load()) << "every block written was read once";
}
