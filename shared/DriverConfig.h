#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The driver configuration block: the POSIX shared-memory object through which the capture
// application configures the virtual output device (chained physical output, channel map,
// meter channel count) and reads back the outcome of the chaining. Whoever opens it first
// creates and initialises it (mode 0600; where it lives and how it is opened and checked:
// SharedObjectFiles.h); it is never unlinked.
//
// Layout (little-endian; only bytes 0..311 are used, the rest is reserved):
//
//   offset  bytes  field              written by     read by
//   0       4      magic 'ZLCF'       creator        both (a wrong value: the opener reinitialises)
//   4       4      version 1          creator        nobody checks it
//   8       256    outputDeviceUID    capture app    driver, capture app (at start)
//   264     32     channelMap         capture app    driver, capture app (at start)
//   296     1      meterChannelCount  capture app    driver, capture app (at start)
//   300     4      generation         capture app    driver
//   304     1      srMismatch         driver         capture app
//   308     4      chainedSR          driver         capture app
//
// Sizes: the capture app creates (and maps) 512 bytes, the driver 372. Neither changes the
// size of an object that exists. An object shorter than the used layout (312 bytes) is
// damaged: the driver refuses it and runs unconfigured.
//
// Initial content by creator (also when the opener finds a wrong magic):
//   capture app: bytes 8..511 zero, magic, version 1, channelMap 0..31, meterChannelCount 16,
//                generation 0;
//   driver:      bytes 8..371 zero, magic, version 1, channelMap 0..31, meterChannelCount 12,
//                generation 0.
//
// Generation protocol: the capture app writes the changed fields (UID text, map bytes, count
// byte) and then increments generation (32-bit wrap-around) with release order. The driver
// loads generation with acquire order; only when it differs from the value of its copy does
// it read the map, the count and the UID (255 bytes, NUL forced at the end) and adopt them.
//
// Reading rules of the driver: meterChannelCount 0 means 12, above 32 means 32; channelMap
// entry m names the source channel of meter channel m, and a negative entry or one at or
// beyond the stream's channel count gives silence.
//
// Status protocol: at the end of each chaining attempt the driver stores srMismatch (1 = the
// attempt failed: UID not found, rate not supported, refused or never confirmed, or the UID
// is the virtual device's own) and chainedSR (the chained device's rate in whole Hz, 0 when
// unknown), each as a single aligned store.
namespace zv::config
{
constexpr const char* kDriverConfigName = "/zelvorin_config";

constexpr uint32_t kDriverConfigMagic = 0x5A4C4346u;   // 'ZLCF', 'Z' in the most significant byte
constexpr uint32_t kDriverConfigVersion = 1;
constexpr uint32_t kDriverConfigMode = 0600;   // owner-only: both sides run as the same user

constexpr size_t kLayoutSize = 312;        // bytes either side uses
constexpr size_t kAppBlockSize = 512;      // the capture app creates and maps this much
constexpr size_t kDriverBlockSize = 372;   // the driver creates and maps this much

constexpr size_t kUIDCapacity = 256;       // text of at most 255 bytes and a NUL
constexpr size_t kChannelMapSize = 32;
constexpr uint8_t kAppInitialMeterChannels = 16;
constexpr uint8_t kDriverInitialMeterChannels = 12;
constexpr uint32_t kMaxMeterChannels = 32;

struct DriverConfigShm
{
    uint32_t magic;                        // 0
    uint32_t version;                      // 4
    char outputDeviceUID[kUIDCapacity];    // 8    UTF-8, NUL-terminated; empty = no chaining
    int8_t channelMap[kChannelMapSize];    // 264  meter channel m takes source channelMap[m]
    uint8_t meterChannelCount;             // 296
    uint8_t reserved0[3];                  // 297
    std::atomic<uint32_t> generation;      // 300  incremented after every change
    std::atomic<uint8_t> srMismatch;       // 304  1 = the last chaining attempt failed
    uint8_t reserved1[3];                  // 305
    std::atomic<uint32_t> chainedSR;       // 308  chained device's rate, whole Hz
};

/** Meter channels the driver writes for a stored count: 0 means 12, above 32 means 32. */
constexpr uint32_t effectiveMeterChannels (uint8_t stored) noexcept
{
    return stored == 0 ? kDriverInitialMeterChannels : (stored > kMaxMeterChannels ? kMaxMeterChannels : stored);
}

static_assert (std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint8_t>::is_always_lock_free);
static_assert (sizeof (std::atomic<uint32_t>) == 4 && sizeof (std::atomic<uint8_t>) == 1);
static_assert (std::is_standard_layout_v<DriverConfigShm>);
static_assert (offsetof (DriverConfigShm, outputDeviceUID) == 8);
static_assert (offsetof (DriverConfigShm, channelMap) == 264);
static_assert (offsetof (DriverConfigShm, meterChannelCount) == 296);
static_assert (offsetof (DriverConfigShm, generation) == 300);
static_assert (offsetof (DriverConfigShm, srMismatch) == 304);
static_assert (offsetof (DriverConfigShm, chainedSR) == 308);
static_assert (sizeof (DriverConfigShm) == kLayoutSize);
} // namespace zv::config
