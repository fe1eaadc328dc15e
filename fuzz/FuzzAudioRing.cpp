// The capture side of the audio ring on whatever another process could leave in it.
//
// The input is an object size and mode, the ring's header and the 64 block headers (the
// samples carry no control), then a list of steps. The object is created under this process's
// own name with that size, mode and image, and opened as the capture application opens it:
// only a private ring (no group or world write) of the exact size with the right magic and
// version is accepted. A block is handed out only with frames 1..4096, channels 1..32 and a
// rate the device offers (or 0). The steps then run on an image of
// the ring in heap memory of exactly the ring's size (the reader's handle is the mapped ring
// itself), where AddressSanitizer sees any access past the mapping: the capture thread's block
// reads, the main thread's filler writes, and another process rewriting header words and
// block headers between them.
#include "capture/engine/AudioRingReader.h"
#include "fuzz/FuzzSupport.h"
#include "shared/ObjectNames.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zv::ring;

namespace
{
constexpr size_t kImageSize = kHeaderSize + kBlockCount * kBlockHeaderSize;
constexpr int kMaxSteps = 64;
constexpr int kMaxFills = 4;   // a filler call may write 32 MB: a few per input keep the runs quick

uint32_t u32 (zv::fuzz::Input& in) noexcept
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t { in.byte() } << (8 * i);
    return v;
}

uint16_t u16 (zv::fuzz::Input& in) noexcept
{
    const uint16_t lo = in.byte();
    return static_cast<uint16_t> (lo | (in.byte() << 8));
}

AudioShmRing* heapRing = nullptr;
float* out = nullptr;
std::string objectName;

/** Places the header and block-header image into a ring (or a byte range of an object). */
void placeImage (uint8_t* ringBytes, const uint8_t* image)
{
    std::memcpy (ringBytes, image, kHeaderSize);
    for (uint32_t b = 0; b < kBlockCount; ++b)
        std::memcpy (ringBytes + kHeaderSize + b * kBlockSize, image + kHeaderSize + b * kBlockHeaderSize, kBlockHeaderSize);
}

