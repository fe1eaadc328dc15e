#include "driver/AudioRingWriter.h"

#include "shared/SharedObjectFiles.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zv::ring;

AudioShmRing* Driver_CreateAudioRing()
{
    // The first candidate that is free or ours takes the ring (SharedObjectFiles.h); a name
    // another user holds is skipped with a log line. Ours with the wrong size, or writable by
    // others (an older build's mode 0666), is replaced by a fresh private object.
    const auto candidates = zv::shm::candidatePaths (kAudioRingName);
    zv::shm::OpenedObject object;
    bool isNew = false;
    size_t chosen = candidates.size();
    for (size_t i = 0; i < candidates.size() && chosen == candidates.size(); ++i)
    {
        const std::string& path = candidates[i];
        bool created = false;
        object = zv::shm::openExisting (path, kAudioRingSize);
        if (object.refusal == zv::shm::Refusal::wrongSize)
        {
            DRIVER_LOG ("[ZelvorinDriver] SHM size mismatch: existing=%lld expected=%zu — relinking",
                        static_cast<long long> (object.info.st_size), kAudioRingSize);
            object.close();
            ::unlink (path.c_str());
            object.refusal = zv::shm::Refusal::absent;
        }
        else if (object.refusal == zv::shm::Refusal::openToOthers)
        {
            DRIVER_LOG ("[ZelvorinDriver] Audio SHM %s is writable by other users — relinking", path.c_str());
            ::unlink (path.c_str());
            object.refusal = zv::shm::Refusal::absent;
        }
        if (object.refusal == zv::shm::Refusal::absent)
        {
            created = true;
            object = zv::shm::createNew (path, kAudioRingSize);
            if (object.refusal != zv::shm::Refusal::none)
                DRIVER_LOG ("[ZelvorinDriver] shm_open audio failed errno=%d", object.error);
        }
        else if (object.refusal != zv::shm::Refusal::none)
        {
            DRIVER_LOG ("[ZelvorinDriver] Audio SHM %s refused: %s — trying the next place", path.c_str(),
                        zv::shm::describe (object.refusal));
        }
        if (object.refusal == zv::shm::Refusal::none)
        {
            chosen = i;
            isNew = created;
        }
    }
    if (chosen == candidates.size())
    {
        DRIVER_LOG ("[ZelvorinDriver] Audio SHM init failed");
        return nullptr;
    }

    void* memory = mmap (nullptr, kAudioRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, object.fd, 0);
    const int mapErrno = errno;
    object.close();
    if (memory == MAP_FAILED)
    {
        DRIVER_LOG ("[ZelvorinDriver] mmap audio failed errno=%d", mapErrno);
        DRIVER_LOG ("[ZelvorinDriver] Audio SHM init failed");
        return nullptr;
    }
    // A ring of ours left at a later place by an earlier load would look current to a reader.
    for (size_t i = chosen + 1; i < candidates.size(); ++i)
        zv::shm::removeIfOurs (candidates[i]);
    if (chosen != 0)
        DRIVER_LOG ("[ZelvorinDriver] Audio SHM at %s (the usual name is held by another user)", candidates[chosen].c_str());

    auto* ring = static_cast<AudioShmRing*> (memory);
    auto* bytes = static_cast<unsigned char*> (memory);
    std::memset (bytes + 24, 0, kAudioRingSize - 24);
    ring->header.magic = kAudioRingMagic;
    ring->header.version = kAudioRingVersion;
    ring->header.sampleRate = kInitialSampleRate;
    ring->header.channelCount = kInitialChannelCount;
    ring->header.producerClaim.store (kProducerClaimFree, std::memory_order_relaxed);
    ring->header.readIndex.store (0, std::memory_order_relaxed);
    ring->header.writeIndex.store (0, std::memory_order_release);

    DRIVER_LOG ("[ZelvorinDriver] Audio SHM ready: isNew=%d size=%zu", isNew ? 1 : 0, kAudioRingSize);
    return ring;
}

