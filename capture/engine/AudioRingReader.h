#pragma once

#include "shared/AudioRing.h"

#include <cstdint>
#include <string>

#include <sys/types.h>

// The capture side of the audio ring: open and validate it, copy blocks out of it on the
// capture thread, append filler blocks on the main thread, unmap it. The handle is the mapped
// ring itself; the functions keep no state of their own.
//
// Everything read from the shared memory is checked before it is used, since another process
// can write anything there: the object's size before mapping, magic and version after, both
// indices (an impossible distance empties the ring) and each block's frame and channel counts
// (read once, then used as checked).
namespace zv::capture
{
using AudioRingHandle = ring::AudioShmRing*;

/** Which object a mapping came from: its path and its identity on the file system. */
struct AudioRingIdentity
{
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

/** Opens the ring without creating it and maps it read-write: the first of its places
    (SharedObjectFiles.h) that holds a plain object of this user, writable by no one else, of
    the ring's size, with the right magic and version. Null when there is none. The object's
    identity goes to `identity` when given. */
AudioRingHandle audioShmOpen (AudioRingIdentity* identity = nullptr);

/** True when the ring a reader would open now is another object than `identity` (the driver
    replaced it, or it moved to an earlier place): the caller then opens it again. False while
    nothing valid is found, so that a mapping is never dropped for nothing. A few system calls:
    not for the capture thread's steady path. */
bool audioShmReplaced (const AudioRingIdentity& identity);

/** What one read found. */
enum class RingRead
{
    empty,     // nothing unread
    block,     // a block was copied out
    invalid    // a block with counts or a rate out of range: consumed, nothing copied
};

/** A block's header as the reader took it. */
struct RingBlockInfo
{
    uint32_t channels = 0, frames = 0, sampleRate = 0, sequence = 0;
};

/** Copies the next unread block into out (room for 4096 x 32 floats, frame-major) and its
    header into info. A block whose frames are outside 1..4096, channels outside 1..32 or rate
    not one the device offers (44100, 48000, 88200, 96000, or 0 for unknown) is invalid:
    consumed and skipped. Capture thread only. */
RingRead audioShmNextBlock (AudioRingHandle ring, float* out, RingBlockInfo& info) noexcept;

/** Unmaps the ring; null does nothing. */
void audioShmClose (AudioRingHandle ring) noexcept;

/** audioShmNextBlock, passing out the channels, frames and sample rate (any of the three
    places may be null). Returns 1 when a block was copied; 0 for no handle or buffer, an empty
    ring, or an invalid block, which is consumed all the same. Capture thread only. */
int audioShmReadBlock (AudioRingHandle ring, float* out, uint32_t* channels, uint32_t* frames,
                       uint32_t* sampleRate) noexcept;

/** Appends up to blockCount filler blocks (every sample 0.001) of min(channels, 32) channels
    and min(frames, 4096) frames at the given rate, each under the producer claim and with
    the filler's sequence flag, stopping at
    a full ring. Gives up when the other producer keeps the claim for about a second. Main
    thread only; it may sleep briefly while the driver holds the claim. */
void audioShmFillBlocks (AudioRingHandle ring, int channels, int frames, uint32_t sampleRate, int blockCount) noexcept;

/** The filler's block count for a rate: (rate / 512, rounded down) x 5, about five seconds of
    512-frame blocks (48000 when the rate is 0). */
int fillerBlockCount (uint32_t sampleRate) noexcept;
} // namespace zv::capture
