// What a registered client receives: meter pair packets at the update rate with their exact
// bytes, the stale rule, spectrum, goniometer, timecode and loudness packets, over loopback.
#include "NetworkHarness.h"

#include "shared/MeterProtocol.h"

#include <cmath>

namespace zv::nettest
{
namespace
{
using Bytes = std::vector<uint8_t>;

/** Registers the client with the session's processor and waits until it is taken. */
void registerClient (Session& s, TestClient& client)
{
    ASSERT_TRUE (client.valid());
    client.registerWith (s.p().claimedPort);
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return s.p().clientRegistered; }));
}

/** The last first-of-tick meter packet the client has received. */
Bytes lastFirstMeterPacket (const TestClient& client)
{
    const auto firsts = firstMeterPackets (client.packets);
    return firsts.empty() ? Bytes {} : firsts.back().bytes;
}

TEST (MeterStream, FirstMeterPacketsArriveAtTheUpdateRate)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    struct Case
    {
        int rateHz;
        double periodMs;
    };
    for (const auto& c : { Case { 30, 33.0 }, Case { 60, 17.0 } })
    {
        SCOPED_TRACE (c.rateHz);
        Session s (c.rateHz);
        s.signal = [] (int64_t i, int) { return square (i, 0.5f); };
        TestClient client;
        registerClient (s, client);

        client.packets.clear();
        const auto start = Clock::now();
        ASSERT_TRUE (s.runAtLeast (2500, true, { &client }, [&] {
            return firstMeterPackets (client.packets).size() >= 3 && ! packetsOf (client.packets, link::PacketKind::loudness).empty();
        }));
        const double seconds = std::chrono::duration<double> (Clock::now() - start).count();

        // Stereo: one 10-byte packet 0xE1 per tick carrying layout 2, nothing of 9 bytes.
        const auto meters = packetsOf (client.packets, link::PacketKind::meterPair);
        const auto firsts = firstMeterPackets (client.packets);
        ASSERT_GE (firsts.size(), 3u);
        EXPECT_EQ (meters.size(), firsts.size());
        for (const auto& packet : firsts)
        {
            EXPECT_EQ (packet.bytes[0], 0xE1);
            EXPECT_EQ (packet.bytes[9], 2);
        }

        const double mean = meanIntervalMs (firsts);
        std::printf ("measured meter packet period at %d Hz: %.2f ms over %zu ticks\n", c.rateHz, mean, firsts.size());
        // Never sooner than the update rate's period (a busy machine only makes ticks late, and a
        // late tick is dropped, not queued).
        EXPECT_GE (mean, c.periodMs * 0.75);

        // The loudness publisher's 46-byte packets go the same way, four a second at most.
        const auto loudness = packetsOf (client.packets, link::PacketKind::loudness);
        EXPECT_GE (loudness.size(), 1u);
        EXPECT_LE (static_cast<double> (loudness.size()), 4.0 * seconds + 2.0);
        for (const auto& packet : loudness)
            EXPECT_EQ (packet.bytes.size(), proto::kLoudnessPacketSize);
    }
}

TEST (MeterStream, MeterPairBytesForKnownSignals)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    // Square waves are exactly +-amplitude, so peak and RMS both equal the amplitude.
    // Level value = round(level x 3200): 1.0 -> 3200 = 0xC80; 0.75375 -> 2412 = 0x96C;
    // 0.50125 -> 1604 = 0x644. Bytes 1..4 hold bits 11..4; byte 5 (RMS) and 6 (peak) hold
    // bits 3..2 of channel a in bits 7..6 and of channel b in bits 3..2: 0xC -> 11, 0x4 -> 01
    // gives 0xC4. Correlation byte round(127.5 - 127.5 c): +1 -> 0, -1 -> 255; both RMS below
    // 1e-4 -> 0. Byte 9: layout mode 2 (stereo).
    struct Case
    {
        const char* name;
        std::function<float (int64_t, int)> signal;
        Bytes expected;
    };
    const std::vector<Case> cases {
        { "full-scale identical stereo", [] (int64_t i, int) { return square (i, 1.0f); },
          { 0xE1, 0xC8, 0xC8, 0xC8, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x02 } },
        { "inverted pair at two levels",
          [] (int64_t i, int ch) { return ch == 0 ? square (i, 0.75375f) : -square (i, 0.50125f); },
          { 0xE1, 0x96, 0x64, 0x96, 0x64, 0xC4, 0xC4, 0xFF, 0xFF, 0x02 } },
        { "silence", [] (int64_t, int) { return 0.0f; },
          { 0xE1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02 } },
    };

    Session s;
    TestClient client;
    registerClient (s, client);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        s.signal = c.signal;
        s.run (400, true, { &client });   // several RMS windows of the new signal
        client.packets.clear();
        s.runUntil (20000, true, { &client }, [&] { return ! firstMeterPackets (client.packets).empty(); });
        EXPECT_EQ (lastFirstMeterPacket (client), c.expected);
    }
}

