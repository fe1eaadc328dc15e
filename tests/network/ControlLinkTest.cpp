// The client steering the meter: control messages on the control port and through the
// shared-memory command ring, their acknowledgements, the toggle sync and history burst after a
// registration, the heartbeat watch, the shared-memory objects of each instance, and parameter
// changes made on a thread other than the message thread.
#include "NetworkHarness.h"

#include "ShmemClient.h"
#include "link/HistoryFragments.h"
#include "link/Registration.h"
#include "platform/clock/Clock.h"
#include "shared/MeterProtocol.h"

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace zv::nettest
{
namespace
{
using platform::net::UdpSocket;
using Strings = std::vector<std::string>;

const Strings toggleSync {
    R"({"type":"loudness_ack","enabled":true})",
    R"({"type":"dialogue_anchor_ack","enabled":true})",
    R"({"type":"loudness_gating_mode_ack","mode":0})",
    R"({"type":"timecode_ack","enabled":false})",
    R"({"type":"leq_ack","enabled":false})",
    R"({"type":"leq_mode_ack","mode":2})",
    R"({"type":"histo_target_ack","index":5})",
    R"({"type":"histo_zone_ack","zone":2})",
    R"({"type":"spectrum_enabled_ack","enabled":false})",
};

double msBetween (Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli> (to - from).count();
}

/** Registers and lets the three toggle syncs of the registration pass. */
void registerAndSettle (Session& s, TestClient& client)
{
    ASSERT_TRUE (client.valid());
    client.registerWith (s.p().claimedPort);
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return s.p().clientRegistered; }));
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return client.replies.size() >= 3 * toggleSync.size(); }));
    s.run (150, true, { &client });
    client.replies.clear();
    client.replyTimes.clear();
}

/** What one message brings back on P + 2: waits for the expected count, then a while longer
    for anything more. */
Strings exchange (Session& s, TestClient& client, const std::string& message, size_t expected)
{
    client.drain();
    client.replies.clear();
    client.heartbeat();
    client.sendControl (message);
    if (expected > 0)
        s.runUntil (20000, true, { &client }, [&] { return client.replies.size() >= expected; });
    s.run (expected > 0 ? 150 : 300, true, { &client });
    return client.replies;
}

struct Exchange
{
    std::string message;
    Strings replies;
};

