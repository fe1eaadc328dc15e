/*
 * Checks the binary packets for the meter. For levels, a pair plan chooses which channels travel
 * together and the first type byte, and encodeMeterPairs applies it to a MeterFrame of channel
 * readings, filling a batch with one packet per pair. Goniometer, timecode and spectrum encoders
 * write into a buffer of the caller; where they can refuse, they return 0. Expected bytes are
 * written out in full and many packets also go through decodePacket, so encoder and decoder have
 * to change together. The plugin and capture flavours differ in rounding, clamping and pairing.
 */
#include "link/MeterPackets.h"
#include "link/PacketDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zv::link
{
namespace
{
using Bytes = std::vector<uint8_t>;

Bytes bytesOf (const uint8_t* data, size_t size)
{
    return Bytes (data, data + size);
}

// Copies only the size recorded for this packet, as the first packet of a batch is one byte longer
// than the others.
Bytes packetOf (const MeterPairBatch& batch, int i)
{
    return bytesOf (batch.packets[static_cast<size_t> (i)].data(), batch.sizes[static_cast<size_t> (i)]);
}

struct LevelCase
{
    float level;
    int plugin;
    int capture;
};

// Full scale is 3200. The plugin clamps there, the capture build only at 4095, the largest 12-bit
// value: 1.2 x 3200 = 3840 still fits, 2.0 x 3200 = 6400 does not. NaN has to become 0, since
// converting it to an integer is undefined.
TEST (MeterPairEncoding, LevelValuesClampAndRoundPerFlavour)
{
    const LevelCase cases[] = {
        { 1.0f, 3200, 3200 },
        { 0.5f, 1600, 1600 },
        { 0.0f, 0, 0 },
        { -0.25f, 0, 0 },
        { 1.2f, 3200, 3840 },          // above full scale: the capture build keeps it distinct
        { 2.0f, 3200, 4095 },
        { 1.0f / 256.0f, 12, 13 },     // 12.5: ties to even, or +0.5 and truncate
        { 3.0f / 256.0f, 38, 38 },     // 37.5
        { std::numeric_limits<float>::quiet_NaN(), 0, 0 },
        { std::numeric_limits<float>::infinity(), 3200, 4095 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (levelValue (c.level, EncoderFlavour::plugin), c.plugin) << c.level;
        EXPECT_EQ (levelValue (c.level, EncoderFlavour::capture), c.capture) << c.level;
    }
}

// The scale is reversed: (1 - c) x 127.5, so +1 gives 0, 0.2 gives 102 and -1 gives 255. Zero
// gives 127.5, which both rounding rules take to 128, so the flavours agree.
TEST (MeterPairEncoding, CorrelationBytesSpanTheByteAndSaturate)
{
    for (const auto flavour : { EncoderFlavour::plugin, EncoderFlavour::capture })
    {
        EXPECT_EQ (correlationByte (1.0f, flavour), 0);
        EXPECT_EQ (correlationByte (0.0f, flavour), 128);
        EXPECT_EQ (correlationByte (-1.0f, flavour), 255);
        EXPECT_EQ (correlationByte (0.2f, flavour), 102);
        EXPECT_EQ (correlationByte (3.0f, flavour), 0);
        EXPECT_EQ (correlationByte (-3.0f, flavour), 255);
        EXPECT_EQ (correlationByte (std::numeric_limits<float>::quiet_NaN(), flavour), 0);
    }
}

// The upper eight bits of each value fill bytes 1 to 4. Byte 5 holds bits 3..2 of the values:
// 0x64D ends in 1101, giving 11 at the top, and 6 is 0110, giving 01 in bits 3..2, together 0xC4.
// The correlations follow in bytes 7 and 8, and the layout byte is added only when the flag is
// true.
TEST (MeterPairEncoding, PacksHighBytesLowBitsCorrelationAndLayout)
{
    // RMS a 1613 = 0x64D, RMS b 6 = 0x006, peak a 3200 = 0xC80, peak b 800 = 0x320.
    PairValues v;
    // Dividing by 3200 lets the test pick the encoded value directly.
    v.rmsA = 1613.0f / 3200.0f;
    v.rmsB = 6.0f / 3200.0f;
    v.peakA = 1.0f;
    v.peakB = 0.25f;
    v.correlationA = 1.0f;
    v.correlationB = -1.0f;

    uint8_t out[10] = {};
    ASSERT_EQ (encodeMeterPair (v, 0xE1, true, 2, EncoderFlavour::plugin, out, sizeof (out)), 10u);
    EXPECT_EQ (bytesOf (out, 10), (Bytes { 0xE1, 0x64, 0x00, 0xC8, 0x32, 0xC4, 0x00, 0x00, 0xFF, 0x02 }));

    uint8_t later[9] = {};
    ASSERT_EQ (encodeMeterPair (v, 0xE2, false, 2, EncoderFlavour::plugin, later, sizeof (later)), 9u);
    EXPECT_EQ (bytesOf (later, 9), (Bytes { 0xE2, 0x64, 0x00, 0xC8, 0x32, 0xC4, 0x00, 0x00, 0xFF }));

    // Too small a buffer is refused rather than overrun.
    EXPECT_EQ (encodeMeterPair (v, 0xE1, true, 2, EncoderFlavour::plugin, out, 9), 0u);

    // The decoder rebuilds the values without their two lowest bits.
    const auto decoded = decodePacket (out, 10);
    ASSERT_EQ (decoded.kind, PacketKind::meterPair);
    // 0x64D loses its lowest bit and 6 becomes 4; 3200 and 800 are multiples of 4 and come back
    // exact.
    EXPECT_EQ (decoded.meterPair.rmsA, 0x64C);
    EXPECT_EQ (decoded.meterPair.rmsB, 0x004);
    EXPECT_EQ (decoded.meterPair.peakA, 3200);
    EXPECT_EQ (decoded.meterPair.peakB, 800);
    EXPECT_EQ (decoded.meterPair.layoutMode, 2);
    EXPECT_TRUE (decoded.meterPair.hasLayout);
}

// The limit is an RMS of 1.0e-4, inclusive, and one channel that reaches it is enough for both
// correlations. Below it both bytes are 0, the same byte that a correlation of +1 gives.
TEST (MeterPairEncoding, CorrelationIsSentOnlyWhenEitherChannelHasSignal)
{
    PairValues v;
    v.correlationA = 0.0f;
    v.correlationB = -1.0f;
    v.rmsA = 0.99e-4f;
    v.rmsB = 0.5e-4f;
    uint8_t out[10] = {};
    encodeMeterPair (v, 0xE1, true, 2, EncoderFlavour::plugin, out, sizeof (out));
    EXPECT_EQ (out[7], 0);
    EXPECT_EQ (out[8], 0);

    v.rmsB = 1.0e-4f;
    encodeMeterPair (v, 0xE1, true, 2, EncoderFlavour::plugin, out, sizeof (out));
    EXPECT_EQ (out[7], 128);
    EXPECT_EQ (out[8], 255);
}

struct StereoCase
{
    const char* name;
    float rms;
    float peak;
    float correlation;
    bool stale;
    Bytes expected;
};

// A stale frame gives the same bytes as silence, though its readings still hold a full-scale sine.
// The layout byte stays 2 in both.
TEST (MeterPairEncoding, StereoTickForFullScaleInvertedSilentAndStaleAudio)
{
    // A full-scale sine: peak 1.0 (3200 = 0xC80), RMS 0.70710678 (2263 = 0x8D7, bits 3..2 = 01).
    const StereoCase cases[] = {
        { "identical", 0.70710678f, 1.0f, 1.0f, false, { 0xE1, 0x8D, 0x8D, 0xC8, 0xC8, 0x44, 0x00, 0x00, 0x00, 0x02 } },
        { "inverted", 0.70710678f, 1.0f, -1.0f, false, { 0xE1, 0x8D, 0x8D, 0xC8, 0xC8, 0x44, 0x00, 0xFF, 0xFF, 0x02 } },
        { "silence", 0.0f, 0.0f, 1.0f, false, { 0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0x02 } },
        { "stale", 0.70710678f, 1.0f, 1.0f, true, { 0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0x02 } },
    };
    for (const auto& c : cases)
    {
        ChannelReading readings[16];
        // A reading is filled as peak, RMS, correlation, while the row lists RMS before peak.
        readings[0] = readings[1] = { c.peak, c.rms, c.correlation };
        // After the 16 records come the number of channels present, the layout mode that ends up
        // in the last byte, and the stale flag.
        MeterFrame frame { readings, 16, 2, 2, c.stale };

        const auto plan = choosePairPlan (2, 2, {});
        MeterPairBatch batch;
        ASSERT_EQ (encodeMeterPairs (plan, frame, EncoderFlavour::plugin, batch), 1) << c.name;
        EXPECT_EQ (packetOf (batch, 0), c.expected) << c.name;
    }
}

// The plan still makes the pair 0 and 1, but channel 1 is not below the channel count of 1, so its
// level bytes are 0 despite the full-scale record. Channel 0 has signal, so both correlations are
// sent, 0.0 as 128.
TEST (MeterPairEncoding, MonoSendsOnePacketWithASilentSecondHalf)
{
    ChannelReading readings[16];
    readings[0] = { 0.5f, 0.25f, 0.0f };
    readings[1] = { 1.0f, 1.0f, 0.0f };   // stale value of a channel the host no longer has
    MeterFrame frame { readings, 16, 1, 2, false };
    MeterPairBatch batch;
    ASSERT_EQ (encodeMeterPairs (choosePairPlan (2, 1, {}), frame, EncoderFlavour::plugin, batch), 1);
    EXPECT_EQ (packetOf (batch, 0), (Bytes { 0xE1, 0x32, 0x00, 0x64, 0x00, 0x00, 0x00, 128, 128, 0x02 }));
}

// Every channel has its own RMS, so a packet's level bytes show which channels it carries. The
// pairs are those of the mode 16 row in EveryRowChoosesItsPairs, and only packet 0 has the layout
// byte.
TEST (MeterPairEncoding, SixteenChannelsInAProToolsHostFollowThePairTable)
{
    ChannelReading readings[16];
    for (int c = 0; c < 16; ++c)
        readings[c] = { 0.0f, static_cast<float> (c + 1) / 32.0f, 0.0f };   // RMS value (c + 1) x 100

    MeterFrame frame { readings, 16, 16, 16, false };
    MeterPairBatch batch;
    ASSERT_EQ (encodeMeterPairs (choosePairPlan (16, 16, { true, false }), frame, EncoderFlavour::plugin, batch), 8);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ (batch.packets[static_cast<size_t> (i)][0], 0xF1 + i);
        EXPECT_EQ (batch.sizes[static_cast<size_t> (i)], i == 0 ? 10 : 9);
    }
    // Packet 3 carries channels 10 and 11 (1100 = 0x44C, 1200 = 0x4B0); packet 6 channels 14 and 15.
    EXPECT_EQ (batch.packets[3][1], 0x44);
    EXPECT_EQ (batch.packets[3][2], 0x4B);
    // 0x44C ends in 1100, so its bits 3..2 are 11 at the top of the byte; 0x4B0 adds nothing.
    EXPECT_EQ (batch.packets[3][5], 0xC0);
    EXPECT_EQ (batch.packets[6][1], 1500 >> 4);
    EXPECT_EQ (batch.packets[6][2], 1600 >> 4);
}

// Correlations are taken by position in the plan, levels by channel number. Pair 1 reads records 2
// and 3 for correlation although its channels are 2 and 5.
TEST (MeterPairEncoding, FivePointZeroUsesCorrelationSlotsOfThePairs)
{
    ChannelReading readings[16];
    for (int c = 0; c < 16; ++c)
        readings[c] = { 0.5f, 0.5f, 0.0f };
    readings[2].correlation = 1.0f;     // slot 2: first correlation of pair 1
    readings[3].correlation = -1.0f;    // slot 3
    readings[5].correlation = 0.2f;     // record of channel 5: not read in this layout

    MeterFrame frame { readings, 16, 5, 5, false };
    MeterPairBatch batch;
    ASSERT_EQ (encodeMeterPairs (choosePairPlan (5, 5, {}), frame, EncoderFlavour::plugin, batch), 3);
    // Pair 1 is (2, 5): channel 5 does not exist, so its half is silent.
    EXPECT_EQ (packetOf (batch, 1), (Bytes { 0xE2, 0x64, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0xFF }));
}

// The exchange applies to layout mode 14: record 6 takes the last two channels and record 7 the
// two before. Type bytes still rise in record order, so record 6 is 0xF1 + 6.
TEST (MeterPairEncoding, CaptureBuildPairsConsecutiveChannelsAndExchangesRecordsSixAndSeven)
{
    ChannelReading readings[16];
    for (int c = 0; c < 16; ++c)
        readings[c] = { 0.0f, static_cast<float> (c + 1) / 32.0f, 0.0f };

    MeterFrame frame { readings, 16, 16, 14, false };
    MeterPairBatch batch;
    ASSERT_EQ (encodeMeterPairs (chooseCapturePairPlan (14, 16), frame, EncoderFlavour::capture, batch), 8);
    EXPECT_EQ (batch.packets[6][0], 0xF7);
    EXPECT_EQ (batch.packets[6][1], 1500 >> 4);   // record 6 carries channels 14 and 15
    EXPECT_EQ (batch.packets[7][1], 1300 >> 4);   // record 7 channels 12 and 13

    EXPECT_EQ (chooseCapturePairPlan (12, 12).pairCount, 6);
    // An odd count is rounded up, so three channels need two pairs. Mode 16 keeps channel 12 in
    // place, without the exchange, and 32 channels give 16 pairs where the plugin plan stops at
    // eight.
    EXPECT_EQ (chooseCapturePairPlan (3, 3).pairCount, 2);
    EXPECT_EQ (chooseCapturePairPlan (16, 16).channels[12], 12);
    EXPECT_EQ (chooseCapturePairPlan (2, 32).pairCount, 16);
}

struct PlanCase
{
    int mode;
    int channels;
    bool proTools;
    bool resolve;
    uint8_t base;
    std::vector<int> pairs;   // a, b of each pair in order
};

// An index at or above the channel count marks a silent half: mode 5 pairs channel 2 with 5, which
// does not exist. Some 13 and 14 channel rows even hold a fully silent pair, such as 13, 13, which
// keeps the packet count at eight. The type base is not set by the number of pairs: mode 2 with 20
// channels has eight pairs and still uses 0xE1.
TEST (PairTables, EveryRowChoosesItsPairs)
{
    const PlanCase cases[] = {
        { 5, 5, false, false, 0xE1, { 0, 1, 2, 5, 3, 4 } },
        { 7, 7, false, true, 0xE1, { 0, 1, 3, 7, 4, 2, 5, 6 } },
        { 7, 7, false, false, 0xE1, { 0, 1, 2, 7, 3, 4, 5, 6 } },
        { 9, 9, true, false, 0xE1, { 0, 1, 2, 9, 3, 4, 5, 6, 7, 8 } },
        { 11, 11, true, false, 0xE1, { 0, 1, 2, 11, 3, 4, 9, 10, 5, 6, 7, 8 } },
        { 12, 12, true, false, 0xE1, { 0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9 } },
        { 13, 13, true, false, 0xF1, { 0, 1, 2, 13, 3, 4, 9, 10, 11, 12, 5, 6, 13, 13, 7, 8 } },
        { 14, 14, true, false, 0xF1, { 0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 6, 7, 14, 14, 8, 9 } },
        { 15, 15, true, false, 0xF1, { 0, 1, 2, 15, 3, 4, 9, 10, 11, 12, 5, 6, 13, 14, 7, 8 } },
        { 16, 18, true, false, 0xF1, { 0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15, 8, 9 } },
        { 11, 11, false, false, 0xE1, { 0, 1, 2, 11, 3, 4, 5, 6, 7, 8, 9, 10 } },
        { 13, 13, false, false, 0xF1, { 0, 1, 2, 13, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15 } },
        { 14, 14, false, false, 0xF1, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 12, 13 } },
        { 15, 15, false, false, 0xF1, { 0, 1, 2, 15, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14 } },
        { 16, 16, false, false, 0xF1, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 } },
        { 14, 16, false, false, 0xF1, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 } },   // no row above
        { 12, 12, false, false, 0xE1, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 } },
        { 2, 0, false, false, 0xE1, {} },
        { 2, 1, false, false, 0xE1, { 0, 1 } },
        { 8, 8, false, false, 0xE1, { 0, 1, 2, 3, 4, 5, 6, 7 } },
        { 2, 20, false, false, 0xE1, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 } },
        { 5, 6, false, false, 0xE1, { 0, 1, 2, 3, 4, 5 } },    // mode 5 with six channels: consecutive
    };
    for (const auto& c : cases)
    {
        const auto plan = choosePairPlan (c.mode, c.channels, { c.proTools, c.resolve });
        SCOPED_TRACE (::testing::Message() << "mode " << c.mode << " channels " << c.channels << " pt " << c.proTools);
        EXPECT_EQ (plan.pairCount, static_cast<int> (c.pairs.size() / 2));
        // Without pairs no packet carries a type byte, so the base is not compared.
        if (plan.pairCount > 0)
        {
            EXPECT_EQ (plan.typeBase, c.base);
        }
        // The plan's channel list can go on after the used pairs, so only its front part is
        // compared.
        EXPECT_EQ (std::vector<int> (plan.channels.begin(), plan.channels.begin() + static_cast<long> (c.pairs.size())), c.pairs);
    }
}

