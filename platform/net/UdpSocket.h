#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A UDP socket for IPv4 on plain POSIX calls. Unlike juce::DatagramSocket, which always sets
// SO_REUSEADDR (so that on Linux two sockets can bind one UDP port and the later one receives
// all unicast traffic), it binds exclusively unless asked otherwise: a second meter instance
// finds the port busy and moves on to the next one.
namespace zv::platform::net
{
class UdpSocket
{
public:
    struct Options
    {
        bool reuseAddress = false;   // SO_REUSEADDR (a multicast listener sharing a port)
        bool reusePort = false;      // SO_REUSEPORT
        /** A socket that only sends: the system drops every datagram that arrives for it, so
            nobody can fill a queue that is never read. */
        bool sendOnly = false;
        /** Numeric IPv4 address; when set, the system drops datagrams from any other address
            before they are queued (the filter is in place before the port is bound). */
        std::string onlyFrom;
        /** SO_RCVBUF in bytes when above 0 (the system caps it, and counts its own overhead in). */
        int receiveBuffer = 0;

        /** SO_REUSEADDR alone: a listener that shares its port with others (multicast). */
        static Options sharedAddress()
        {
            Options options;
            options.reuseAddress = true;
            return options;
        }
    };

    /** Result of a non-blocking read without the sender's address as text: the cheap form for
        a loop that first checks who sent the datagram. */
    struct RawRead
    {
        enum class Status
        {
            datagram,
            nothing,
            error
        };
        Status status = Status::nothing;
        size_t bytes = 0;
        bool hasSender = false;       // the sender's IPv4 address and port are known
        uint32_t senderAddress = 0;   // host byte order
        int senderPort = 0;
        int errorCode = 0;
    };

    /** Result of a non-blocking read. */
    struct ReadResult
    {
        enum class Status
        {
            datagram,     // bytes holds the datagram's size (at most the buffer's size; longer ones are cut)
            nothing,      // no datagram waiting
            error         // the socket is closed or failed; errorCode says why
        };
        Status status = Status::nothing;
        size_t bytes = 0;
        std::string senderIp;
        int senderPort = 0;
        int errorCode = 0;
    };

    UdpSocket() = default;
    ~UdpSocket();

    UdpSocket (UdpSocket&& other) noexcept;
    UdpSocket& operator= (UdpSocket&& other) noexcept;
    UdpSocket (const UdpSocket&) = delete;
    UdpSocket& operator= (const UdpSocket&) = delete;

    /** Opens a non-blocking socket and binds it to address:port ("0.0.0.0" for all interfaces,
        port 0 for an ephemeral one). Closes a socket open before. False (and closed) on failure;
        lastError() tells why (EADDRINUSE for a busy port). */
    bool bind (const std::string& address, int port, Options options);
    bool bind (const std::string& address, int port) { return bind (address, port, Options {}); }

    /** Binds the first free port of first..last; returns it, or -1 when every one is busy. */
    int bindFirstFree (const std::string& address, int first, int last, Options options);
    int bindFirstFree (const std::string& address, int first, int last) { return bindFirstFree (address, first, last, Options {}); }

    void close() noexcept;
    bool isOpen() const noexcept { return fd >= 0; }
    int handle() const noexcept { return fd; }

    /** The bound port, or -1. */
    int localPort() const noexcept;

    /** Sends one datagram to a numeric IPv4 address; the number of bytes sent or -1. */
    long sendTo (const std::string& address, int port, const void* data, size_t size) noexcept;

    /** Reads one datagram without waiting, into at most maxBytes of buffer. */
    ReadResult receive (void* buffer, size_t maxBytes);

    /** The same without formatting the sender's address. */
    RawRead receiveRaw (void* buffer, size_t maxBytes) noexcept;

    /** Largest datagram read from a client (registration and control messages). */
    static constexpr size_t kMaxClientDatagram = 511;

    /** Reads one client message without waiting: at most kMaxClientDatagram bytes, kept as they
        came (the caller takes the text up to a NUL). */
    ReadResult receiveClientMessage (std::string& bytes);

    /** Outgoing interface of multicast datagrams (IP_MULTICAST_IF) by its IPv4 address. */
    bool setMulticastInterface (const std::string& localAddress) noexcept;

    /** Whether multicast datagrams sent here are looped back to local listeners. */
    bool setMulticastLoopback (bool enabled) noexcept;

    /** Joins a multicast group on the interface with the given address ("0.0.0.0": the system's choice). */
    bool joinMulticastGroup (const std::string& group, const std::string& localAddress) noexcept;

    /** errno of the last failed call. */
    int lastError() const noexcept { return error; }

    /** True when the system itself drops the datagrams Options::sendOnly or Options::onlyFrom
        asked to keep out (a socket filter); false when only the reader's own checks remain. */
    bool inputFiltered() const noexcept { return filtered; }

    /** Sockets this process has opened so far (every successful bind opens one). */
    static uint64_t socketsOpened() noexcept;

private:
    int fd = -1;
    int error = 0;
    bool filtered = false;
};
} // namespace zv::platform::net
