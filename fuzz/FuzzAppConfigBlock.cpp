// The configuration block as the capture application opens, reads and writes it, on whatever
// another process could have left: the application's own 512 bytes, the driver's 372, none, or
// an object of any other size, with any content.
//
// The input is the object's size, 512 bytes of content, then a list of steps. The object is
// created under this process's own name and opened by a DeviceConfigManager as at the
// application's start (map, then load): the object must then be at least the application's size
// and hold either what it held or, under a wrong magic, the application's initial content, and
// the manager what the block holds. The steps then run on a copy of the mapped block in heap
// memory of exactly the application's mapping size (512 bytes), where AddressSanitizer sees any
// access past the mapping: the setters with any map, count and UID, generation increments,
// another process (the driver, or anybody) rewriting bytes, and loads. After each step the
// block must equal a model of it, byte for byte: a setter writes its fields and the generation
// and nothing else.
#include "capture/app/DeviceConfigManager.h"
#include "fuzz/FuzzSupport.h"
#include "shared/DriverConfig.h"
#include "shared/ObjectNames.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zv::config;
using zv::captureapp::DeviceConfigManager;

namespace
{
constexpr size_t kContentSize = kAppBlockSize;
constexpr int kMaxSteps = 32;

std::string objectName;

struct Model
{
    uint8_t bytes[kAppBlockSize];

