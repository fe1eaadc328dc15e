#include "driver/AudioRingWriter.h"

#include "shared/ObjectNames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zv::ring;

AudioShmRing* Driver_CreateAudioRing()
{
    const std::string name = zv::names::withTestSuffix (kAudioRingName);
    bool isNew = false;

    int fd = shm_open (name.c_str(), O_RDWR, 0);
    if (fd >= 0)
    {
        struct stat st {};
        if (fstat (fd, &st) == 0 && static_cast<size_t> (st.st_size) != kAudioRingSize)
        {
            DRIVER_LOG ("[ZelvorinDriver] SHM size mismatch: existing=%lld expected=%zu — relinking",
                        static_cast<long long> (st.st_size), kAudioRingSize);
            close (fd);
            shm_unlink (name.c_str());
            fd = -1;
        }
        else
        {
            // Peers in other processes and users write the read index: keep the object open
            // to them whatever the creator's umask was (fails harmlessly when not ours).
            (void) fchmod (fd, kAudioRingMode);
        }
    }

    if (fd < 0)
    {
        isNew = true;
        fd = shm_open (name.c_str(), O_RDWR | O_CREAT, kAudioRingMode);
        if (fd < 0)
        {
            DRIVER_LOG ("[ZelvorinDriver] shm_open audio failed errno=%d", errno);
            DRIVER_LOG ("[ZelvorinDriver] Audio SHM init failed");
            return nullptr;
        }
        // The creation mode passes through the umask; the ring must be 0666 for its peers.
        (void) fchmod (fd, kAudioRingMode);
        if (ftruncate (fd, static_cast<off_t> (kAudioRingSize)) != 0)
        {
            close (fd);
            shm_unlink (name.c_str());
            DRIVER_LOG ("[ZelvorinDriver] Audio SHM init failed");
            return nullptr;
        }
    }

    void* memory = mmap (nullptr, kAudioRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int mapErrno = errno;
    close (fd);
    if (memory == MAP_FAILED)
    {
        DRIVER_LOG ("[ZelvorinDriver] mmap audio failed errno=%d", mapErrno);
        DRIVER_LOG ("[ZelvorinDriver] Audio SHM init failed");
        return nullptr;
    }

    auto* ring = static_cast<AudioShmRing*> (memory);
    auto* bytes = static_cast<unsigned char*> (memory);
    std::memset (bytes + 24, 0, kAudioRingSize - 24);
    ring->header.magic = kAudioRingMagic;
    ring->header.version = kAudioRingVersion;
    ring->header.sampleRate = kInitialSampleRate;
    ring->header.channelCount = kInitialChannelCount;
    ring->header.producerClaim.store (kProducerClaimFree, std::memory_order_relaxed);
    ring->header.readIndex.store (0, std::memory_order_relaxed);
    ring->header.writeIndex.store (0, std::memory_order_release);

    DRIVER_LOG ("[ZelvorinDriver] Audio SHM ready: isNew=%d size=%zu", isNew ? 1 : 0, kAudioRingSize);
    return ring;
}

void Driver_ReleaseAudioRing (AudioShmRing* ring)
{
    if (ring != nullptr)
        munmap (ring, kAudioRingSize);
}

RingWrite Driver_WriteRingBlock (AudioShmRing& ring, RingProducerState& state, const float* source, uint32_t frames,
                                 uint32_t sourceChannels, const int8_t* channelMap, uint32_t meterChannels,
                                 uint32_t blockSampleRate) noexcept
{
    AudioShmHeader& header = ring.header;

    // 1. The producer claim: the capture application's filler may be filling a block.
    uint32_t holder = kProducerClaimFree;
    if (! header.producerClaim.compare_exchange_strong (holder, kProducerClaimDriver, std::memory_order_acquire,
                                                        std::memory_order_relaxed))
    {
        state.refusedFrames += frames;
        if (state.refusedFrames < Driver_StaleClaimFrames (blockSampleRate)
            || ! header.producerClaim.compare_exchange_strong (holder, kProducerClaimDriver, std::memory_order_acquire,
                                                               std::memory_order_relaxed))
            return RingWrite::busy;
        gRingClaimTakeovers.fetch_add (1, std::memory_order_relaxed);
    }
    state.refusedFrames = 0;

    // 2. Indices; an impossible distance is recovered to an empty ring.
    uint32_t w = header.writeIndex.load (std::memory_order_acquire);
    const uint32_t r = header.readIndex.load (std::memory_order_acquire);
    if (impossibleDistance (w, r))
    {
        header.writeIndex.store (r, std::memory_order_release);
        w = r;
        gRingRecoveries.fetch_add (1, std::memory_order_relaxed);
    }
    if (ringFull (w, r))
    {
        header.producerClaim.store (kProducerClaimFree, std::memory_order_release);
        return RingWrite::full;
    }

    // 3. The block: meter channel m takes source channel map[m] when it exists, else silence.
    AudioShmBlock& block = ring.blocks[w & kIndexMask];
    block.frames = frames;
    block.channels = meterChannels;
    block.sampleRate = blockSampleRate;
    block.sequence = gBlockSequence.fetch_add (1, std::memory_order_relaxed);

    int32_t sourceOf[kMaxChannels];
    for (uint32_t m = 0; m < meterChannels; ++m)
    {
        const int32_t s = channelMap[m];
        sourceOf[m] = (s >= 0 && static_cast<uint32_t> (s) < sourceChannels) ? s : -1;
    }

    float* out = block.samples;
    const float* in = source;
    for (uint32_t f = 0; f < frames; ++f, out += meterChannels, in += sourceChannels)
        for (uint32_t m = 0; m < meterChannels; ++m)
            out[m] = sourceOf[m] >= 0 ? in[sourceOf[m]] : 0.0f;

    // 4. Publish, 5. release the claim.
    header.writeIndex.store (w + 1, std::memory_order_release);
    header.producerClaim.store (kProducerClaimFree, std::memory_order_release);
    return RingWrite::written;
}
