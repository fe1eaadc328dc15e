/*
 * Walks the chunks of a RIFF WAVE file from byte 12 to the data chunk, then judges the format met
 * on the way and fills in the layout. The format chunk has to come before the data chunk; other
 * chunks are skipped by their stated size. Reads stay within the header bytes at hand, and the
 * frame count within the file size. The layout is reset at the start and is complete only when the
 * returned text is empty, since the offset and the warning can be set before a refusal.
 */
#include "tools/halvexon-host/WavHeader.h"

#include <cstring>

namespace zv::host
{
namespace
{
// Built from single bytes, so neither the machine's byte order nor the alignment of the pointer
// matters. Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of an
// int.
uint32_t u32 (const uint8_t* p) { return uint32_t (p[0]) | uint32_t (p[1]) << 8 | uint32_t (p[2]) << 16 | uint32_t (p[3]) << 24; }
uint16_t u16 (const uint8_t* p) { return static_cast<uint16_t> (p[0] | p[1] << 8); }

constexpr uint16_t formatPcm = 1, formatFloat = 3, formatExtensible = 0xFFFE;
} // namespace

std::string readWavHeader (const uint8_t* header, uint64_t headerSize, uint64_t fileSize, int maxChannels, WavLayout& out)
{
    out = {};
    // With this, the data offset can't exceed the file size, and the subtraction that yields the
    // available bytes can't wrap.
    if (headerSize > fileSize)
        headerSize = fileSize;
    if (headerSize < 12 || std::memcmp (header, "RIFF", 4) != 0 || std::memcmp (header + 8, "WAVE", 4) != 0)
        return "not a RIFF WAVE file";

    bool haveFormat = false;
    uint16_t tag = 0, channels = 0, blockAlign = 0, bits = 0;
    uint32_t rate = 0;
    // The position has 64 bits while a chunk size has 32, so adding a huge size steps past the
    // header instead of wrapping round.
    for (uint64_t pos = 12;;)
    {
        if (pos + 8 > headerSize)
        {
            // If only the start of the file was passed in, the chunk may lie further on, so the
            // message says how far the search went.
            const auto where = headerSize < fileSize ? " in its first " + std::to_string (headerSize) + " bytes" : std::string();
            return (haveFormat ? "no data chunk" : "no format chunk") + where;
        }
        const uint8_t* chunk = header + pos;
        const uint64_t size = u32 (chunk + 4);

        if (std::memcmp (chunk, "fmt ", 4) == 0)
        {
            // The fields read below end at byte 24 of the chunk, its 8-byte header included, which
            // is what a size of 16 covers.
            if (size < 16 || pos + 8 + size > headerSize)
                return "its format chunk is cut short";
            tag = u16 (chunk + 8);
            channels = u16 (chunk + 10);
            rate = u32 (chunk + 12);
            blockAlign = u16 (chunk + 20);
            bits = u16 (chunk + 22);
            if (tag == formatExtensible)
            {
                if (size < 40)
                    return "its extensible format chunk is cut short";
                // From here on an extensible file is judged by the same tag checks as a plain one.
                tag = u16 (chunk + 8 + 24); // the sub-format's first two bytes
            }
            haveFormat = true;
        }
        else if (std::memcmp (chunk, "data", 4) == 0)
        {
            if (! haveFormat)
                return "its data chunk comes before the format chunk";
            out.dataOffset = pos + 8;
            const uint64_t available = fileSize - out.dataOffset;
            uint64_t bytes = size;
            // Say the samples start at byte 44 of a file of 1044 bytes: a claim of 4294967295 is
            // cut to 1000, with a warning.
            if (size > available)
            {
                out.warning = "the data chunk claims " + std::to_string (size) + " bytes but the file holds "
                              + std::to_string (available) + " after its header: playing those";
                bytes = available;
            }
            if (tag != formatPcm && tag != formatFloat)
                return "its samples are neither PCM nor IEEE float (format tag " + std::to_string (tag) + ")";
            if (tag == formatPcm && bits != 8 && bits != 16 && bits != 24 && bits != 32)
                return std::to_string (bits) + "-bit PCM samples (8, 16, 24 and 32 bits are read)";
            if (tag == formatFloat && bits != 32 && bits != 64)
                return std::to_string (bits) + "-bit float samples (32 and 64 bits are read)";
            if (channels < 1 || channels > maxChannels)
                return std::to_string (channels) + " channels (1 to " + std::to_string (maxChannels) + " are played)";
            if (rate < 8000 || rate > 768000)
                return "a sample rate of " + std::to_string (rate) + " Hz (8000 to 768000 Hz are played)";
            // Two channels of 24 bits have to give 6. Channels and bits are known to be non-zero
            // by now, so a match also rules out a division by zero below.
            if (blockAlign != channels * (bits / 8))
                return "a frame size of " + std::to_string (blockAlign) + " bytes where " + std::to_string (channels) + " channels of "
                       + std::to_string (bits) + " bits take " + std::to_string (channels * (bits / 8));

            out.format = tag == formatFloat ? (bits == 32 ? WavSampleFormat::float32 : WavSampleFormat::float64)
                       : bits == 8          ? WavSampleFormat::pcm8
                       : bits == 16         ? WavSampleFormat::pcm16
                       : bits == 24         ? WavSampleFormat::pcm24
                                            : WavSampleFormat::pcm32;
            out.channels = channels;
            out.sampleRate = rate;
            out.bytesPerFrame = blockAlign;
            out.frames = bytes / blockAlign;
            // A warning about a short file is kept in preference to this one. With frames of 4
            // bytes, 1001 bytes give 250 frames and one byte left over.
            if (out.warning.empty() && bytes % blockAlign != 0)
                out.warning = "the data chunk ends inside a frame: playing the whole frames";
            return {};
        }
        // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
}
} // namespace zv::host
