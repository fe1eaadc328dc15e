// The configuration block as the driver reads it, on whatever another process could leave in
// it: the capture application's 512-byte block, the driver's own 372 bytes, a missing object or
// one of any other size, with any content.
//
// The input is the object's size, 512 bytes of content, then a list of steps. The object is
// created under this process's own name and opened as the driver opens it at load. The steps
// then run on a copy of the mapped block in heap memory of exactly the driver's mapping size
// (372 bytes), where AddressSanitizer sees any access past the mapping: the driver's poll, the
// capture application (or anybody) rewriting bytes and bumping the generation, and I/O cycles
// of the driver's I/O handler on streams of any channel count, which apply the adopted channel
// map and meter channel count to the ring.
#include "driver/AudioRingWriter.h"
#include "driver/ConfigBlock.h"
#include "driver/DriverGlobals.h"
#include "driver/ZelvorinIOHandler.h"
#include "fuzz/FuzzSupport.h"
#include "platform/aspl/Stream.h"
#include "shared/ObjectNames.h"

#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace zv::config;

namespace
{
constexpr size_t kContentSize = kAppBlockSize;
constexpr int kMaxSteps = 32;

std::string objectName;
zv::ring::AudioShmRing* heapRing = nullptr;
std::shared_ptr<aspl::Context> context;

/** Creates the object (or leaves none) and opens it as the driver does at load; on success the
    mapped block's bytes are copied into `block`. */
bool openTheObject (int mode, size_t size, const uint8_t* content, uint8_t* block)
{
    if (mode != 2)
        zv::fuzz::createObject (objectName, size, content, kContentSize);
    else
        ::shm_unlink (objectName.c_str());

    DriverConfigShm* opened = Driver_OpenConfigBlock();
    if (mode != 2 && size < kLayoutSize)
    {
        ZV_FUZZ_CHECK (opened == nullptr);
        ::shm_unlink (objectName.c_str());
        return false;
    }
    ZV_FUZZ_CHECK (opened != nullptr);

    // The driver maps 372 bytes whatever the object's size; what lies past a shorter object
    // (inside its last page) reads as zero.
    const size_t objectSize = mode == 2 ? kDriverBlockSize : std::min (size, kDriverBlockSize);
    std::memcpy (block, opened, kDriverBlockSize);
    uint32_t magic = 0;
    std::memcpy (&magic, content, 4);
    if (mode == 2 || magic != kDriverConfigMagic)
        ZV_FUZZ_CHECK (zv::fuzz::holdsInitialConfig (block, objectSize, kDriverInitialMeterChannels));
    else
        ZV_FUZZ_CHECK (std::memcmp (block, content, objectSize) == 0);

    Driver_CloseConfigBlock (opened);
    ::shm_unlink (objectName.c_str());
    return true;
}

/** The driver's poll: a new generation is adopted whole, the UID cut to 255 bytes. */
void pollStep (const DriverConfigShm& block)
{
    const uint64_t before = gLiveGeneration.load();
    const ConfigMirror previous = gLiveMirror.Load();
    Driver_PollConfig (48000.0);

    const uint32_t generation = block.generation.load();
    const ConfigMirror now = gLiveMirror.Load();
    ZV_FUZZ_CHECK (gLiveGeneration.load() == generation);
    if (before == generation)
    {
        ZV_FUZZ_CHECK (std::memcmp (&now, &previous, sizeof now) == 0);
        return;
    }
    ZV_FUZZ_CHECK (now.generation == generation && now.meterChannelCount == block.meterChannelCount);
    ZV_FUZZ_CHECK (std::memcmp (now.channelMap, block.channelMap, kChannelMapSize) == 0);
    ZV_FUZZ_CHECK (now.outputDeviceUID[kUIDCapacity - 1] == '\0');
    ZV_FUZZ_CHECK (std::memcmp (now.outputDeviceUID, block.outputDeviceUID, kUIDCapacity - 1) == 0);

    std::lock_guard<std::mutex> lock (gSyncMutex);
    ZV_FUZZ_CHECK (gSyncRequest.pendingUID.size() < kUIDCapacity);
}

/** One I/O cycle of the driver on a stream of the given shape: the block it writes follows the
    adopted map and count. */
void cycleStep (ZelvorinIOHandler& handler, uint32_t channels, uint32_t wholeFrames, double rate, uint32_t extraBytes)
{
    aspl::StreamParameters params;
    params.Format = aspl::MakeFloatFormat (rate, channels);
    auto stream = std::make_shared<aspl::Stream> (context, nullptr, params);
    gStream = stream;

    auto& header = heapRing->header;
    header.writeIndex.store (0);
    header.readIndex.store (0);
    header.producerClaim.store (zv::ring::kProducerClaimFree);

    const size_t byteCount = size_t { wholeFrames } * channels * sizeof (float) + extraBytes;
    const uint32_t frames = channels > 0 ? static_cast<uint32_t> (byteCount / (sizeof (float) * channels)) : 0;
    auto* source = static_cast<float*> (std::malloc (std::max<size_t> (byteCount, 1)));
    for (size_t i = 0; i < byteCount / sizeof (float); ++i)
        source[i] = static_cast<float> (i + 1);

    const ConfigMirror mirror = gLiveMirror.Load();
    handler.OnWriteMixedOutput (stream, 0.0, 0.0, source, static_cast<UInt32> (byteCount));

    const bool written = channels >= 1 && channels <= zv::ring::kMaxChannels && frames >= 1 && frames <= zv::ring::kMaxFrames;
    ZV_FUZZ_CHECK (header.writeIndex.load() == (written ? 1u : 0u));
    if (written)
    {
        const auto& block = heapRing->blocks[0];
        const uint32_t meterChannels = effectiveMeterChannels (mirror.meterChannelCount);
        ZV_FUZZ_CHECK (block.frames == frames && block.channels == meterChannels && meterChannels <= zv::ring::kMaxChannels);
        for (uint32_t f = 0; f < frames; f += frames - 1 > 0 ? frames - 1 : 1)
            for (uint32_t m = 0; m < meterChannels; ++m)
            {
                const int s = mirror.channelMap[m];
                const float expected = s >= 0 && static_cast<uint32_t> (s) < channels ? source[f * channels + static_cast<uint32_t> (s)] : 0.0f;
                ZV_FUZZ_CHECK (block.samples[f * meterChannels + m] == expected);
            }
    }
    std::free (source);
    gStream.reset();
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    zv::fuzz::useOwnObjectNames ("config");
    objectName = zv::names::withTestSuffix (kDriverConfigName);
    heapRing = static_cast<zv::ring::AudioShmRing*> (std::calloc (1, sizeof (zv::ring::AudioShmRing)));
    context = std::make_shared<aspl::Context>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    zv::fuzz::Input in (data, size);
    const int mode = in.byte() & 3;
    size_t objectSize = mode == 0 ? kAppBlockSize : kDriverBlockSize;
    if (mode == 3)
        objectSize = in.u16();
    uint8_t content[kContentSize];
    for (auto& b : content)
        b = in.byte();

    Driver_ResetGlobals();
    gSentinelDone = true;   // no sentinel file

    // The driver's mapping, exactly: the heap's red zone starts at byte 372.
    auto* bytes = static_cast<uint8_t*> (std::malloc (kDriverBlockSize));
    if (! openTheObject (mode, objectSize, content, bytes))
    {
        std::free (bytes);
        return 0;
    }
    auto* block = reinterpret_cast<DriverConfigShm*> (bytes);
    gConfigBlock = block;
    gAudioRing = heapRing;

    {
        ZelvorinIOHandler handler;
        for (int step = 0; step < kMaxSteps && in.restSize() > 0; ++step)
        {
            const uint8_t op = in.byte();
            switch (op % 4)
            {
                case 0:
                    pollStep (*block);
                    break;
                case 1:
                {
                    // Another process rewrites bytes anywhere in the block.
                    const size_t at = in.u16() % kDriverBlockSize;
                    const size_t n = std::min<size_t> (op >> 2, kDriverBlockSize - at);
                    for (size_t i = 0; i < n; ++i)
                        bytes[at + i] = in.byte();
                    break;
                }
                case 2:
                    block->generation.fetch_add (1 + (op >> 2), std::memory_order_release);
                    break;
                default:
                {
                    static constexpr double rates[] = { 48000.0, 44100.0, 96000.0, 0.0 };
                    const uint32_t channels = in.byte() % 40;
                    const uint32_t frames = in.byte();
                    cycleStep (handler, channels, frames, rates[(op >> 2) & 3], (op >> 4) & 7);
                    break;
                }
            }
        }
    }

    Driver_ResetGlobals();
    std::free (bytes);
    return 0;
}