// Pair 3 is a position in the channel list, which holds channel 5 there, while the correlation
// comes from record 3: -1.0 is sent as the signed byte -127, 0x81. Of the 100 points 64 are sent,
// 4 + 64 x 4 = 260 bytes, each coordinate low byte first.
TEST (GoniometerPacket, HeaderFromTheChannelListAndAtMostSixtyFourPoints)
{
    std::vector<GonioPoint> points (100, GonioPoint { -2, 0x1234 });
    ChannelReading readings[16];
    readings[3].correlation = -1.0f;
    MeterFrame meter { readings, 16, 5, 5, false };
    const auto plan = choosePairPlan (5, 5, {});   // channel list 0 1 2 5 3 4 6 7 ...

    auto frame = pluginGoniometerFrame (plan, 3, meter);
    frame.points = points.data();
    frame.pointCount = 100;

    uint8_t out[proto::kGoniometerMaxSize] = {};
    ASSERT_EQ (encodeGoniometer (frame, EncoderFlavour::plugin, out, sizeof (out)), 260u);
    EXPECT_EQ (bytesOf (out, 8), (Bytes { 0xC7, 5, 64, 0x81, 0xFE, 0xFF, 0x34, 0x12 }));
    EXPECT_EQ (bytesOf (out + 256, 4), (Bytes { 0xFE, 0xFF, 0x34, 0x12 }));

    // Above 15 the pair itself is sent, with correlation 0.
    auto high = pluginGoniometerFrame (plan, 20, meter);
    EXPECT_EQ (high.channel, 20);
    EXPECT_EQ (high.correlation, 0.0f);

    // No points, or a buffer too small: nothing.
    frame.pointCount = 0;
    EXPECT_EQ (encodeGoniometer (frame, EncoderFlavour::plugin, out, sizeof (out)), 0u);
    frame.pointCount = 2;
    // Two points need 4 + 2 x 4 = 12 bytes, one more than offered.
    EXPECT_EQ (encodeGoniometer (frame, EncoderFlavour::plugin, out, 11), 0u);

    // This decodes the packet of the first call, so the two refused calls must leave the buffer
    // untouched.
    const auto decoded = decodePacket (out, 260);
    ASSERT_EQ (decoded.kind, PacketKind::goniometer);
    EXPECT_EQ (decoded.goniometer.pointCount, 64);
    EXPECT_EQ (decoded.goniometer.correlation, -127);
    EXPECT_EQ (decoded.goniometer.points[63].x, -2);
    EXPECT_EQ (decoded.goniometer.points[63].y, 0x1234);
}

