/*
 * Turns one tick's gathered values into the fixed-size loudness packet. Small helpers narrow
 * doubles, round offsets to half seconds and store floats lowest byte first. The encoder then
 * fills separate groups for loudness, dialogue anchor and Leq, each only when its switch is on,
 * and gathers the flags that tell a reader which groups count. Nothing is kept between calls, so
 * the bytes depend on the input alone.
 */
#include "loudness/LoudnessPacket.h"

#include "loudness/LoudnessPublisher.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zv::loudness
{
namespace
{
/** Narrowing without undefined behaviour: out-of-range finite values become infinities. */
float toF32 (double v) noexcept
{
    if (std::isnan (v))
        return std::numeric_limits<float>::quiet_NaN();
    if (v > static_cast<double> (std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::infinity();
    if (v < -static_cast<double> (std::numeric_limits<float>::max()))
        return -std::numeric_limits<float>::infinity();
    return static_cast<float> (v);
}

void putF32 (uint8_t* p, float f) noexcept
{
    uint32_t bits = 0;
    std::memcpy (&bits, &f, sizeof bits);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t> (bits >> (8 * i));
}

/** round(2 x seconds), half away from zero, clamped; NaN counts as 0. */
int halfSeconds (double offsetSeconds, int lo, int hi) noexcept
{
    const double halves = std::round (2.0 * offsetSeconds);
    // Must come before the cast: clamp lets NaN through, and converting NaN to int is undefined.
    // Infinities are fine, as clamp turns them into lo or hi.
    if (std::isnan (halves))
        return 0;
    return static_cast<int> (std::clamp (halves, static_cast<double> (lo), static_cast<double> (hi)));
}

// Indexed by the clamped Leq mode and added to valid values only; with mode 2, -30 is sent as 73.
constexpr float leqDisplayOffset[3] = { 3.0f, 0.0f, 103.0f }; // Leq(A), Leq(C), Leq(M)
} // namespace

float speechPercent (int64_t speechSubBlocks, int64_t decidedSubBlocks) noexcept
{
    if (decidedSubBlocks <= 0)
        return 0.0f;
    // Multiplying as double avoids integer overflow on large counts; 30 of 120 gives 25.
    return static_cast<float> (static_cast<double> (speechSubBlocks) * 100.0 / static_cast<double> (decidedSubBlocks));
}

double peakToDb (double linearPeak) noexcept
{
    if (! std::isfinite (linearPeak) || linearPeak <= 0.0)
        return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10 (linearPeak);
}

// For -3 s the code is -6, whose low six bits are 58; shifted left by two that is 0xE8, and 0xE9
// with post-event settling.
uint8_t offsetCodeByte (double offsetSeconds, bool postEventSettling, bool anchorSettling) noexcept
{
    const int code = halfSeconds (offsetSeconds, -16, 15);
    const auto sixBits = static_cast<uint8_t> (static_cast<unsigned> (code) & 0x3fu);
    return static_cast<uint8_t> ((sixBits << 2) | (anchorSettling ? 0x02u : 0x00u) | (postEventSettling ? 0x01u : 0x00u));
}

int8_t offsetByte (double offsetSeconds) noexcept
{
    return static_cast<int8_t> (halfSeconds (offsetSeconds, -128, 127));
}

double loudnessPacketTime (const LoudnessPacketInput& in) noexcept
{
    if ((in.loudnessOn || in.anchorActive) && std::isfinite (in.hostPositionSeconds) && in.hostPositionSeconds >= 0.0)
    {
        // max would pass NaN on, so it is caught first; the lower limit of 1 prevents division by
        // zero. At position 10 with a block of 512 at 48000 the result is about 8.505, and
        // positions near the start are held at 0.
        const double rate = std::isnan (in.sampleRate) ? 1.0 : std::max (in.sampleRate, 1.0);
        return std::max (in.hostPositionSeconds - 1.5 + static_cast<double> (in.lastBlockSize) * 0.5 / rate, 0.0);
    }
    return -1.0;
}

void encodeLoudnessPacket (const LoudnessPacketInput& in, uint8_t* dest) noexcept
{
    // Groups that are switched off keep zero bytes and so read as 0.0, not minus infinity. Only
    // the flags tell such a group from a real zero.
    std::memset (dest, 0, loudnessPacketSize);
    dest[0] = loudnessPacketType;

    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    uint8_t flags = 0;

    if (in.loudnessOn)
    {
        const double integrated = in.gatingModeIndex == 1   ? in.integratedLoudness[1]
                                : in.gatingModeIndex == 2 ? in.integratedLoudness[2]
                                                          : in.integratedLoudness[0];

        // NaN and both infinities are sent as minus infinity here and for the true peak, while the
        // integrated value and the range keep whatever toF32 yields.
        putF32 (dest + 1, std::isfinite (in.publishedLoudness) ? toF32 (in.publishedLoudness) : minusInfinity);
        putF32 (dest + 5, toF32 (integrated));
        putF32 (dest + 9, toF32 (in.range));
        putF32 (dest + 13, std::isfinite (in.truePeakDb) ? toF32 (in.truePeakDb) : minusInfinity);

        const auto offsets = profileOffsetsSeconds (in.hostProfile, in.realtimePlayback, in.lastBlockSize);
        // The first offset shares its byte with the settling bits and so has the narrower range.
        // The lowest value in the offset table, -8 s, gives code -16 and just fits; a lower one
        // would be clipped.
        dest[17] = offsetCodeByte (offsets[0], in.postEventSettling, in.anchorSettling);
        for (size_t i = 1; i < 4; ++i)
            dest[17 + i] = static_cast<uint8_t> (offsetByte (offsets[i]));

        flags |= loudnessFlagLoudnessOn | loudnessFlagLoudnessOnAlso;
    }

    if (in.anchorActive)
    {
        putF32 (dest + 21, std::isfinite (in.anchorShortTerm) ? toF32 (in.anchorShortTerm) : minusInfinity);
        putF32 (dest + 25, toF32 (in.anchorIntegrated));
        putF32 (dest + 29, in.speechPercent);
        flags |= loudnessFlagAnchorActive;
    }

    if (in.leqOn)
    {
        const int mode = std::clamp (in.leqModeIndex, 0, 2);
        float leq = -999.0f;
        float leqIntegrated = -999.0f;
        // Both values must be present or both go out as -999. Adding the offset to a missing value
        // would turn -999 into -896 in mode 2, which no longer reads as none. NaN fails the
        // comparison and also ends as -999.
        if (in.leqValue > -999.0f && in.leqIntegratedValue > -999.0f)
        {
            leq = in.leqValue + leqDisplayOffset[mode];
            leqIntegrated = in.leqIntegratedValue + leqDisplayOffset[mode];
        }
        putF32 (dest + 33, leq);
        putF32 (dest + 37, leqIntegrated);
        flags |= mode == 0 ? loudnessFlagLeqA : mode == 1 ? loudnessFlagLeqC : loudnessFlagLeqM;
    }

    // Written whatever the switches say; with only Leq on it is -1.
    putF32 (dest + 41, toF32 (loudnessPacketTime (in)));

    if (in.silenceHold)
        flags |= loudnessFlagSilenceHold;
    if (in.inputSilent)
        flags |= loudnessFlagInputSilent;
    dest[45] = flags;
}

LoudnessPacketBytes encodeLoudnessPacket (const LoudnessPacketInput& in) noexcept
{
    LoudnessPacketBytes bytes {};
    encodeLoudnessPacket (in, bytes.data());
    return bytes;
}
} // namespace zv::loudness
