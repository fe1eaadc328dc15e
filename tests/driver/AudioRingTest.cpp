// The audio ring as the capture application sees it: creation and reset at load, and the
// producer rules (full ring, wrap-around, impossible distances, the two-producer claim).
#include "tests/driver/DriverTestSupport.h"

#include "capture/engine/AudioRingReader.h"
#include "driver/AudioRingWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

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

TEST (AudioRingCreation, FreshRingHasTheLayoutsHeaderAndIsPrivateWhateverTheUmask)
{
    ScopedObjectNames names;
    LogLines log;
    UmaskGuard mask (077);

    AudioShmRing* ring = Driver_CreateAudioRing();
    ASSERT_NE (ring, nullptr);

    MappedObject seen (names.ringName());
    expectFreshHeader (seen);
    EXPECT_EQ (seen.mode(), 0600u);
    EXPECT_TRUE (log.contains ("[ZelvorinDriver] Audio SHM ready: isNew=1 size=33555520"));
    Driver_ReleaseAudioRing (ring);
}

TEST (AudioRingCreation, ExistingObjectOfTheRightSizeIsKeptAndReset)
{
    ScopedObjectNames names;
    zv::drivertest::createObject (names.ringName(), kAudioRingSize, 0xAB, 0600);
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

// What another local user can leave at the ring's name: none of it is mapped. An object of ours
// that others may write (an older build's 0666) is replaced by a private one; another user's
// object, a link or a FIFO is left alone and the ring goes to this user's next place (the
// per-user name), which the capture side looks at in the same order.
TEST (AudioRingCreation, NamesOthersHoldOrMayWriteAreNeverMapped)
{
    struct Case
    {
        const char* what;
        bool needsRoot;
        std::function<void (const std::string& path)> plant;
        bool replacedInPlace;
    };
    const Case cases[] = {
        { "ours, writable by others", false,
          [] (const std::string& path) { ASSERT_EQ (::chmod (path.c_str(), 0666), 0); }, true },
        { "another user's object", true,
          [] (const std::string& path) { ASSERT_EQ (::chown (path.c_str(), 65534, 65534), 0); }, false },
        { "a link", false,
          [] (const std::string& path) { ::unlink (path.c_str()); ASSERT_EQ (::symlink ("/dev/null", path.c_str()), 0); }, false },
        { "a FIFO", false,
          [] (const std::string& path) { ::unlink (path.c_str()); ASSERT_EQ (::mkfifo (path.c_str(), 0666), 0); }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        ScopedObjectNames names;
        const std::string primary = "/dev/shm" + names.ringName();
        const std::string fallback = primary + "-" + std::to_string (::geteuid());
        zv::drivertest::createObject (names.ringName(), kAudioRingSize, 0xAB, 0600);
        c.plant (primary);
        struct stat before {};
        ASSERT_EQ (::lstat (primary.c_str(), &before), 0);

        LogLines log;
        AudioShmRing* ring = Driver_CreateAudioRing();
        ASSERT_NE (ring, nullptr);
        struct stat after {};
        if (c.replacedInPlace)
        {
            ASSERT_EQ (::lstat (primary.c_str(), &after), 0);
            EXPECT_NE (after.st_ino, before.st_ino) << "a new object";
            EXPECT_EQ (after.st_mode & 07777, 0600u);
            EXPECT_TRUE (log.contains ("writable by other users — relinking"));
            EXPECT_NE (::lstat (fallback.c_str(), &after), 0);
        }
        else
        {
            ASSERT_EQ (::lstat (primary.c_str(), &after), 0);
            EXPECT_EQ (after.st_ino, before.st_ino) << "left as it was";
            EXPECT_EQ (after.st_mode, before.st_mode);
            ASSERT_EQ (::lstat (fallback.c_str(), &after), 0);
            EXPECT_EQ (after.st_uid, ::geteuid());
            EXPECT_EQ (after.st_mode & 07777, 0600u);
            EXPECT_EQ (after.st_size, static_cast<off_t> (kAudioRingSize));
            EXPECT_TRUE (log.contains ("— trying the next place"));
            EXPECT_TRUE (log.contains ("Audio SHM at " + fallback));
        }
        Driver_ReleaseAudioRing (ring);
        ::unlink (primary.c_str());
        ::unlink (fallback.c_str());
    }
}

// Once the usual name is free again, the driver takes it and removes the ring it left at the
// per-user place, so that no reader ever maps a stale one.
TEST (AudioRingCreation, AStaleRingAtTheNextPlaceIsRemoved)
{
    ScopedObjectNames names;
    const std::string fallback = "/dev/shm" + names.ringName() + "-" + std::to_string (::geteuid());
    zv::drivertest::createObject (names.ringName() + "-" + std::to_string (::geteuid()), kAudioRingSize, 0, 0600);
    AudioShmRing* ring = Driver_CreateAudioRing();
    ASSERT_NE (ring, nullptr);
    struct stat info {};
    EXPECT_NE (::lstat (fallback.c_str(), &info), 0);
    EXPECT_TRUE (MappedObject (names.ringName()).valid());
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
        EXPECT_EQ (seen.mode(), 0600u);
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

    /** Indices set by hand: no block is being gathered. */
    void forgetGathering()
    {
        state.gatheredFrames = 0;
        state.publishFirst = false;
        seen->header.driverPending.store (0);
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
        uint32_t wAfter;   // with 8 or more unread the block is gathered: written, not yet published
    };
    const Case cases[] = {
        { 63, 0, RingWrite::written, 63 },                          // the last free slot, gathered
        { 64, 0, RingWrite::full, 64 },                             // full: writeIndex stops at readIndex + 64
        { 1000 + 64, 1000, RingWrite::full, 1000 + 64 },
        { 0xFFFFFFFFu, 0xFFFFFFFEu, RingWrite::written, 0 },         // wrap at 2^32: slot 63, then 0
        { 0x1Fu, 0xFFFFFFE0u, RingWrite::written, 0x1Fu },          // 63 unread across the wrap: gathered
        { 0x20u, 0xFFFFFFE0u, RingWrite::full, 0x20u },             // 64 unread across the wrap
        { 7, 0, RingWrite::written, 8 },                            // 7 unread: published at once
        { 8, 0, RingWrite::written, 8 },                            // 8 unread: gathered
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "w=" << c.w << " r=" << c.r);
        setIndices (c.w, c.r);
        forgetGathering();
        const uint32_t sequenceBefore = gBlockSequence.load();
        const uint64_t dropsBefore = gRingDrops.load();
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
            // The dropped block's number is used all the same: the next block written shows
            // the reader the jump, and the drop is counted for the log.
            EXPECT_EQ (gBlockSequence.load(), sequenceBefore + 1) << "a dropped block takes its sequence number";
            EXPECT_EQ (gRingDrops.load(), dropsBefore + 1);
        }
    }
    // The wrap case left two unread blocks: 2^32 - 2 and 2^32 - 1.
    setIndices (0xFFFFFFFFu, 0xFFFFFFFEu);
    forgetGathering();
    ASSERT_EQ (writeBlock(), RingWrite::written);
    EXPECT_EQ (unreadBlocks (seen->header.writeIndex.load(), seen->header.readIndex.load()), 2u);
}

