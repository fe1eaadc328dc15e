/*
 * Walks a RIFF file's chunks to find the sample format and the extent of the audio, then converts
 * that audio to interleaved floats on demand. open() has to succeed before read(), which computes
 * its file position from the data offset, channel count and sample width settled there. File
 * contents are fetched by absolute offset through readAt(), so the playback cursor is position_,
 * not the descriptor's own offset. A failed open() leaves the descriptor to the destructor.
 * readWav() runs both steps for a whole file.
 */
#include "tools/zelvorin-audio-server/WavFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::audioserver
{
namespace
{
// Little-endian whatever the host's order or the pointer's alignment. Each byte is widened before
// its shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t u32 (const unsigned char* p) { return uint32_t (p[0]) | uint32_t (p[1]) << 8 | uint32_t (p[2]) << 16 | uint32_t (p[3]) << 24; }
uint16_t u16 (const unsigned char* p) { return uint16_t (p[0] | p[1] << 8); }

constexpr uint16_t kFormatPCM = 1, kFormatFloat = 3, kFormatExtensible = 0xFFFE;
constexpr int kMaxChunks = 100000;   // a file of nothing but tiny chunks is not a WAV file worth walking

/** All of `size` bytes at `offset`; false at the end of the file or on an error. */
bool readAt (int fd, uint64_t offset, void* into, size_t size)
{
    // pread may deliver fewer bytes than asked, so the loop goes on from where the last call
    // stopped.
    auto* p = static_cast<unsigned char*> (into);
    while (size > 0)
    {
        const ssize_t n = ::pread (fd, p, size, static_cast<off_t> (offset));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the end of the file and leaves errno alone; read() uses that to tell a short
        // file from a failed read.
        if (n <= 0)
            return false;
        p += n;
        offset += uint64_t (n);
        size -= size_t (n);
    }
    return true;
}

// Called once S_ISREG has failed, so the last return covers whatever kind the tests above it miss.
const char* kindOf (mode_t mode)
{
    if (S_ISDIR (mode))
        return "a folder";
    if (S_ISFIFO (mode))
        return "a pipe";
    if (S_ISCHR (mode) || S_ISBLK (mode))
        return "a device";
    if (S_ISSOCK (mode))
        return "a socket";
    return "not a regular file";
}

const char* kSupported = "(PCM of 16, 24 or 32 bits, or float of 32 or 64 bits)";
} // namespace

WavReader::~WavReader()
{
    if (fd_ >= 0)
        ::close (fd_);
}

bool WavReader::open (const std::string& path, std::string& error)
{
    path_ = path;
    // Non-blocking, so that a pipe with no writer is refused rather than waited for.
    fd_ = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0)
    {
        error = "cannot open " + path + ": " + std::strerror (errno);
        return false;
    }
    struct stat st {};
    if (::fstat (fd_, &st) != 0)
    {
        error = "cannot read " + path + ": " + std::strerror (errno);
        return false;
    }
    if (! S_ISREG (st.st_mode))
    {
        error = path + " is " + kindOf (st.st_mode) + ", not a WAV file";
        return false;
    }
    ::fcntl (fd_, F_SETFL, ::fcntl (fd_, F_GETFL) & ~O_NONBLOCK);
    const auto size = static_cast<uint64_t> (st.st_size);

    unsigned char riff[12];
    if (size < 12 || ! readAt (fd_, 0, riff, sizeof riff) || std::memcmp (riff, "RIFF", 4) != 0 || std::memcmp (riff + 8, "WAVE", 4) != 0)
    {
        error = path + " is not a WAV file (no RIFF/WAVE header)";
        return false;
    }

    unsigned char fmt[40] {};
    uint32_t fmtSize = 0;
    bool haveFormat = false, haveData = false;
    uint64_t dataSize = 0;
    uint64_t pos = 12;
    // Fewer than 8 bytes left cannot hold a chunk header and end the walk. pos is 64 bits wide, so
    // adding 32-bit chunk sizes does not wrap it.
    for (int chunks = 0; pos + 8 <= size; ++chunks)
    {
        if (chunks == kMaxChunks)
        {
            error = path + " has more than " + std::to_string (kMaxChunks) + " chunks before its audio";
            return false;
        }
        unsigned char header[8];
        if (! readAt (fd_, pos, header, sizeof header))
            break;
        const uint64_t chunkSize = u32 (header + 4);
        if (std::memcmp (header, "fmt ", 4) == 0 && ! haveFormat)
        {
            if (chunkSize < 16 || pos + 8 + 16 > size)
            {
                error = path + " has a fmt chunk of " + std::to_string (chunkSize) + " bytes (at least 16 needed)";
                return false;
            }
            // Takes no more than the buffer, the chunk or the file holds: a plain chunk of 16
            // gives 16, an extensible one of 40 gives 40.
            fmtSize = static_cast<uint32_t> (std::min<uint64_t> ({ chunkSize, sizeof fmt, size - pos - 8 }));
            if (! readAt (fd_, pos + 8, fmt, fmtSize))
                break;
            haveFormat = true;
        }
        else if (std::memcmp (header, "data", 4) == 0 && ! haveData)
        {
            // The data chunk may come before the fmt chunk; its place is noted and the walk goes
            // on until both are found.
            haveData = true;
            dataOffset_ = pos + 8;
            const uint64_t present = size - dataOffset_;
            dataSize = std::min (chunkSize, present);
            if (chunkSize > present)
            {
                warning_ = path + ": the data chunk is cut short (" + std::to_string (present) + " of " + std::to_string (chunkSize)
                         + " bytes are there); playing what there is";
                break;   // nothing can follow it
            }
        }
        if (haveFormat && haveData)
            break;
        // Chunks are padded to an even length: one of 5 bytes at 12 puts the next at 12 + 8 + 5 +
        // 1 = 26.
        pos += 8 + chunkSize + (chunkSize & 1);
    }
    if (! haveFormat)
    {
        error = path + " has no fmt chunk";
        return false;
    }
    if (! haveData)
    {
        error = path + " has no data chunk";
        return false;
    }

    uint16_t tag = u16 (fmt);
    channels_ = u16 (fmt + 2);
    rate_ = u32 (fmt + 4);
    const uint16_t blockAlign = u16 (fmt + 12);
    bits_ = u16 (fmt + 14);
    if (tag == kFormatExtensible)
    {
        // The sub-format lies at bytes 24 to 39, so all 40 bytes must have been read and the
        // declared extension must be at least 22 bytes.
        if (fmtSize < 40 || u16 (fmt + 16) < 22)
        {
            error = path + " has an extensible fmt chunk without its sub-format";
            return false;
        }
        tag = u16 (fmt + 24);   // the sub-format GUID's first two bytes
    }
    const bool pcm = tag == kFormatPCM && (bits_ == 16 || bits_ == 24 || bits_ == 32);
    float_ = tag == kFormatFloat && (bits_ == 32 || bits_ == 64);
    if (tag != kFormatPCM && tag != kFormatFloat)
    {
        char code[8];
        std::snprintf (code, sizeof code, "0x%04x", tag);
        error = path + ": WAV format " + code + " is not supported " + kSupported;
        return false;
    }
    if (! pcm && ! float_)
    {
        error = path + ": " + std::to_string (bits_) + "-bit " + (tag == kFormatPCM ? "PCM" : "float") + " is not supported " + kSupported;
        return false;
    }
    if (channels_ == 0 || channels_ > kMaxChannels)
    {
        error = path + " has " + std::to_string (channels_) + " channels; the device plays 1 to " + std::to_string (kMaxChannels);
        return false;
    }
    if (rate_ == 0)
    {
        error = path + " has a sample rate of 0 Hz";
        return false;
    }
    // read() steps by channels times sample width, so the header must agree: 2 channels of 24 bits
    // make 6. This also keeps the divisor below from being zero.
    if (blockAlign != channels_ * (bits_ / 8))
    {
        error = path + " has an inconsistent fmt chunk (" + std::to_string (blockAlign) + " bytes per frame for "
              + std::to_string (channels_) + " channels of " + std::to_string (bits_) + " bits)";
        return false;
    }
    // Rounds down, dropping an incomplete last frame: 1003 bytes at 4 per frame give 250 frames.
    frames_ = dataSize / blockAlign;
    return true;
}

