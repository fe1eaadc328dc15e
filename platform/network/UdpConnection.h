#pragma once

#include "platform/dispatch/Dispatch.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// An outgoing UDP connection to one host and port, on plain BSD sockets: created, given a state
// handler and started on a serial queue, where it sets itself up and reports its states in
// order: preparing, then ready (the socket is connected to the destination) or failed. cancel()
// ends it; the handler's last report is cancelled. Datagrams are sent without completion
// handling: one that the system cannot take is dropped. The host is a numeric IPv4 address
// ("localhost" is 127.0.0.1): no name is ever looked up.
namespace zv::network
{
class UdpConnection : public std::enable_shared_from_this<UdpConnection>
{
public:
    enum class State
    {
        setup,       // created, not started
        preparing,   // started, setting up on its queue
        ready,       // datagrams can be sent
        failed,      // set-up failed (error() says why); nothing is sent
        cancelled    // cancel() ran; nothing is sent
    };

    using StateHandler = std::function<void (State)>;

    /** A connection to host:port (1..65535). */
    static std::shared_ptr<UdpConnection> create (std::string host, int port);

    ~UdpConnection();

    UdpConnection (const UdpConnection&) = delete;
    UdpConnection& operator= (const UdpConnection&) = delete;

    /** Set before start(); runs on the connection's queue. */
    void setStateHandler (StateHandler handler);

    /** Sets the connection up on the queue, which must outlive it or be drained before it goes.
        Only the first call counts. */
    void start (dispatch::SerialQueue& queue);

    /** Closes the socket; the state handler reports cancelled on the queue (when started). Any
        thread; idempotent. */
    void cancel();

    /** Sends one datagram when ready; false when it was not sent (not ready, or the system
        refused it). Any thread, never blocks. */
    bool send (const void* data, size_t size) noexcept;

    State state() const noexcept { return current.load(); }
    int error() const noexcept { return lastError.load(); }
    const std::string& host() const noexcept { return hostText; }
    int port() const noexcept { return portNumber; }

    /** The local port the socket was given (0 before ready). */
    int localPort() const noexcept;

    /** Datagrams sent and refused so far (tests and diagnostics). */
    uint64_t sentCount() const noexcept { return sent.load(); }

private:
    UdpConnection (std::string host, int port);

    void setUp();
    void report (State state);

    const std::string hostText;
    const int portNumber;
    StateHandler handler;
    dispatch::SerialQueue* queue = nullptr;
    std::atomic<bool> started { false };
    std::atomic<bool> cancelRequested { false };
    std::atomic<State> current { State::setup };
    std::atomic<int> lastError { 0 };
    std::atomic<uint64_t> sent { 0 };

    mutable std::mutex socketMutex;   // guards fd between send and close
    int fd = -1;
};
} // namespace zv::network
