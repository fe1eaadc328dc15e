#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::audioserver
{
/** A WAV file's audio as interleaved floats (PCM 16, 24 and 32 bits, float 32 and 64 bits,
    plain or extensible headers). */
struct WavAudio
{
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    std::vector<float> samples;

    uint64_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

/** False with a reason when the file cannot be read or is not a WAV file it understands. */
bool readWav (const std::string& path, WavAudio& out, std::string& error);
} // namespace zv::audioserver
