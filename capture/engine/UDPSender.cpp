/*
 * Holds a pair of UDP connections to one client and a flag that says whether anything may be sent.
 * State reports arrive on the serial queue and change the flag only if they find their generation
 * still current, so a replaced connection does not speak for its successor.
 */
#include "capture/engine/UDPSender.h"

#include "shared/MeterProtocol.h"

namespace zv::capture
{
UDPSender::UDPSender() : connectedFlag (std::make_shared<std::atomic<bool>> (false)) {}

UDPSender::~UDPSender()
{
    disconnect();
    // Reports still waiting on the queue hold their connections and the shared flags only.
    queue.drain();
}

bool UDPSender::connect (const std::string& address, int dataPort)
{
    disconnect();
    if (dataPort < 1 || dataPort > proto::kMaxClientPort)
        return false;

    destinationIP = address;
    destinationPort = dataPort;
    port = static_cast<uint16_t> (dataPort);

    const auto mine = generation->fetch_add (1) + 1;
    // The handler captures the flag and a weak generation instead of this, so a late report may
    // run after the sender is gone.
    auto flag = connectedFlag;
    std::weak_ptr<std::atomic<uint64_t>> current = generation;

    dataConn = network::UdpConnection::create (address, dataPort);
    dataConn->setStateHandler ([flag, current, mine] (network::UdpConnection::State state) {
        const auto gen = current.lock();
        if (gen == nullptr || gen->load() != mine)
            return;   // a connection that a newer connect (or a disconnect) replaced
        if (state == network::UdpConnection::State::ready)
            flag->store (true, std::memory_order_release);
        else if (state == network::UdpConnection::State::failed || state == network::UdpConnection::State::cancelled)
            flag->store (false, std::memory_order_release);
    });
    dataConn->start (queue);

    ackConn = network::UdpConnection::create (address, dataPort + proto::kAckPortOffset);
    ackConn->start (queue);
    return true;
}

void UDPSender::disconnect()
{
    // Raised before the cancels, so the cancelled report of an old connection finds another
    // generation and cannot clear the flag of a newer one.
    generation->fetch_add (1);
    connectedFlag->store (false, std::memory_order_release);
    if (dataConn != nullptr)
        dataConn->cancel();
    if (ackConn != nullptr)
        ackConn->cancel();
    dataConn.reset();
    ackConn.reset();
}

bool UDPSender::sendData (const void* bytes, size_t size) noexcept
{
    return isConnected() && dataConn != nullptr && dataConn->send (bytes, size);
}

bool UDPSender::sendAck (const void* bytes, size_t size) noexcept
{
    // The flag follows the data connection alone; the acknowledgement connection has no state
    // handler.
    return isConnected() && ackConn != nullptr && ackConn->send (bytes, size);
}
} // namespace zv::capture
