#pragma once

#include <cstdint>
#include <string>

// The header of a RIFF WAVE file, read without trusting any of its numbers: what the file holds
// and where its samples are, or why it cannot be played.
namespace zv::host
{
enum class WavSampleFormat
{
    pcm8,    // unsigned, offset 128
    pcm16,
    pcm24,
    pcm32,
    float32,
    float64
};

struct WavLayout
{
    WavSampleFormat format = WavSampleFormat::pcm16;
    int channels = 0;
    double sampleRate = 0.0;
    int bytesPerFrame = 0;
    uint64_t dataOffset = 0;    // of the first sample in the file
    uint64_t frames = 0;        // whole frames the file holds
    std::string warning;        // set when the data chunk claims more than the file holds
};

/** Reads the header from the start of a file (`header`, `headerSize` bytes of it: at least the
    chunks up to the data chunk's header) of `fileSize` bytes. Plays what it can play: PCM of
    8, 16, 24 or 32 bits and IEEE float of 32 or 64 bits, plain or extensible, 1 to
    `maxChannels` channels, 8000 to 768000 Hz. A data chunk that claims more bytes than the
    file holds (cut short, or a length written as "unknown") is played as far as the file
    goes, with a warning. Returns the reason when the file cannot be played; empty otherwise. */
std::string readWavHeader (const uint8_t* header, uint64_t headerSize, uint64_t fileSize, int maxChannels, WavLayout& out);
} // namespace zv::host