// A reader 8 or more blocks behind gets the next cycles gathered into one block of up to 4096
// frames: it is published when another cycle would not fit, when the shape changes, when a
// cycle had to be dropped in between, and when the reader has caught up; one sequence number
// per block. The filler keeps out of a slot being gathered.
TEST_F (RingProducer, CyclesAreGatheredWhileTheReaderIsBehind)
{
    setIndices (10, 0);
    const uint32_t sequence = gBlockSequence.load();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ (writeBlock (1024), RingWrite::written);
    EXPECT_EQ (seen->header.writeIndex.load(), 10u) << "not published yet";
    EXPECT_EQ (seen->header.driverPending.load(), 1u);
    EXPECT_EQ (seen->blocks[10].frames, 3072u);
    zv::capture::audioShmFillBlocks (ring, 2, 64, 48000, 1);   // gives up after its second of patience
    EXPECT_EQ (seen->header.writeIndex.load(), 10u);
    EXPECT_EQ (seen->blocks[10].frames, 3072u) << "the filler did not touch the slot";

    ASSERT_EQ (writeBlock (1024), RingWrite::written);          // 4096: no room for another
    EXPECT_EQ (seen->header.writeIndex.load(), 11u);
    EXPECT_EQ (seen->header.driverPending.load(), 0u);
    EXPECT_EQ (seen->blocks[10].frames, 4096u);
    EXPECT_EQ (seen->blocks[10].sequence, sequence);
    EXPECT_EQ (seen->blocks[10].samples[4095 * 2 + 1], 0.25f);

    ASSERT_EQ (writeBlock (256), RingWrite::written);           // a new block gathers
    ASSERT_EQ (writeBlock (256), RingWrite::written);
    EXPECT_EQ (seen->header.writeIndex.load(), 11u);
    seen->header.readIndex.store (5);                           // the reader catches up: 6 unread
    ASSERT_EQ (writeBlock (256), RingWrite::written);
    EXPECT_EQ (seen->header.writeIndex.load(), 13u) << "the gathered block, then this cycle's own";
    EXPECT_EQ (seen->blocks[11].frames, 512u);
    EXPECT_EQ (seen->blocks[11].sequence, sequence + 1);
    EXPECT_EQ (seen->blocks[12].frames, 256u);
    EXPECT_EQ (seen->blocks[12].sequence, sequence + 2);

    // A cycle dropped while gathering (the filler held the claim): the block is published
    // before the next cycle, so the jump of the sequence marks where audio is missing.
    setIndices (30, 20);
    forgetGathering();
    ASSERT_EQ (writeBlock (256), RingWrite::written);
    seen->header.producerClaim.store (kProducerClaimFiller);
    EXPECT_EQ (writeBlock (256), RingWrite::busy);
    seen->header.producerClaim.store (kProducerClaimFree);
    ASSERT_EQ (writeBlock (256), RingWrite::written);
    EXPECT_EQ (seen->header.writeIndex.load(), 31u);
    EXPECT_EQ (seen->blocks[30].frames, 256u);
    EXPECT_EQ (seen->blocks[31].sequence, seen->blocks[30].sequence + 2) << "one number for the dropped cycle";

    // The cycles stop while a block is gathered: the poll timer publishes it at its first tick
    // that saw no cycle.
    gAudioRing = ring;
    gRingProducer = RingProducerState {};
    setIndices (40, 30);
    std::vector<float> source (256 * 2, 0.5f);
    const int8_t map[2] = { 0, 1 };
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ (Driver_WriteRingBlock (*ring, gRingProducer, source.data(), 256, 2, map, 2, 48000), RingWrite::written);
    Driver_RingTimerTick (true);
    EXPECT_EQ (seen->header.writeIndex.load(), 40u) << "cycles still coming: the I/O thread publishes";
    Driver_RingTimerTick (false);
    EXPECT_EQ (seen->header.writeIndex.load(), 41u);
    EXPECT_EQ (seen->blocks[40].frames, 512u);
    EXPECT_EQ (seen->header.driverPending.load(), 0u);
    EXPECT_EQ (seen->header.producerClaim.load(), kProducerClaimFree);
    EXPECT_EQ (gRingProducer.gatheredFrames, 0u);

    // The driver is taken down before a tick could publish a gathered block: it goes out then,
    // under the claim (a filler that keeps the claim keeps it, and the slot).
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ (Driver_WriteRingBlock (*ring, gRingProducer, source.data(), 256, 2, map, 2, 48000), RingWrite::written);
    EXPECT_EQ (seen->header.writeIndex.load(), 41u);
    seen->header.producerClaim.store (kProducerClaimFiller);
    Driver_PublishGatheredBlock();
    EXPECT_EQ (seen->header.writeIndex.load(), 41u);
    EXPECT_EQ (seen->header.producerClaim.load(), kProducerClaimFiller);
    seen->header.producerClaim.store (kProducerClaimFree);
    Driver_PublishGatheredBlock();
    EXPECT_EQ (seen->header.writeIndex.load(), 42u);
    EXPECT_EQ (seen->blocks[41].frames, 512u);
    EXPECT_EQ (seen->header.driverPending.load(), 0u);
    gAudioRing = nullptr;
}

