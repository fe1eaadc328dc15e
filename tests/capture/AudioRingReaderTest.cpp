// The capture side of the audio ring, against a ring this test creates the way the driver
// does: opening and validation, the reader's index handling, the filler and its claim.
#include "capture/engine/AudioRingReader.h"
#include "shared/ObjectNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <functional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::capture
{
namespace
{
using namespace zv::ring;

/** A ring object of the test's own name, created and reset as the driver does. */
class RingFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string suffix = "_capture_test_" + std::to_string (::getpid());
        ::setenv (names::kTestSuffixVariable, suffix.c_str(), 1);
        name = names::withTestSuffix (kAudioRingName);
        ::shm_unlink (name.c_str());
    }

    void TearDown() override
    {
        if (driverView != nullptr)
            ::munmap (driverView, mappedSize);
        ::shm_unlink (name.c_str());
        ::unsetenv (names::kTestSuffixVariable);
    }

    /** Creates the object with `size` bytes and the given header words. */
    void createRing (size_t size = kAudioRingSize, uint32_t magic = kAudioRingMagic, uint32_t version = kAudioRingVersion)
    {
        const int fd = ::shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (::ftruncate (fd, static_cast<off_t> (size)), 0);
        if (size == 0)
        {
            ::close (fd);
            return;
        }
        void* p = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close (fd);
        ASSERT_NE (p, MAP_FAILED);
        mappedSize = size;
        driverView = p;
        if (size >= kHeaderSize)
        {
            auto* header = static_cast<AudioShmHeader*> (p);
            header->magic = magic;
            header->version = version;
            header->sampleRate = kInitialSampleRate;
            header->channelCount = kInitialChannelCount;
        }
    }

    AudioShmRing& driver() { return *static_cast<AudioShmRing*> (driverView); }

    /** Publishes one block as a producer would. */
    void produce (uint32_t frames, uint32_t channels, uint32_t rate, float first)
    {
        auto& ring = driver();
        const uint32_t w = ring.header.writeIndex.load();
        auto& block = ring.blocks[w & kIndexMask];
        block.frames = frames;
        block.channels = channels;
        block.sampleRate = rate;
        for (size_t i = 0; i < std::min<size_t> (size_t { frames } * channels, kBlockSampleCapacity); ++i)
            block.samples[i] = first + static_cast<float> (i);
        ring.header.writeIndex.store (w + 1);
    }

    void setIndices (uint32_t write, uint32_t read)
    {
        driver().header.writeIndex = write;
        driver().header.readIndex = read;
    }

    std::string name;
    void* driverView = nullptr;
    size_t mappedSize = 0;
};

struct Opened
{
    AudioRingHandle ring = nullptr;
    explicit Opened (AudioRingHandle r) : ring (r) {}
    ~Opened() { audioShmClose (ring); }
};

TEST_F (RingFixture, OpenNeverCreatesAndRefusesWhatIsNotTheRing)
{
    EXPECT_EQ (audioShmOpen(), nullptr);
    EXPECT_LT (::shm_open (name.c_str(), O_RDONLY, 0), 0) << "opening must not create the object";

    struct Case
    {
        const char* what;
        size_t size;
        uint32_t magic, version;
    };
    const Case refused[] = {
        { "version 2", kAudioRingSize, kAudioRingMagic, 2 },
        { "wrong magic", kAudioRingSize, 0x4155415Au, kAudioRingVersion },
        { "zeroed header (driver not done yet)", kAudioRingSize, 0, 0 },
        { "too short: would fault past its end", kAudioRingSize - kBlockSize, kAudioRingMagic, kAudioRingVersion },
        { "too long", kAudioRingSize + 4096, kAudioRingMagic, kAudioRingVersion },
        { "empty object", 0, 0, 0 },
    };
    for (const auto& c : refused)
    {
        createRing (c.size, c.magic, c.version);
        EXPECT_EQ (audioShmOpen(), nullptr) << c.what;
        if (driverView != nullptr && mappedSize > 0)
            ::munmap (driverView, mappedSize);
        driverView = nullptr;
        ::shm_unlink (name.c_str());
    }

    createRing();
    Opened opened (audioShmOpen());
    ASSERT_NE (opened.ring, nullptr);
    EXPECT_EQ (opened.ring->header.sampleRate, kInitialSampleRate);
    audioShmClose (nullptr); // ignored
}

