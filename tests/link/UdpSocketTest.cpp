#include "link/Announce.h"
#include "link/Registration.h"
#include "platform/net/UdpSocket.h"
#include "shared/MeterProtocol.h"
#include "tools/netns/IsolatedNetwork.h"
#include "tools/meter-probe/ArrivalStamps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <chrono>
#include <string>
#include <sys/ioctl.h>
#include <thread>

namespace zv::platform::net
{
namespace
{
using Status = UdpSocket::ReadResult::Status;

// Sockets are opened only inside a loopback-only namespace (tools/netns/run-isolated, or any other).
#define REQUIRE_ISOLATED_NETWORK()                                                        \
    do                                                                                    \
    {                                                                                     \
        if (! ::zv::netns::insideIsolatedNetwork())                                       \
            GTEST_SKIP() << "run inside tools/netns/run-isolated";                        \
    } while (false)

/** Bytes of the datagram waiting at the head of the socket's queue; 0 when none waits. */
int waitingBytes (const UdpSocket& socket)
{
    int bytes = -1;
    ::ioctl (socket.handle(), FIONREAD, &bytes);
    return bytes;
}

/** Waits until a datagram is waiting (the wait is generous; nothing here measures time). */
bool waitReadable (const UdpSocket& socket)
{
    pollfd entry { socket.handle(), POLLIN, 0 };
    return ::poll (&entry, 1, 5000) == 1;
}

// A client that reads late (a busy machine) still learns when each datagram came: three sent
// 80 ms apart and read together 200 ms after the last arrived that far apart and that long ago.
// Every bound is a lower one, which a slow machine only widens.
TEST (ArrivalStamps, DatagramsReadLateKeepTheirArrivalTimes)
{
    REQUIRE_ISOLATED_NETWORK();
    UdpSocket receiver, sender;
    ASSERT_TRUE (receiver.bind ("127.0.0.1", 0));
    ASSERT_TRUE (sender.bind ("127.0.0.1", 0));
    probe::stampArrivals (receiver);
    // The kernel turns its receive stamps on a moment after they are asked for; a datagram that
    // comes before gets the time of its read. Until a datagram read 20 ms after it was sent is
    // that old, the stamps are not on yet (the deadline only catches a kernel that never stamps).
    for (int tries = 0;; ++tries)
    {
        ASSERT_LT (tries, 250) << "receive stamps never came on";
        ASSERT_EQ (sender.sendTo ("127.0.0.1", receiver.localPort(), "w", 1), 1);
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        ASSERT_TRUE (waitReadable (receiver));
        char byte = 0;
        ASSERT_EQ (receiver.receive (&byte, 1).status, Status::datagram);
        const auto stamped = probe::lastArrivalAgeMs (receiver);
        if (stamped.has_value() && *stamped >= 19.0)
            break;
    }
    for (int i = 0; i < 3; ++i)
    {
        if (i > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (80));
        ASSERT_EQ (sender.sendTo ("127.0.0.1", receiver.localPort(), "x", 1), 1);
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    double ages[3] {};
    for (auto& age : ages)
    {
        ASSERT_TRUE (waitReadable (receiver));
        char byte = 0;
        ASSERT_EQ (receiver.receive (&byte, 1).status, Status::datagram);
        const auto stamped = probe::lastArrivalAgeMs (receiver);
        ASSERT_TRUE (stamped.has_value()) << "no receive stamp for the datagram just read";
        age = *stamped;
    }
    EXPECT_GE (ages[0] - ages[1], 79.0);
    EXPECT_GE (ages[1] - ages[2], 79.0);
    EXPECT_GE (ages[2], 199.0);
}

TEST (UdpSocket, ASecondBindOfTheSamePortFailsSoTheNextMeterMovesOn)
{
    REQUIRE_ISOLATED_NETWORK();

    // Other tests of the suite may hold announce ports too, so only the order is checked: the
    // second meter claims a later port than the first.
    UdpSocket first;
    const int firstPort = first.bindFirstFree ("127.0.0.1", proto::kAnnouncePortFirst, proto::kAnnouncePortLast);
    ASSERT_GE (firstPort, proto::kAnnouncePortFirst);

    UdpSocket again;
    EXPECT_FALSE (again.bind ("127.0.0.1", firstPort));
    EXPECT_EQ (again.lastError(), EADDRINUSE);
    EXPECT_FALSE (again.isOpen());

    UdpSocket second;
    const int secondPort = second.bindFirstFree ("127.0.0.1", proto::kAnnouncePortFirst, proto::kAnnouncePortLast);
    EXPECT_GT (secondPort, firstPort);

    // Even a socket that asks for address reuse cannot share the exclusively bound port.
    UdpSocket reusing;
    EXPECT_FALSE (reusing.bind ("127.0.0.1", firstPort, UdpSocket::Options::sharedAddress()));

    // Closing the first meter frees its port and leaves the second's alone.
    first.close();
    UdpSocket third;
    EXPECT_TRUE (third.bind ("127.0.0.1", firstPort));
    EXPECT_EQ (second.localPort(), secondPort);
}

TEST (UdpSocket, AllPortsBusyGivesMinusOne)
{
    REQUIRE_ISOLATED_NETWORK();

    UdpSocket a, b;
    ASSERT_TRUE (a.bind ("127.0.0.1", 0));
    const int port = a.localPort();
    EXPECT_EQ (b.bindFirstFree ("127.0.0.1", port, port), -1);
    EXPECT_FALSE (b.isOpen());
}

TEST (UdpSocket, SendsAndReadsWithoutBlocking)
{
    REQUIRE_ISOLATED_NETWORK();

    UdpSocket meter, client;
    ASSERT_TRUE (meter.bind ("127.0.0.1", 0));
    ASSERT_TRUE (client.bind ("127.0.0.1", 0));

    std::string bytes;
    EXPECT_EQ (meter.receiveClientMessage (bytes).status, Status::nothing);

    const auto message = link::registerClientMessage (7000, "probe");
    ASSERT_EQ (client.sendTo ("127.0.0.1", meter.localPort(), message.data(), message.size()),
               static_cast<long> (message.size()));
    ASSERT_TRUE (waitReadable (meter));
    const auto read = meter.receiveClientMessage (bytes);
    ASSERT_EQ (read.status, Status::datagram);
    EXPECT_EQ (bytes, message);
    EXPECT_EQ (read.senderIp, "127.0.0.1");
    EXPECT_EQ (read.senderPort, client.localPort());

    // A client message longer than 511 bytes is cut at 511.
    const std::string longText (600, 'x');
    client.sendTo ("127.0.0.1", meter.localPort(), longText.data(), longText.size());
    ASSERT_TRUE (waitReadable (meter));
    ASSERT_EQ (meter.receiveClientMessage (bytes).status, Status::datagram);
    EXPECT_EQ (bytes.size(), UdpSocket::kMaxClientDatagram);

    // Sending to a name or a bad port is refused before it reaches the system.
    EXPECT_EQ (client.sendTo ("localhost", meter.localPort(), "x", 1), -1);
    EXPECT_EQ (client.sendTo ("127.0.0.1", 0, "x", 1), -1);

    // A closed socket reports an error rather than crashing.
    meter.close();
    EXPECT_EQ (meter.receiveClientMessage (bytes).status, Status::error);
}

TEST (UdpSocket, AnnounceReachesAMulticastListenerOnLoopback)
{
    REQUIRE_ISOLATED_NETWORK();

    // The listener binds the group address itself (not all interfaces) and joins on loopback.
    UdpSocket listener;
    ASSERT_TRUE (listener.bind (proto::kMulticastGroup, 0, UdpSocket::Options::sharedAddress()));
    ASSERT_TRUE (listener.joinMulticastGroup (proto::kMulticastGroup, "127.0.0.1"));

    UdpSocket sender;
    ASSERT_TRUE (sender.bind ("127.0.0.1", 0));
    ASSERT_TRUE (sender.setMulticastInterface ("127.0.0.1"));
    ASSERT_TRUE (sender.setMulticastLoopback (true));
    EXPECT_FALSE (sender.setMulticastInterface ("not an address"));

    link::AnnounceFields fields;
    fields.deviceWord = "DAW";
    fields.ip = "127.0.0.1";
    fields.port = 5000;
    const auto text = link::buildAnnounceMessage (fields);
    ASSERT_GT (sender.sendTo (proto::kMulticastGroup, listener.localPort(), text.data(), text.size()), 0);

    ASSERT_TRUE (waitReadable (listener));
    char buffer[1500];
    const auto read = listener.receive (buffer, sizeof (buffer));
    ASSERT_EQ (read.status, Status::datagram);
    link::AnnounceInfo info;
    ASSERT_TRUE (link::parseAnnounceMessage (std::string_view (buffer, read.bytes), info));
    EXPECT_EQ (info.port, 5000);
    EXPECT_EQ (read.senderPort, sender.localPort());
}
TEST (UdpSocket, ASendOnlySocketQueuesNothingYetSendsAndAnnounces)
{
    REQUIRE_ISOLATED_NETWORK();

    UdpSocket::Options options;
    options.sendOnly = true;
    UdpSocket sender;
    ASSERT_TRUE (sender.bind ("0.0.0.0", 0, options));
    EXPECT_TRUE (sender.inputFiltered());

    // A stranger's datagrams are dropped before they are queued. The marker sent last on a
    // second, ordinary socket shows they have been delivered by the time it arrives.
    UdpSocket stranger, witness;
    ASSERT_TRUE (stranger.bind ("127.0.0.2", 0));
    ASSERT_TRUE (witness.bind ("127.0.0.1", 0));
    for (int i = 0; i < 100; ++i)
        stranger.sendTo ("127.0.0.1", sender.localPort(), "junk", 4);
    stranger.sendTo ("127.0.0.1", witness.localPort(), "done", 4);
    ASSERT_TRUE (waitReadable (witness));
    EXPECT_EQ (waitingBytes (sender), 0);

    // Sending is untouched: to a client, and multicast on the chosen interface.
    UdpSocket client;
    ASSERT_TRUE (client.bind ("127.0.0.1", 0));
    ASSERT_EQ (sender.sendTo ("127.0.0.1", client.localPort(), "packet", 6), 6);
    ASSERT_TRUE (waitReadable (client));

    UdpSocket listener;
    ASSERT_TRUE (listener.bind (proto::kMulticastGroup, 0, UdpSocket::Options::sharedAddress()));
    ASSERT_TRUE (listener.joinMulticastGroup (proto::kMulticastGroup, "127.0.0.1"));
    ASSERT_TRUE (sender.setMulticastInterface ("127.0.0.1"));
    ASSERT_EQ (sender.sendTo (proto::kMulticastGroup, listener.localPort(), "announce", 8), 8);
    ASSERT_TRUE (waitReadable (listener));
}

TEST (UdpSocket, OnlyFromLetsOneAddressIn)
{
    REQUIRE_ISOLATED_NETWORK();

    UdpSocket::Options options;
    options.onlyFrom = "127.0.0.1";
    UdpSocket control;
    ASSERT_TRUE (control.bind ("0.0.0.0", 0, options));
    EXPECT_TRUE (control.inputFiltered());

    UdpSocket stranger, client;
    ASSERT_TRUE (stranger.bind ("127.0.0.2", 0));
    ASSERT_TRUE (client.bind ("127.0.0.1", 0));
    for (int i = 0; i < 50; ++i)
        stranger.sendTo ("127.0.0.1", control.localPort(), "x", 1);
    client.sendTo ("127.0.0.1", control.localPort(), "\xbb", 1);

    ASSERT_TRUE (waitReadable (control));
    uint8_t buffer[16];
    const auto read = control.receiveRaw (buffer, sizeof (buffer));
    ASSERT_EQ (read.status, UdpSocket::RawRead::Status::datagram);
    EXPECT_TRUE (read.hasSender);
    EXPECT_EQ (read.senderAddress, 0x7f000001u);
    EXPECT_EQ (read.senderPort, client.localPort());
    EXPECT_EQ (read.bytes, 1u);
    EXPECT_EQ (control.receiveRaw (buffer, sizeof (buffer)).status, UdpSocket::RawRead::Status::nothing);

    // Not an address: refused rather than bound without the filter.
    options.onlyFrom = "localhost";
    UdpSocket refused;
    EXPECT_FALSE (refused.bind ("0.0.0.0", 0, options));
    EXPECT_EQ (refused.lastError(), EINVAL);
}
} // namespace
} // namespace zv::platform::net