// The slack a stalled reader has: with 256-frame cycles the first 8 blocks go out one cycle
// each, the other 56 gather 16 cycles (4096 frames) each, so 8 x 256 + 56 x 4096 = 231,424
// frames (4.82 s at 48 kHz, 2.41 s at 96 kHz; 64 x 256 = 16,384 frames, 0.34 s, without
// gathering) are written before the first cycle is dropped, and the reader then gets them
// all, in order.
TEST_F (RingProducer, AStalledReaderHasSecondsOfSlackAndGetsEveryCycleInOrder)
{
    constexpr uint32_t kCycle = 256;
    std::vector<float> source (kCycle * 2);
    const int8_t map[2] = { 0, 1 };
    uint32_t cycles = 0;
    for (;; ++cycles)
    {
        std::fill (source.begin(), source.end(), static_cast<float> (cycles));
        if (Driver_WriteRingBlock (*ring, state, source.data(), kCycle, 2, map, 2, 48000) != RingWrite::written)
            break;
        ASSERT_LT (cycles, 100000u);
    }
    EXPECT_EQ (uint64_t { cycles } * kCycle, 8u * 256u + 56u * 4096u);

    uint64_t frames = 0;
    float expected = 0.0f;
    zv::drivertest::ReadBlock b;
    while (zv::drivertest::readNextBlock (*seen, b))
        for (uint32_t f = 0; f < b.frames; ++f, ++frames)
        {
            if (frames % kCycle == 0 && frames > 0)
                expected += 1.0f;
            ASSERT_EQ (b.samples[f * 2], expected) << "frame " << frames;
        }
    EXPECT_EQ (frames, uint64_t { cycles } * kCycle);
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
    // The driver writes cycles whose samples all hold the cycle's number (gathered into one
    // block while the reader is behind); a filler following the protocol of the shared header
    // writes blocks of 0.001. A reader checks that each block holds one producer's values only.
    // Both producers run at once throughout; so that each gets its turns however the threads
    // are scheduled, the driver waits for a filler block every kTurn cycles (once no gathered
    // block holds the next slot, which keeps the filler out), and otherwise the filler waits
    // for a driver cycle after each time it held the claim.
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
            // Each cycle's frames hold one value (a gathered block holds several whole cycles);
            // a filler block is 0.001 throughout.
            const size_t cycle = size_t { kFrames } * kChannels;
            for (size_t start = 0; start < b.samples.size(); start += cycle)
                if (std::any_of (b.samples.begin() + static_cast<std::ptrdiff_t> (start),
                                 b.samples.begin() + static_cast<std::ptrdiff_t> (std::min (start + cycle, b.samples.size())),
                                 [&] (float v) { return v != b.samples[start]; })
                    || (b.samples[start] == kFillerSampleValue) != (b.samples[0] == kFillerSampleValue))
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
            // While the driver gathers cycles in the next slot the filler keeps out (as
            // audioShmFillBlocks does).
            const bool pending = seen->header.driverPending.load (std::memory_order_acquire) != 0;
            const uint32_t w = seen->header.writeIndex.load (std::memory_order_acquire);
            const uint32_t r = seen->header.readIndex.load (std::memory_order_acquire);
            const bool room = ! pending && ! ringFull (w, r);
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
    int turnsTaken = 0;
    bool turnDue = false, turnsKept = true;
    for (int i = 0; i < kDriverBlocks && turnsKept; ++i)
    {
        turnDue = turnDue || i % kTurn == kTurn - 1;
        if (turnDue && seen->header.driverPending.load() == 0)
        {
            const int before = fillerBlocks.load();
            fillersTurn = true;
            turnsKept = waitUntil ([&] { return fillerBlocks.load() > before; });
            fillersTurn = false;
            turnDue = false;
            ++turnsTaken;
        }
        std::fill (source.begin(), source.end(), float (i % 1000 + 1));
        const auto written = Driver_WriteRingBlock (*ring, state, source.data(), kFrames, kChannels, map, kChannels, 48000);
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
    EXPECT_GT (turnsTaken, 0);
    EXPECT_GE (fillerBlocks.load(), turnsTaken);
    EXPECT_GT (blocksRead.load(), fillerBlocks.load()) << "the driver's blocks got through too";
}