void Driver_ReleaseAudioRing (AudioShmRing* ring)
{
    if (ring != nullptr)
        munmap (ring, kAudioRingSize);
}

namespace
{
/** A block the reader will never see: its sequence number is used all the same, so the reader
    finds the jump, and the drop is counted for the log. */
void countDroppedBlock() noexcept
{
    gBlockSequence.fetch_add (1, std::memory_order_relaxed);
    gRingDrops.fetch_add (1, std::memory_order_relaxed);
}

/** Frames of the source reduced to the meter channels through the map, into a block's samples. */
void fillFrames (float* out, const float* in, uint32_t frames, uint32_t sourceChannels, const int8_t* channelMap,
                 uint32_t meterChannels) noexcept
{
    int32_t sourceOf[kMaxChannels];
    for (uint32_t m = 0; m < meterChannels; ++m)
    {
        const int32_t s = channelMap[m];
        sourceOf[m] = (s >= 0 && static_cast<uint32_t> (s) < sourceChannels) ? s : -1;
    }
    for (uint32_t f = 0; f < frames; ++f, out += meterChannels, in += sourceChannels)
        for (uint32_t m = 0; m < meterChannels; ++m)
            out[m] = sourceOf[m] >= 0 ? in[sourceOf[m]] : 0.0f;
}

/** The gathered block in slot w is complete: published, and the filler may write again. */
void publishGathered (AudioShmHeader& header, RingProducerState& state, uint32_t w) noexcept
{
    header.writeIndex.store (w + 1, std::memory_order_release);
    header.driverPending.store (0, std::memory_order_release);
    state.gatheredFrames = 0;
    state.publishFirst = false;
}
} // namespace

RingProducerState gRingProducer;

namespace
{
/** A block gathered in the ring is published, under the producer claim; the claim is tried up
    to the given number of times, a millisecond apart (the filler holds it only briefly). */
void publishGatheredUnderClaim (int attempts)
{
    AudioShmRing* ring = gAudioRing;
    if (ring == nullptr || ring->header.driverPending.load (std::memory_order_acquire) == 0)
        return;
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        uint32_t holder = kProducerClaimFree;
        if (! ring->header.producerClaim.compare_exchange_strong (holder, kProducerClaimDriver, std::memory_order_acquire,
                                                                  std::memory_order_relaxed))
            continue;
        if (gRingProducer.gatheredFrames != 0)
            publishGathered (ring->header, gRingProducer, ring->header.writeIndex.load (std::memory_order_acquire));
        ring->header.producerClaim.store (kProducerClaimFree, std::memory_order_release);
        return;
    }
}
} // namespace

void Driver_RingTimerTick (bool ioWasActive)
{
    Driver_ReportRingDrops();

    // A block gathered when the cycles stopped would wait for the next cycle: after a tick
    // without any, it is published from here, under the producer claim like any block (the
    // I/O thread looks at the gathered block only while it holds the claim).
    if (! ioWasActive)
        publishGatheredUnderClaim (1);
}

void Driver_PublishGatheredBlock()
{
    publishGatheredUnderClaim (100);
}

void Driver_ReportRingDrops()
{
    // At most one line a second (every tenth tick of the 100 ms poll), with the blocks dropped
    // since the last line and in all.
    static uint32_t ticks = 0;
    static uint64_t reported = 0;
    if (++ticks % 10 != 0)
        return;
    const uint64_t total = gRingDrops.load (std::memory_order_relaxed);
    if (total == reported)
        return;
    DRIVER_LOG ("[ZelvorinDriver] Audio ring full: %llu blocks dropped (%llu since load) — the capture side is not reading in time",
                static_cast<unsigned long long> (total - reported), static_cast<unsigned long long> (total));
    reported = total;
}

