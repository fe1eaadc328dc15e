/*
 * Checks the 46-byte loudness packet byte for byte against values worked out by hand. A
 * LoudnessPacketInput is filled, often from one loudness-only baseline that the test then alters,
 * and encodeLoudnessPacket turns it into bytes that are compared whole or in slices. Whole packets
 * are described as runs laid over zeros, so a field written while its part is off shows up as a
 * difference. The helpers for time, peak level, speech percentage, offset codes and the decision
 * to send are also called directly for their edge cases.
 */
#include "loudness/LoudnessPacket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace zv::loudness;

// Expected bytes are written out by hand: f32 values little-endian (for example -23.0f is
// 0xC1B80000, sent as 00 00 B8 C1).
namespace
{
constexpr double inf = std::numeric_limits<double>::infinity();

std::vector<uint8_t> bytesOf (const LoudnessPacketBytes& p) { return { p.begin(), p.end() }; }

/** The bytes of one expected packet: 46 zeros with the given runs laid over them. */
struct Expected
{
    // The round brackets matter: braces around 46 and 0 would make a vector of two elements
    // instead of 46 zeros.
    std::vector<uint8_t> bytes = std::vector<uint8_t> (46, 0);

    // Returns itself so that runs can be chained, even on a temporary. The bounds-checked access
    // throws if a run passes byte 45, so a wrong offset fails the test instead of writing outside
    // the vector.
    Expected& at (size_t offset, std::initializer_list<uint8_t> run)
    {
        for (auto b : run)
            bytes.at (offset++) = b;
        return *this;
    }
};

// Baseline with only loudness on. Several other tests copy it and change a few members, so a new
// number here alters their expected bytes too.
LoudnessPacketInput loudnessOnly()
{
    LoudnessPacketInput in;
    in.loudnessOn = true;
    in.anchorActive = false;
    in.leqOn = false;
    in.publishedLoudness = -23.0;
    // Three different values, so the packet shows which one gatingModeIndex picked: index 1 gives
    // -22, index 2 gives -16.
    in.integratedLoudness = { -24.0, -22.0, -16.0 };
    in.gatingModeIndex = 1; // G8
    in.range = 6.5;
    in.truePeakDb = -1.0;
    in.hostProfile = 0;
    in.lastBlockSize = 256;
    in.hostPositionSeconds = 12.0;
    in.sampleRate = 1024.0; // 256 x 0.5 / 1024 = 0.125 s
    // Values of the switched-off parts must not leak into the packet.
    in.anchorShortTerm = -30.0;
    in.anchorIntegrated = -30.0;
    in.speechPercent = 50.0f;
    in.leqValue = -20.0f;
    in.leqIntegratedValue = -20.0f;
    return in;
}
} // namespace

// Bytes 21 to 40 must stay zero although the input holds anchor, speech and Leq numbers. Byte 45
// is 0x21 because loudness alone sets both bit 0 and bit 5.
TEST (LoudnessPacket, LoudnessOnly)
{
    const auto expected = Expected {}
                              .at (0, { 0xD5 })
                              .at (1, { 0x00, 0x00, 0xB8, 0xC1 })   // -23
                              .at (5, { 0x00, 0x00, 0xB0, 0xC1 })   // -22: G8
                              .at (9, { 0x00, 0x00, 0xD0, 0x40 })   // 6.5
                              .at (13, { 0x00, 0x00, 0x80, 0xBF })  // -1
                              .at (17, { 0xC8, 0xF8, 0xF6, 0xF5 })  // -14 << 2, -8, -10, -11
                              .at (41, { 0x00, 0x00, 0x2A, 0x41 })  // 12 - 1.5 + 0.125 = 10.625
                              .at (45, { 0x21 });
    EXPECT_EQ (bytesOf (encodeLoudnessPacket (loudnessOnly())), expected.bytes);

    // Two bytes longer than a packet and filled with 0xAA, so a write past the end, even of a
    // zero, is noticed.
    uint8_t buffer[48];
    std::fill (std::begin (buffer), std::end (buffer), 0xAA);
    encodeLoudnessPacket (loudnessOnly(), buffer);
    EXPECT_EQ (std::vector<uint8_t> (buffer, buffer + 46), expected.bytes);
    EXPECT_EQ (buffer[46], 0xAA); // writes exactly 46 bytes
}

