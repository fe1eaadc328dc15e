// How clients find and take a meter: port claims and beacon files of several instances, the
// multicast announce, registration, rejection, unregistration and the heartbeat watch.
#include "NetworkHarness.h"

#include "link/BeaconFile.h"
#include "link/JsonText.h"
#include "link/ShmemTransport.h"
#include "platform/clock/Clock.h"
#include "shared/MeterProtocol.h"
#include "tests/support/MessageLoop.h"

#include <poll.h>
#include <thread>

namespace zv::nettest
{
namespace
{
using platform::net::UdpSocket;

std::string beaconText (const juce::File& file)
{
    return file.loadFileAsString().toStdString();
}

/** Reads one datagram that is already waiting or arrives within ms; empty when none does. */
std::string readWithin (UdpSocket& socket, int ms)
{
    pollfd entry { socket.handle(), POLLIN, 0 };
    if (::poll (&entry, 1, ms) != 1)
        return {};
    char buffer[1024];
    const auto read = socket.receive (buffer, sizeof (buffer));
    if (read.status != UdpSocket::ReadResult::Status::datagram)
        return {};
    return std::string (buffer, read.bytes);
}

void registerClient (Session& s, TestClient& client)
{
    ASSERT_TRUE (client.valid());
    client.registerWith (s.p().claimedPort);
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return s.p().clientRegistered; }));
}

TEST (Discovery, TwoInstancesClaimTheirOwnPortsAndBeaconFiles)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    auto first = std::make_unique<Session>();
    auto second = std::make_unique<Session>();
    EXPECT_EQ (first->p().claimedPort, 5000);
    EXPECT_EQ (second->p().claimedPort, 5001);
    second->p().setStudioName ("Studio \"B\"");

    // Each instance writes its file as soon as its network is up, and the beacon timer
    // rewrites it (with the studio name set meanwhile) within its 3 s period.
    EXPECT_EQ (beaconText (home.beaconFile (5000)), R"({"type":"announce","device":"DAW","ip":"127.0.0.1","port":5000,"shmem":true})");
    EXPECT_EQ (beaconText (home.beaconFile (5001)), R"({"type":"announce","device":"DAW","ip":"127.0.0.1","port":5001,"shmem":true})");
    const std::string named = R"({"type":"announce","device":"DAW [Studio \"B\"]","ip":"127.0.0.1","port":5001,"shmem":true})";
    ASSERT_TRUE (first->runUntil (20000, false, {}, [&] { return beaconText (home.beaconFile (5001)) == named; }));

    // An instance that never started its network removes nobody's file.
    std::make_unique<ZelvorinAudioProcessor>().reset();
    EXPECT_TRUE (home.beaconFile (5000).existsAsFile());

    // Closing the first frees its port and file and leaves the second alone.
    first.reset();
    EXPECT_FALSE (home.beaconFile (5000).existsAsFile());
    EXPECT_TRUE (home.beaconFile (5001).existsAsFile());
    {
        UdpSocket probe;
        EXPECT_TRUE (probe.bind ("0.0.0.0", 5000));
    }

    TestClient client;
    registerClient (*second, client);
    client.packets.clear();
    second->run (200, true, { &client });
    EXPECT_FALSE (firstMeterPackets (client.packets).empty());

    second.reset();
    EXPECT_FALSE (home.beaconFile (5001).existsAsFile());
}

TEST (Discovery, AnnounceStopsWhileAClientIsRegisteredAndResumesAfterwards)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    // A listener on this machine holds the multicast port, so the meter moves to 5001.
    UdpSocket listener;
    ASSERT_TRUE (listener.bind ("0.0.0.0", proto::kMulticastPort));
    ASSERT_TRUE (listener.joinMulticastGroup (proto::kMulticastGroup, "127.0.0.1"));

    Session s;
    ASSERT_EQ (s.p().claimedPort, 5001);
    const std::string announce = R"({"type":"announce","device":"DAW","ip":"127.0.0.1","port":5001,"shmem":true})";

    // Announced as soon as the network side is up.
    EXPECT_EQ (readWithin (listener, 1000), announce);

    TestClient client;
    registerClient (s, client);
    home.beaconFile (5001).deleteFile();
    s.p().beaconSender.timerCallback();
    EXPECT_EQ (readWithin (listener, 300), "") << "no announce while registered";
    EXPECT_EQ (beaconText (home.beaconFile (5001)), announce) << "the beacon file is still written";

    client.unregisterFrom (5001);
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return ! s.p().clientRegistered; }));
    s.p().beaconSender.timerCallback();
    EXPECT_EQ (readWithin (listener, 1000), announce);
}

