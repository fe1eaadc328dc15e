#pragma once

#include "driver/DriverGlobals.h"

#include <cstdint>

// The driver's side of the audio ring: creation and reset at load, and the producer step of
// the I/O thread.

/** The header's rate word, written by the I/O thread and the synchroniser: single aligned
    32-bit accesses. */
inline uint32_t Driver_RingRate (const zv::ring::AudioShmRing& ring) noexcept
{
    return __atomic_load_n (&ring.header.sampleRate, __ATOMIC_RELAXED);
}
inline void Driver_SetRingRate (zv::ring::AudioShmRing& ring, uint32_t rate) noexcept
{
    __atomic_store_n (&ring.header.sampleRate, rate, __ATOMIC_RELAXED);
}

/** Opens or creates "/zelvorin_audio", replaces an object of the wrong size, maps it and
    resets it (header rewritten, every block zeroed). Null when it could not be had. */
zv::ring::AudioShmRing* Driver_CreateAudioRing();

/** Unmaps a ring the driver mapped. */
void Driver_ReleaseAudioRing (zv::ring::AudioShmRing* ring);

enum class RingWrite
{
    written,
    full,   // the reader has 64 unread blocks: dropped
    busy    // the other producer holds the claim: dropped
};

/** What the I/O thread keeps between its ring writes. */
struct RingProducerState
{
    uint64_t refusedFrames = 0;   // frames dropped in a row because the claim was held
    uint32_t gatheredFrames = 0;  // frames in the unpublished block at writeIndex; 0: none
    bool publishFirst = false;    // a cycle was dropped while gathering: publish before the next
};

/** Claim held for this many frames in a row (a second at the block's rate) counts as the
    claim of a filler that died holding it. */
inline uint64_t Driver_StaleClaimFrames (uint32_t sampleRate) noexcept
{
    return sampleRate != 0 ? sampleRate : zv::ring::kReaderDefaultSampleRate;
}

/** The I/O thread's producer state (the poll timer touches it only under the producer claim). */
extern RingProducerState gRingProducer;

/** Logs the blocks the I/O thread dropped since the last report (at most one line a second). */
void Driver_ReportRingDrops();

/** The poll timer's part (off the I/O thread): the drop report, and the publication of a block
    still gathered when no cycle came since the last tick. */
void Driver_RingTimerTick (bool ioWasActive);

/** Publishes a block still gathered in the ring (under the producer claim, which it waits up to
    100 ms for): when the driver is taken down, the cycles gathered last would otherwise never
    reach the reader. Not for the I/O thread. */
void Driver_PublishGatheredBlock();

/** The producer step for one block of the I/O cycle: claims the ring, recovers from an
    impossible index distance, drops the block when the ring is full, otherwise fills the
    next slot with the source frames reduced to the meter channels through the map and
    publishes it; while the reader is 8 or more blocks behind it gathers cycles into one
    block of up to 4096 frames first (AudioRing.h, "Slack for a late reader"). Every block, written or dropped, takes the next sequence number; a dropped
    one also counts in gRingDrops. Real-time safe: no lock, no allocation, no system call. */
RingWrite Driver_WriteRingBlock (zv::ring::AudioShmRing& ring, RingProducerState& state, const float* source,
                                 uint32_t frames, uint32_t sourceChannels, const int8_t* channelMap,
                                 uint32_t meterChannels, uint32_t blockSampleRate) noexcept;