TEST (ControlMessages, EveryCommandOfTheControlPortIsAcknowledgedAsItsTableSays)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    auto& p = s.p();
    TestClient client;
    registerAndSettle (s, client);

    const std::vector<Exchange> table {
        // From mode 0: the parameter's acknowledgement, then the handler's own.
        { R"({"type":"loudness_gating_mode","mode":5})", { R"({"type":"loudness_gating_mode_ack","mode":2})", R"({"type":"loudness_gating_mode_ack","mode":2})" } },
        // Already 2: the parameter does not change, only the handler answers.
        { R"({"type":"loudness_gating_mode","mode":2})", { R"({"type":"loudness_gating_mode_ack","mode":2})" } },
        { R"({"type":"histo_zone","zone":0})", { R"({"type":"histo_zone_ack","zone":1})" } },
        { R"({"type":"histo_zone","zone":7})", { R"({"type":"histo_zone_ack","zone":3})" } },
        { R"({"type":"histo_target","index":9,"lufs":-16.5,"label":"Web"})", { R"({"type":"histo_target_ack","index":7,"lufs":-16.50,"label":"Web"})" } },
        { R"({"type":"histo_target","index":-2})", { R"({"type":"histo_target_ack","index":0})" } },
        { R"({"type":"goniometer_pair","pair":15})", {} },
        { R"({"type":"goniometer_pair","pair":14})", { R"({"type":"goniometer_pair_ack","pair":14})" } },
        { R"({"type":"spectrum_channel","channel":8})", {} },
        { R"({"type":"spectrum_channel","channel":1})", { R"({"type":"spectrum_channel_ack","channel":1})" } },
        { R"({"type":"gonio_enabled","enabled":"no"})", { R"({"type":"gonio_enabled_ack","enabled":true})" } },
        { R"({"type":"spectrum_enabled","enabled":true})", { R"({"type":"spectrum_enabled_ack","enabled":true})" } },
        { R"({"type":"spectrum_enabled","enabled":false})", { R"({"type":"spectrum_enabled_ack","enabled":false})" } },
        { R"({"type":"loudness","enabled":false})", { R"({"type":"loudness_ack","enabled":false})" } },
        { R"({"type":"loudness","enabled":0})", { R"({"type":"loudness_ack","enabled":true})" } },
        { R"({"type":"loudness","enabled":true})", {} },
        { R"({"type":"dial_anchor","enabled":false})", { R"({"type":"dialogue_anchor_ack","enabled":false})" } },
        { R"({"type":"dial_anchor","enabled":false})", {} },
        { R"({"type":"timecode","enabled":true})", { R"({"type":"timecode_ack","enabled":true})" } },
        { R"({"type":"leq","enabled":true})", { R"({"type":"leq_ack","enabled":true})" } },
        { R"({"type":"leq_mode","mode":1})", { R"({"type":"leq_mode_ack","mode":1})" } },
        { R"({"type":"leq_mode","mode":1})", {} },
        { R"({"type":"loudness_reset"})", { R"({"type":"loudness_reset_ack"})" } },
        { R"({"type":"sync_settings"})", {} },
        { "\xBB\xBB", {} },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.message);
        EXPECT_EQ (exchange (s, client, row.message, row.replies.size()), row.replies);
    }

    // What the commands changed.
    EXPECT_EQ (p.gatingModeIndex.load(), 2);
    EXPECT_EQ (p.histoZoneLU.load(), 3);
    EXPECT_EQ (p.histoTargetIdx.load(), 0);
    double lufs = 0.0;
    juce::String label;
    ASSERT_TRUE (p.getCustomTarget (lufs, label));
    EXPECT_DOUBLE_EQ (lufs, -16.5);
    EXPECT_EQ (label, "Web");
    EXPECT_EQ (p.goniometerPair.load(), 14);
    EXPECT_TRUE (p.goniometerEnabled.load());
    EXPECT_EQ (p.spectrumChannel.load(), 1);
    EXPECT_FALSE (p.dialogueAnchorActive.load());
    EXPECT_TRUE (p.transport.transmitTimecode.load());
    EXPECT_EQ (zv::choiceIndex (p.leqModeParam->load(), 3), 1);

    // The toggle sync now tells all of it.
    client.replies.clear();
    p.sendToggleSync();
    const Strings toggleState {
        R"({"type":"loudness_ack","enabled":true})", R"({"type":"dialogue_anchor_ack","enabled":false})",
        R"({"type":"loudness_gating_mode_ack","mode":2})", R"({"type":"timecode_ack","enabled":true})",
        R"({"type":"leq_ack","enabled":true})", R"({"type":"leq_mode_ack","mode":1})",
        R"({"type":"histo_target_ack","index":0})", R"({"type":"histo_zone_ack","zone":3})",
        R"({"type":"spectrum_enabled_ack","enabled":false})" };
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return client.replies.size() >= toggleState.size(); }));
    EXPECT_EQ (client.replies, toggleState);
}

//==============================================================================
/** Reads the acknowledgement ring on a thread of its own, after every post. */
class AckReader
{
public:
    explicit AckReader (probe::ShmemClient& c) : client (c), thread ([this] { run(); }) {}
    ~AckReader()
    {
        stop = true;
        thread.join();
    }

    Strings take()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::exchange (acks, {});
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return acks.size();
    }

private:
    void run()
    {
        while (! stop)
            if (client.waitAckPost (20))
            {
                auto fresh = client.takeAcks();
                const std::lock_guard<std::mutex> lock (mutex);
                acks.insert (acks.end(), fresh.begin(), fresh.end());
            }
    }

    probe::ShmemClient& client;
    std::mutex mutex;
    Strings acks;
    std::atomic<bool> stop { false };
    std::thread thread;
};