// Byte 17 packs two things: -1 s is -2 half seconds, shifted left by two to 0xF8, and both
// settling flags fill the low bits to give 0xFB. Byte 45 is 0xE7: bits 0 and 5 for loudness, 1 for
// the anchor, 2 for Leq(A), 6 for the hold and 7 for silent input.
TEST (LoudnessPacket, EverythingOn)
{
    LoudnessPacketInput in = loudnessOnly();
    in.anchorActive = true;
    in.leqOn = true;
    in.leqModeIndex = 0; // Leq(A): +3
    in.publishedLoudness = std::nan ("");
    in.gatingModeIndex = 2; // Ungated
    in.range = 0.0;
    in.truePeakDb = -inf;
    in.postEventSettling = true;
    in.anchorSettling = true;
    in.hostProfile = 2;
    in.realtimePlayback = true; // row 1 whatever the profile
    in.lastBlockSize = 1024;    // +2.0 s
    in.anchorShortTerm = -24.0;
    in.anchorIntegrated = -23.0;
    in.speechPercent = speechPercent (1, 4);
    in.leqValue = -20.0f;
    in.leqIntegratedValue = -26.0f;
    in.hostPositionSeconds = 3.0;
    in.sampleRate = 2048.0; // 1024 x 0.5 / 2048 = 0.25 s
    in.silenceHold = true;
    in.inputSilent = true;

    const auto expected = Expected {}
                              .at (0, { 0xD5 })
                              .at (1, { 0x00, 0x00, 0x80, 0xFF })   // NaN -> minus infinity
                              .at (5, { 0x00, 0x00, 0x80, 0xC1 })   // -16: Ungated
                              .at (9, { 0x00, 0x00, 0x00, 0x00 })   // range 0
                              .at (13, { 0x00, 0x00, 0x80, 0xFF })  // no true peak
                              .at (17, { 0xFB, 0x00, 0xFD, 0xFC })  // (-2 << 2) | 3, 0, -3, -4
                              .at (21, { 0x00, 0x00, 0xC0, 0xC1 })  // -24
                              .at (25, { 0x00, 0x00, 0xB8, 0xC1 })  // -23
                              .at (29, { 0x00, 0x00, 0xC8, 0x41 })  // 25 %
                              .at (33, { 0x00, 0x00, 0x88, 0xC1 })  // -20 + 3 = -17
                              .at (37, { 0x00, 0x00, 0xB8, 0xC1 })  // -26 + 3 = -23
                              .at (41, { 0x00, 0x00, 0xE0, 0x3F })  // 3 - 1.5 + 0.25 = 1.75
                              .at (45, { 0xE7 });
    EXPECT_EQ (bytesOf (encodeLoudnessPacket (in)), expected.bytes);
}

// With loudness and anchor both off, bytes 1 to 32 are plain zeros, not minus infinity, and the
// time is -1. The Leq offset follows the mode: +103 for index 2, none for index 1, and index 7
// behaves like 2.
TEST (LoudnessPacket, LeqOffsetsAndTheMinus999Mark)
{
    LoudnessPacketInput in = loudnessOnly();
    in.loudnessOn = false;
    in.leqOn = true;
    in.leqModeIndex = 2;
    in.leqValue = -20.0f;
    in.leqIntegratedValue = -30.0f;

    // Leq(M) alone: +103, no time (neither loudness nor anchor on), only bit 4.
    auto expected = Expected {}
                        .at (0, { 0xD5 })
                        .at (33, { 0x00, 0x00, 0xA6, 0x42 }) // 83
                        .at (37, { 0x00, 0x00, 0x92, 0x42 }) // 73
                        .at (41, { 0x00, 0x00, 0x80, 0xBF }) // -1
                        .at (45, { 0x10 });
    EXPECT_EQ (bytesOf (encodeLoudnessPacket (in)), expected.bytes);

    in.leqModeIndex = 7; // clamped to Leq(M)
    EXPECT_EQ (bytesOf (encodeLoudnessPacket (in)), expected.bytes);

    // Leq(C): no offset, bit 3.
    in.leqModeIndex = 1;
    auto p = encodeLoudnessPacket (in);
    EXPECT_EQ (std::vector<uint8_t> (p.begin() + 33, p.begin() + 41),
               (std::vector<uint8_t> { 0x00, 0x00, 0xA0, 0xC1, 0x00, 0x00, 0xF0, 0xC1 })); // -20, -30
    EXPECT_EQ (p[45], 0x08);

    // Either value at or below -999 sends -999 (0xC479C000) in both.
    in.leqModeIndex = 2;
    // One pair puts only the first value at the limit, the other only the second value below it.
    // The mark goes out without the mode's offset; adding 103 would send -896 instead.
    for (auto [value, integrated] : { std::pair { -999.0f, -30.0f }, std::pair { -20.0f, -999.5f } })
    {
        in.leqValue = value;
        in.leqIntegratedValue = integrated;
        p = encodeLoudnessPacket (in);
        EXPECT_EQ (std::vector<uint8_t> (p.begin() + 33, p.begin() + 41),
                   (std::vector<uint8_t> { 0x00, 0xC0, 0x79, 0xC4, 0x00, 0xC0, 0x79, 0xC4 }));
    }
}

