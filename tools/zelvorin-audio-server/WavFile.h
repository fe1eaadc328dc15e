#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::audioserver
{
/** Reads a WAV file's audio as interleaved floats, a few frames at a time: PCM of 16, 24 and 32
    bits, IEEE float of 32 and 64 bits, plain or extensible headers, 1 to 32 channels. Only a
    regular file is read (a folder, a device or a pipe is refused before anything is read from
    it), and only its headers are read by open(). */
class WavReader
{
public:
    static constexpr uint32_t kMaxChannels = 32;

    WavReader() = default;
    ~WavReader();
    WavReader (const WavReader&) = delete;
    WavReader& operator= (const WavReader&) = delete;

    /** False with a one-line reason (naming the file) when it cannot be played. */
    bool open (const std::string& path, std::string& error);

    uint32_t sampleRate() const noexcept { return rate_; }
    uint32_t channels() const noexcept { return channels_; }
    /** Frames of the data chunk the file holds. */
    uint64_t frames() const noexcept { return frames_; }
    /** A remark on a file that plays but is damaged (a data chunk cut short); empty when none. */
    const std::string& warning() const noexcept { return warning_; }

    /** The next frames (at most `frames`) into `out` (channels() values per frame); returns
        how many were read, 0 at the end or after a read error (see error()). */
    uint64_t read (float* out, uint64_t frames);
    const std::string& error() const noexcept { return readError_; }

private:
    int fd_ = -1;
    std::string path_;
    uint32_t rate_ = 0, channels_ = 0, bits_ = 0;
    bool float_ = false;
    uint64_t dataOffset_ = 0, frames_ = 0, position_ = 0;
    std::string warning_, readError_;
    std::vector<unsigned char> scratch_;
};

/** A WAV file's audio as interleaved floats, whole (the tests' players). */
struct WavAudio
{
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    std::vector<float> samples;

    uint64_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

/** False with a reason when the file cannot be read as WavReader reads it. */
bool readWav (const std::string& path, WavAudio& out, std::string& error);
} // namespace zv::audioserver