TEST (MeterStream, GoniometerPacketCarriesThePairAndItsPoints)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    s.signal = [] (int64_t i, int) { return square (i, 0.5f); };
    s.p().goniometerEnabled = true;
    TestClient client;
    registerClient (s, client);
    client.packets.clear();
    s.runAtLeast (300, true, { &client }, [&] { return ! packetsOf (client.packets, link::PacketKind::goniometer).empty(); });

    const auto gonio = packetsOf (client.packets, link::PacketKind::goniometer);
    ASSERT_FALSE (gonio.empty());
    for (const auto& packet : gonio)
    {
        const auto& b = packet.bytes;
        ASSERT_GE (b.size(), 8u);
        EXPECT_EQ (b[0], 0xC7);
        EXPECT_EQ (b[1], 0);                       // pair 0 starts at channel 0
        EXPECT_GE (b[2], 1);
        EXPECT_LE (b[2], 64);
        EXPECT_EQ (b.size(), 4u + 4u * b[2]);
        EXPECT_EQ (b[3], 127);                     // identical channels: correlation +1 x 127
        for (size_t k = 4; k + 3 < b.size(); k += 4)
        {
            EXPECT_EQ (b[k], b[k + 2]);            // x == y for identical channels
            EXPECT_EQ (b[k + 1], b[k + 3]);
        }
    }
}

TEST (MeterStream, AudioStoppedForMoreThan151MsGivesAllZeroPackets)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    s.signal = [] (int64_t i, int) { return square (i, 1.0f); };
    TestClient client;
    registerClient (s, client);
    const Bytes full { 0xE1, 0xC8, 0xC8, 0xC8, 0xC8, 0, 0, 0, 0, 0x02 };
    s.runAtLeast (400, true, { &client }, [&] { return lastFirstMeterPacket (client) == full; });
    ASSERT_EQ (lastFirstMeterPacket (client), full);

    // The host stops calling the audio callback: after 151 ms the packets are all zero although
    // the meter records still hold levels (falling, since the transport counts as stopped).
    s.run (250, false, { &client });
    client.packets.clear();
    s.runUntil (20000, false, { &client }, [&] { return firstMeterPackets (client.packets).size() >= 3; });
    const auto firsts = firstMeterPackets (client.packets);
    ASSERT_GE (firsts.size(), 3u);
    for (const auto& packet : firsts)
        EXPECT_EQ (packet.bytes, (Bytes { 0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0x02 }));
    EXPECT_GT (s.p().blockMeters.channelMeters[0].heldPeak, 0.0f);
    EXPECT_FALSE (s.p().transportPlaying.load());

    // Audio again: the levels come back.
    client.packets.clear();
    const Bytes levels { 0xE1, 0xC8, 0xC8, 0xC8, 0xC8, 0, 0, 0, 0, 0x02 };
    s.runUntil (20000, true, { &client }, [&] { return lastFirstMeterPacket (client) == levels; });
    EXPECT_EQ (lastFirstMeterPacket (client), levels);
}

TEST (MeterStream, EightChannelsSendFourPairPacketsPerTick)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s (30, juce::AudioChannelSet::create7point1());
    s.signal = [] (int64_t i, int ch) { return square (i, 0.1f * static_cast<float> (ch + 1)); };
    TestClient client;
    registerClient (s, client);
    client.packets.clear();
    s.runAtLeast (400, true, { &client }, [&] { return packetsOf (client.packets, link::PacketKind::meterPair).size() >= 8; });

    const auto meters = packetsOf (client.packets, link::PacketKind::meterPair);
    ASSERT_GE (meters.size(), 8u);
    // Ticks arrive whole: 0xE1 (10 bytes, with the layout) then 0xE2..0xE4 (9 bytes).
    size_t start = 0;
    while (start < meters.size() && meters[start].bytes[0] != 0xE1)
        ++start;
    for (size_t i = start; i + 4 <= meters.size(); i += 4)
    {
        EXPECT_EQ (meters[i].bytes.size(), 10u);
        EXPECT_EQ (meters[i].bytes[9], s.p().layoutMode.load());
        for (size_t k = 1; k < 4; ++k)
        {
            EXPECT_EQ (meters[i + k].bytes[0], 0xE1 + k);
            EXPECT_EQ (meters[i + k].bytes.size(), 9u);
        }
    }
}