    uint32_t u32 (size_t at) const
    {
        uint32_t v = 0;
        std::memcpy (&v, bytes + at, 4);
        return v;
    }
    void bump()
    {
        const uint32_t next = u32 (offsetof (DriverConfigShm, generation)) + 1u;
        std::memcpy (bytes + offsetof (DriverConfigShm, generation), &next, 4);
    }
};

/** The manager holds what the block holds. */
void checkLoaded (const DeviceConfigManager& manager, const uint8_t* block)
{
    const char* uid = reinterpret_cast<const char*> (block + offsetof (DriverConfigShm, outputDeviceUID));
    ZV_FUZZ_CHECK (manager.outputDeviceUID == std::string (uid, strnlen (uid, kUIDCapacity - 1)));
    ZV_FUZZ_CHECK (std::memcmp (manager.channelMap.data(), block + offsetof (DriverConfigShm, channelMap), kChannelMapSize) == 0);
    ZV_FUZZ_CHECK (manager.meterChannelCount == block[offsetof (DriverConfigShm, meterChannelCount)]);
}

/** Makes the object (or leaves none) and opens it as the application does at start; the block
    then holds `expected`. */
void openTheObject (DeviceConfigManager& manager, int mode, size_t size, const uint8_t* content, Model& expected)
{
    std::memset (expected.bytes, 0, sizeof expected.bytes);
    bool initialise = true;
    if (mode != 2)
    {
        zv::fuzz::createObject (objectName, size, content, kContentSize);
        std::memcpy (expected.bytes, content, std::min (size, kContentSize));
        initialise = expected.u32 (0) != kDriverConfigMagic;
    }
    else
        ::shm_unlink (objectName.c_str());

    manager.mapConfigBlock();
    ZV_FUZZ_CHECK (manager.isMapped());
    if (initialise)
    {
        ZV_FUZZ_CHECK (zv::fuzz::holdsInitialConfig (reinterpret_cast<const uint8_t*> (manager.shmPtr), kAppBlockSize,
                                                     kAppInitialMeterChannels));
        std::memcpy (expected.bytes, manager.shmPtr, kAppBlockSize);
    }
    ZV_FUZZ_CHECK (std::memcmp (manager.shmPtr, expected.bytes, kAppBlockSize) == 0);

    // What another process now finds: the object grown to the application's size, never shrunk.
    const int fd = ::shm_open (objectName.c_str(), O_RDONLY, 0);
    ZV_FUZZ_CHECK (fd >= 0);
    struct stat st {};
    ZV_FUZZ_CHECK (::fstat (fd, &st) == 0);
    ZV_FUZZ_CHECK (static_cast<size_t> (st.st_size) == (mode == 2 ? kAppBlockSize : std::max (size, kAppBlockSize)));
    uint8_t stored[kAppBlockSize];
    ZV_FUZZ_CHECK (::pread (fd, stored, kAppBlockSize, 0) == static_cast<ssize_t> (kAppBlockSize));
    ZV_FUZZ_CHECK (std::memcmp (stored, expected.bytes, kAppBlockSize) == 0);
    ::close (fd);

    manager.loadFromBlock();
    checkLoaded (manager, expected.bytes);
    ZV_FUZZ_CHECK (manager.generation() == expected.u32 (offsetof (DriverConfigShm, generation)));
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    zv::fuzz::useOwnObjectNames ("appconfig");
    objectName = zv::names::withTestSuffix (kDriverConfigName);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    zv::fuzz::Input in (data, size);
    const int mode = in.byte() & 3;
    size_t objectSize = mode == 1 ? kDriverBlockSize : kAppBlockSize;
    if (mode == 3)
        objectSize = in.u16();
    uint8_t content[kContentSize];
    for (auto& b : content)
        b = in.byte();

    // A manager that has mapped nothing yet: the constructor maps the shared block of this
    // process's name, which is removed before the object under test is made.
    ::shm_unlink (objectName.c_str());
    DeviceConfigManager manager;
    manager.unmap();

    Model expected;
    openTheObject (manager, mode, objectSize, content, expected);

    // The application's mapping, exactly: the heap's red zone starts at byte 512.
    auto* bytes = static_cast<uint8_t*> (std::malloc (kAppBlockSize));
    std::memcpy (bytes, manager.shmPtr, kAppBlockSize);
    manager.unmap();
    ::shm_unlink (objectName.c_str());
    manager.shmPtr = reinterpret_cast<DriverConfigShm*> (bytes);

    constexpr size_t mapAt = offsetof (DriverConfigShm, channelMap);
    constexpr size_t countAt = offsetof (DriverConfigShm, meterChannelCount);
    for (int step = 0; step < kMaxSteps && in.restSize() > 0; ++step)
    {
        const uint8_t op = in.byte();
        switch (op % 6)
        {
            case 0:
            {
                std::vector<int> map (in.byte() % 40);
                for (auto& entry : map)
                    entry = static_cast<int16_t> (in.u16());
                const int count = static_cast<int16_t> (in.u16());
                const auto before = manager.channelMap;
                manager.setChannelMap (map, count);
                if (count < 0 || count > 255)
                {
                    ZV_FUZZ_CHECK (manager.channelMap == before);
                    break;
                }
                for (size_t i = 0; i < kChannelMapSize; ++i)
                {
                    const int8_t value = i < map.size() ? static_cast<int8_t> (std::clamp (map[i], -128, 127)) : static_cast<int8_t> (i);
                    ZV_FUZZ_CHECK (manager.channelMap[i] == value);
                    expected.bytes[mapAt + i] = static_cast<uint8_t> (value);
                }
                ZV_FUZZ_CHECK (manager.meterChannelCount == count);
                expected.bytes[countAt] = static_cast<uint8_t> (count);
                expected.bump();
                break;
            }
            case 1:
            {
                // A UID of any bytes (NULs too) and length, cut to 255 bytes and a NUL.
                const size_t length = size_t { in.byte() } * 2;
                manager.outputDeviceUID.clear();
                for (size_t i = 0; i < length; ++i)
                    manager.outputDeviceUID.push_back (static_cast<char> (in.byte()));
                manager.setOutputDeviceUID();
                const size_t n = std::min (length, kUIDCapacity - 1);
                std::memcpy (expected.bytes + offsetof (DriverConfigShm, outputDeviceUID), manager.outputDeviceUID.data(), n);
                expected.bytes[offsetof (DriverConfigShm, outputDeviceUID) + n] = 0;
                break;
            }
            case 2:
            {
                const int count = static_cast<int16_t> (in.u16());
                const int before = manager.meterChannelCount;
                manager.setMeterChannelCount (count);
                if (count < 0 || count > 255)
                {
                    ZV_FUZZ_CHECK (manager.meterChannelCount == before);
                    break;
                }
                ZV_FUZZ_CHECK (manager.meterChannelCount == count);
                expected.bytes[countAt] = static_cast<uint8_t> (count);
                expected.bump();
                break;
            }
            case 3:
                manager.bumpGeneration();
                expected.bump();
                break;
            case 4:
            {
                // Another process rewrites bytes anywhere in the block.
                const size_t at = in.u16() % kAppBlockSize;
                const size_t n = std::min<size_t> (op >> 3, kAppBlockSize - at);
                for (size_t i = 0; i < n; ++i)
                    bytes[at + i] = expected.bytes[at + i] = in.byte();
                break;
            }
            default:
                manager.loadFromBlock();
                checkLoaded (manager, bytes);
                break;
        }
        ZV_FUZZ_CHECK (std::memcmp (bytes, expected.bytes, kAppBlockSize) == 0);
        ZV_FUZZ_CHECK (manager.generation() == expected.u32 (offsetof (DriverConfigShm, generation)));
        ZV_FUZZ_CHECK (manager.srMismatch() == (expected.bytes[offsetof (DriverConfigShm, srMismatch)] != 0));
        ZV_FUZZ_CHECK (manager.chainedSR() == expected.u32 (offsetof (DriverConfigShm, chainedSR)));
    }

    manager.shmPtr = nullptr;   // heap memory: not to be unmapped
    std::free (bytes);
    return 0;
}
