#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

// The 46-byte loudness packet (type 0xD5) that the publisher sends every 250 ms, as a pure
// encoder: the timer gathers everything the packet reads into LoudnessPacketInput and the
// encoder lays out the bytes (little-endian f32 values, unwritten bytes zero).
namespace zv::loudness
{
inline constexpr uint8_t loudnessPacketType = 0xD5;
inline constexpr size_t loudnessPacketSize = 46;

using LoudnessPacketBytes = std::array<uint8_t, loudnessPacketSize>;

/** Flags of byte 45. */
enum LoudnessPacketFlags : uint8_t
{
    loudnessFlagLoudnessOn = 0x01,
    loudnessFlagAnchorActive = 0x02,
    loudnessFlagLeqA = 0x04,
    loudnessFlagLeqC = 0x08,
    loudnessFlagLeqM = 0x10,
    loudnessFlagLoudnessOnAlso = 0x20,
    loudnessFlagSilenceHold = 0x40,
    loudnessFlagInputSilent = 0x80
};

struct LoudnessPacketInput
{
    static constexpr double none = -std::numeric_limits<double>::infinity();

    // Switches
    bool loudnessOn = true;   ///< loudnessEnabled above 0.5, or the parameter is missing
    bool anchorActive = true; ///< dialogueAnchorActive
    bool leqOn = false;       ///< leqEnabled above 0.5
    int leqModeIndex = 2;     ///< 0 Leq(A), 1 Leq(C), 2 Leq(M); clamped to 0..2

    // Programme loudness (loudness on only)
    double publishedLoudness = none;
    std::array<double, 3> integratedLoudness { none, none, none }; ///< G10, G8, Ungated
    int gatingModeIndex = 0;  ///< 1 G8, 2 Ungated, anything else G10
    double range = 0.0;       ///< computed this tick, 0 when the computation failed
    double truePeakDb = none; ///< maximum true / sample peak in dBTP, minus infinity for none

    // Offset code (loudness on only)
    bool postEventSettling = false;   ///< postEventTicks was above 0 at the start of the tick
    bool anchorSettling = false;      ///< anchorSettleTicks was above 0 at the start of the tick
    uint8_t hostProfile = 0;
    bool realtimePlayback = false;
    int lastBlockSize = 512;

    // Dialogue anchor (anchor active only); minus infinity without a meter
    double anchorShortTerm = none;
    double anchorIntegrated = none;
    float speechPercent = 0.0f; ///< see speechPercent()

    // Leq (Leq on only), dB, -999 for none
    float leqValue = -999.0f;
    float leqIntegratedValue = -999.0f;

    // Time of the values
    double hostPositionSeconds = -1.0;
    double sampleRate = 48000.0;

    // State flags
    bool silenceHold = false;
    bool inputSilent = false;
};

/** Whether a tick sends a packet at all: loudness, the dialogue anchor or Leq is on. */
inline bool loudnessPacketWanted (bool loudnessOn, bool anchorActive, bool leqOn) noexcept
{
    return loudnessOn || anchorActive || leqOn;
}

/** The audio callback has been idle long enough (151 ms) that a tick publishes nothing. */
inline bool audioCallbackIdle (int64_t nowMs, int64_t lastProcessBlockTimeMs) noexcept
{
    return nowMs - lastProcessBlockTimeMs >= 151;
}

/** speechSubBlocks x 100 / decidedSubBlocks, 0 while nothing was decided. */
float speechPercent (int64_t speechSubBlocks, int64_t decidedSubBlocks) noexcept;

/** 20 log10 of a linear peak; minus infinity for 0, negative or non-finite peaks. */
double peakToDb (double linearPeak) noexcept;

/** Byte 17: bits 7..2 the offset in half seconds (6-bit two's complement, -16..15), bit 0
    post-event settling, bit 1 anchor settling. */
uint8_t offsetCodeByte (double offsetSeconds, bool postEventSettling, bool anchorSettling) noexcept;

/** Bytes 18..20: an offset in half seconds as i8 (-128..127). */
int8_t offsetByte (double offsetSeconds) noexcept;

/** Host time carried in bytes 41..44. */
double loudnessPacketTime (const LoudnessPacketInput& in) noexcept;

/** Writes the 46 bytes into dest (which must hold loudnessPacketSize bytes). */
void encodeLoudnessPacket (const LoudnessPacketInput& in, uint8_t* dest) noexcept;
LoudnessPacketBytes encodeLoudnessPacket (const LoudnessPacketInput& in) noexcept;
} // namespace zv::loudness
