#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// MIDI timecode decoding shared by the plug-in and the capture application: full-frame
// messages (F0 7F 7F 01 01 hh mm ss ff F7, for every device only) and sequences of eight
// quarter-frame pieces. A sequence yields a time when piece 7 arrives and all eight pieces
// have arrived since the last time; the pieces are kept for the next sequence.
namespace zv::link
{
struct MidiTimecodeTime
{
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
    int rateCode = 1;   // 0: 24, 1: 25, 2: 30000/1001, 3: 30 fps
};

/** Frames per second of a rate code (2 bits). */
double fpsForRateCode (int code) noexcept;

/** The time of a full-frame message: at least 10 bytes starting F0 7F 7F 01 01; else none. */
std::optional<MidiTimecodeTime> decodeFullFrame (const uint8_t* bytes, size_t size) noexcept;

class QuarterFrameAssembler
{
public:
    /** One quarter-frame data byte; the assembled time when this completes a sequence. */
    std::optional<MidiTimecodeTime> add (uint8_t data) noexcept;

    /** Forgets the pieces (a full frame, a new source). */
    void reset() noexcept;

    uint8_t receivedMask() const noexcept { return received; }

private:
    std::array<int, 8> pieces {};
    uint8_t received = 0;
};
} // namespace zv::link