TEST (ControlMessages, TheCommandRingIsCarriedOutAndAcknowledgedInTheRing)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    auto& p = s.p();
    ASSERT_TRUE (p.shmActive());
    probe::ShmemClient ring;
    std::string error;
    ASSERT_TRUE (ring.open (p.claimedPort, error)) << error;
    AckReader reader (ring);

    auto command = [&] (const std::string& text, size_t expected) {
        reader.take();
        EXPECT_TRUE (ring.sendCommand (text));
        if (expected > 0)
            s.runUntil (20000, true, {}, [&] { return reader.count() >= expected; });
        s.run (expected > 0 ? 100 : 250, true, {});
        return reader.take();
    };

    // The first command goes into slot 0.
    EXPECT_EQ (command (R"({"type":"leq_mode","mode":1})", 1), (Strings { R"({"type":"leq_mode_ack","mode":1})" }));
    EXPECT_EQ (link::shm::readBigEndian16 (ring.ctrlBlock() + link::shm::commandSlotOffset (0)), 0) << "slot 0 cleared";

    const std::vector<Exchange> table {
        // No "enabled": off on this path.
        { R"({"type":"loudness"})", { R"({"type":"loudness_ack","enabled":false})" } },
        { R"({"type":"loudness","enabled":true})", { R"({"type":"loudness_ack","enabled":true})" } },
        { R"({"type":"loudness_gating_mode","mode":9})", { R"({"type":"loudness_gating_mode_ack","mode":2})" } },
        { R"({"type":"histo_zone"})", { R"({"type":"histo_zone_ack","zone":1})" } },
        { R"({"type":"spectrum_channel","channel":-1})", {} },
        { R"({"type":"spectrum_channel","channel":12})", { R"({"type":"spectrum_channel_ack","channel":12})" } },
        { R"({"type":"goniometer_pair","pair":15})", {} },
        { R"({"type":"gonio_enabled","enabled":true})", { R"({"type":"gonio_enabled_ack","enabled":true})" } },
        { R"({"type":"leq","enabled":true})", { R"({"type":"leq_ack","enabled":true})" } },
        { R"({"type":"loudness_reset"})", { R"({"type":"loudness_reset_ack"})" } },
        { R"({"type":"nothing"})", {} },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.message);
        EXPECT_EQ (command (row.message, row.replies.size()), row.replies);
    }

    // A slot with a bad length is passed over; the command after it is carried out.
    const int next = link::shm::loadIndex (ring.ctrlBlock()) & 15;
    ring.writeCommandSlot (next, 0, "");
    ring.writeCommandSlot ((next + 1) & 15, 600, "x");
    ring.writeCommandSlot ((next + 2) & 15, 30, R"({"type":"histo_zone","zone":3})");
    s.runUntil (20000, true, {}, [&] { return reader.count() >= 1; });
    EXPECT_EQ (reader.take(), (Strings { R"({"type":"histo_zone_ack","zone":3})" }));

    // The history on request, into the data ring.
    ring.takePackets();
    reader.take();
    s.run (300, true, {}); // away from the last burst
    ring.takePackets();
    ASSERT_TRUE (ring.sendCommand (R"({"type":"history_request"})"));
    bool burst = false;
    s.runUntil (20000, true, {}, [&] {
        for (const auto& packet : ring.takePackets())
            burst = burst || packet[0] == proto::kHistoryFragmentType;
        return burst;
    });
    EXPECT_TRUE (burst);

    // sync_settings: the nine acknowledgements at once, all of them read by a reader that
    // drains on every post, then the three syncs of the timer and the burst after 500 ms.
    ASSERT_TRUE (ring.sendCommand (R"({"type":"sync_settings"})"));
    ASSERT_TRUE (s.runUntil (20000, true, {}, [&] { return reader.count() >= 9; }));
    const auto first = reader.take();
    ASSERT_EQ (first.size(), 9u);
    EXPECT_EQ (first[0], R"({"type":"loudness_ack","enabled":true})");
    EXPECT_EQ (first[8], R"({"type":"spectrum_enabled_ack","enabled":false})");
    ASSERT_TRUE (s.runUntil (20000, true, {}, [&] { return reader.count() >= 27; }));
    s.run (200, true, {});
    const auto later = reader.take();
    ASSERT_EQ (later.size(), 27u);
    for (size_t i = 0; i < later.size(); ++i)
        EXPECT_EQ (later[i], first[i % 9]) << i;

    EXPECT_EQ (p.histoZoneLU.load(), 3);
    EXPECT_EQ (p.spectrumChannel.load(), 12);
}

