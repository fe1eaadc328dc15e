#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// A hostile neighbour on loopback: sends junk to a meter's ports at a fixed rate from an address
// of its own, to show that the meter keeps its registered client and still takes registrations
// while it is flooded. Only loopback destinations and sources are accepted.
namespace zv::probe
{
/** Junk for a port: random bytes of random length (up to the 511 bytes the meter reads), texts
    that look like the protocol's messages without being a valid registration, and the one-byte
    heartbeat and history request. */
std::vector<std::string> floodJunk (uint32_t seed);

class DatagramFlood
{
public:
    /** ratePerPort datagrams a second go to each port; nothing is sent before start(). */
    DatagramFlood (std::string fromAddress, std::string meterAddress, std::vector<int> ports, int ratePerPort);
    ~DatagramFlood();

    DatagramFlood (const DatagramFlood&) = delete;
    DatagramFlood& operator= (const DatagramFlood&) = delete;

    /** Binds the sending socket to fromAddress and starts the sending thread; false with a
        message in error when an address is not on loopback or the socket cannot be had. */
    bool start (std::string& error);

    /** Stops and joins the thread (also done by the destructor). */
    void stop();

    /** Datagrams sent so far to each port, in the order of the ports. */
    std::vector<long long> sentPerPort() const;

    /** Sends that the system refused (a full send queue, for example). */
    long long failedSends() const { return failed.load(); }

private:
    void run();

    std::string from, meter;
    std::vector<int> ports;
    int rate;
    std::vector<std::unique_ptr<std::atomic<long long>>> sent;
    std::atomic<long long> failed { 0 };
    std::atomic<bool> running { false };
    std::thread thread;
    int fd = -1;
};
} // namespace zv::probe
