/*
 * Drives a non-blocking, send-only IPv4 UDP socket from set-up to cancellation. start() queues
 * setUp(), which checks the address, connects the socket and publishes it as fd; send() and
 * localPort() then use fd under socketMutex. cancel() closes fd at once and, on a started
 * connection, queues the cancelled report behind the set-up work, so it comes last. Handler calls
 * happen on the queue alone.
 */
#include "platform/network/UdpConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zv::network
{
std::shared_ptr<UdpConnection> UdpConnection::create (std::string host, int port)
{
    // std::make_shared cannot reach the private constructor, hence the plain new. A shared_ptr
    // must own the object before start() or cancel() can call shared_from_this().
    return std::shared_ptr<UdpConnection> (new UdpConnection (std::move (host), port));
}

UdpConnection::UdpConnection (std::string host, int port) : hostText (std::move (host)), portNumber (port) {}

UdpConnection::~UdpConnection()
{
    const std::lock_guard<std::mutex> lock (socketMutex);
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

void UdpConnection::setStateHandler (StateHandler h)
{
    if (! started.load())
        handler = std::move (h);
}

void UdpConnection::start (dispatch::SerialQueue& q)
{
    if (started.exchange (true))
        return;
    queue = &q;
    // The queued work holds a reference, so the connection cannot be destroyed before setUp() has
    // run.
    auto self = shared_from_this();
    q.async ([self] { self->setUp(); });
}

void UdpConnection::report (State state)
{
    // Stored before the handler runs, so a handler told of ready can call send() straight away.
    current.store (state);
    if (handler)
        handler (state);
}

void UdpConnection::setUp()
{
    if (cancelRequested.load())
        return;   // the cancel's own work reports
    report (State::preparing);

    sockaddr_in destination {};
    destination.sin_family = AF_INET;
    // inet_pton reads only dotted numbers, so localhost is replaced first; another name ends in
    // failed with EINVAL.
    const std::string numeric = hostText == "localhost" ? std::string ("127.0.0.1") : hostText;
    if (portNumber < 1 || portNumber > 65535 || inet_pton (AF_INET, numeric.c_str(), &destination.sin_addr) != 1)
    {
        lastError.store (EINVAL);
        report (State::failed);
        return;
    }
    destination.sin_port = htons (static_cast<uint16_t> (portNumber));

    const int s = ::socket (AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0)
    {
        lastError.store (errno);
        report (State::failed);
        return;
    }
    // Nothing is read from a sending connection: the system drops what arrives for it.
    const int smallest = 0;
    ::setsockopt (s, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof (smallest));
    if (::connect (s, reinterpret_cast<const sockaddr*> (&destination), sizeof (destination)) != 0)
    {
        // errno is saved before close(), which may overwrite it.
        lastError.store (errno);
        ::close (s);
        report (State::failed);
        return;
    }
    ::shutdown (s, SHUT_RD);

    {
        const std::lock_guard<std::mutex> lock (socketMutex);
        // cancel() may have run while the socket was being made and found fd still -1. It sets its
        // flag before taking this mutex, so either this check sees the flag and closes s, or
        // cancel() finds fd and closes that.
        if (cancelRequested.load())
        {
            ::close (s);
            return;
        }
        fd = s;
    }
    report (State::ready);
}

void UdpConnection::cancel()
{
    if (cancelRequested.exchange (true))
        return;
    {
        const std::lock_guard<std::mutex> lock (socketMutex);
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }
    // Before start() there is no queue to report on, so only the state changes and the handler is
    // not called.
    if (! started.load() || queue == nullptr)
    {
        current.store (State::cancelled);
        return;
    }
    auto self = shared_from_this();
    queue->async ([self] { self->report (State::cancelled); });
}

bool UdpConnection::send (const void* data, size_t size) noexcept
{
    if (data == nullptr || size == 0 || current.load() != State::ready)
        return false;
    const std::lock_guard<std::mutex> lock (socketMutex);
    // The state can still read ready just after cancel() has closed the socket, so fd is checked
    // as well.
    if (fd < 0)
        return false;
    // A refused earlier datagram (no listener) is reported on a later send; it changes nothing.
    if (::send (fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
    {
        // Reading the pending error clears it, so a second attempt can send this datagram.
        if (errno == ECONNREFUSED && ::send (fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
        {
            ++sent;
            return true;
        }
        lastError.store (errno);
        return false;
    }
    ++sent;
    return true;
}

int UdpConnection::localPort() const noexcept
{
    const std::lock_guard<std::mutex> lock (socketMutex);
    if (fd < 0)
        return 0;
    sockaddr_in local {};
    socklen_t length = sizeof (local);
    if (::getsockname (fd, reinterpret_cast<sockaddr*> (&local), &length) != 0)
        return 0;
    return ntohs (local.sin_port);
}
} // namespace zv::network