// NaN, plus infinity and minus infinity all end as the bytes 00 00 80 FF. Speech is the exception:
// 3 of 0 counts as 0 percent and goes out as zeros.
TEST (LoudnessPacket, MinusInfinityEncodings)
{
    LoudnessPacketInput in = loudnessOnly();
    in.anchorActive = true;
    in.publishedLoudness = inf;          // not finite: minus infinity
    in.integratedLoudness = { -inf, -inf, -inf };
    in.truePeakDb = std::nan ("");
    in.anchorShortTerm = std::nan ("");
    in.anchorIntegrated = -inf;
    in.speechPercent = speechPercent (3, 0);

    const auto p = encodeLoudnessPacket (in);
    const std::vector<uint8_t> minusInfinity { 0x00, 0x00, 0x80, 0xFF };
    for (size_t offset : { 1u, 5u, 13u, 21u, 25u })
        EXPECT_EQ (std::vector<uint8_t> (p.begin() + offset, p.begin() + offset + 4), minusInfinity) << offset;
    EXPECT_EQ (std::vector<uint8_t> (p.begin() + 29, p.begin() + 33), (std::vector<uint8_t> { 0, 0, 0, 0 }));

    // The time falls back to -1 without a usable host position, and is floored at 0.
    in.hostPositionSeconds = -1.0;
    EXPECT_EQ (loudnessPacketTime (in), -1.0);
    in.hostPositionSeconds = inf;
    EXPECT_EQ (loudnessPacketTime (in), -1.0);
    in.hostPositionSeconds = 1.0;
    // 1 - 1.5 + 0.125 is -0.375, raised to 0, which stays distinct from the -1 for no time. Exact
    // comparison works because these fractions are exact in binary.
    EXPECT_EQ (loudnessPacketTime (in), 0.0);
    in.loudnessOn = false;
    in.hostPositionSeconds = 12.0;
    EXPECT_EQ (loudnessPacketTime (in), 10.625); // the anchor alone also carries the time

    EXPECT_EQ (peakToDb (0.0), -inf);
    EXPECT_EQ (peakToDb (-0.5), -inf);
    EXPECT_NEAR (peakToDb (0.5), -6.0206, 1e-4);
}