TEST (Registration, SecondClientIsRejectedAndTheFirstKeepsItsStream)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    s.signal = [] (int64_t i, int) { return square (i, 0.5f); };
    TestClient first;
    registerClient (s, first);
    EXPECT_EQ (s.p().clientIP, "127.0.0.1");
    EXPECT_EQ (s.p().clientPort, first.dataPort());
    EXPECT_EQ (s.p().controlPort, first.dataPort() + 1);
    EXPECT_TRUE (s.p().controlSocketBound);

    // Another loopback address while the first is registered: rejected at its port + 2.
    TestClient second ("127.0.0.2");
    ASSERT_TRUE (second.valid());
    second.registerWith (s.p().claimedPort);
    ASSERT_TRUE (s.runUntil (20000, true, { &first, &second }, [&] { return ! second.replies.empty(); }));
    EXPECT_EQ (second.replies.front(), R"({"type":"registration_rejected","reason":"busy"})");

    // Its unregistration is ignored too; the first keeps the stream and the second gets nothing.
    second.unregisterFrom (s.p().claimedPort);
    first.packets.clear();
    s.runAtLeast (300, true, { &first, &second }, [&] { return firstMeterPackets (first.packets).size() >= 5; });
    EXPECT_TRUE (s.p().clientRegistered);
    EXPECT_EQ (s.p().clientIP, "127.0.0.1");
    EXPECT_GE (firstMeterPackets (first.packets).size(), 5u);
    EXPECT_TRUE (second.packets.empty());

    // The first re-registers from a new data port: the stream and the control port follow it.
    TestClient moved;
    registerClient (s, moved);
    ASSERT_TRUE (s.runUntil (20000, true, { &moved }, [&] { return s.p().clientPort == moved.dataPort(); }));
    EXPECT_EQ (s.p().controlPort, moved.dataPort() + 1);
    first.drain();   // what was sent before the move
    first.packets.clear();
    moved.packets.clear();
    s.runAtLeast (300, true, { &first, &moved }, [&] { return firstMeterPackets (moved.packets).size() >= 5; });
    EXPECT_TRUE (first.packets.empty());
    EXPECT_GE (firstMeterPackets (moved.packets).size(), 5u);

    // Unregistration from the registered address ends the stream; then another client may come.
    moved.unregisterFrom (s.p().claimedPort);
    ASSERT_TRUE (s.runUntil (20000, true, { &moved }, [&] { return ! s.p().clientRegistered; }));
    EXPECT_EQ (s.p().controlSocket, nullptr);
    moved.packets.clear();
    s.run (200, true, { &moved });
    EXPECT_TRUE (moved.packets.empty());

    second.registerWith (s.p().claimedPort);
    ASSERT_TRUE (s.runUntil (20000, true, { &second }, [&] { return s.p().clientRegistered; }));
    EXPECT_EQ (s.p().clientIP, "127.0.0.2");
}

TEST (Registration, UnsafeRegistrationsAreRejected)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    TestClient client;
    ASSERT_TRUE (client.valid());
    const auto port = std::to_string (client.dataPort());

    // Each is answered at the sender's port + 2 and registers nobody.
    const std::vector<std::string> messages {
        R"({"type":"register_client","client_ip":"127.0.0.9","client_port":)" + port + "}",   // another address
        R"({"type":"register_client","client_ip":"localhost","client_port":)" + port + "}",   // a name
        R"({"type":"register_client","client_port":65534})",                                  // no room for P + 2
        R"({"type":"register_client","client_port":")" + port + "\"}",                        // quoted: port 0
    };
    for (const auto& message : messages)
    {
        SCOPED_TRACE (message);
        client.replies.clear();
        client.sendTo (s.p().claimedPort, message);
        ASSERT_TRUE (s.runUntil (20000, false, { &client }, [&] { return ! client.replies.empty(); }));
        EXPECT_EQ (link::readJsonString (client.replies.front(), "type"), "registration_rejected");
        EXPECT_FALSE (s.p().clientRegistered);
        EXPECT_TRUE (s.p().clientIP.isEmpty());
    }
}