RingWrite Driver_WriteRingBlock (AudioShmRing& ring, RingProducerState& state, const float* source, uint32_t frames,
                                 uint32_t sourceChannels, const int8_t* channelMap, uint32_t meterChannels,
                                 uint32_t blockSampleRate) noexcept
{
    AudioShmHeader& header = ring.header;

    // 1. The producer claim: the capture application's filler may be filling a block.
    uint32_t holder = kProducerClaimFree;
    if (! header.producerClaim.compare_exchange_strong (holder, kProducerClaimDriver, std::memory_order_acquire,
                                                        std::memory_order_relaxed))
    {
        state.refusedFrames += frames;
        if (state.refusedFrames < Driver_StaleClaimFrames (blockSampleRate)
            || ! header.producerClaim.compare_exchange_strong (holder, kProducerClaimDriver, std::memory_order_acquire,
                                                               std::memory_order_relaxed))
        {
            countDroppedBlock();
            state.publishFirst = state.gatheredFrames != 0;   // the gap must fall between two blocks
            return RingWrite::busy;
        }
        gRingClaimTakeovers.fetch_add (1, std::memory_order_relaxed);
    }
    state.refusedFrames = 0;

    // 2. Indices; an impossible distance is recovered to an empty ring (a block being gathered
    //    is dropped with it: its slot may be anywhere now).
    uint32_t w = header.writeIndex.load (std::memory_order_acquire);
    const uint32_t r = header.readIndex.load (std::memory_order_acquire);
    if (impossibleDistance (w, r))
    {
        header.writeIndex.store (r, std::memory_order_release);
        w = r;
        state.gatheredFrames = 0;
        header.driverPending.store (0, std::memory_order_release);
        gRingRecoveries.fetch_add (1, std::memory_order_relaxed);
    }

    const uint32_t behind = unreadBlocks (w, r);
    if (state.gatheredFrames != 0)
    {
        // A block is being gathered in slot w: this cycle joins it while the reader is still
        // behind and the block takes it; otherwise the block is published first.
        AudioShmBlock& open = ring.blocks[w & kIndexMask];
        if (! state.publishFirst && behind >= kGatherFrom && open.channels == meterChannels && open.sampleRate == blockSampleRate
            && state.gatheredFrames + frames <= kMaxFrames)
        {
            fillFrames (open.samples + size_t { state.gatheredFrames } * meterChannels, source, frames, sourceChannels,
                        channelMap, meterChannels);
            state.gatheredFrames += frames;
            open.frames = state.gatheredFrames;
            if (state.gatheredFrames + frames > kMaxFrames)   // the next cycle would not fit: out it goes
                publishGathered (header, state, w);
            header.producerClaim.store (kProducerClaimFree, std::memory_order_release);
            return RingWrite::written;
        }
        publishGathered (header, state, w);
        ++w;
    }
    if (ringFull (w, r))
    {
        header.producerClaim.store (kProducerClaimFree, std::memory_order_release);
        countDroppedBlock();
        return RingWrite::full;
    }

    // 3. The block: meter channel m takes source channel map[m] when it exists, else silence.
    AudioShmBlock& block = ring.blocks[w & kIndexMask];
    block.frames = frames;
    block.channels = meterChannels;
    block.sampleRate = blockSampleRate;
    block.sequence = gBlockSequence.fetch_add (1, std::memory_order_relaxed) & kSequenceMask;
    fillFrames (block.samples, source, frames, sourceChannels, channelMap, meterChannels);

    // 4. Publish (or, with the reader behind, keep the slot open for the next cycles), 5.
    //    release the claim.
    if (unreadBlocks (w, r) >= kGatherFrom && frames * 2 <= kMaxFrames)
    {
        state.gatheredFrames = frames;
        header.driverPending.store (1, std::memory_order_release);
    }
    else
    {
        header.writeIndex.store (w + 1, std::memory_order_release);
    }
    header.producerClaim.store (kProducerClaimFree, std::memory_order_release);
    return RingWrite::written;
}
