/*
 * Gives the driver tests private shared-memory names and a view of what the driver leaves behind
 * them: mapped objects, log lines and ring blocks. A ScopedObjectNames has to exist before the
 * driver opens anything, because it sets the environment variable that carries the suffix;
 * mappings are then opened by the suffixed names. The remaining functions produce input, as sine
 * frames, prefilled objects and WAV files whose headers can be made wrong on purpose. Most
 * failures are not reported but show as an invalid mapping, an empty string or an absent file, so
 * tests check the result.
 */
#include "tests/driver/DriverTestSupport.h"

#include "platform/oslog/OSLog.h"
#include "shared/ObjectNames.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

namespace zv::drivertest
{
// Process id and counter keep parallel test processes and successive tests apart: the first
// instance in process 123 gets "_test123_0", the next "_test123_1". The variable is process-wide,
// so instances must not overlap; the first to end would unset it for the other.
ScopedObjectNames::ScopedObjectNames()
{
    static std::atomic<int> counter { 0 };
    suffix_ = "_test" + std::to_string (getpid()) + "_" + std::to_string (counter++);
    setenv (zv::names::kTestSuffixVariable, suffix_.c_str(), 1);
    removeAll();
}

ScopedObjectNames::~ScopedObjectNames()
{
    removeAll();
    unsetenv (zv::names::kTestSuffixVariable);
}

std::string ScopedObjectNames::ringName() const { return std::string (zv::ring::kAudioRingName) + suffix_; }
std::string ScopedObjectNames::configName() const { return std::string (zv::config::kDriverConfigName) + suffix_; }
std::string ScopedObjectNames::sentinelPath() const { return std::string (zv::names::kSentinelPath) + suffix_; }

// Names that do not exist make these calls fail without effect, which is why the results are
// ignored. Unlinking removes only the name; mappings already made stay usable until they are
// unmapped.
void ScopedObjectNames::removeAll() const
{
    shm_unlink (ringName().c_str());
    shm_unlink (configName().c_str());
    unlink (sentinelPath().c_str());
}

MappedObject::MappedObject (const std::string& name)
{
    const int fd = shm_open (name.c_str(), O_RDWR, 0);
    if (fd < 0)
        return;
    struct stat st {};
    if (fstat (fd, &st) == 0 && st.st_size > 0)
    {
        size_ = static_cast<size_t> (st.st_size);
        mode_ = st.st_mode & 07777;
        inode_ = st.st_ino;
        void* p = mmap (nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        data_ = p == MAP_FAILED ? nullptr : p;
    }
    else if (fstat (fd, &st) == 0)
    {
        mode_ = st.st_mode & 07777;
        inode_ = st.st_ino;
    }
    // The mapping outlives the descriptor, so closing here is right on each path.
    close (fd);
}

MappedObject::~MappedObject()
{
    if (data_ != nullptr)
        munmap (data_, size_);
}

void createObject (const std::string& name, size_t size, unsigned char fill, mode_t mode)
{
    // Removing the name first lets O_EXCL succeed and yields a new object; a mapping of the old
    // one keeps showing the old memory. The mode given below is still narrowed by the process's
    // umask.
    shm_unlink (name.c_str());
    const int fd = shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return;
    if (size > 0 && ftruncate (fd, static_cast<off_t> (size)) == 0)
    {
        void* p = mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED)
        {
            std::memset (p, fill, size);
            munmap (p, size);
        }
    }
    close (fd);
}

std::string readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

LogLines::LogLines()
{
    // The observer captures this object's address, so the destructor has to detach it before the
    // members go. The lock covers lines that arrive from another thread while a test is reading.
    zv::oslog::setObserver ([this] (const zv::oslog::Log&, std::string_view text) {
        std::lock_guard<std::mutex> lock (mutex_);
        lines_.emplace_back (text);
    });
}

LogLines::~LogLines()
{
    zv::oslog::setObserver (nullptr);
}

std::vector<std::string> LogLines::lines() const
{
    std::lock_guard<std::mutex> lock (mutex_);
    return lines_;
}

bool LogLines::contains (const std::string& fragment) const
{
    return count (fragment) > 0;
}

size_t LogLines::count (const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock (mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
        if (l.find (fragment) != std::string::npos)
            ++n;
    return n;
}

std::vector<float> sineFrames (double frequency, double rate, uint32_t channels, uint64_t first, uint32_t frames,
                               const std::vector<double>& amplitude, const std::vector<double>& phase)
{
    std::vector<float> out (size_t (frames) * channels);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c)
        {
            const double a = c < amplitude.size() ? amplitude[c] : 0.0;
            const double p = c < phase.size() ? phase[c] : 0.0;
            // The angle comes from the absolute frame index, so consecutive calls join without a
            // jump: first = 0 and then first = 512 with 512 frames each give one continuous sine.
            // Channels beyond the amplitude list are silent.
            out[size_t (f) * channels + c] = static_cast<float> (a * std::sin (2.0 * M_PI * frequency * double (first + f) / rate + p));
        }
    return out;
}

bool readNextBlock (zv::ring::AudioShmRing& ring, ReadBlock& out)
{
    // Both indices run on without being wrapped and are masked only to pick the slot, so equal
    // values mean empty. The acquire load comes before the block is read, and the release store of
    // readIndex after it is copied, so the slot is not given back early.
    const uint32_t r = ring.header.readIndex.load (std::memory_order_relaxed);
    const uint32_t w = ring.header.writeIndex.load (std::memory_order_acquire);
    if (r == w)
        return false;
    const auto& block = ring.blocks[r & zv::ring::kIndexMask];
    out.frames = block.frames;
    out.channels = block.channels;
    out.sampleRate = block.sampleRate;
    out.sequence = block.sequence;
    out.samples.clear();
    // A block of impossible shape is still consumed, but its samples stay empty, so a bad count
    // never sets how much is copied.
    if (zv::ring::validBlockShape (block.frames, block.channels))
        out.samples.assign (block.samples, block.samples + size_t (block.frames) * block.channels);
    ring.header.readIndex.store (r + 1, std::memory_order_release);
    return true;
}

void writeWav (const std::string& path, const WavShape& shape, const std::vector<unsigned char>& data)
{
    std::FILE* f = std::fopen (path.c_str(), "wb");
    if (f == nullptr)
        return;
    auto u32 = [f] (uint32_t v) { std::fwrite (&v, 4, 1, f); };
    auto u16 = [f] (uint16_t v) { std::fwrite (&v, 2, 1, f); };
    const bool extensible = shape.format == 0xFFFE;
    const uint32_t fmtBytes = extensible ? 40 : 16;
    const uint32_t dataField = shape.dataSizeField.value_or (static_cast<uint32_t> (data.size()));
    const uint16_t blockAlign = shape.blockAlign.value_or (static_cast<uint16_t> (shape.channels * (shape.bits / 8)));
    std::fwrite ("RIFF", 1, 4, f);
    // The RIFF size counts "WAVE" (4), the fmt header (8) and body, and the data chunk: 4 + 8 + 16
    // + 8 + 4096 = 4132 for 4096 bytes of plain float audio. It uses the real data size, so an
    // overridden data size field damages that field alone.
    u32 (4 + 8 + fmtBytes + (shape.dataChunk ? 8 + static_cast<uint32_t> (data.size()) : 0));
    std::fwrite ("WAVEfmt ", 1, 8, f);
    u32 (fmtBytes);
    u16 (shape.format);
    u16 (shape.channels);
    u32 (shape.rate);
    // An overridden block alignment carries through to the byte rate; by default stereo 32-bit at
    // 48000 gives 48000 x 8 = 384000.
    u32 (shape.rate * blockAlign);
    u16 (blockAlign);
    u16 (shape.bits);
    if (extensible)
    {
        // The body is 40 bytes whatever this field claims: 16 common bytes, this 2-byte field and
        // 22 bytes of extension.
        u16 (shape.extensionSize);
        u16 (shape.bits);       // valid bits
        u32 (0);                // channel mask
        u16 (shape.subFormat);  // the sub-format GUID: its first two bytes, then the standard rest
        const unsigned char rest[14] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
        std::fwrite (rest, 1, sizeof rest, f);
    }
    if (shape.dataChunk)
    {
        std::fwrite ("data", 1, 4, f);
        u32 (dataField);
        std::fwrite (data.data(), 1, data.size(), f);
    }
    std::fclose (f);
}

void writeFloatWav (const std::string& path, uint32_t rate, uint32_t channels, const std::vector<float>& interleaved)
{
    std::vector<unsigned char> bytes (interleaved.size() * 4);
    std::memcpy (bytes.data(), interleaved.data(), bytes.size());
    writeWav (path, { 3, static_cast<uint16_t> (channels), rate, 32 }, bytes);
}
} // namespace zv::drivertest