//==============================================================================
TEST (Registration, ToggleSyncThreeTimesAndTheHistoryBurstFollowARegistration)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    TestClient client;
    ASSERT_TRUE (client.valid());
    const auto sent = Clock::now();
    client.registerWith (s.p().claimedPort);
    Clock::time_point registeredAt {};
    s.runUntil (20000, true, { &client }, [&] {
        if (s.p().clientRegistered && registeredAt == Clock::time_point {})
            registeredAt = Clock::now();
        return client.replies.size() >= 27 && ! packetsOf (client.packets, link::PacketKind::historyFragment).empty();
    });
    s.run (300, true, { &client });

    ASSERT_EQ (client.replies.size(), 27u);
    for (size_t i = 0; i < 27; ++i)
        EXPECT_EQ (client.replies[i], toggleSync[i % 9]) << i;

    // The burst: an empty history is one fragment of no samples, short-term and anchor included.
    std::vector<Received> fragments = packetsOf (client.packets, link::PacketKind::historyFragment);
    ASSERT_EQ (fragments.size(), 1u);
    EXPECT_EQ (fragments[0].bytes, (std::vector<uint8_t> { 0xD6, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03 }));

    // Ordering and generous windows (a loaded machine delays timers); the figures are printed.
    // The times are the datagrams' arrivals (receive stamps), not when this thread read them.
    // Lower bounds count from the registration's sending (the meter takes it later, never
    // sooner), upper ones from when this thread saw it taken (never sooner than it was).
    const double sync1 = msBetween (registeredAt, client.replyTimes[0]);
    const double sync2 = msBetween (registeredAt, client.replyTimes[9]);
    const double sync3 = msBetween (registeredAt, client.replyTimes[18]);
    const double burst = msBetween (registeredAt, fragments[0].at);
    std::printf ("after the registration was taken (%.0f ms after it was sent): syncs at %.0f, %.0f, %.0f ms; burst at %.0f ms\n",
                 msBetween (sent, registeredAt), sync1, sync2, sync3, burst);
    EXPECT_GE (msBetween (sent, client.replyTimes[0]), 450.0);
    EXPECT_LE (sync1, 1500.0);
    EXPECT_GE (sync2 - sync1, 70.0);
    EXPECT_LE (sync2 - sync1, 600.0);
    EXPECT_GE (sync3 - sync2, 70.0);
    EXPECT_LE (sync3 - sync2, 600.0);
    EXPECT_GE (msBetween (sent, fragments[0].at), 450.0);
    EXPECT_LE (burst, 1500.0);
    // Each sync's nine acknowledgements leave together.
    for (size_t g = 0; g < 3; ++g)
        EXPECT_LT (msBetween (client.replyTimes[9 * g], client.replyTimes[9 * g + 8]), 50.0);
}

//==============================================================================
std::string readWithin (UdpSocket& socket, int ms)
{
    pollfd entry { socket.handle(), POLLIN, 0 };
    if (::poll (&entry, 1, ms) != 1)
        return {};
    char buffer[1024];
    const auto read = socket.receive (buffer, sizeof (buffer));
    return read.status == UdpSocket::ReadResult::Status::datagram ? std::string (buffer, read.bytes) : std::string();
}

TEST (Heartbeat, SilenceDropsTheClientAfterTenSecondsAndStrangersChangeNothing)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    // A listener holds the multicast port, so the meter is on 5001 and its announce is heard.
    UdpSocket listener;
    ASSERT_TRUE (listener.bind ("0.0.0.0", proto::kMulticastPort));
    ASSERT_TRUE (listener.joinMulticastGroup (proto::kMulticastGroup, "127.0.0.1"));

    Session s;
    auto& p = s.p();
    TestClient client;
    registerAndSettle (s, client);
    while (! readWithin (listener, 0).empty())
    {
    }

    // Heartbeats keep it: three over 3 s, then silence from the client.
    Clock::time_point lastBeat {};
    for (int beat = 0; beat < 3; ++beat)
    {
        client.heartbeat();
        lastBeat = Clock::now();
        s.run (1000, true, { &client });
    }
    ASSERT_TRUE (p.clientRegistered);
    const auto beatTaken = p.lastHeartbeatMs; // when the meter took the last heartbeat
    int64_t droppedWallMs = 0;

    // A neighbour on 127.0.0.2 sends heartbeats, a control message and an unregistration in the
    // client's name all along: none of it counts.
    TestClient stranger ("127.0.0.2");
    ASSERT_TRUE (stranger.valid());
    Clock::time_point droppedAt {};
    int tick = 0;
    s.runUntil (13000, true, { &client }, [&] {
        if (++tick % 50 == 0)
        {
            stranger.sendTo (client.dataPort() + proto::kControlPortOffset, std::string (1, static_cast<char> (proto::kHeartbeatByte)));
            stranger.sendTo (client.dataPort() + proto::kControlPortOffset, R"({"type":"loudness_gating_mode","mode":1})");
            stranger.unregisterFrom (p.claimedPort);
        }
        if (! p.clientRegistered && droppedAt == Clock::time_point {})
        {
            droppedAt = Clock::now();
            droppedWallMs = platform::wallClockMs();
        }
        return droppedAt != Clock::time_point {};
    });
    ASSERT_NE (droppedAt, Clock::time_point {});
    const double silence = msBetween (lastBeat, droppedAt);
    std::printf ("dropped %.0f ms after the last heartbeat was sent, %lld ms after the meter took it\n", silence,
                 static_cast<long long> (droppedWallMs - beatTaken));
    EXPECT_GE (silence, 10000.0);
    EXPECT_LE (silence, 11500.0);
    EXPECT_EQ (p.gatingModeIndex.load(), 0);
    EXPECT_TRUE (client.replies.empty());

    // The announce resumes at the next beacon tick.
    std::string announce;
    s.runUntil (20000, false, {}, [&] { announce = readWithin (listener, 0); return ! announce.empty(); });
    EXPECT_EQ (announce, R"({"type":"announce","device":"DAW","ip":"127.0.0.1","port":5001,"shmem":true})");
}

