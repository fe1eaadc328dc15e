/*
 * Maps a ring of audio blocks shared with a driver, copies blocks out of it and can append
 * constant-valued blocks of its own. audioShmOpen yields the handle the other functions take, and
 * audioShmReplaced tells from the saved identity when it is time to open again. The reading side
 * advances only readIndex and the filling side only writeIndex; each publishes with a release
 * store that the other side's acquire load pairs with. Filling also needs the producer claim,
 * because the driver writes to the same slots.
 */
#include "capture/engine/AudioRingReader.h"

#include "shared/SharedObjectFiles.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::capture
{
using namespace zv::ring;

namespace
{
/** One load of a word another process may change at any time: the checked value is the one
    used, never a second read of the shared memory. */
uint32_t loadOnce (const uint32_t& word) noexcept
{
    return *static_cast<const volatile uint32_t*> (&word);
}

constexpr auto claimRetry = std::chrono::microseconds (200);
constexpr auto claimPatience = std::chrono::seconds (1);

/** Takes the producer claim for one block, waiting a little while the driver holds it. */
bool claimProducer (AudioShmHeader& header) noexcept
{
    const auto giveUp = std::chrono::steady_clock::now() + claimPatience;
    for (;;)
    {
        // A failed exchange writes the value it found into expected, so it must be set to free
        // again on every round.
        uint32_t expected = kProducerClaimFree;
        if (header.producerClaim.compare_exchange_strong (expected, kProducerClaimFiller, std::memory_order_acquire,
                                                          std::memory_order_relaxed))
        {
            if (header.driverPending.load (std::memory_order_acquire) == 0)
                return true;
            // The driver is gathering cycles in the next slot: not ours to write.
            header.producerClaim.store (kProducerClaimFree, std::memory_order_release);
        }
        // Checked after the attempt, so at least one try is made; with 200 microseconds of sleep
        // between tries, one second allows at most about 5000.
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for (claimRetry);
    }
}

void releaseProducer (AudioShmHeader& header) noexcept
{
    header.producerClaim.store (kProducerClaimFree, std::memory_order_release);
}
} // namespace

AudioRingHandle audioShmOpen (AudioRingIdentity* identity)
{
    for (const auto& path : shm::candidatePaths (kAudioRingName))
    {
        // A shorter object would fault on access; one of another size is not the ring this side
        // knows (the driver replaces it at its next load); one that others may write could be
        // cut short under the mapping.
        auto object = shm::openExisting (path, kAudioRingSize);
        if (object.refusal != shm::Refusal::none)
        {
            object.close();
            continue;
        }
        void* mapped = ::mmap (nullptr, kAudioRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, object.fd, 0);
        // The mapping stays valid after its descriptor is closed, so the descriptor is given back
        // at once, whether or not the mapping succeeded.
        object.close();
        if (mapped == MAP_FAILED)
            continue;

        auto* ring = static_cast<AudioShmRing*> (mapped);
        if (loadOnce (ring->header.magic) != kAudioRingMagic || loadOnce (ring->header.version) != kAudioRingVersion)
        {
            ::munmap (mapped, kAudioRingSize);
            continue;
        }
        if (identity != nullptr)
            *identity = { path, object.info.st_dev, object.info.st_ino };
        return ring;
    }
    return nullptr;
}

bool audioShmReplaced (const AudioRingIdentity& identity)
{
    for (const auto& path : shm::candidatePaths (kAudioRingName))
    {
        auto object = shm::openExisting (path, kAudioRingSize);
        const bool usable = object.refusal == shm::Refusal::none;
        object.close();
        // The first usable place decides. A ring recreated under the same path is told apart by
        // its device and inode numbers.
        if (usable)
            return ! (path == identity.path && object.info.st_dev == identity.device && object.info.st_ino == identity.inode);
    }
    return false;
}

void audioShmClose (AudioRingHandle ring) noexcept
{
    if (ring != nullptr)
        ::munmap (ring, kAudioRingSize);
}

RingRead audioShmNextBlock (AudioRingHandle ring, float* out, RingBlockInfo& info) noexcept
{
    if (ring == nullptr || out == nullptr)
        return RingRead::empty;

    auto& header = ring->header;
    const uint32_t r = header.readIndex.load (std::memory_order_relaxed);
    const uint32_t w = header.writeIndex.load (std::memory_order_acquire);
    if (w == r)
        return RingRead::empty;
    if (impossibleDistance (w, r))
    {
        // No working producer leaves more than 64 unread blocks: start again from an empty ring.
        header.readIndex.store (w, std::memory_order_release);
        return RingRead::invalid;
    }

    const AudioShmBlock& block = ring->blocks[r & kIndexMask];
    RingBlockInfo taken { loadOnce (block.channels), loadOnce (block.frames), loadOnce (block.sampleRate), loadOnce (block.sequence) };
    RingRead result = RingRead::invalid;
    if (validBlockShape (taken.frames, taken.channels) && validBlockRate (taken.sampleRate))
    {
        // Copied before readIndex moves: after that store a producer may overwrite the slot. A
        // block of 512 frames and 2 channels takes 512 x 2 x 4 = 4096 bytes.
        std::memcpy (out, block.samples, size_t { taken.frames } * taken.channels * sizeof (float));
        info = taken;
        result = RingRead::block;
    }
    // Stored for invalid blocks too, or the reader would meet the same bad slot for ever. The
    // index runs freely and wraps at 2^32; only the mask turns it into a slot.
    header.readIndex.store (r + 1, std::memory_order_release);
    return result;
}

int audioShmReadBlock (AudioRingHandle ring, float* out, uint32_t* channels, uint32_t* frames,
                       uint32_t* sampleRate) noexcept
{
    RingBlockInfo info;
    if (audioShmNextBlock (ring, out, info) != RingRead::block)
        return 0;
    if (channels != nullptr)
        *channels = info.channels;
    if (frames != nullptr)
        *frames = info.frames;
    if (sampleRate != nullptr)
        *sampleRate = info.sampleRate;
    return 1;
}

void audioShmFillBlocks (AudioRingHandle ring, int channels, int frames, uint32_t sampleRate, int blockCount) noexcept
{
    if (ring == nullptr || channels <= 0 || frames <= 0 || blockCount <= 0)
        return;
    const auto chans = static_cast<uint32_t> (std::min (channels, static_cast<int> (kMaxChannels)));
    const auto fr = static_cast<uint32_t> (std::min (frames, static_cast<int> (kMaxFrames)));
    auto& header = ring->header;

    for (int i = 0; i < blockCount; ++i)
    {
        // Claimed anew for each block, so the driver can get in between two of them.
        if (! claimProducer (header))
            return;
        const uint32_t r = header.readIndex.load (std::memory_order_acquire);
        uint32_t w = header.writeIndex.load (std::memory_order_relaxed);
        if (impossibleDistance (w, r))
        {
            // The mirror of the reader's repair: the producer side gives up its own index and
            // takes the reader's, which leaves an empty ring.
            header.writeIndex.store (r, std::memory_order_release);
            w = r;
        }
        if (ringFull (w, r))
        {
            releaseProducer (header);
            return;
        }

        AudioShmBlock& block = ring->blocks[w & kIndexMask];
        block.frames = fr;
        block.channels = chans;
        block.sampleRate = sampleRate;
        block.sequence = w | kFillerSequenceFlag;
        std::fill_n (block.samples, size_t { chans } * fr, kFillerSampleValue);
        // Published last, so that a reader which sees the new index also sees the finished header
        // and samples.
        header.writeIndex.store (w + 1, std::memory_order_release);
        releaseProducer (header);
    }
}

int fillerBlockCount (uint32_t sampleRate) noexcept
{
    const uint32_t rate = sampleRate == 0 ? kReaderDefaultSampleRate : sampleRate;
    // For 48000, 48000 / 512 is 93.75, cut to 93, and 93 x 5 = 465 blocks. A rate from 1 to 511
    // gives 0, for which audioShmFillBlocks returns at once.
    return static_cast<int> (std::min<uint32_t> (rate / 512, 1u << 20)) * 5;
}
} // namespace zv::capture
