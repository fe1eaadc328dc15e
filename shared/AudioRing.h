#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The audio ring: the POSIX shared-memory object through which the virtual output device
// (ZelvorinDriver, inside the audio server) hands what applications play into it to the
// capture application (ZelvorinCapture). The driver creates it, resets it at load and writes
// one block per I/O cycle; the capture application maps it without creating it, drains it
// block by block and, after the user changes the chained output device, appends filler
// blocks. Neither side unlinks it in normal operation.
//
// Layout: one object of exactly kAudioRingSize bytes, mode 0600 (where it lives and how it is
// opened and checked: SharedObjectFiles.h): a 64-byte AudioShmHeader
// followed by 64 AudioShmBlock slots. Integers are unsigned 32-bit little-endian, samples
// IEEE-754 single-precision floats in native (little-endian) order.
//
// ---------------------------------------------------------------------------------------
// Index rules (all arithmetic modulo 2^32):
//   unread = writeIndex - readIndex; empty when 0; full when unread > 63, so at most 64
//   unread blocks, and slot (writeIndex & 63) is never the slot being read.
//   Only producers advance writeIndex, only the reader advances readIndex, each by exactly 1
//   per block, after the block is complete (producer) or copied out (reader).
//   The indices wrap from 2^32 - 1 to 0 without special handling.
//
// An unread count above 64 cannot come from a working producer and reader (a reader that
// crashed in the middle of a store, or a damaged header). Whoever finds it recovers to an
// empty ring instead of treating the ring as full for ever: a producer (holding the producer
// claim, below) stores writeIndex = readIndex; the reader stores readIndex = writeIndex.
//
// ---------------------------------------------------------------------------------------
// Two producers, one slot at a time: the driver's I/O thread and the capture application's
// filler both write blocks. They never fill a slot at the same time because each block is
// written under the producer claim, a word in the header's reserved area:
//
//   1. Claim: compare-and-exchange producerClaim from kProducerClaimFree to the producer's
//      own tag (kProducerClaimDriver or kProducerClaimFiller), acquire order. When the
//      exchange fails the other producer is filling a block:
//        - the driver (real-time thread) drops its block for this cycle and never waits;
//        - the filler waits a little (it holds no claim) and tries again.
//   2. W = writeIndex, R = readIndex (acquire). When W - R > 64: recover (writeIndex = R,
//      W = R). When W - R > 63: release the claim and drop the block (full ring).
//   3. Fill slot W & 63: frames, channels, sampleRate, sequence, then the samples.
//   4. Store writeIndex = W + 1 (release).
//   5. Release the claim: store kProducerClaimFree (release).
//
// A producer holds the claim for one block only and never sleeps or blocks while holding
// it. A filler that dies holding the claim would silence the driver: the driver takes the
// claim over from the filler once it has been refused for a second's worth of frames in a
// row. The driver's reset at load clears the claim with the rest of the header.
//
// Slack for a late reader: while 8 or more blocks are unread the driver does not publish each
// I/O cycle as a block of its own but gathers cycles into the slot at writeIndex (unpublished,
// so no reader looks at it) until the block holds as many frames as another cycle would
// overflow (up to 4096), the block's channels or rate change, or the reader has caught up to
// fewer than 8 unread blocks; then it publishes the block. So a reader that falls behind has
// up to 64 blocks of 4096 frames to catch up in (about 5 s at 48 kHz, 2.7 s at 96 kHz) instead
// of 64 cycles. While it gathers, the header word driverPending is 1: the filler must not
// write that slot, and gives up its block as when the claim is held.
//
// Ordering for the reader: load writeIndex (acquire) before reading a block; copy the block
// out before storing readIndex (release).
namespace zv::ring
{
constexpr const char* kAudioRingName = "/zelvorin_audio";

constexpr uint32_t kAudioRingMagic = 0x5A4C4155u;   // 'ZLAU', 'Z' in the most significant byte
constexpr uint32_t kAudioRingVersion = 1;
constexpr uint32_t kAudioRingMode = 0600;   // owner-only: both sides run as the same user

constexpr uint32_t kBlockCount = 64;
constexpr uint32_t kIndexMask = kBlockCount - 1;
constexpr uint32_t kFullDistance = kBlockCount;       // writeIndex - readIndex of a full ring
constexpr uint32_t kGatherFrom = 8;                   // unread blocks from which the driver gathers cycles
constexpr uint32_t kMaxFrames = 4096;
constexpr uint32_t kMaxChannels = 32;

constexpr uint32_t kInitialSampleRate = 48000;        // header sampleRate after creation
constexpr uint32_t kInitialChannelCount = 32;         // header channelCount after creation
constexpr uint32_t kReaderDefaultSampleRate = 48000;  // a block's sampleRate of 0 means this

constexpr size_t kHeaderSize = 64;
constexpr size_t kBlockHeaderSize = 16;
constexpr size_t kBlockSampleCapacity = size_t (kMaxFrames) * kMaxChannels;
constexpr size_t kBlockSize = kBlockHeaderSize + kBlockSampleCapacity * sizeof (float); // 524,304
constexpr size_t kAudioRingSize = kHeaderSize + kBlockCount * kBlockSize;             // 33,555,520

// Producer claim tags (header offset 24).
constexpr uint32_t kProducerClaimFree = 0;
constexpr uint32_t kProducerClaimDriver = 1;
constexpr uint32_t kProducerClaimFiller = 2;

// Filler blocks carry this constant in every sample.
constexpr float kFillerSampleValue = 0.001f;

// Block sequence numbers. The driver numbers every block it produces, 0, 1, 2, ... in the low
// 31 bits, counting the blocks it had to drop (ring full, or the filler holding the claim)
// as well, so a reader that finds a jump between two driver blocks knows exactly how many
// blocks it missed. Filler blocks carry the writeIndex they were written at with the top bit
// set, so that they never read as a jump.
constexpr uint32_t kSequenceMask = 0x7FFFFFFFu;
constexpr uint32_t kFillerSequenceFlag = 0x80000000u;

// The rates the device offers: the only ones a block may carry (0 stands for 48000).
constexpr uint32_t kBlockRates[] = { 44100, 48000, 88200, 96000 };

struct AudioShmHeader
{
    uint32_t magic;                        // 0   kAudioRingMagic
    uint32_t version;                      // 4   1
    uint32_t sampleRate;                   // 8   driver's stream rate in Hz
    uint32_t channelCount;                 // 12  meter channels the driver writes (diagnostic)
    std::atomic<uint32_t> writeIndex;      // 16  blocks published by producers
    std::atomic<uint32_t> readIndex;       // 20  blocks consumed by the reader
    std::atomic<uint32_t> producerClaim;   // 24  see "Two producers" above
    std::atomic<uint32_t> driverPending;   // 28  1 while the driver fills slot writeIndex over several cycles
    uint32_t reserved[8];                  // 32  zero
};

struct AudioShmBlock
{
    uint32_t frames;                       // 0   1..4096
    uint32_t channels;                     // 4   1..32, values per frame
    uint32_t sampleRate;                   // 8   Hz, 0 = unknown (readers take 48000)
    uint32_t sequence;                     // 12  driver: block counter; filler: writeIndex
    float samples[kBlockSampleCapacity];   // 16  frame-major: [f * channels + m]
};

struct AudioShmRing
{
    AudioShmHeader header;
    AudioShmBlock blocks[kBlockCount];
};

/** Unread blocks between the two indices (modulo 2^32). */
constexpr uint32_t unreadBlocks (uint32_t writeIndex, uint32_t readIndex) noexcept
{
    return writeIndex - readIndex;
}

/** True when the distance cannot come from a working producer and reader. */
constexpr bool impossibleDistance (uint32_t writeIndex, uint32_t readIndex) noexcept
{
    return unreadBlocks (writeIndex, readIndex) > kFullDistance;
}

/** True when a producer must not write (full ring). */
constexpr bool ringFull (uint32_t writeIndex, uint32_t readIndex) noexcept
{
    return unreadBlocks (writeIndex, readIndex) > kIndexMask;
}

/** True when a block's counts are inside their valid ranges. */
constexpr bool validBlockShape (uint32_t frames, uint32_t channels) noexcept
{
    return frames >= 1 && frames <= kMaxFrames && channels >= 1 && channels <= kMaxChannels;
}

/** True for a rate a block may carry: one the device offers, or 0 (unknown, read as 48000). */
constexpr bool validBlockRate (uint32_t sampleRate) noexcept
{
    if (sampleRate == 0)
        return true;
    for (const uint32_t rate : kBlockRates)
        if (rate == sampleRate)
            return true;
    return false;
}

/** Blocks missed between two driver blocks: the jump of the sequence past the one expected,
    0 when none. A jump of 2^30 or more is no loss but a restarted driver (its count began
    again), reported as 0 as well. */
constexpr uint32_t missedBlocks (uint32_t expected, uint32_t sequence) noexcept
{
    const uint32_t jump = (sequence - expected) & kSequenceMask;
    return jump < (1u << 30) ? jump : 0u;
}

static_assert (std::atomic<uint32_t>::is_always_lock_free, "index words must be lock-free across processes");
static_assert (sizeof (std::atomic<uint32_t>) == 4);
static_assert (std::is_standard_layout_v<AudioShmHeader>);
static_assert (sizeof (AudioShmHeader) == kHeaderSize);
static_assert (offsetof (AudioShmHeader, writeIndex) == 16);
static_assert (offsetof (AudioShmHeader, readIndex) == 20);
static_assert (offsetof (AudioShmHeader, producerClaim) == 24);
static_assert (offsetof (AudioShmHeader, driverPending) == 28);
static_assert (offsetof (AudioShmBlock, samples) == kBlockHeaderSize);
static_assert (sizeof (AudioShmBlock) == kBlockSize);
static_assert (kBlockSize == 524304);
static_assert (offsetof (AudioShmRing, blocks) == kHeaderSize);
static_assert (sizeof (AudioShmRing) == kAudioRingSize);
static_assert (kAudioRingSize == 33555520);
} // namespace zv::ring