TEST (MeterStream, SpectrumIsFourPacketsPerTickWhileEnabled)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    s.signal = [] (int64_t i, int) { return square (i, 0.5f); };
    {
        const juce::ScopedLock lock (s.p().spectrumMutex);
        auto& bins = s.p().spectrumDb;
        ASSERT_EQ (bins.size(), 2048u);
        std::fill (bins.begin(), bins.end(), -60.5f);
        bins[0] = 3.25f;
        bins[1] = 1.875f;
        bins[2] = -1.875f;
        bins[2047] = -119.75f;
    }
    TestClient client;
    registerClient (s, client);

    client.packets.clear();
    s.run (300, true, { &client });
    EXPECT_TRUE (packetsOf (client.packets, link::PacketKind::spectrum).empty());

    s.p().spectrumEnabled = true;
    client.packets.clear();
    s.runAtLeast (500, true, { &client }, [&] { return firstMeterPackets (client.packets).size() > 5; });

    const auto spectrum = packetsOf (client.packets, link::PacketKind::spectrum);
    const auto ticks = firstMeterPackets (client.packets);
    ASSERT_GT (ticks.size(), 5u);
    EXPECT_EQ (spectrum.size(), 4 * ticks.size());
    for (size_t i = 0; i < spectrum.size(); ++i)
    {
        const auto& b = spectrum[i].bytes;
        ASSERT_EQ (b.size(), 1028u);
        EXPECT_EQ (b[0], 0xCB);
        EXPECT_EQ (b[1], i % 4);     // fragments 0..3 in order
        EXPECT_EQ (b[2], 1);         // spectrum channel
        EXPECT_EQ (b[3], 4);
    }

    // Bins as big-endian dB x 100 truncated toward zero: 3.25 -> 325 = 0x0145,
    // 1.875 -> 187 = 0x00BB, -1.875 -> -187 = 0xFF45, -60.5 -> -6050 = 0xE85E,
    // -119.75 -> -11975 = 0xD139 (last bin of fragment 3).
    const auto& first = spectrum[0].bytes;
    EXPECT_EQ ((Bytes { first.begin() + 4, first.begin() + 12 }), (Bytes { 0x01, 0x45, 0x00, 0xBB, 0xFF, 0x45, 0xE8, 0x5E }));
    const auto& last = spectrum[3].bytes;
    EXPECT_EQ ((Bytes { last.begin() + 1024, last.end() }), (Bytes { 0xE8, 0x5E, 0xD1, 0x39 }));

    // A stopped transport lets every bin fall 2 dB per tick: 200 centi-dB between ticks.
    s.playHead.playing = false;
    client.packets.clear();
    s.runAtLeast (300, true, { &client }, [&] { return packetsOf (client.packets, link::PacketKind::spectrum).size() >= 8; });
    const auto stopped = packetsOf (client.packets, link::PacketKind::spectrum);
    ASSERT_GE (stopped.size(), 8u);
    const auto bin3 = [] (const Received& r) { return static_cast<int16_t> ((r.bytes[10] << 8) | r.bytes[11]); };
    EXPECT_EQ (bin3 (stopped[stopped.size() - 8]) - bin3 (stopped[stopped.size() - 4]), 200);
}

TEST (MeterStream, TimecodeBytesForKnownHostPositions)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    // 24 bits after 0xFA: hours (5) minutes (6) seconds (6) frames (7).
    // 01:23:45:12 -> 1x8 + 23/8 = 0x0A; (23x32 + 45/2) & 0xFF = 758 & 0xFF = 0xF6;
    //                (45x128 + 12) & 0xFF = 5772 & 0xFF = 0x8C.
    // 23:59:59:24 -> 23x8 + 7 = 0xBF; (59x32 + 29) & 0xFF = 1917 & 0xFF = 0x7D;
    //                (59x128 + 24) & 0xFF = 7576 & 0xFF = 0x98.
    struct Case
    {
        double seconds;   // at 25 frames per second
        Bytes expected;
    };
    const std::vector<Case> cases {
        { 1 * 3600 + 23 * 60 + 45 + 12 / 25.0, { 0xFA, 0x0A, 0xF6, 0x8C } },
        { 23 * 3600 + 59 * 60 + 59 + 24 / 25.0, { 0xFA, 0xBF, 0x7D, 0x98 } },
    };

    Session s;
    s.playHead.playing = false;   // the position stays where the case puts it
    TestClient client;
    registerClient (s, client);

    client.packets.clear();
    s.run (200, true, { &client });
    EXPECT_TRUE (packetsOf (client.packets, link::PacketKind::timecode).empty()) << "timecode is off by default";

    s.p().transport.transmitTimecode = true;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.seconds);
        s.playHead.offsetSeconds = c.seconds;
        s.run (150, true, { &client });
        client.packets.clear();
        s.runAtLeast (150, true, { &client }, [&] { return ! packetsOf (client.packets, link::PacketKind::timecode).empty(); });
        const auto timecode = packetsOf (client.packets, link::PacketKind::timecode);
        ASSERT_FALSE (timecode.empty());
        EXPECT_EQ (timecode.back().bytes, c.expected);
    }
}
} // namespace
} // namespace zv::nettest
