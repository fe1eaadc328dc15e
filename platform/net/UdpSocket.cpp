/*
 * Wraps one non-blocking IPv4 UDP descriptor, with -1 standing for closed. bind() opens it, puts
 * the input filters and options on and then binds it; bindFirstFree() repeats that port by port.
 * Reads go through receiveRaw(), on which receive() builds the sender's text and
 * receiveClientMessage() a size limit. Failures come back as return values, with lastError()
 * holding an errno code that close() leaves in place. The multicast settings belong to the
 * descriptor, so they have to be made again after each bind().
 */
#include "platform/net/UdpSocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zv::platform::net
{
namespace
{
bool toAddress (const std::string& text, int port, sockaddr_in& out) noexcept
{
    // Port 0 passes, since bind() uses it to ask for an ephemeral port; sendTo() turns it away
    // itself.
    if (port < 0 || port > 65535)
        return false;
    std::memset (&out, 0, sizeof (out));
    out.sin_family = AF_INET;
    out.sin_port = htons (static_cast<uint16_t> (port));
    return inet_pton (AF_INET, text.c_str(), &out.sin_addr) == 1;
}

bool toInAddr (const std::string& text, in_addr& out) noexcept
{
    return inet_pton (AF_INET, text.c_str(), &out) == 1;
}

sockaddr* asSockaddr (sockaddr_in& address) noexcept
{
    return reinterpret_cast<sockaddr*> (&address);
}

std::atomic<uint64_t> openedSockets { 0 };

bool attachFilter (int fd, sock_filter* code, unsigned short length) noexcept
{
    sock_fprog program {};
    // Counts instructions, not bytes. The kernel takes its own copy of the program, so the
    // callers' local arrays may go afterwards.
    program.len = length;
    program.filter = code;
    return ::setsockopt (fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof (program)) == 0;
}

/** Drops every datagram before it is queued. */
bool dropAllInput (int fd) noexcept
{
    sock_filter code[] = { BPF_STMT (BPF_RET | BPF_K, 0) };
    return attachFilter (fd, code, 1);
}

/** Queues only datagrams whose IPv4 source is the address (host byte order). The filter reads
    the source field of the IP header, 12 bytes into it. */
bool acceptOnlySource (int fd, uint32_t address) noexcept
{
    sock_filter code[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t> (SKF_NET_OFF + 12)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, address, 0, 1),
        BPF_STMT (BPF_RET | BPF_K, 0xffffffffu),
        BPF_STMT (BPF_RET | BPF_K, 0),
    };
    return attachFilter (fd, code, 4);
}
} // namespace

uint64_t UdpSocket::socketsOpened() noexcept
{
    return openedSockets.load();
}

UdpSocket::~UdpSocket()
{
    close();
}

UdpSocket::UdpSocket (UdpSocket&& other) noexcept : fd (other.fd), error (other.error), filtered (other.filtered)
{
    other.fd = -1;
}

UdpSocket& UdpSocket::operator= (UdpSocket&& other) noexcept
{
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &other)
    {
        close();
        fd = other.fd;
        error = other.error;
        filtered = other.filtered;
        other.fd = -1;
    }
    return *this;
}

bool UdpSocket::bind (const std::string& address, int port, Options options)
{
    close();
    sockaddr_in local {};
    in_addr source {};
    if (! toAddress (address, port, local) || (! options.onlyFrom.empty() && ! toInAddr (options.onlyFrom, source)))
    {
        error = EINVAL;
        return false;
    }

    fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
    {
        error = errno;
        return false;
    }
    // Counted before the bind, so busy ports count too: a bindFirstFree() that succeeds on its
    // third port adds 3.
    ++openedSockets;

    // The input filters go on before the bind, so that nothing can be queued in between.
    if (options.sendOnly)
    {
        // A refused filter does not fail the bind; inputFiltered() reports it.
        filtered = dropAllInput (fd);
        // Where no filter can be had, the smallest receive buffer the system allows bounds what
        // can wait in the queue to a datagram or two.
        const int smallest = 0;
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof (smallest));
    }
    else if (! options.onlyFrom.empty())
    {
        filtered = acceptOnlySource (fd, ntohl (source.s_addr));
    }
    // A sending socket is left out because a requested size would replace the smallest buffer set
    // above.
    if (! options.sendOnly && options.receiveBuffer > 0)
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof (options.receiveBuffer));

    const int one = 1;
    // Both options must be set before the bind, which is when a port conflict is decided.
    // Evaluation stops at the first failure, so errno is that call's.
    if ((options.reuseAddress && ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one)) != 0)
        || (options.reusePort && ::setsockopt (fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof (one)) != 0)
        || ::bind (fd, asSockaddr (local), sizeof (local)) != 0)
    {
        // Saved before close(), which may change errno.
        error = errno;
        close();
        return false;
    }

    // No more reading on a sending socket. (An unconnected socket answers ENOTCONN, yet the
    // read side is closed all the same.)
    if (options.sendOnly)
        ::shutdown (fd, SHUT_RD);

    error = 0;
    return true;
}