TEST (Registration, HeartbeatsKeepTheClientAndSilenceDropsIt)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    TestClient client;
    registerClient (s, client);
    auto& p = s.p();

    // A heartbeat from the client refreshes the clock; one from another address does not.
    TestClient stranger ("127.0.0.2");
    ASSERT_TRUE (stranger.valid());
    const auto old = platform::wallClockMs() - 9000;
    p.lastHeartbeatMs = old;
    stranger.sendTo (client.dataPort() + 1, std::string (1, static_cast<char> (proto::kHeartbeatByte)));
    s.run (300, true, { &client });
    EXPECT_EQ (p.lastHeartbeatMs, old);

    client.heartbeat();
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return p.lastHeartbeatMs > old + 8000; }));
    EXPECT_TRUE (p.clientRegistered);

    // More than 10 s without one: the client is dropped and the stream stops.
    p.lastHeartbeatMs = platform::wallClockMs() - 10001;
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return ! p.clientRegistered; }));
    EXPECT_EQ (p.lastHeartbeatMs, 0);
    EXPECT_TRUE (p.clientIP.isEmpty());
    client.packets.clear();
    s.run (200, true, { &client });
    EXPECT_TRUE (client.packets.empty());
}

TEST (NetworkStartUp, RunsOnceAndOnlyOnTheMessageThread)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    auto processor = std::make_unique<ZelvorinAudioProcessor>();
    EXPECT_FALSE (processor->announceSocket.isOpen());

    // From another thread the call is posted; the message thread does the work.
    std::thread other ([&] { processor->initNetwork(); });
    other.join();
    EXPECT_FALSE (processor->networkReady.load());
    EXPECT_FALSE (processor->announceSocket.isOpen());

    ASSERT_TRUE (zv::test::dispatchPosted()) << "the posted call has run";
    ASSERT_TRUE (processor->networkReady.load());
    EXPECT_EQ (processor->claimedPort, 5000);
    EXPECT_TRUE (processor->meterSocket.isOpen());
    EXPECT_TRUE (processor->multicastSocket.isOpen());
    ASSERT_NE (processor->controlSocket, nullptr);
    EXPECT_FALSE (processor->controlSocket->isOpen());
    EXPECT_EQ (processor->retryTimer, nullptr);
    EXPECT_TRUE (processor->udpSender.isTimerRunning());
    EXPECT_EQ (processor->udpSender.getTimerInterval(), 33);
    EXPECT_EQ (processor->beaconSender.getTimerInterval(), 3000);

    // A second call changes nothing.
    const int handle = processor->announceSocket.handle();
    processor->initNetwork();
    EXPECT_EQ (processor->announceSocket.handle(), handle);
    EXPECT_EQ (processor->claimedPort, 5000);
}

TEST (NetworkStartUp, AllPortsBusyRetriesUntilOneFrees)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    std::vector<UdpSocket> holders (16);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE (holders[static_cast<size_t> (i)].bind ("0.0.0.0", 5000 + i));

    // What a local client finds: the beacon names a port and the shared-memory objects of
    // that port exist, before and after the retry claims a port.
    const auto dataBlockExists = [] (int port) {
        return juce::File ("/dev/shm" + zv::link::shm::Names::forPort (port).data).existsAsFile();
    };

    auto session = std::make_unique<Session>();
    auto& s = *session;
    EXPECT_EQ (s.p().claimedPort, 5016);
    ASSERT_NE (s.p().retryTimer, nullptr);
    EXPECT_TRUE (s.p().retryTimer->isTimerRunning());
    EXPECT_NE (beaconText (home.beaconFile (5016)).find ("\"port\":5016,\"shmem\":true"), std::string::npos) << beaconText (home.beaconFile (5016));
    EXPECT_TRUE (dataBlockExists (5016));

    holders[7].close();
    ASSERT_TRUE (s.runUntil (20000, false, {}, [&] { return s.p().claimedPort == 5007; }));
    EXPECT_FALSE (s.p().retryTimer->isTimerRunning());
    EXPECT_TRUE (s.p().announceSocket.isOpen());

    EXPECT_NE (beaconText (home.beaconFile (5007)).find ("\"port\":5007,\"shmem\":true"), std::string::npos) << beaconText (home.beaconFile (5007));
    EXPECT_FALSE (home.beaconFile (5016).exists());
    EXPECT_TRUE (dataBlockExists (5007));
    EXPECT_FALSE (dataBlockExists (5016));
    ASSERT_TRUE (s.p().shmActive());
    EXPECT_EQ (zv::link::shm::loadIndex (s.p().shmTransport->dataBlockAddress() + zv::link::shm::trailerPortOffset), 5007);

    session.reset();
    EXPECT_TRUE (zv::link::findBeaconFiles (home.beaconFile (5007).getParentDirectory()).empty());
    EXPECT_FALSE (dataBlockExists (5007));
}
} // namespace
} // namespace zv::nettest