uint64_t WavReader::read (float* out, uint64_t frames)
{
    // Cannot wrap below zero, as read() never moves position_ past frames_.
    const uint64_t n = std::min (frames, frames_ - position_);
    if (n == 0 || fd_ < 0)
        return 0;
    const size_t width = bits_ / 8;
    const size_t count = size_t (n) * channels_;
    scratch_.resize (count * width);
    // Cleared so that an older error is not reported when the file merely ends early.
    errno = 0;
    if (! readAt (fd_, dataOffset_ + position_ * channels_ * width, scratch_.data(), scratch_.size()))
    {
        readError_ = "cannot read " + path_ + ": " + (errno != 0 ? std::strerror (errno) : "it ended early");
        // Counts as the end, so later calls return 0 instead of trying again.
        position_ = frames_;
        return 0;
    }
    const unsigned char* p = scratch_.data();
    for (size_t i = 0; i < count; ++i, p += width)
    {
        float v;
        // Copied with memcpy because p need not be aligned for a float; 24-bit frames aside, the
        // same holds for the double below.
        if (float_ && bits_ == 32)
            std::memcpy (&v, p, 4);
        else if (float_)
        {
            double d;
            std::memcpy (&d, p, 8);
            v = static_cast<float> (d);
        }
        else if (bits_ == 16)
            v = static_cast<float> (int16_t (u16 (p)) / 32768.0);
        else if (bits_ == 24)
            v = static_cast<float> (int32_t ((uint32_t (p[0]) << 8 | uint32_t (p[1]) << 16 | uint32_t (p[2]) << 24)) / 2147483648.0);
        else
            v = static_cast<float> (int32_t (u32 (p)) / 2147483648.0);
        // Integer samples were divided by their full negative scale, so they lie from -1.0 to just
        // below 1.0. The 24-bit case fills the top three bytes to put the sign in bit 31: bytes 00
        // 00 40 become 0x40000000, which is 0.5.
        out[i] = v;
    }
    position_ += n;
    return n;
}

bool readWav (const std::string& path, WavAudio& out, std::string& error)
{
    WavReader reader;
    if (! reader.open (path, error))
        return false;
    out.sampleRate = reader.sampleRate();
    out.channels = reader.channels();
    out.samples.resize (size_t (reader.frames()) * reader.channels());
    // One read() must deliver everything; a file with no frames passes as 0 equals 0. On failure,
    // out already has its rate, channels and size set.
    if (reader.read (out.samples.data(), reader.frames()) != reader.frames())
    {
        error = reader.error();
        return false;
    }
    return true;
}
} // namespace zv::audioserver