int UdpSocket::bindFirstFree (const std::string& address, int first, int last, Options options)
{
    // Any failure, not just a busy port, moves on to the next port, and lastError() keeps the last
    // one. With 9000 busy and 9001 free, the range 9000 to 9002 gives 9001. When first is above
    // last nothing is tried, and a socket already open stays open.
    for (int port = first; port <= last; ++port)
        if (bind (address, port, options))
            return port;
    return -1;
}

void UdpSocket::close() noexcept
{
    if (fd >= 0)
    {
        ::close (fd);
        fd = -1;
    }
    filtered = false;
}

int UdpSocket::localPort() const noexcept
{
    if (fd < 0)
        return -1;
    sockaddr_in local {};
    socklen_t length = sizeof (local);
    if (::getsockname (fd, asSockaddr (local), &length) != 0)
        return -1;
    return ntohs (local.sin_port);
}

long UdpSocket::sendTo (const std::string& address, int port, const void* data, size_t size) noexcept
{
    sockaddr_in destination {};
    if (fd < 0 || port < 1 || ! toAddress (address, port, destination))
    {
        error = EINVAL;
        return -1;
    }
    const auto sent = ::sendto (fd, data, size, MSG_NOSIGNAL, asSockaddr (destination), sizeof (destination));
    if (sent < 0)
        error = errno;
    return static_cast<long> (sent);
}

UdpSocket::RawRead UdpSocket::receiveRaw (void* buffer, size_t maxBytes) noexcept
{
    RawRead result;
    if (fd < 0 || buffer == nullptr)
    {
        result.status = RawRead::Status::error;
        result.errorCode = error = EBADF;
        return result;
    }

    sockaddr_in sender {};
    socklen_t length = sizeof (sender);
    const auto received = ::recvfrom (fd, buffer, maxBytes, MSG_DONTWAIT, asSockaddr (sender), &length);
    if (received < 0)
    {
        // Nothing waiting, or interrupted by a signal: the status stays at nothing and lastError()
        // is untouched.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return result;
        result.status = RawRead::Status::error;
        result.errorCode = error = errno;
        return result;
    }

    result.status = RawRead::Status::datagram;
    // An empty datagram is valid and gives 0 bytes with the status datagram.
    result.bytes = static_cast<size_t> (received);
    if (sender.sin_family == AF_INET)
    {
        result.hasSender = true;
        result.senderAddress = ntohl (sender.sin_addr.s_addr);
        result.senderPort = ntohs (sender.sin_port);
    }
    return result;
}

UdpSocket::ReadResult UdpSocket::receive (void* buffer, size_t maxBytes)
{
    const auto raw = receiveRaw (buffer, maxBytes);
    ReadResult result;
    result.errorCode = raw.errorCode;
    switch (raw.status)
    {
        case RawRead::Status::nothing: result.status = ReadResult::Status::nothing; return result;
        case RawRead::Status::error: result.status = ReadResult::Status::error; return result;
        case RawRead::Status::datagram: break;
    }

    result.status = ReadResult::Status::datagram;
    result.bytes = raw.bytes;
    result.senderPort = raw.senderPort;
    in_addr address {};
    address.s_addr = htonl (raw.senderAddress);
    char text[INET_ADDRSTRLEN] = {};
    if (raw.hasSender && inet_ntop (AF_INET, &address, text, sizeof (text)) != nullptr)
        result.senderIp = text;
    return result;
}

UdpSocket::ReadResult UdpSocket::receiveClientMessage (std::string& bytes)
{
    char buffer[kMaxClientDatagram + 1] = {};
    auto result = receive (buffer, kMaxClientDatagram);
    // Assigned by length, so NUL bytes inside the message survive; a 600-byte datagram yields its
    // first 511 bytes. Without a datagram the string is emptied, so no earlier message remains in
    // it.
    if (result.status == ReadResult::Status::datagram)
        bytes.assign (buffer, result.bytes);
    else
        bytes.clear();
    return result;
}

bool UdpSocket::setMulticastInterface (const std::string& localAddress) noexcept
{
    in_addr address {};
    if (fd < 0 || ! toInAddr (localAddress, address))
        return false;
    if (::setsockopt (fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof (address)) != 0)
    {
        error = errno;
        return false;
    }
    return true;
}

bool UdpSocket::setMulticastLoopback (bool enabled) noexcept
{
    const unsigned char value = enabled ? 1 : 0;
    if (fd < 0 || ::setsockopt (fd, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof (value)) != 0)
    {
        // On a closed socket setsockopt is not called, so errno would be left from some other
        // call.
        error = fd < 0 ? EBADF : errno;
        return false;
    }
    return true;
}

bool UdpSocket::joinMulticastGroup (const std::string& group, const std::string& localAddress) noexcept
{
    ip_mreq request {};
    // Fills both addresses of the request as it checks them; text that is not numeric IPv4 ends
    // the call here.
    if (fd < 0 || ! toInAddr (group, request.imr_multiaddr) || ! toInAddr (localAddress, request.imr_interface))
        return false;
    if (::setsockopt (fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof (request)) != 0)
    {
        error = errno;
        return false;
    }
    return true;
}
} // namespace zv::platform::net