struct TimecodeCase
{
    Timecode tc;
    Bytes expected;
};

// The 24 bits after the type byte hold hours in five bits, then minutes and seconds in six each,
// with frames at the low end. 1:30:15:12 is 00001 011110 001111 0001100, which splits into 0x0B,
// 0xC7, 0x8C.
TEST (TimecodePacket, BitsOfHoursMinutesSecondsFrames)
{
    const TimecodeCase cases[] = {
        { { 1, 30, 15, 12 }, { 0xFA, 0x0B, 0xC7, 0x8C } },
        { { 23, 59, 59, 29 }, { 0xFA, 0xBF, 0x7D, 0x9D } },
        { { 10, 7, 1, 5 }, { 0xFA, 0x50, 0xE0, 0x85 } },
        { { 0, 0, 0, 0 }, { 0xFA, 0x00, 0x00, 0x00 } },
    };
    for (const auto& c : cases)
    {
        uint8_t out[4] = {};
        encodeTimecode (c.tc, out);
        EXPECT_EQ (bytesOf (out, 4), c.expected);

        const auto decoded = decodePacket (out, 4);
        ASSERT_EQ (decoded.kind, PacketKind::timecode);
        EXPECT_EQ (decoded.timecode.hours, c.tc.hours);
        EXPECT_EQ (decoded.timecode.minutes, c.tc.minutes);
        EXPECT_EQ (decoded.timecode.seconds, c.tc.seconds);
        EXPECT_EQ (decoded.timecode.frames, c.tc.frames);
    }
}

