#pragma once

#include "platform/aspl/SeqValue.h"
#include "platform/oslog/OSLog.h"
#include "shared/AudioRing.h"
#include "shared/DriverConfig.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// State of the virtual output device shared by its I/O thread, the configuration poll, the
// sample-rate synchroniser and the device's property handlers. Everything lives in globals
// set at load and rebuilt by the factory.

namespace aspl
{
class Stream;
}
class DeviceChainer;
class ZelvorinDevice;

/** The driver's copy of the configuration block. */
struct ConfigMirror
{
    int8_t channelMap[zv::config::kChannelMapSize];
    uint8_t meterChannelCount;
    char outputDeviceUID[zv::config::kUIDCapacity];
    uint32_t generation;
};

/** The copy at load: identity map, count 0 (read as 12), no chaining, a generation no block
    has yet so that the first poll always loads. */
ConfigMirror Driver_InitialMirror() noexcept;

/** The pending synchronisation request; every field under gSyncMutex. */
struct SyncRequest
{
    double pendingRate = 48000.0;
    std::string pendingUID;
    uint64_t requestGeneration = 0;
    double hardwareRate = 48000.0;
    double driverRate = 48000.0;
};

// Logs of subsystem "com.zelvorin.driver" (the default log until the factory creates them).
extern zv::oslog::LogRef gDriverLog;
extern zv::oslog::LogRef gChainerLog;

// Shared memory.
extern zv::ring::AudioShmRing* gAudioRing;
extern zv::config::DriverConfigShm* gConfigBlock;
extern size_t gConfigBlockMappedSize;

// Objects built by the factory.
extern DeviceChainer* gChainer;
extern std::shared_ptr<ZelvorinDevice> gDevice;
extern std::shared_ptr<aspl::Stream> gStream;

// I/O thread state.
extern std::atomic<uint32_t> gSourceChannelCount;   // stream channels at the last cycle; 2 at load
extern std::atomic<bool> gIOActive;                 // set by every cycle with audio, cleared by the poll timer
extern std::atomic<uint32_t> gBlockSequence;        // blocks produced for the ring, dropped ones included
extern uint32_t gIOCycleCount;                      // cycles that reached the ring step (I/O thread only)
extern std::atomic<uint32_t> gIOLogCount;           // cycles that reached the end of the hook
extern std::atomic<bool> gSentinelDone;             // the sentinel was attempted

// Ring faults the I/O thread met, reported off the I/O thread by the poll timer.
extern std::atomic<uint32_t> gRingRecoveries;       // read index found ahead: reset to empty
extern std::atomic<uint32_t> gRingClaimTakeovers;   // a filler's stale claim taken over
extern std::atomic<uint64_t> gRingDrops;            // blocks dropped since load (ring full or claim held)

// Configuration mirror: the live copy (published whole; the I/O thread reads it without a
// lock) and the block generation it was taken from, for the cheap comparison. The value at
// load, kNoGeneration, is no 32-bit generation, so the first poll always loads, whatever
// the block holds.
extern aspl::SeqValue<ConfigMirror> gLiveMirror;
extern std::atomic<uint64_t> gLiveGeneration;
constexpr uint64_t kNoGeneration = 1ull << 32;
extern std::atomic_flag gPollBusy;                  // one poll updates the copies at a time

// Synchronisation request.
extern std::mutex gSyncMutex;
extern SyncRequest gSyncRequest;

/** Records a synchronisation request for the rate and the live mirror's UID and queues one
    synchronisation job when the queue exists. */
void postSyncRequest (double rate);

/** The queued job (set by the synchroniser once it exists). */
extern std::atomic<void (*)()> gSyncJobLauncher;

/** Puts the globals back to their values at load (the factory's fresh start). */
void Driver_ResetGlobals();

#define DRIVER_LOG(...) ::zv::oslog::write (gDriverLog, __VA_ARGS__)
#define CHAINER_LOG(...) ::zv::oslog::write (gChainerLog, __VA_ARGS__)
