// What strangers cannot do to a meter: hold back a registration or the registered client's
// heartbeats by flooding its ports with junk, or fill the queues of the sockets that only send;
// and what one registration costs the message thread.
#include "NetworkHarness.h"

#include "DatagramFlood.h"
#include "link/Registration.h"
#include "platform/clock/Clock.h"
#include "shared/MeterProtocol.h"

#include <sys/ioctl.h>

#include <algorithm>

namespace zv::nettest
{
namespace
{
using platform::net::UdpSocket;

TEST (HostileInput, AJunkFloodNeitherDropsTheClientNorHoldsBackARegistration)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s; // 30 Hz: a meter packet every 33 ms
    s.signal = [] (int64_t i, int) { return square (i, 0.5f); };
    auto& p = s.p();
    TestClient client;
    ASSERT_TRUE (client.valid());

    // A neighbour on 127.0.0.2 floods the announce port and the client's control port P + 1,
    // 1000 datagrams a second each, from before the registration to the end.
    constexpr int rate = 1000;
    probe::DatagramFlood flood ("127.0.0.2", "127.0.0.1", { p.claimedPort, client.dataPort() + proto::kControlPortOffset },
                                rate);
    std::string error;
    ASSERT_TRUE (flood.start (error)) << error;
    const auto floodStart = Clock::now();
    s.run (500, true, { &client });

    client.registerWith (p.claimedPort);
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return p.clientRegistered; }))
        << "a registration must get through the flood";
    EXPECT_EQ (p.clientIP, "127.0.0.1");
    EXPECT_EQ (p.clientPort, client.dataPort());

    // One heartbeat a second: each one is taken, well inside the time the meter gives a client
    // between two (how soon is the machine's business), before the next goes out; the client is
    // never dropped.
    constexpr int seconds = 4;
    bool dropped = false;
    client.drain();
    client.packets.clear();
    const auto streamStart = Clock::now();
    for (int beat = 0; beat < seconds; ++beat)
    {
        const auto sentAt = platform::wallClockMs();
        client.heartbeat();
        bool taken = false;
        EXPECT_TRUE (s.runUntil (proto::kHeartbeatTimeoutMs / 2, true, { &client }, [&] {
            dropped = dropped || ! p.clientRegistered;
            return taken = taken || p.lastHeartbeatMs >= sentAt;
        })) << "heartbeat " << beat << " was not taken";
        const double rest = 1000.0 - static_cast<double> (platform::wallClockMs() - sentAt);
        s.runUntil (std::max (rest, 0.0), true, { &client }, [&] {
            dropped = dropped || ! p.clientRegistered;
            return false;
        });
    }
    const double streamSeconds = std::chrono::duration<double> (Clock::now() - streamStart).count();
    const double floodSeconds = std::chrono::duration<double> (Clock::now() - floodStart).count();
    flood.stop();

    EXPECT_FALSE (dropped);
    EXPECT_TRUE (p.clientRegistered);

    // The stream keeps its rate: never more than 1000 / 33 meter ticks a second, and under the
    // flood as many as the same session sends without it right afterwards (how many a busy
    // machine lets the message thread's timer make is the machine's business, not the flood's).
    const double ticksPerSecond = static_cast<double> (firstMeterPackets (client.packets).size()) / streamSeconds;
    client.heartbeat();
    client.drain();
    client.packets.clear();
    const auto quietStart = Clock::now();
    s.run (streamSeconds * 1000.0, true, { &client });
    const double quietSeconds = std::chrono::duration<double> (Clock::now() - quietStart).count();
    const double quietTicksPerSecond = static_cast<double> (firstMeterPackets (client.packets).size()) / quietSeconds;
    const double due = 1000.0 / 33.0;
    std::printf ("meter packets/s under the flood: %.1f, without it: %.1f (due %.1f), over %.1f s each\n", ticksPerSecond,
                 quietTicksPerSecond, due, streamSeconds);
    EXPECT_LE (ticksPerSecond, due * 1.15);
    EXPECT_GE (ticksPerSecond, quietTicksPerSecond * 0.85);

    // The flood really ran at its rate the whole time.
    for (const auto sent : flood.sentPerPort())
        EXPECT_GE (static_cast<double> (sent), 0.8 * rate * floodSeconds);
}

TEST (HostileInput, TheSendingSocketsQueueNothingThatArrives)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    auto& p = s.p();
    ASSERT_TRUE (p.meterSocket.isOpen());
    ASSERT_TRUE (p.multicastSocket.isOpen());

    UdpSocket stranger;
    ASSERT_TRUE (stranger.bind ("127.0.0.2", 0));
    for (int i = 0; i < 100; ++i)
        for (const auto* socket : { &p.meterSocket, &p.multicastSocket })
            stranger.sendTo ("127.0.0.1", socket->localPort(), "junk", 4);

    // A registration goes through the same loopback after the junk: once it is in, the junk has
    // been delivered too.
    TestClient client;
    ASSERT_TRUE (client.valid());
    client.registerWith (p.claimedPort);
    ASSERT_TRUE (s.runUntil (20000, true, { &client }, [&] { return ! firstMeterPackets (client.packets).empty(); }));

    for (const auto* socket : { &p.meterSocket, &p.multicastSocket })
    {
        int waiting = -1;
        ASSERT_EQ (::ioctl (socket->handle(), FIONREAD, &waiting), 0);
        EXPECT_EQ (waiting, 0);
        EXPECT_TRUE (socket->inputFiltered());
    }
}

TEST (Registration, OpensOneControlSocketPerRegistrationAndNoneToKeepOne)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;

    Session s;
    auto& p = s.p();
    TestClient first, second;
    ASSERT_TRUE (first.valid());
    ASSERT_TRUE (second.valid());
    const auto registration = [&] (const TestClient& c, const std::string& from) {
        return [&p, &c, from] { p.handleClientRegistration (link::registerClientMessage (c.dataPort(), "c"), from, c.dataPort()); };
    };

    struct Step
    {
        const char* what;
        std::function<void()> act;
        uint64_t socketsOpened;
        bool registered;
    };
    const std::vector<Step> steps {
        { "first registration", registration (first, "127.0.0.1"), 1, true },
        { "the same client again, same port", registration (first, "127.0.0.1"), 1, true },
        { "the same client from another port", registration (second, "127.0.0.1"), 1, true },
        { "another address while registered (rejected)", registration (first, "127.0.0.2"), 0, true },
        { "manual connection to the same address and port", [&] { p.setUDPDestination ("127.0.0.1", second.dataPort()); }, 0, true },
        { "manual connection to another port", [&] { p.setUDPDestination ("127.0.0.1", first.dataPort()); }, 1, true },
        { "manual connection to another address", [&] { p.setUDPDestination ("127.0.0.2", first.dataPort()); }, 1, true },
        { "disconnection", [&] { p.disconnectClient (false); }, 0, false },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        const auto before = UdpSocket::socketsOpened();
        step.act();
        EXPECT_EQ (UdpSocket::socketsOpened() - before, step.socketsOpened);
        EXPECT_EQ (p.clientRegistered, step.registered);
        if (step.registered)
        {
            ASSERT_NE (p.controlSocket, nullptr);
            EXPECT_TRUE (p.controlSocketBound);
            EXPECT_EQ (p.controlSocket->localPort(), p.clientPort + proto::kControlPortOffset);
            EXPECT_TRUE (p.controlSocket->inputFiltered());
        }
    }
}
} // namespace
} // namespace zv::nettest