// Each fragment carries 512 of the 2048 bins, so fragment 1 starts at bin 512 and takes 4 + 512 x
// 2 = 1028 bytes. Of the number 0x103 only the low byte 0x03 is sent. Values go high byte first,
// unlike goniometer points, and are truncated: -1234.5 becomes -1234.
TEST (SpectrumPacket, FragmentsCarryBigEndianCentiDecibels)
{
    std::vector<float> bins (2048, -60.0f);
    bins[512] = -12.345f;   // -1234 = 0xFB2E
    bins[513] = 6.0f;       // 600 = 0x0258
    bins[1023] = -120.0f;   // -12000 = 0xD120
    bins[514] = -0.009f;    // truncated toward zero: 0

    uint8_t out[proto::kSpectrumPacketSize] = {};
    ASSERT_EQ (encodeSpectrumFragment (bins.data(), 1, 0x103, out, sizeof (out)), 1028u);
    EXPECT_EQ (bytesOf (out, 10), (Bytes { 0xCB, 0x01, 0x03, 0x04, 0xFB, 0x2E, 0x02, 0x58, 0x00, 0x00 }));
    EXPECT_EQ (bytesOf (out + 1026, 2), (Bytes { 0xD1, 0x20 }));

    // Only fragments 0 to 3 exist; fragment 4 would start at bin 2048, past the end of the array.
    EXPECT_EQ (encodeSpectrumFragment (bins.data(), 4, 0, out, sizeof (out)), 0u);
    EXPECT_EQ (encodeSpectrumFragment (bins.data(), 0, 0, out, 1027), 0u);

    const auto decoded = decodePacket (out, 1028);
    ASSERT_EQ (decoded.kind, PacketKind::spectrum);
    EXPECT_EQ (decoded.spectrum.fragment, 1);
    EXPECT_EQ (decoded.spectrum.centiDb[0], -1234);
    EXPECT_EQ (decoded.spectrum.centiDb[511], -12000);

    std::vector<float> falling { -10.0f, -119.0f, -120.0f };
    // One call lowers each bin by 2 dB but not below -120: -119 stops there instead of reaching
    // -121.
    lowerSpectrumWhileStopped (falling.data(), 3);
    EXPECT_EQ (falling, (std::vector<float> { -12.0f, -120.0f, -120.0f }));
}

