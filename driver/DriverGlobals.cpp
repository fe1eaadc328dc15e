/*
 * Holds the state that the I/O thread, the poll timer and the synchronisation job share, and
 * records requests for a rate change. A request is written under gSyncMutex, numbered and handed
 * to the launcher the factory installs; the job later compares that number to learn whether it is
 * out of date. The reset at the end belongs after the timer and the queue have stopped, since it
 * clears plain pointers without a lock.
 */
#include "driver/DriverGlobals.h"

#include "driver/AudioRingWriter.h"

#include <cstring>

ConfigMirror Driver_InitialMirror() noexcept
{
    ConfigMirror m {};
    for (size_t i = 0; i < zv::config::kChannelMapSize; ++i)
        m.channelMap[i] = static_cast<int8_t> (i);
    m.meterChannelCount = 0;
    m.outputDeviceUID[0] = '\0';
    m.generation = 0xFFFFFFFFu;
    return m;
}

zv::oslog::LogRef gDriverLog = zv::oslog::defaultLog();
zv::oslog::LogRef gChainerLog = zv::oslog::defaultLog();

zv::ring::AudioShmRing* gAudioRing = nullptr;
zv::config::DriverConfigShm* gConfigBlock = nullptr;
size_t gConfigBlockMappedSize = 0;

DeviceChainer* gChainer = nullptr;
std::shared_ptr<ZelvorinDevice> gDevice;
std::shared_ptr<aspl::Stream> gStream;

std::atomic<uint32_t> gSourceChannelCount { 2 };
std::atomic<bool> gIOActive { false };
std::atomic<uint32_t> gBlockSequence { 0 };
uint32_t gIOCycleCount = 0;
std::atomic<uint32_t> gIOLogCount { 0 };
std::atomic<bool> gSentinelDone { false };

std::atomic<uint32_t> gRingRecoveries { 0 };
std::atomic<uint32_t> gRingClaimTakeovers { 0 };
std::atomic<uint64_t> gRingDrops { 0 };

aspl::SeqValue<ConfigMirror> gLiveMirror { Driver_InitialMirror() };
std::atomic<uint64_t> gLiveGeneration { kNoGeneration };
std::atomic_flag gPollBusy = ATOMIC_FLAG_INIT;

std::mutex gSyncMutex;
SyncRequest gSyncRequest;

std::atomic<void (*)()> gSyncJobLauncher { nullptr };

void postSyncRequest (double rate)
{
    const ConfigMirror live = gLiveMirror.Load();
    {
        std::lock_guard<std::mutex> lock (gSyncMutex);
        gSyncRequest.pendingRate = rate;
        // strnlen stops at the array's end, so a UID that fills it without a terminator is still
        // copied within bounds.
        gSyncRequest.pendingUID.assign (live.outputDeviceUID, strnlen (live.outputDeviceUID, sizeof live.outputDeviceUID));
        ++gSyncRequest.requestGeneration;
    }
    // Called with gSyncMutex released, because the job takes that mutex itself. With no launcher
    // yet the request stays recorded, and the factory queues a job when it finds a nonzero
    // generation.
    if (auto launch = gSyncJobLauncher.load())
        launch();
}

void Driver_ResetGlobals()
{
    gDriverLog = zv::oslog::defaultLog();
    gChainerLog = zv::oslog::defaultLog();
    gAudioRing = nullptr;
    gConfigBlock = nullptr;
    gConfigBlockMappedSize = 0;
    gChainer = nullptr;
    gDevice.reset();
    gStream.reset();
    gSourceChannelCount = 2;
    gIOActive = false;
    gBlockSequence = 0;
    gIOCycleCount = 0;
    gIOLogCount = 0;
    gSentinelDone = false;
    gRingRecoveries = 0;
    gRingClaimTakeovers = 0;
    gRingDrops = 0;
    gRingProducer = RingProducerState {};
    gLiveMirror.Store (Driver_InitialMirror());
    gLiveGeneration = kNoGeneration;
    gPollBusy.clear();
    {
        std::lock_guard<std::mutex> lock (gSyncMutex);
        // Back to generation 0, which the factory reads as no request, so an old one is not
        // carried out after a rebuild.
        gSyncRequest = SyncRequest {};
    }
    gSyncJobLauncher = nullptr;
}
