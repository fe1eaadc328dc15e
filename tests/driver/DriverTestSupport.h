#pragma once

#include "shared/AudioRing.h"
#include "shared/DriverConfig.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zv::drivertest
{
/** Gives this test its own shared-memory names and sentinel path (through the test name
    suffix the driver reads), and removes what they name when it ends. */
class ScopedObjectNames
{
public:
    ScopedObjectNames();
    ~ScopedObjectNames();
    ScopedObjectNames (const ScopedObjectNames&) = delete;
    ScopedObjectNames& operator= (const ScopedObjectNames&) = delete;

    const std::string& suffix() const { return suffix_; }
    std::string ringName() const;
    std::string configName() const;
    std::string sentinelPath() const;

    /** Removes the objects (also done at the end). */
    void removeAll() const;

private:
    std::string suffix_;
};

/** A shared-memory object mapped by name the way another process maps it. */
class MappedObject
{
public:
    /** Opens an existing object read-write without creating it; maps all of it. */
    explicit MappedObject (const std::string& name);
    ~MappedObject();
    MappedObject (const MappedObject&) = delete;
    MappedObject& operator= (const MappedObject&) = delete;

    bool valid() const { return data_ != nullptr; }
    size_t size() const { return size_; }
    mode_t mode() const { return mode_; }
    ino_t inode() const { return inode_; }
    unsigned char* bytes() const { return static_cast<unsigned char*> (data_); }

    template <typename T>
    T* as() const
    {
        return reinterpret_cast<T*> (data_);
    }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
    mode_t mode_ = 0;
    ino_t inode_ = 0;
};

/** Creates (or replaces) an object of the given size filled with one byte. */
void createObject (const std::string& name, size_t size, unsigned char fill, mode_t mode = 0600);

/** Reads a whole file; empty when it cannot be read. */
std::string readFile (const std::string& path);

/** Collects the driver's log lines while it exists. */
class LogLines
{
public:
    LogLines();
    ~LogLines();
    std::vector<std::string> lines() const;
    bool contains (const std::string& fragment) const;
    size_t count (const std::string& fragment) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

/** Interleaved frames of a sine per channel: channel c has amplitude amp[c] and phase
    offset phase[c] (radians); frame index from `first`. */
std::vector<float> sineFrames (double frequency, double rate, uint32_t channels, uint64_t first, uint32_t frames,
                               const std::vector<double>& amplitude, const std::vector<double>& phase);

/** Reads the next block the way the capture application's reader does: copies it out and
    advances readIndex. False when the ring is empty. */
struct ReadBlock
{
    uint32_t frames = 0, channels = 0, sampleRate = 0, sequence = 0;
    std::vector<float> samples;
};
bool readNextBlock (zv::ring::AudioShmRing& ring, ReadBlock& out);

/** The header of a WAV file as a test writes it (right by default, each field open to damage). */
struct WavShape
{
    WavShape() = default;
    WavShape (uint16_t formatTag, uint16_t channelCount, uint32_t sampleRate, uint16_t bitsPerSample)
        : format (formatTag), channels (channelCount), rate (sampleRate), bits (bitsPerSample)
    {
    }

    uint16_t format = 3;       // 1 PCM, 3 float, 0xFFFE extensible
    uint16_t channels = 2;
    uint32_t rate = 48000;
    uint16_t bits = 32;
    std::optional<uint16_t> blockAlign;      // channels x bytes per sample unless given
    uint16_t extensionSize = 22;             // extensible: the extension's size
    uint16_t subFormat = 3;                  // extensible: the sub-format's tag
    bool dataChunk = true;
    std::optional<uint32_t> dataSizeField;   // the data chunk's size field, unless the data's size
};

/** A WAV file of this header and these bytes of audio (little-endian). */
void writeWav (const std::string& path, const WavShape& shape, const std::vector<unsigned char>& data);

/** A little-endian 32-bit float WAV file. */
void writeFloatWav (const std::string& path, uint32_t rate, uint32_t channels, const std::vector<float>& interleaved);
} // namespace zv::drivertest