//==============================================================================
struct Stat
{
    bool exists = false;
    long long size = 0;
    unsigned mode = 0;
};

Stat statOf (const std::string& path)
{
    struct stat info {};
    if (::stat (path.c_str(), &info) != 0)
        return {};
    return { true, static_cast<long long> (info.st_size), static_cast<unsigned> (info.st_mode & 07777) };
}

std::vector<Stat> objectsOf (int port)
{
    const auto n = link::shm::Names::forPort (port);
    return { statOf ("/dev/shm" + n.data), statOf ("/dev/shm" + n.ctrl), statOf ("/dev/shm/sem." + n.sig),
             statOf ("/dev/shm/sem." + n.cmd), statOf ("/dev/shm/sem." + n.ack) };
}

TEST (SharedMemory, EachInstanceHasItsObjectsAndItsRingCarriesTheUdpPackets)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    auto first = std::make_unique<Session>();
    auto second = std::make_unique<Session>();
    ASSERT_EQ (first->p().claimedPort, 5000);
    ASSERT_EQ (second->p().claimedPort, 5001);
    for (int port : { 5000, 5001 })
    {
        const auto objects = objectsOf (port);
        EXPECT_EQ (objects[0].size, 78400);
        EXPECT_EQ (objects[1].size, 16448);
        for (const auto& o : objects)
        {
            EXPECT_TRUE (o.exists) << port;
            EXPECT_EQ (o.mode, 0600u) << port;
        }
    }

    // The trailer names the meter.
    probe::ShmemClient ring;
    std::string error;
    ASSERT_TRUE (ring.open (5001, error)) << error;
    EXPECT_EQ (ring.trailerName(), "Halvexon");
    EXPECT_EQ (ring.trailerPort(), 5001);
    EXPECT_EQ (ring.trailerLayout(), 2);

    // Closing the first removes its five objects and leaves the second's.
    first.reset();
    for (const auto& o : objectsOf (5000))
        EXPECT_FALSE (o.exists);
    for (const auto& o : objectsOf (5001))
        EXPECT_TRUE (o.exists);

    // Every packet the client receives by UDP is in the ring, byte for byte and in order.
    auto& s = *second;
    s.signal = [] (int64_t i, int) { return square (i, 0.5f); };
    TestClient client;
    registerAndSettle (s, client);
    s.p().goniometerEnabled = true;
    s.p().spectrumEnabled = true;
    std::vector<std::vector<uint8_t>> ringPackets;
    client.packets.clear();
    ring.takePackets();
    // Until 40 packets of every kind have come (the deadline only catches a hang).
    const auto hasKind = [&client] (link::PacketKind kind) { return ! packetsOf (client.packets, kind).empty(); };
    s.runUntil (20000, true, { &client }, [&] {
        for (auto& packet : ring.takePackets())
            ringPackets.push_back (std::move (packet));
        return client.packets.size() >= 40 && hasKind (link::PacketKind::meterPair) && hasKind (link::PacketKind::loudness)
               && hasKind (link::PacketKind::goniometer) && hasKind (link::PacketKind::spectrum);
    });
    for (auto& packet : ring.takePackets())
        ringPackets.push_back (std::move (packet));
    ASSERT_GE (client.packets.size(), 40u);
    size_t start = 0;
    while (start < ringPackets.size() && ringPackets[start] != client.packets[0].bytes)
        ++start;
    ASSERT_LT (start, ringPackets.size()) << "the first UDP packet is not in the ring";
    size_t compared = 0;
    for (size_t i = 0; i < client.packets.size() && start + i < ringPackets.size(); ++i, ++compared)
        ASSERT_EQ (ringPackets[start + i], client.packets[i].bytes) << i;
    EXPECT_GE (compared + 8, client.packets.size());
    bool kinds[4] {};
    for (const auto& packet : client.packets)
    {
        const auto kind = link::decodePacket (packet.bytes.data(), packet.bytes.size()).kind;
        kinds[0] = kinds[0] || kind == link::PacketKind::meterPair;
        kinds[1] = kinds[1] || kind == link::PacketKind::loudness;
        kinds[2] = kinds[2] || kind == link::PacketKind::goniometer;
        kinds[3] = kinds[3] || kind == link::PacketKind::spectrum;
    }
    EXPECT_TRUE (kinds[0] && kinds[1] && kinds[2] && kinds[3]);

    ring.close();
    second.reset();
    for (const auto& o : objectsOf (5001))
        EXPECT_FALSE (o.exists);
}

