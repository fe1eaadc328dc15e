/*
 * Opens the shared configuration block at load, then copies each new generation of it into the
 * driver's live mirror. Opening walks the candidate paths until one yields a usable object, maps
 * it, and writes defaults if it is new or lacks the magic. Polling compares generations first, so
 * an unchanged block costs two atomic loads. A changed one goes through the staging copy into the
 * mirror under gPollBusy, and a different output device UID then requests a synchronisation.
 */
#include "driver/ConfigBlock.h"

#include "platform/aspl/Stream.h"
#include "shared/SharedObjectFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zv::config;

namespace
{
void initialiseBlock (DriverConfigShm* block, size_t size)
{
    auto* bytes = reinterpret_cast<unsigned char*> (block);
    // The size must be at least 8, or the subtraction wraps round.
    std::memset (bytes + 8, 0, size - 8);
    block->magic = kDriverConfigMagic;
    block->version = kDriverConfigVersion;
    // Identity map: entry 5 holds 5, so channels pass straight through until a map is configured.
    for (size_t i = 0; i < kChannelMapSize; ++i)
        block->channelMap[i] = static_cast<int8_t> (i);
    block->meterChannelCount = kDriverInitialMeterChannels;
    // Stored last with release, so a reader that acquires this generation also sees the defaults
    // above.
    block->generation.store (0, std::memory_order_release);
}

ConfigMirror staging;   // filled only while gPollBusy is held
} // namespace

DriverConfigShm* Driver_OpenConfigBlock()
{
    // The first candidate that is free or ours holds the block (SharedObjectFiles.h), the same
    // order the capture application follows. Ours but writable by others (an older build's
    // mode 0666) is replaced by a fresh private block; ours and shorter than the layout is
    // damaged and refused.
    const auto candidates = zv::shm::candidatePaths (kDriverConfigName);
    zv::shm::OpenedObject object;
    bool created = false;
    for (const auto& path : candidates)
    {
        created = false;
        object = zv::shm::openExisting (path, 0, kLayoutSize);
        if (object.refusal == zv::shm::Refusal::openToOthers)
        {
            DRIVER_LOG ("[ZelvorinDriver] Config SHM %s is writable by other users — replaced", path.c_str());
            ::unlink (path.c_str());
            // With the name unlinked, the object counts as absent and the branch below creates its
            // replacement in the same pass.
            object.refusal = zv::shm::Refusal::absent;
        }
        if (object.refusal == zv::shm::Refusal::absent)
        {
            object = zv::shm::createNew (path, kDriverBlockSize);
            created = object.refusal == zv::shm::Refusal::none;
            if (! created && object.error == EEXIST)   // the capture application made it just now
                object = zv::shm::openExisting (path, 0, kLayoutSize);
        }
        if (object.refusal == zv::shm::Refusal::wrongSize)
        {
            DRIVER_LOG ("[ZelvorinDriver] Config SHM too short: size=%lld needed=%zu — refused",
                        static_cast<long long> (object.info.st_size), kLayoutSize);
            object.close();
            // Ends the whole search: a short block is not passed over for a later candidate.
            break;
        }
        if (object.refusal == zv::shm::Refusal::none)
        {
            if (path != candidates.front())
                DRIVER_LOG ("[ZelvorinDriver] Config SHM at %s (the usual name is held by another user)", path.c_str());
            break;
        }
        DRIVER_LOG ("[ZelvorinDriver] Config SHM %s refused: %s — trying the next place", path.c_str(),
                    zv::shm::describe (object.refusal));
    }

    size_t objectSize = kDriverBlockSize;
    void* memory = MAP_FAILED;
    if (object.fd >= 0)
    {
        // An older, shorter object limits how far the defaults are cleared, although the mapping
        // has the full length.
        if (! created && static_cast<size_t> (object.info.st_size) < kDriverBlockSize)
            objectSize = static_cast<size_t> (object.info.st_size);
        memory = mmap (nullptr, kDriverBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, object.fd, 0);
        object.close();
    }
    if (memory == MAP_FAILED)
    {
        DRIVER_LOG ("[ZelvorinDriver] Config SHM init failed — no channel matrix or output chaining");
        return nullptr;
    }

    auto* block = static_cast<DriverConfigShm*> (memory);
    // An existing block with the right magic keeps its settings and generation across a driver
    // reload.
    if (created || block->magic != kDriverConfigMagic)
        initialiseBlock (block, objectSize);
    gConfigBlockMappedSize = kDriverBlockSize;
    return block;
}

void Driver_CloseConfigBlock (DriverConfigShm* block)
{
    if (block != nullptr)
        munmap (block, kDriverBlockSize);
}

void Driver_PollConfig (double rate)
{
    DriverConfigShm* block = gConfigBlock;
    if (block == nullptr)
        return;
    const uint32_t generation = block->generation.load (std::memory_order_acquire);
    // Tested for inequality, not order, so a counter that restarts at 0 or wraps still counts as
    // new.
    if (uint64_t (generation) == gLiveGeneration.load (std::memory_order_acquire))
        return;
    if (gPollBusy.test_and_set (std::memory_order_acquire))
        return;   // another poll is adopting it right now

    staging.generation = generation;
    staging.meterChannelCount = block->meterChannelCount;
    std::memcpy (staging.channelMap, block->channelMap, sizeof staging.channelMap);
    std::memcpy (staging.outputDeviceUID, block->outputDeviceUID, kUIDCapacity - 1);
    // Terminated here because the shared bytes may lack a terminator, which strcmp below relies
    // on.
    staging.outputDeviceUID[kUIDCapacity - 1] = '\0';

    const ConfigMirror previous = gLiveMirror.Load();
    gLiveMirror.Store (staging);
    // Follows the mirror's store, so whoever acquires this generation finds the matching mirror
    // already in place.
    gLiveGeneration.store (uint64_t (generation), std::memory_order_release);
    // Compared before the flag is cleared, since the next poll may then overwrite staging.
    const bool uidChanged = std::strcmp (previous.outputDeviceUID, staging.outputDeviceUID) != 0;
    gPollBusy.clear (std::memory_order_release);

    // A new channel map or meter count alone ends here, without a synchronisation.
    if (! uidChanged)
        return;
    if (auto stream = gStream)
        rate = stream->GetPhysicalFormat().mSampleRate;
    postSyncRequest (rate);
}
