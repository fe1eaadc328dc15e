/*
 * Decodes MIDI timecode from whole full-frame messages or from quarter-frame bytes gathered over
 * several calls. Both give a MidiTimecodeTime, whose rateCode fpsForRateCode turns into frames per
 * second.
 */
#include "link/MidiTimecode.h"

namespace zv::link
{
double fpsForRateCode (int code) noexcept
{
    switch (code & 3)
    {
        case 0: return 24.0;
        case 1: return 25.0;
        case 2: return 30000.0 / 1001.0;
        default: return 30.0;
    }
}

std::optional<MidiTimecodeTime> decodeFullFrame (const uint8_t* b, size_t n) noexcept
{
    if (b == nullptr || n < 10 || b[0] != 0xF0 || b[1] != 0x7F || b[2] != 0x7F || b[3] != 0x01 || b[4] != 0x01)
        return std::nullopt;
    MidiTimecodeTime t;
    t.hours = b[5] & 0x1F;
    t.rateCode = (b[5] >> 5) & 3;
    t.minutes = b[6] & 0x3F;
    t.seconds = b[7] & 0x3F;
    t.frames = b[8] & 0x1F;
    return t;
}

std::optional<MidiTimecodeTime> QuarterFrameAssembler::add (uint8_t data) noexcept
{
    const int n = (data >> 4) & 7;
    pieces[static_cast<size_t> (n)] = data & 0x0F;
    received = static_cast<uint8_t> (received | (1u << n));
    // The mask survives an incomplete sequence: after a start at piece 4 the first piece 7 yields
    // nothing, and the following run of 0 to 7 yields a time.
    if (n != 7 || received != 0xFF)
        return std::nullopt;
    const auto& p = pieces;
    MidiTimecodeTime t;
    t.frames = p[0] | ((p[1] << 4) & 0x10);
    t.seconds = p[2] | ((p[3] << 4) & 0x70);
    t.minutes = p[4] | ((p[5] << 4) & 0x70);
    t.hours = p[6] | ((p[7] << 4) & 0x10);
    // Bit 0 of piece 7 is the top bit of the hours, so the rate begins at bit 1.
    t.rateCode = (p[7] >> 1) & 3;
    received = 0;
    return t;
}

void QuarterFrameAssembler::reset() noexcept
{
    pieces.fill (0);
    received = 0;
}
} // namespace zv::link