//==============================================================================
TEST (ParameterChanges, MadeOnAnotherThreadTheyAreCarriedOutAndAcknowledgedOnce)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    auto& p = s.p();
    s.playHead.playing = false;
    TestClient client;
    registerAndSettle (s, client);
    probe::ShmemClient ring;
    std::string error;
    ASSERT_TRUE (ring.open (p.claimedPort, error)) << error;
    ASSERT_FALSE (p.transportPlaying.load());

    // As a host does on its own thread (its audio thread, say): Leq mode, gating mode, the
    // latency and the update rate.
    std::thread host ([&p] {
        auto set = [&p] (const char* id, float plain) {
            auto* parameter = p.parameters.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
        };
        set (zv::ParamID::leqMode, 0.0f);
        set (zv::ParamID::loudnessGatingMode, 1.0f);
        set (zv::ParamID::latencyCompensation, 10.0f);
        set (zv::ParamID::updateRate, 60.0f);
    });
    host.join();
    EXPECT_EQ (p.gatingModeIndex.load(), 1) << "the switch is set at once";
    // The message thread carries out the rest and acknowledges (the deadline only catches a
    // hang), then a while for anything more.
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return client.replies.size() >= 2 && p.pendingParameterWork.load() == 0; }));
    s.run (200, true, { &client });

    const Strings expected { R"({"type":"leq_mode_ack","mode":0})", R"({"type":"loudness_gating_mode_ack","mode":1})" };
    auto sorted = [] (Strings v) { std::sort (v.begin(), v.end()); return v; };
    EXPECT_EQ (sorted (client.replies), sorted (expected));
    EXPECT_EQ (sorted (ring.takeAcks()), sorted (expected));
    EXPECT_EQ (p.latencyDelaySamples.load(), 480);
    EXPECT_EQ (p.getLatencySamples(), 480);
    EXPECT_EQ (p.udpSender.getTimerInterval(), 17);

    // On the message thread it is carried out at once.
    client.replies.clear();
    auto* timecode = p.parameters.getParameter (zv::ParamID::timecodeEnabled);
    timecode->setValueNotifyingHost (1.0f);
    EXPECT_EQ (ring.takeAcks(), (Strings { R"({"type":"timecode_ack","enabled":true})" }));
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return ! client.replies.empty(); }));
    s.run (100, true, { &client });
    EXPECT_EQ (client.replies, (Strings { R"({"type":"timecode_ack","enabled":true})" }));

    // A latency change while the transport plays keeps the delay.
    s.playHead.playing = true;
    s.run (100, true, { &client });
    std::thread ([&p] {
        auto* latency = p.parameters.getParameter (zv::ParamID::latencyCompensation);
        latency->setValueNotifyingHost (latency->convertTo0to1 (20.0f));
    }).join();
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return p.pendingParameterWork.load() == 0; })) << "carried out";
    EXPECT_EQ (p.latencyDelaySamples.load(), 480);
}
} // namespace
} // namespace zv::nettest