// The period is 1000 / rate, with the rate held between 10 and 60: 5 gives 100 ms like 10, and 120
// gives 17 ms like 60. A half goes to the even number, so 1000 / 16 = 62.5 becomes 62.
TEST (SenderTick, PeriodFollowsTheUpdateRate)
{
    const std::pair<double, int> cases[] = { { 5, 100 }, { 10, 100 }, { 16, 62 }, { 30, 33 }, { 45, 22 }, { 60, 17 }, { 120, 17 } };
    for (const auto& [rate, period] : cases)
        EXPECT_EQ (senderPeriodMs (rate), period) << rate;
}

// Sizes are checked against the type byte: 0xE1 accepts 9 or 10 bytes, so 8 and 11 both fail. A
// refused datagram still carries an error text and can be turned into JSON.
TEST (PacketDecoder, RefusesDatagramsThatDoNotMatchTheirType)
{
    const Bytes cases[] = {
        {},
        { 0xE1, 0, 0, 0, 0, 0, 0, 0 },                   // 8 bytes
        { 0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },          // 11 bytes
        { 0xC7, 0, 2, 0, 1, 2, 3, 4 },                   // two points announced, one present
        { 0xC7, 0, 0, 0 },                               // no point
        { 0xC7, 0 },
        { 0xFA, 0, 0 },
        { 0xCB, 0, 0, 4 },
        { 0xD5, 0, 0 },
        { 0xBB, 0xBB },
        { 0x00 },
        { 0x7B, 0x22 },
    };
    for (const auto& c : cases)
    {
        const auto decoded = decodePacket (c.data(), c.size());
        EXPECT_EQ (decoded.kind, PacketKind::invalid) << c.size();
        EXPECT_NE (decoded.error, nullptr);
        EXPECT_FALSE (packetToJson (decoded).empty());
    }

    // Every prefix of every valid packet decodes without reading past its end.
    uint8_t spectrum[proto::kSpectrumPacketSize] = {};
    std::vector<float> bins (2048, -20.0f);
    encodeSpectrumFragment (bins.data(), 2, 1, spectrum, sizeof (spectrum));
    for (size_t n = 0; n <= sizeof (spectrum); ++n)
    {
        // A copy of exactly n bytes lets a memory checker catch a read past the end. Only the full
        // 1028 bytes may decode as a spectrum.
        std::vector<uint8_t> copy (spectrum, spectrum + n);
        const auto decoded = decodePacket (copy.data(), copy.size());
        EXPECT_EQ (decoded.kind == PacketKind::spectrum, n == sizeof (spectrum));
    }
}
} // namespace
} // namespace zv::link