/** The object as the driver (or anybody else) left it; then the capture application's open. */
void openTheObject (size_t size, mode_t mode, const uint8_t* image)
{
    const int fd = ::shm_open (objectName.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ZV_FUZZ_CHECK (fd >= 0);
    ZV_FUZZ_CHECK (::fchmod (fd, mode) == 0);
    ZV_FUZZ_CHECK (::ftruncate (fd, static_cast<off_t> (size)) == 0);
    if (size >= kHeaderSize)
        ZV_FUZZ_CHECK (::pwrite (fd, image, kHeaderSize, 0) == static_cast<ssize_t> (kHeaderSize));
    for (uint32_t b = 0; b < kBlockCount; ++b)
    {
        const size_t at = kHeaderSize + b * kBlockSize;
        if (at + kBlockHeaderSize <= size)
            ZV_FUZZ_CHECK (::pwrite (fd, image + kHeaderSize + b * kBlockHeaderSize, kBlockHeaderSize, static_cast<off_t> (at))
                           == static_cast<ssize_t> (kBlockHeaderSize));
    }
    ::close (fd);

    uint32_t magic = 0, version = 0;
    std::memcpy (&magic, image, 4);
    std::memcpy (&version, image + 4, 4);
    const bool usable = size == kAudioRingSize && (mode & 022) == 0 && magic == kAudioRingMagic && version == kAudioRingVersion;

    const auto handle = zv::capture::audioShmOpen();
    ZV_FUZZ_CHECK ((handle != nullptr) == usable);
    if (handle != nullptr)
    {
        // The mapping is the object: its header and the last block's header as written.
        const auto* mapped = reinterpret_cast<const uint8_t*> (handle);
        ZV_FUZZ_CHECK (std::memcmp (mapped, image, kHeaderSize) == 0);
        ZV_FUZZ_CHECK (std::memcmp (mapped + kHeaderSize + (kBlockCount - 1) * kBlockSize,
                                    image + kImageSize - kBlockHeaderSize, kBlockHeaderSize) == 0);
        zv::capture::audioShmClose (handle);
    }
    ::shm_unlink (objectName.c_str());
}

/** The capture thread takes one block. */
void readStep (uint8_t how)
{
    auto& header = heapRing->header;
    const uint32_t r = header.readIndex.load();
    const uint32_t w = header.writeIndex.load();
    const AudioShmBlock& block = heapRing->blocks[r & kIndexMask];
    const uint32_t frames = block.frames, channels = block.channels, rate = block.sampleRate;

    constexpr uint32_t untouched = 0xDEADBEEFu;
    uint32_t gotChannels = untouched, gotFrames = untouched, gotRate = untouched;
    const int result = zv::capture::audioShmReadBlock (heapRing, (how & 1) != 0 ? nullptr : out,
                                                       (how & 2) != 0 ? nullptr : &gotChannels,
                                                       (how & 4) != 0 ? nullptr : &gotFrames, &gotRate);
    const uint32_t after = header.readIndex.load();
    ZV_FUZZ_CHECK (header.writeIndex.load() == w);

    if ((how & 1) != 0 || w == r)
    {
        ZV_FUZZ_CHECK (result == 0 && after == r);
    }
    else if (impossibleDistance (w, r))
    {
        ZV_FUZZ_CHECK (result == 0 && after == w);
    }
    else
    {
        ZV_FUZZ_CHECK (after == r + 1);
        ZV_FUZZ_CHECK (result == (validBlockShape (frames, channels) && validBlockRate (rate) ? 1 : 0));
        ZV_FUZZ_CHECK (result == 0 || (rate == 0 || rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000));
        if (result == 1)
        {
            ZV_FUZZ_CHECK ((how & 2) != 0 || gotChannels == channels);
            ZV_FUZZ_CHECK ((how & 4) != 0 || gotFrames == frames);
            ZV_FUZZ_CHECK (gotRate == rate);
            ZV_FUZZ_CHECK (std::memcmp (out, block.samples, size_t { frames } * channels * sizeof (float)) == 0);
            return;
        }
    }
    ZV_FUZZ_CHECK (gotChannels == untouched && gotFrames == untouched && gotRate == untouched);
}

/** The main thread appends filler blocks (the driver has released its claim and gathers no
    block by then: the filler would otherwise wait its second of patience). */
void fillStep (int channels, int frames, uint32_t rate, int count)
{
    auto& header = heapRing->header;
    header.producerClaim.store (kProducerClaimFree);
    header.driverPending.store (0);
    const uint32_t r = header.readIndex.load();
    const uint32_t w = header.writeIndex.load();

    zv::capture::audioShmFillBlocks (heapRing, channels, frames, rate, count);

    ZV_FUZZ_CHECK (header.readIndex.load() == r);
    ZV_FUZZ_CHECK (header.producerClaim.load() == kProducerClaimFree);
    if (channels <= 0 || frames <= 0 || count <= 0)
    {
        ZV_FUZZ_CHECK (header.writeIndex.load() == w);
        return;
    }

    const uint32_t start = impossibleDistance (w, r) ? r : w;
    const uint32_t room = kFullDistance - unreadBlocks (start, r);
    const uint32_t written = std::min (static_cast<uint32_t> (count), room);
    ZV_FUZZ_CHECK (header.writeIndex.load() == start + written);

    const auto chans = static_cast<uint32_t> (std::min (channels, static_cast<int> (kMaxChannels)));
    const auto fr = static_cast<uint32_t> (std::min (frames, static_cast<int> (kMaxFrames)));
    for (uint32_t k = 0; k < written; ++k)
    {
        const AudioShmBlock& block = heapRing->blocks[(start + k) & kIndexMask];
        ZV_FUZZ_CHECK (block.frames == fr && block.channels == chans && block.sampleRate == rate
                       && block.sequence == ((start + k) | kFillerSequenceFlag));
        ZV_FUZZ_CHECK (block.samples[0] == kFillerSampleValue && block.samples[size_t { fr } * chans - 1] == kFillerSampleValue);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    const std::string suffix = "_fuzz_ring_" + std::to_string (::getpid());
    ::setenv (zv::names::kTestSuffixVariable, suffix.c_str(), 1);
    objectName = zv::names::withTestSuffix (kAudioRingName);
    // Exactly the ring's size: the heap's red zone starts where the mapping would end.
    heapRing = static_cast<AudioShmRing*> (std::calloc (1, sizeof (AudioShmRing)));
    out = new float[kBlockSampleCapacity];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    zv::fuzz::Input in (data, size);

    size_t objectSize = kAudioRingSize;
    switch (in.byte() & 3)
    {
        case 2: objectSize = u16 (in); break;   // small objects, down to none at all
        case 3: objectSize = (in.byte() & 1) != 0 ? kAudioRingSize + 1 + u16 (in) : kAudioRingSize - 1 - u16 (in); break;
        default: break;
    }

    static constexpr mode_t modes[] = { 0600, 0400, 0620, 0602, 0644, 0666 };
    const mode_t mode = modes[in.byte() % 6];

    uint8_t image[kImageSize] {};
    for (auto& b : image)
        b = in.byte();

    openTheObject (objectSize, mode, image);

    placeImage (reinterpret_cast<uint8_t*> (heapRing), image);
    int fills = 0;
    for (int step = 0; step < kMaxSteps && in.restSize() > 0; ++step)
    {
        const uint8_t op = in.byte();
        switch (op % 4)
        {
            case 0:
                readStep (static_cast<uint8_t> (op >> 2));
                break;
            case 1:
            {
                const int channels = static_cast<int8_t> (in.byte());
                const int frames = static_cast<int16_t> (u16 (in));
                const uint32_t rate = u32 (in);
                const int count = static_cast<int8_t> (in.byte());
                if (++fills <= kMaxFills)
                    fillStep (channels, frames, rate, count);
                const int blocks = zv::capture::fillerBlockCount (rate);
                ZV_FUZZ_CHECK (blocks >= 0 && blocks <= 5 << 20);
                break;
            }
            case 2:
            {
                // Another process writes a header word (indices, claim, magic, anything).
                const uint8_t word = in.byte() % (kHeaderSize / 4);
                const uint32_t value = u32 (in);
                std::memcpy (reinterpret_cast<uint8_t*> (heapRing) + 4 * word, &value, 4);
                break;
            }
            default:
            {
                // ... or a block's frames, channels, rate or sequence.
                const uint8_t at = in.byte();
                const uint32_t value = u32 (in);
                std::memcpy (reinterpret_cast<uint8_t*> (&heapRing->blocks[at & kIndexMask]) + 4 * (at >> 6), &value, 4);
                break;
            }
        }
    }
    return 0;
}
