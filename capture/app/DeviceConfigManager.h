#pragma once

#include "shared/DriverConfig.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The capture application's side of the driver configuration block: it maps the block
// (creating it when the driver has not), adopts what it holds at start, and writes the chained
// output device, the channel map and the meter channel count, each change followed by one
// generation increment. Main thread only. Every write is skipped silently while no block is
// mapped; the properties still change in memory.
namespace zv::captureapp
{
class DeviceConfigManager
{
public:
    /** The process's one instance, created on first use (defaults, map, load). */
    static DeviceConfigManager& shared();

    /** A manager of its own (tests); the block name gets the test suffix like the shared one. */
    DeviceConfigManager();
    ~DeviceConfigManager();

    DeviceConfigManager (const DeviceConfigManager&) = delete;
    DeviceConfigManager& operator= (const DeviceConfigManager&) = delete;

    std::string outputDeviceUID;
    std::array<int8_t, 32> channelMap {};
    int meterChannelCount = config::kAppInitialMeterChannels;

    config::DriverConfigShm* shmPtr = nullptr;   // none when the block could not be mapped
    static constexpr size_t shmSize = config::kAppBlockSize;

    /** Opens (or creates) and maps the block; reinitialises it when its magic is wrong. */
    void mapConfigBlock();
    /** Adopts the UID, map and count the block holds. */
    void loadFromBlock();

    /** Map entries from the array (index itself past its end), the count, then the block's map
        and count and one generation increment. A count outside 0..255 is refused. */
    void setChannelMap (const std::vector<int>& map, int count);
    void writeChannelMap();
    /** The current outputDeviceUID into the block (at most 255 bytes and a NUL); no increment. */
    void setOutputDeviceUID();
    /** The count alone (a format change), then one increment. */
    void setMeterChannelCount (int count);
    /** One generation increment (release order), while a block is mapped. */
    void bumpGeneration();

    bool isMapped() const noexcept { return shmPtr != nullptr; }
    uint32_t generation() const noexcept;
    bool srMismatch() const noexcept;
    uint32_t chainedSR() const noexcept;

    /** Unmaps the block (tests, exit). */
    void unmap();

private:
    void initialiseBlock();
    size_t mappedSize = 0;
};
} // namespace zv::captureapp
