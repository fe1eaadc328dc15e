#include "capture/app/DeviceConfigManager.h"

#include "capture/app/AppLog.h"
#include "shared/ObjectNames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::captureapp
{
using namespace zv::config;

DeviceConfigManager& DeviceConfigManager::shared()
{
    static DeviceConfigManager instance;
    return instance;
}

DeviceConfigManager::DeviceConfigManager()
{
    for (size_t i = 0; i < channelMap.size(); ++i)
        channelMap[i] = static_cast<int8_t> (i);
    mapConfigBlock();
    loadFromBlock();
}

DeviceConfigManager::~DeviceConfigManager() { unmap(); }

void DeviceConfigManager::unmap()
{
    if (shmPtr != nullptr)
        munmap (shmPtr, mappedSize);
    shmPtr = nullptr;
    mappedSize = 0;
}

void DeviceConfigManager::initialiseBlock()
{
    auto* bytes = reinterpret_cast<unsigned char*> (shmPtr);
    std::memset (bytes + 8, 0, mappedSize - 8);
    shmPtr->magic = kDriverConfigMagic;
    shmPtr->version = kDriverConfigVersion;
    for (size_t i = 0; i < kChannelMapSize; ++i)
        shmPtr->channelMap[i] = static_cast<int8_t> (i);
    shmPtr->meterChannelCount = kAppInitialMeterChannels;
    shmPtr->generation.store (0, std::memory_order_release);
}

void DeviceConfigManager::mapConfigBlock()
{
    unmap();
    const std::string name = names::withTestSuffix (kDriverConfigName);
    int fd = shm_open (name.c_str(), O_RDWR, 0);
    if (fd < 0 && errno == ENOENT)
    {
        fd = shm_open (name.c_str(), O_RDWR | O_CREAT, kDriverConfigMode);
        if (fd >= 0)
        {
            // The audio server's plug-in, possibly another user, opens the block read-write:
            // 0666 whatever this process's umask left of it.
            (void) fchmod (fd, kDriverConfigMode);
            (void) ftruncate (fd, static_cast<off_t> (kAppBlockSize));
        }
    }
    if (fd < 0)
    {
        appLog ("Configuration block " + name + " cannot be opened: " + std::strerror (errno) + " — output chaining and channel matrix off");
        return;
    }

    // Nothing about an object that someone else made is taken on trust: it must be a plain
    // shared-memory object of at least the used layout; a driver-sized one is grown to ours, so
    // that every byte we map is backed.
    struct stat st {};
    if (fstat (fd, &st) != 0 || ! S_ISREG (st.st_mode))
    {
        appLog ("Configuration block " + name + " is not a shared-memory object — refused");
        close (fd);
        return;
    }
    size_t size = static_cast<size_t> (st.st_size);
    if (size < kAppBlockSize && ftruncate (fd, static_cast<off_t> (kAppBlockSize)) == 0)
        size = kAppBlockSize;
    if (size < kLayoutSize)
    {
        appLog ("Configuration block " + name + " holds " + std::to_string (size) + " bytes, fewer than the "
                + std::to_string (kLayoutSize) + " of its layout — refused");
        close (fd);
        return;
    }
    mappedSize = std::min (size, kAppBlockSize);
    void* memory = mmap (nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close (fd);
    if (memory == MAP_FAILED)
    {
        appLog ("Configuration block " + name + " cannot be mapped — output chaining and channel matrix off");
        mappedSize = 0;
        return;
    }
    shmPtr = static_cast<DriverConfigShm*> (memory);
    if (shmPtr->magic != kDriverConfigMagic)
        initialiseBlock();
}

void DeviceConfigManager::loadFromBlock()
{
    if (shmPtr == nullptr)
        return;
    const char* text = shmPtr->outputDeviceUID;
    outputDeviceUID.assign (text, strnlen (text, kUIDCapacity - 1));
    for (size_t i = 0; i < kChannelMapSize; ++i)
        channelMap[i] = shmPtr->channelMap[i];
    meterChannelCount = shmPtr->meterChannelCount;
}

void DeviceConfigManager::writeChannelMap()
{
    if (shmPtr != nullptr)
        std::memcpy (shmPtr->channelMap, channelMap.data(), kChannelMapSize);
}

void DeviceConfigManager::setChannelMap (const std::vector<int>& map, int count)
{
    if (count < 0 || count > 255)
    {
        appLog ("Meter channel count " + std::to_string (count) + " does not fit the configuration block — refused");
        return;
    }
    for (size_t i = 0; i < kChannelMapSize; ++i)
        channelMap[i] = i < map.size() ? static_cast<int8_t> (std::clamp (map[i], -128, 127)) : static_cast<int8_t> (i);
    meterChannelCount = count;
    writeChannelMap();
    if (shmPtr != nullptr)
    {
        shmPtr->meterChannelCount = static_cast<uint8_t> (count);
        bumpGeneration();
    }
}

void DeviceConfigManager::setMeterChannelCount (int count)
{
    if (count < 0 || count > 255)
        return;
    meterChannelCount = count;
    if (shmPtr != nullptr)
    {
        shmPtr->meterChannelCount = static_cast<uint8_t> (count);
        bumpGeneration();
    }
}

void DeviceConfigManager::setOutputDeviceUID()
{
    if (shmPtr == nullptr)
        return;
    const size_t n = std::min (outputDeviceUID.size(), kUIDCapacity - 1);
    std::memcpy (shmPtr->outputDeviceUID, outputDeviceUID.data(), n);
    shmPtr->outputDeviceUID[n] = '\0';
}

void DeviceConfigManager::bumpGeneration()
{
    if (shmPtr == nullptr)
        return;
    const uint32_t next = shmPtr->generation.load (std::memory_order_relaxed) + 1u;
    shmPtr->generation.store (next, std::memory_order_release);
}

uint32_t DeviceConfigManager::generation() const noexcept
{
    return shmPtr != nullptr ? shmPtr->generation.load (std::memory_order_acquire) : 0u;
}

bool DeviceConfigManager::srMismatch() const noexcept
{
    return shmPtr != nullptr && shmPtr->srMismatch.load (std::memory_order_relaxed) != 0;
}

uint32_t DeviceConfigManager::chainedSR() const noexcept
{
    return shmPtr != nullptr ? shmPtr->chainedSR.load (std::memory_order_relaxed) : 0u;
}
} // namespace zv::captureapp