TEST_F (RingFixture, ReadCopiesExactlyOneBlockAndPassesOutItsShape)
{
    createRing();
    Opened opened (audioShmOpen());
    ASSERT_NE (opened.ring, nullptr);
    std::vector<float> out (kBlockSampleCapacity + 1, -7.0f);
    uint32_t channels = 0, frames = 0, rate = 1;

    EXPECT_EQ (audioShmReadBlock (opened.ring, out.data(), &channels, &frames, &rate), 0);
    EXPECT_EQ (driver().header.readIndex.load(), 0u) << "an empty ring consumes nothing";

    produce (3, 2, 44100, 10.0f);
    produce (4096, 32, 0, 1.0f);
    EXPECT_EQ (audioShmReadBlock (opened.ring, nullptr, &channels, &frames, &rate), 0);
    EXPECT_EQ (driver().header.readIndex.load(), 0u) << "no buffer: nothing touched";

    EXPECT_EQ (audioShmReadBlock (opened.ring, out.data(), &channels, &frames, &rate), 1);
    EXPECT_EQ (channels, 2u);
    EXPECT_EQ (frames, 3u);
    EXPECT_EQ (rate, 44100u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (out[static_cast<size_t> (i)], 10.0f + static_cast<float> (i));
    EXPECT_EQ (out[6], -7.0f) << "only frames x channels values are copied";
    EXPECT_EQ (driver().header.readIndex.load(), 1u);

    // The largest block, with the places left out, and a rate of 0 handed out as 0.
    EXPECT_EQ (audioShmReadBlock (opened.ring, out.data(), nullptr, nullptr, &rate), 1);
    EXPECT_EQ (rate, 0u);
    EXPECT_EQ (out[kBlockSampleCapacity - 1], static_cast<float> (kBlockSampleCapacity));
    EXPECT_EQ (out[kBlockSampleCapacity], -7.0f);
    EXPECT_EQ (audioShmReadBlock (opened.ring, out.data(), nullptr, nullptr, nullptr), 0);
}

TEST_F (RingFixture, InvalidBlocksAreSkippedAndConsumed)
{
    createRing();
    Opened opened (audioShmOpen());
    ASSERT_NE (opened.ring, nullptr);
    struct Shape
    {
        uint32_t frames, channels, rate;
    };
    // Counts out of range, and rates no device offers: 100 MHz once kept the capture thread
    // preparing for 20 s, 0xFFFFFFFF was prepared as -1 Hz.
    const Shape invalid[] = { { 0, 2, 48000 },         { 4097, 2, 48000 },     { 512, 0, 48000 },   { 512, 33, 48000 },
                              { 0xFFFFFFFFu, 0xFFFFFFFFu, 48000 },        { 512, 2, 100000000 }, { 512, 2, 0xFFFFFFFFu },
                              { 512, 2, 22050 },      { 512, 2, 192000 },    { 512, 2, 47999 },   { 512, 2, 1 } };
    std::vector<float> out (kBlockSampleCapacity, -7.0f);
    uint32_t channels = 99, frames = 99, rate = 99;
    uint32_t expectedRead = 0;
    for (const auto& s : invalid)
    {
        SCOPED_TRACE (std::to_string (s.frames) + " x " + std::to_string (s.channels) + " at " + std::to_string (s.rate));
        produce (s.frames, s.channels, s.rate, 1.0f);
        EXPECT_EQ (audioShmReadBlock (opened.ring, out.data(), &channels, &frames, &rate), 0);
        EXPECT_EQ (driver().header.readIndex.load(), ++expectedRead);
        produce (s.frames, s.channels, s.rate, 1.0f);
        RingBlockInfo info;
        EXPECT_EQ (audioShmNextBlock (opened.ring, out.data(), info), RingRead::invalid);
        EXPECT_EQ (driver().header.readIndex.load(), ++expectedRead);
    }
    EXPECT_EQ (channels, 99u);
    EXPECT_EQ (frames, 99u);
    EXPECT_EQ (rate, 99u);
    EXPECT_EQ (out[0], -7.0f);

    // Every rate the device offers, and 0 (unknown), is taken; an empty ring reads as empty.
    for (const uint32_t offered : { 0u, 44100u, 48000u, 88200u, 96000u })
    {
        produce (4, 2, offered, 3.0f);
        RingBlockInfo info;
        EXPECT_EQ (audioShmNextBlock (opened.ring, out.data(), info), RingRead::block) << offered;
        EXPECT_EQ (info.sampleRate, offered);
    }
    RingBlockInfo info;
    EXPECT_EQ (audioShmNextBlock (opened.ring, out.data(), info), RingRead::empty);
}

// What another local user can do to the name: put an object of theirs there first, a link, a
// FIFO, or leave ours writable by others. None is mapped; the ring at the next place of this
// user (the per-user name) is found instead, and the name is left as it was.
TEST_F (RingFixture, ObjectsOthersCouldChangeAreRefusedAndThePrivatePlaceIsUsed)
{
    const std::string primary = "/dev/shm" + name;
    const std::string fallback = "/dev/shm" + name + "-" + std::to_string (::geteuid());
    struct Case
    {
        const char* what;
        std::function<void()> plant;
        bool needsRoot;
    };
    const Case cases[] = {
        { "ours but writable by others", [this] { createRing(); ASSERT_EQ (::chmod (("/dev/shm" + name).c_str(), 0666), 0); }, false },
        { "another user's ring", [this] { createRing(); ASSERT_EQ (::chown (("/dev/shm" + name).c_str(), 65534, 65534), 0); }, true },
        { "a link to a ring", [&] { ASSERT_EQ (::symlink (fallback.c_str(), primary.c_str()), 0); }, false },
        { "a FIFO", [&] { ASSERT_EQ (::mkfifo (primary.c_str(), 0600), 0); }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        c.plant();
        if (driverView != nullptr)
            ::munmap (driverView, mappedSize);
        driverView = nullptr;
        EXPECT_EQ (audioShmOpen(), nullptr) << "nothing of ours at any place";

        // The driver's ring at the per-user place.
        const std::string keep = name;
        name = name + "-" + std::to_string (::geteuid());
        createRing();
        name = keep;
        AudioRingIdentity identity;
        Opened opened (audioShmOpen (&identity));
        EXPECT_NE (opened.ring, nullptr);
        EXPECT_EQ (identity.path, fallback);
        EXPECT_FALSE (audioShmReplaced (identity));

        struct stat info {};
        EXPECT_EQ (::lstat (primary.c_str(), &info), 0) << "the planted object stays";
        ::unlink (primary.c_str());
        ::unlink (fallback.c_str());
        if (driverView != nullptr)
            ::munmap (driverView, mappedSize);
        driverView = nullptr;
    }
}

// The driver replaces a damaged ring with a new object: a reader that holds the old mapping
// learns it from audioShmReplaced (and not while no valid ring is there at all).
TEST_F (RingFixture, AReplacedRingIsNoticed)
{
    createRing();
    AudioRingIdentity identity;
    Opened opened (audioShmOpen (&identity));
    ASSERT_NE (opened.ring, nullptr);
    EXPECT_FALSE (audioShmReplaced (identity));

    ::munmap (driverView, mappedSize);
    driverView = nullptr;
    ::shm_unlink (name.c_str());
    EXPECT_FALSE (audioShmReplaced (identity)) << "gone, and nothing new: keep what is mapped";

    createRing();
    EXPECT_TRUE (audioShmReplaced (identity));
    AudioRingIdentity second;
    Opened again (audioShmOpen (&second));
    ASSERT_NE (again.ring, nullptr);
    EXPECT_NE (second.inode, identity.inode);
    EXPECT_FALSE (audioShmReplaced (second));
}

TEST_F (RingFixture, IndicesWrapAtTwoToTheThirtyTwo)
{
    createRing();
    Opened opened (audioShmOpen());
    ASSERT_NE (opened.ring, nullptr);
    setIndices (0xFFFFFFFEu, 0xFFFFFFFEu);
    produce (1, 1, 48000, 1.0f);   // slot 62
    produce (1, 1, 48000, 2.0f);   // slot 63, writeIndex wraps to 0
    produce (1, 1, 48000, 3.0f);   // slot 0
    EXPECT_EQ (driver().header.writeIndex.load(), 1u);

    std::vector<float> out (kBlockSampleCapacity);
    for (float expected : { 1.0f, 2.0f, 3.0f })
    {
        ASSERT_EQ (audioShmReadBlock (opened.ring, out.data(), nullptr, nullptr, nullptr), 1);
        EXPECT_EQ (out[0], expected);
    }
    EXPECT_EQ (driver().header.readIndex.load(), 1u);
    EXPECT_EQ (audioShmReadBlock (opened.ring, out.data(), nullptr, nullptr, nullptr), 0);
}

// Indices that no working producer leaves (more than 64 unread blocks) come from a damaged
// header: the reader starts again from an empty ring instead of reading stale slots for ever.
TEST_F (RingFixture, AnImpossibleDistanceEmptiesTheRing)
{
    createRing();
    Opened opened (audioShmOpen());
    ASSERT_NE (opened.ring, nullptr);
    std::vector<float> out (kBlockSampleCapacity);
    for (const auto& [write, read] : { std::pair { 65u, 0u }, std::pair { 5u, 0xFFFFFF00u }, std::pair { 0u, 1u } })
    {
        setIndices (write, read);
        EXPECT_EQ (audioShmReadBlock (opened.ring, out.data(), nullptr, nullptr, nullptr), 0) << write << " " << read;
        EXPECT_EQ (driver().header.readIndex.load(), write);
    }
    setIndices (64, 0); // exactly full is legal
    produce (1, 1, 48000, 0.0f);
    setIndices (64, 0);
    EXPECT_EQ (audioShmReadBlock (opened.ring, out.data(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ (driver().header.readIndex.load(), 1u);
}

TEST_F (RingFixture, FillerWritesConstantBlocksUntilTheRingIsFull)
{
    createRing();
    Opened opened (audioShmOpen());
    ASSERT_NE (opened.ring, nullptr);

    // 465 blocks asked for (48 kHz: 93 x 5), 64 written.
    ASSERT_EQ (fillerBlockCount (48000), 465);
    audioShmFillBlocks (opened.ring, 40, 5000, 48000, fillerBlockCount (48000));
    const auto& ring = driver();
    EXPECT_EQ (ring.header.writeIndex.load(), 64u);
    EXPECT_EQ (ring.header.readIndex.load(), 0u);
    EXPECT_EQ (ring.header.producerClaim.load(), kProducerClaimFree);
    for (uint32_t k = 0; k < kBlockCount; ++k)
    {
        const auto& b = ring.blocks[k];
        ASSERT_EQ (b.sequence, k | kFillerSequenceFlag) << "the write index, marked as the filler's";
        ASSERT_EQ (b.frames, 4096u);
        ASSERT_EQ (b.channels, 32u);
        ASSERT_EQ (b.sampleRate, 48000u);
    }
    for (size_t i = 0; i < kBlockSampleCapacity; ++i)
        ASSERT_EQ (ring.blocks[17].samples[i], 0.001f) << i;

    // The reader sees them as ordinary blocks.
    std::vector<float> out (kBlockSampleCapacity);
    uint32_t channels = 0, frames = 0;
    ASSERT_EQ (audioShmReadBlock (opened.ring, out.data(), &channels, &frames, nullptr), 1);
    EXPECT_EQ (channels, 32u);
    EXPECT_EQ (frames, 4096u);
}

TEST_F (RingFixture, FillerSequenceFollowsTheWriteIndexAcrossTheWrap)
{
    createRing();
    Opened opened (audioShmOpen());
    ASSERT_NE (opened.ring, nullptr);
    setIndices (0xFFFFFFFEu, 0xFFFFFFF0u);   // 14 unread: 50 free slots
    audioShmFillBlocks (opened.ring, 2, 512, 44100, fillerBlockCount (44100));
    EXPECT_EQ (fillerBlockCount (44100), 430);
    const auto& ring = driver();
    EXPECT_EQ (ring.header.writeIndex.load(), 0xFFFFFFF0u + 64u);
    EXPECT_EQ (ring.blocks[62].sequence, 0xFFFFFFFEu | kFillerSequenceFlag);
    EXPECT_EQ (ring.blocks[63].sequence, 0xFFFFFFFFu | kFillerSequenceFlag);
    EXPECT_EQ (ring.blocks[0].sequence, 0u | kFillerSequenceFlag);
    EXPECT_EQ (ring.blocks[0].channels, 2u);
    EXPECT_EQ (ring.blocks[0].frames, 512u);
    EXPECT_EQ (ring.blocks[0].samples[1023], 0.001f);
    EXPECT_EQ (ring.blocks[0].samples[1024], 0.0f) << "only chans x frames samples are written";
}

TEST_F (RingFixture, FillerWritesNothingForEmptyRequestsAndRecoversADamagedDistance)
{
    createRing();
    Opened opened (audioShmOpen());
    ASSERT_NE (opened.ring, nullptr);
    for (const auto& [channels, frames, count] : { std::tuple { 0, 512, 5 }, std::tuple { 2, 0, 5 }, std::tuple { 2, 512, 0 },
                                                   std::tuple { -2, 512, 5 }, std::tuple { 2, 512, -1 } })
    {
        audioShmFillBlocks (opened.ring, channels, frames, 48000, count);
        EXPECT_EQ (driver().header.writeIndex.load(), 0u);
    }
    audioShmFillBlocks (nullptr, 2, 512, 48000, 5);

    setIndices (1000, 10);   // impossible: the producer side restarts at the read index
    audioShmFillBlocks (opened.ring, 2, 512, 48000, 3);
    EXPECT_EQ (driver().header.writeIndex.load(), 13u);
    EXPECT_EQ (driver().blocks[10 & kIndexMask].sequence, 10u | kFillerSequenceFlag);
}

// The filler and the driver never fill a slot at the same time: while the driver holds the
// producer claim the filler waits, and it writes once the claim is free again.
TEST_F (RingFixture, FillerWaitsForTheDriversClaim)
{
    createRing();
    Opened opened (audioShmOpen());
    ASSERT_NE (opened.ring, nullptr);
    auto& claim = driver().header.producerClaim;
    claim = kProducerClaimDriver;
    std::atomic<bool> filled { false };
    std::thread filler ([&] {
        audioShmFillBlocks (opened.ring, 2, 512, 48000, 2);
        filled = true;
    });
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_FALSE (filled.load());
    EXPECT_EQ (driver().header.writeIndex.load(), 0u);
    claim = kProducerClaimFree;
    filler.join();
    EXPECT_EQ (driver().header.writeIndex.load(), 2u);
    EXPECT_EQ (claim.load(), kProducerClaimFree);

    // A claim that is never released: the filler gives up, writes nothing and leaves it.
    claim = kProducerClaimDriver;
    audioShmFillBlocks (opened.ring, 2, 512, 48000, 1);
    EXPECT_EQ (driver().header.writeIndex.load(), 2u);
    EXPECT_EQ (claim.load(), kProducerClaimDriver);
}
} // namespace
} // namespace zv::capture
