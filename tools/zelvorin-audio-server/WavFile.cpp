#include "tools/zelvorin-audio-server/WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace zv::audioserver
{
namespace
{
uint32_t u32 (const unsigned char* p) { return uint32_t (p[0]) | uint32_t (p[1]) << 8 | uint32_t (p[2]) << 16 | uint32_t (p[3]) << 24; }
uint16_t u16 (const unsigned char* p) { return uint16_t (p[0] | p[1] << 8); }
} // namespace

bool readWav (const std::string& path, WavAudio& out, std::string& error)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
    {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
    {
        error = path + " is not a WAV file";
        return false;
    }

    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const unsigned char* data = nullptr;
    size_t dataSize = 0;
    for (size_t pos = 12; pos + 8 <= bytes.size();)
    {
        const unsigned char* chunk = bytes.data() + pos;
        const size_t size = u32 (chunk + 4);
        const size_t available = std::min (size, bytes.size() - pos - 8);
        if (std::memcmp (chunk, "fmt ", 4) == 0 && available >= 16)
        {
            format = u16 (chunk + 8);
            channels = u16 (chunk + 10);
            rate = u32 (chunk + 12);
            bits = u16 (chunk + 22);
            if (format == 0xFFFE && available >= 26)
                format = u16 (chunk + 8 + 24);   // the sub-format's first two bytes
        }
        else if (std::memcmp (chunk, "data", 4) == 0)
        {
            data = chunk + 8;
            dataSize = available;
        }
        pos += 8 + size + (size & 1);
    }

    const bool pcm = format == 1 && (bits == 16 || bits == 24 || bits == 32);
    const bool ieee = format == 3 && (bits == 32 || bits == 64);
    if (data == nullptr || channels == 0 || rate == 0 || ! (pcm || ieee))
    {
        error = path + ": unsupported WAV format (format " + std::to_string (format) + ", " + std::to_string (bits) + " bits)";
        return false;
    }

    const size_t width = bits / 8;
    const size_t count = dataSize / width / channels * channels;
    out.sampleRate = rate;
    out.channels = channels;
    out.samples.resize (count);
    for (size_t i = 0; i < count; ++i)
    {
        const unsigned char* p = data + i * width;
        float v = 0.0f;
        if (ieee && bits == 32)
            std::memcpy (&v, p, 4);
        else if (ieee)
        {
            double d;
            std::memcpy (&d, p, 8);
            v = static_cast<float> (d);
        }
        else if (bits == 16)
            v = static_cast<float> (int16_t (u16 (p)) / 32768.0);
        else if (bits == 24)
            v = static_cast<float> (int32_t ((uint32_t (p[0]) << 8 | uint32_t (p[1]) << 16 | uint32_t (p[2]) << 24)) / 2147483648.0);
        else
            v = static_cast<float> (int32_t (u32 (p)) / 2147483648.0);
        out.samples[i] = v;
    }
    return true;
}
} // namespace zv::audioserver
