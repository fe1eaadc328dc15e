#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/network/UdpConnection.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The capture engine's two outgoing paths to the display client: the data connection to the
// client's data port P (every packet of the meter protocol) and the acknowledgement connection
// to P + 2 (the JSON acknowledgements). Both run and report on the serial queue
// "com.zelvorin.sender"; the data connection's ready state makes the sender connected.
namespace zv::capture
{
class UDPSender
{
public:
    UDPSender();
    ~UDPSender();

    UDPSender (const UDPSender&) = delete;
    UDPSender& operator= (const UDPSender&) = delete;

    /** Main thread: drops the connections and connects to address:port (data) and
        address:port + 2 (acknowledgements). A port outside 1..65533, which would put the
        acknowledgement port outside the port range, connects nothing: false, and the sender
        stays disconnected. */
    bool connect (const std::string& address, int port);

    /** Main thread: not connected; both connections cancelled and cleared. */
    void disconnect();

    /** The data connection reached ready and has not failed or been cancelled since. */
    bool isConnected() const noexcept { return connectedFlag->load (std::memory_order_acquire); }

    /** One datagram on the data or the acknowledgement connection, when connected. */
    bool sendData (const void* bytes, size_t size) noexcept;
    bool sendAck (const void* bytes, size_t size) noexcept;

    uint16_t port = 6000;
    std::string destinationIP = "127.0.0.1";
    int destinationPort = 6000;

    std::shared_ptr<network::UdpConnection> dataConn;
    std::shared_ptr<network::UdpConnection> ackConn;

    /** Waits until the queue has run everything handed to it so far (tests). */
    void drainQueue() { queue.drain(); }

private:
    // Each connect() starts a generation; a state report of an older one changes nothing.
    std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>> (0);
    // Written on the queue by the current data connection's reports, read on the main thread.
    std::shared_ptr<std::atomic<bool>> connectedFlag;
    dispatch::SerialQueue queue { "com.zelvorin.sender" };
};
} // namespace zv::capture
