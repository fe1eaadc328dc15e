#include "driver/ConfigBlock.h"

#include "platform/aspl/Stream.h"
#include "shared/ObjectNames.h"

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
    std::memset (bytes + 8, 0, size - 8);
    block->magic = kDriverConfigMagic;
    block->version = kDriverConfigVersion;
    for (size_t i = 0; i < kChannelMapSize; ++i)
        block->channelMap[i] = static_cast<int8_t> (i);
    block->meterChannelCount = kDriverInitialMeterChannels;
    block->generation.store (0, std::memory_order_release);
}

ConfigMirror staging;   // filled only while gPollBusy is held
} // namespace

DriverConfigShm* Driver_OpenConfigBlock()
{
    const std::string name = zv::names::withTestSuffix (kDriverConfigName);
    bool created = false;

    int fd = shm_open (name.c_str(), O_RDWR, 0);
    if (fd < 0 && errno == ENOENT)
    {
        fd = shm_open (name.c_str(), O_RDWR | O_CREAT, kDriverConfigMode);
        if (fd >= 0)
        {
            created = true;
            // The capture application, possibly another user, writes the block: 0666 whatever the umask.
            (void) fchmod (fd, kDriverConfigMode);
            if (ftruncate (fd, static_cast<off_t> (kDriverBlockSize)) != 0)
            {
                close (fd);
                fd = -1;
            }
        }
    }

    size_t objectSize = kDriverBlockSize;
    if (fd >= 0 && ! created)
    {
        struct stat st {};
        if (fstat (fd, &st) != 0 || static_cast<size_t> (st.st_size) < kLayoutSize)
        {
            DRIVER_LOG ("[ZelvorinDriver] Config SHM too short: size=%lld needed=%zu — refused",
                        static_cast<long long> (st.st_size), kLayoutSize);
            close (fd);
            fd = -1;
        }
        else if (static_cast<size_t> (st.st_size) < kDriverBlockSize)
        {
            objectSize = static_cast<size_t> (st.st_size);
        }
    }

    void* memory = MAP_FAILED;
    if (fd >= 0)
    {
        memory = mmap (nullptr, kDriverBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close (fd);
    }
    if (memory == MAP_FAILED)
    {
        DRIVER_LOG ("[ZelvorinDriver] Config SHM init failed — no channel matrix or output chaining");
        return nullptr;
    }

    auto* block = static_cast<DriverConfigShm*> (memory);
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
    if (uint64_t (generation) == gLiveGeneration.load (std::memory_order_acquire))
        return;
    if (gPollBusy.test_and_set (std::memory_order_acquire))
        return;   // another poll is adopting it right now

    staging.generation = generation;
    staging.meterChannelCount = block->meterChannelCount;
    std::memcpy (staging.channelMap, block->channelMap, sizeof staging.channelMap);
    std::memcpy (staging.outputDeviceUID, block->outputDeviceUID, kUIDCapacity - 1);
    staging.outputDeviceUID[kUIDCapacity - 1] = '\0';

    const ConfigMirror previous = gLiveMirror.Load();
    gLiveMirror.Store (staging);
    gLiveGeneration.store (uint64_t (generation), std::memory_order_release);
    const bool uidChanged = std::strcmp (previous.outputDeviceUID, staging.outputDeviceUID) != 0;
    gPollBusy.clear (std::memory_order_release);

    if (! uidChanged)
        return;
    if (auto stream = gStream)
        rate = stream->GetPhysicalFormat().mSampleRate;
    postSyncRequest (rate);
}
