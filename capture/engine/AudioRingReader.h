#pragma once

#include "shared/AudioRing.h"

#include <cstdint>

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

/** Opens the ring without creating it and maps it read-write. Null when it does not exist, has
    the wrong size, cannot be mapped, or carries a wrong magic or version (then it is unmapped). */
AudioRingHandle audioShmOpen() noexcept;

/** Unmaps the ring; null does nothing. */
void audioShmClose (AudioRingHandle ring) noexcept;

/** Copies the next unread block into out (room for 4096 x 32 floats, frame-major) and passes
    out its channels, frames and sample rate (any of the three places may be null). Returns 1
    when a block was copied; 0 for no handle or buffer, an empty ring, or an invalid block,
    which is consumed all the same. Capture thread only. */
int audioShmReadBlock (AudioRingHandle ring, float* out, uint32_t* channels, uint32_t* frames,
                       uint32_t* sampleRate) noexcept;

/** Appends up to blockCount filler blocks (every sample 0.001) of min(channels, 32) channels
    and min(frames, 4096) frames at the given rate, each under the producer claim, stopping at
    a full ring. Gives up when the other producer keeps the claim for about a second. Main
    thread only; it may sleep briefly while the driver holds the claim. */
void audioShmFillBlocks (AudioRingHandle ring, int channels, int frames, uint32_t sampleRate, int blockCount) noexcept;

/** The filler's block count for a rate: (rate / 512, rounded down) x 5, about five seconds of
    512-frame blocks (48000 when the rate is 0). */
int fillerBlockCount (uint32_t sampleRate) noexcept;
} // namespace zv::capture
