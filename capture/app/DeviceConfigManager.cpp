/*
 * Keeps a shared-memory configuration block and this object's own copies of the output device,
 * channel map and meter channel count in step. Construction sets an identity map, maps the block,
 * then adopts what the block holds. Later changes go to the copy first and then to the block, and
 * a raised generation tells a reader of the block to look again. The UID and map writers leave
 * that increment to their caller. A null shmPtr stands for "no block": the public functions then
 * work on the copies alone or return zero values.
 */
#include "capture/app/DeviceConfigManager.h"

#include "capture/app/AppLog.h"
#include "shared/SharedObjectFiles.h"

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
    // These values last only until loadFromBlock replaces them, and remain in use when no block
    // could be mapped.
    for (size_t i = 0; i < channelMap.size(); ++i)
        channelMap[i] = static_cast<int8_t> (i);
    mapConfigBlock();
    loadFromBlock();
}

DeviceConfigManager::~DeviceConfigManager() { unmap(); }

void DeviceConfigManager::unmap()
{
    // munmap needs the length given to mmap, hence mappedSize. Clearing both fields lets a second
    // call, such as the destructor's after an explicit unmap, do nothing.
    if (shmPtr != nullptr)
        munmap (shmPtr, mappedSize);
    shmPtr = nullptr;
    mappedSize = 0;
}

void DeviceConfigManager::initialiseBlock()
{
    auto* bytes = reinterpret_cast<unsigned char*> (shmPtr);
    // Clears from byte 8 to the end of the mapping, including any part grown beyond the driver's
    // size. mappedSize is at least kLayoutSize by now, so the subtraction cannot wrap.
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
    // A repeated call would otherwise lose the address of the old mapping and leak it.
    unmap();
    // The same places in the same order as the driver (SharedObjectFiles.h): the first that is
    // free or ours. Nothing about an object is taken on trust: it must be a plain object of
    // ours that no one else may write, of at least the used layout; a driver-sized one is grown
    // to ours, so that every byte we map is backed.
    const auto candidates = shm::candidatePaths (kDriverConfigName);
    shm::OpenedObject object;
    bool created = false;
    std::string chosen;
    for (const auto& path : candidates)
    {
        // Reset for each place, because created decides below whether the block finally chosen is
        // initialised.
        created = false;
        object = shm::openExisting (path);
        if (object.refusal == shm::Refusal::openToOthers)
        {
            appLog ("Configuration block " + path + " is writable by other users — replaced by a private one");
            ::unlink (path.c_str());
            // Marking it absent sends this same path through the creation below instead of moving
            // on to the next place.
            object.refusal = shm::Refusal::absent;
        }
        if (object.refusal == shm::Refusal::absent)
        {
            object = shm::createNew (path, kAppBlockSize);
            created = object.refusal == shm::Refusal::none;
            // created stays false here, so the contents of a block someone else has just made are
            // kept if its magic is right.
            if (! created && object.error == EEXIST)   // the driver made it just now
                object = shm::openExisting (path);
        }
        if (object.refusal == shm::Refusal::none)
        {
            chosen = path;
            break;
        }
        appLog ("Configuration block " + path + " refused: " + shm::describe (object.refusal)
                + (object.error != 0 ? std::string (" (") + std::strerror (object.error) + ")" : std::string())
                + " — trying the next place");
    }
    if (object.fd < 0)
    {
        appLog ("Configuration block cannot be opened — output chaining and channel matrix off");
        return;
    }
    if (chosen != candidates.front())
        appLog ("Configuration block at " + chosen + " (the usual name is held by another user)");

    // A block of ours shorter than ours (the driver's 372 bytes, or one cut short) is grown, so
    // that every byte we map is backed; one that cannot reach the layout is refused.
    size_t size = static_cast<size_t> (object.info.st_size);
    // When ftruncate fails, size keeps its old value and the comparison with kLayoutSize alone
    // decides whether the block is used.
    if (size < kAppBlockSize && ftruncate (object.fd, static_cast<off_t> (kAppBlockSize)) == 0)
        size = kAppBlockSize;
    if (size < kLayoutSize)
    {
        appLog ("Configuration block " + chosen + " holds " + std::to_string (size) + " bytes, fewer than the "
                + std::to_string (kLayoutSize) + " of its layout — refused");
        object.close();
        return;
    }
    mappedSize = std::min (size, kAppBlockSize);
    void* memory = mmap (nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, object.fd, 0);
    // A mapping outlives its descriptor, so the descriptor can go whether mmap succeeded or not.
    object.close();
    if (memory == MAP_FAILED)
    {
        appLog ("Configuration block " + chosen + " cannot be mapped — output chaining and channel matrix off");
        mappedSize = 0;
        return;
    }
    shmPtr = static_cast<DriverConfigShm*> (memory);
    // A block with the right magic keeps its contents, which loadFromBlock then adopts.
    if (created || shmPtr->magic != kDriverConfigMagic)
        initialiseBlock();
}

void DeviceConfigManager::loadFromBlock()
{
    if (shmPtr == nullptr)
        return;
    const char* text = shmPtr->outputDeviceUID;
    // The bound holds even if the block's text has no NUL: at most kUIDCapacity - 1 bytes are
    // read.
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
    // The block stores the count in one byte, where 256 would turn into 0. Refusing before
    // anything is touched keeps map and count changing together.
    if (count < 0 || count > 255)
    {
        appLog ("Meter channel count " + std::to_string (count) + " does not fit the configuration block — refused");
        return;
    }
    // For example, a map of {5, 300} gives 5, 127, 2, 3 and so on: 300 is clamped and the missing
    // entries take their own index.
    for (size_t i = 0; i < kChannelMapSize; ++i)
        channelMap[i] = i < map.size() ? static_cast<int8_t> (std::clamp (map[i], -128, 127)) : static_cast<int8_t> (i);
    meterChannelCount = count;
    writeChannelMap();
    if (shmPtr != nullptr)
    {
        shmPtr->meterChannelCount = static_cast<uint8_t> (count);
        // One increment after both writes announces map and count as a single change.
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
    // Leaves room for the NUL, so a longer UID is cut. Callers follow with bumpGeneration, as
    // chooseOutputDevice does.
    const size_t n = std::min (outputDeviceUID.size(), kUIDCapacity - 1);
    std::memcpy (shmPtr->outputDeviceUID, outputDeviceUID.data(), n);
    shmPtr->outputDeviceUID[n] = '\0';
}

void DeviceConfigManager::bumpGeneration()
{
    if (shmPtr == nullptr)
        return;
    // Load and store are two separate steps, so the count is right only with a single writing
    // thread. It wraps to 0 after 4294967295; compare generations for difference, not for size.
    const uint32_t next = shmPtr->generation.load (std::memory_order_relaxed) + 1u;
    shmPtr->generation.store (next, std::memory_order_release);
}

uint32_t DeviceConfigManager::generation() const noexcept
{
    // Acquire pairs with the release store in bumpGeneration. A result of 0 can mean either no
    // block or a freshly initialised one.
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