TEST (LoudnessPacket, OffsetCodeForEachRowAndBlockSize)
{
    struct Case
    {
        uint8_t profile;
        bool realtime;
        int blockSize;
        std::array<uint8_t, 4> bytes; // 17..20
    };
    // Half seconds: byte 17 as six bits over bits 7..2, bytes 18..20 as i8.
    const Case cases[] {
        { 0, false, 256, { 0xC8, 0xF8, 0xF6, 0xF5 } },  // -14, -8, -10, -11
        { 0, false, 512, { 0xE8, 0x00, 0xFE, 0xFD } },  // -6, 0, -2, -3
        { 0, false, 513, { 0xF0, 0x02, 0x00, 0xFF } },  // -4, 2, 0, -1
        { 0, false, 2048, { 0xF8, 0x04, 0x02, 0x01 } }, // -2, 4, 2, 1
        { 1, false, 384, { 0xC0, 0xF2, 0xEF, 0xEE } },  // -16, -14, -17, -18
        { 1, false, 2000, { 0xFC, 0x01, 0xFE, 0xFD } }, // -1, 1, -2, -3
        { 2, false, 256, { 0xE0, 0x01, 0xFF, 0xFE } },  // -8, 1, -1, -2
        { 2, true, 896, { 0xF0, 0xFE, 0xFB, 0xFA } },   // row 1: -4, -2, -5, -6
        { 3, false, 1536, { 0xF0, 0xFC, 0xFB, 0xFA } }, // -4, -4, -5, -6
        { 3, false, 512, { 0xE0, 0xF8, 0xF7, 0xF6 } },  // -8, -8, -9, -10
        { 5, false, 100, { 0xC0, 0xF0, 0xEF, 0xEE } },  // -16, -16, -17, -18
    };
    for (const auto& c : cases)
    {
        LoudnessPacketInput in = loudnessOnly();
        in.hostProfile = c.profile;
        in.realtimePlayback = c.realtime;
        in.lastBlockSize = c.blockSize;
        const auto p = encodeLoudnessPacket (in);
        EXPECT_EQ ((std::array<uint8_t, 4> { p[17], p[18], p[19], p[20] }), c.bytes)
            << int (c.profile) << " " << c.realtime << " " << c.blockSize;
    }

    // The two settling flags sit in bits 0 and 1.
    EXPECT_EQ (offsetCodeByte (-3.0, true, false), 0xE9);
    // -3 s is -6 half seconds, shifted to 0xE8; the first flag adds 1, the second adds 2.
    EXPECT_EQ (offsetCodeByte (-3.0, false, true), 0xEA);

    // Clamping: six bits hold -16..15, a byte -128..127; halves round away from zero.
    EXPECT_EQ (offsetCodeByte (20.0, false, false), 0x3C);
    // -20 s would be -40 half seconds; it is held at -16 and shifted to 0xC0, just as 20 s is held
    // at 15 and becomes 0x3C.
    EXPECT_EQ (offsetCodeByte (-20.0, false, false), 0xC0);
    EXPECT_EQ (offsetByte (100.0), 127);
    EXPECT_EQ (offsetByte (-100.0), -128);
    EXPECT_EQ (offsetByte (0.25), 1);
    EXPECT_EQ (offsetByte (-0.25), -1);
}

// Loudness owns bits 0 and 5, the anchor bit 1, the Leq mode one of bits 2 to 4, the hold bit 6
// and silent input bit 7. Rows with Leq off still hold mode 2, which shows that the mode alone
// does not set 0x10.
TEST (LoudnessPacket, FlagsOfByte45)
{
    struct Case
    {
        bool loudness, anchor, leq;
        int leqMode;
        bool hold, silent;
        uint8_t flags;
    };
    const Case cases[] {
        { true, false, false, 2, false, false, 0x21 },
        { false, true, false, 2, false, false, 0x02 },
        { false, false, true, 0, false, false, 0x04 },
        { false, false, true, 1, false, false, 0x08 },
        { false, false, true, 2, false, false, 0x10 },
        { false, false, false, 2, true, false, 0x40 },
        { false, false, false, 2, false, true, 0x80 },
        { true, true, true, 1, true, true, 0xEB },
    };
    for (const auto& c : cases)
    {
        LoudnessPacketInput in;
        in.loudnessOn = c.loudness;
        in.anchorActive = c.anchor;
        in.leqOn = c.leq;
        in.leqModeIndex = c.leqMode;
        in.silenceHold = c.hold;
        in.inputSilent = c.silent;
        EXPECT_EQ (encodeLoudnessPacket (in)[45], c.flags) << int (c.flags);
    }
}

// One true argument is enough to want a packet; only three false ones send nothing.
TEST (LoudnessPacket, WhenATickSendsNothing)
{
    EXPECT_FALSE (loudnessPacketWanted (false, false, false));
    EXPECT_TRUE (loudnessPacketWanted (false, false, true));
    EXPECT_TRUE (loudnessPacketWanted (false, true, false));
    EXPECT_TRUE (loudnessPacketWanted (true, false, false));

    // The limit is exclusive: a difference of 150 still counts as running, 151 is idle.
    EXPECT_FALSE (audioCallbackIdle (10150, 10000));
    EXPECT_TRUE (audioCallbackIdle (10151, 10000));

    EXPECT_EQ (speechPercent (0, 0), 0.0f);
    EXPECT_EQ (speechPercent (1, 3), static_cast<float> (100.0 / 3.0));
}
