/*
 * Sends a repeating list of junk datagrams from one UDP socket to a set of ports at a steady
 * average rate. start() checks the addresses, binds the socket and hands it to a sending thread,
 * which runs until stop() clears the flag. stop() joins that thread before it closes the socket,
 * so the descriptor is not closed under a send. The counters are atomic and can be read while the
 * flood runs. The list is built from a fixed seed.
 */
#include "DatagramFlood.h"

#include "link/Ipv4Text.h"
#include "shared/MeterProtocol.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace zv::probe
{
std::vector<std::string> floodJunk (uint32_t seed)
{
    // The near misses include port 0, a port given as a string and a missing closing brace. The
    // text with a zero byte inside needs its length of 46 spelled out, or it would end at that
    // byte. The last entry goes out as an empty datagram.
    std::vector<std::string> junk {
        std::string (1, static_cast<char> (proto::kHeartbeatByte)),
        std::string (1, static_cast<char> (proto::kHistoryRequestByte)),
        std::string (2, static_cast<char> (proto::kHeartbeatByte)),
        R"({"type":"unregister_client"})",
        R"({"type":"register_client","client_port":0})",
        R"({"type":"register_client","client_port":"6000"})",
        R"({"type":"register_client")",
        R"({"type":"loudness_reset"})",
        R"({"type":"spectrum_enabled","enabled":true})",
        std::string ("{\"type\":\"\0register_client\",\"client_port\":6000}", 46),
        std::string (proto::kMaxDatagramRead, '{'),
        std::string (1400, 'x'),
        std::string(),
    };
    // The engine's sequence is fixed by the C++ standard but the distributions' results are not,
    // so a seed repeats its bytes only with the same standard library.
    std::mt19937 random (seed);
    std::uniform_int_distribution<int> length (1, static_cast<int> (proto::kMaxDatagramRead));
    std::uniform_int_distribution<int> byte (0, 255);
    for (int i = 0; i < 19; ++i)
    {
        std::string bytes (static_cast<size_t> (length (random)), '\0');
        for (auto& b : bytes)
            b = static_cast<char> (byte (random));
        junk.push_back (std::move (bytes));
    }
    return junk;
}

DatagramFlood::DatagramFlood (std::string fromAddress, std::string meterAddress, std::vector<int> portsToFlood, int ratePerPort)
    : from (std::move (fromAddress)), meter (std::move (meterAddress)), ports (std::move (portsToFlood)), rate (ratePerPort)
{
    // Atomics can't be moved, hence the pointers. The counters are all made here, so the vector
    // never grows while another thread reads it. The loop uses the member because the parameter
    // has been moved from.
    for (size_t i = 0; i < ports.size(); ++i)
        sent.push_back (std::make_unique<std::atomic<long long>> (0));
}

DatagramFlood::~DatagramFlood()
{
    stop();
}

bool DatagramFlood::start (std::string& error)
{
    if (! link::isLoopbackIPv4 (from) || ! link::isLoopbackIPv4 (meter))
    {
        error = "the flood stays on loopback: " + from + " -> " + meter + " is not 127.0.0.0/8 on both ends";
        return false;
    }
    if (rate < 1 || ports.empty())
    {
        error = "nothing to flood";
        return false;
    }

    // The port stays 0, so the system picks the source port.
    sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton (AF_INET, from.c_str(), &local.sin_addr);
    fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0 || ::bind (fd, reinterpret_cast<sockaddr*> (&local), sizeof (local)) != 0)
    {
        error = "cannot bind the flood's socket to " + from;
        // The descriptor is open here only if bind failed. Resetting it to -1 keeps stop() from
        // closing it a second time.
        if (fd >= 0)
            ::close (fd);
        fd = -1;
        return false;
    }
    // Nothing is read from it: replies and errors are not queued.
    const int smallest = 0;
    ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof (smallest));

    // Set before the thread exists; otherwise run() could find it false and end at once.
    running = true;
    thread = std::thread ([this] { run(); });
    return true;
}

void DatagramFlood::stop()
{
    // Harmless before start() or when repeated: there is then no thread to join and no descriptor
    // to close.
    running = false;
    if (thread.joinable())
        thread.join();
    if (fd >= 0)
    {
        ::close (fd);
        fd = -1;
    }
}

std::vector<long long> DatagramFlood::sentPerPort() const
{
    std::vector<long long> counts;
    // The counters are read one after another, so during a flood the figures do not belong to one
    // exact instant.
    for (const auto& count : sent)
        counts.push_back (count->load());
    return counts;
}

void DatagramFlood::run()
{
    using Clock = std::chrono::steady_clock;
    const auto junk = floodJunk (0x5eed);
    std::vector<sockaddr_in> destinations;
    for (const int port : ports)
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons (static_cast<uint16_t> (port));
        inet_pton (AF_INET, meter.c_str(), &to.sin_addr);
        destinations.push_back (to);
    }

    // In steps of 5 ms, each port gets what it is owed by then, so the rate holds on average
    // whatever the scheduler does.
    const auto begin = Clock::now();
    size_t next = 0;
    long long owedDone = 0;
    while (running.load())
    {
        const auto elapsed = std::chrono::duration<double> (Clock::now() - begin).count();
        // At 1000 a second, 12.5 ms after the start 12 are owed; if 5 were done at the last step,
        // 7 go to each port now. A late wake-up is thus made good in a burst.
        const auto owed = static_cast<long long> (elapsed * rate);
        // The flag is tested here as well, so stop() need not wait for a long backlog to be sent.
        for (; owedDone < owed && running.load(); ++owedDone)
            for (size_t p = 0; p < destinations.size(); ++p)
            {
                const auto& bytes = junk[next++ % junk.size()];
                // A refused send is counted but not retried; it still uses up its turn and its
                // junk entry.
                if (::sendto (fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*> (&destinations[p]),
                              sizeof (destinations[p])) < 0)
                    ++failed;
                else
                    ++*sent[p];
            }
        std::this_thread::sleep_until (Clock::now() + std::chrono::milliseconds (5));
    }
}
} // namespace zv::probe
