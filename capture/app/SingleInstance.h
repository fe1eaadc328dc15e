#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// One capture application per user session. The first instance holds an advisory lock on a
// file under the user's runtime folder (the kernel drops it when the process ends, however it
// ends) and listens on a local socket beside it; a later start finds the lock taken, asks the
// holder through the socket to show its windows, and ends. Nothing a killed instance leaves
// behind stops the next start: the lock goes with the process, and a stale socket file is
// replaced by whoever holds the lock.
namespace zv::captureapp
{
class SingleInstance
{
public:
    /** The folder: $XDG_RUNTIME_DIR, else /tmp/zelvorin-capture-<uid> (made 0700). */
    static std::string runtimeFolder();

    SingleInstance();
    ~SingleInstance();

    SingleInstance (const SingleInstance&) = delete;
    SingleInstance& operator= (const SingleInstance&) = delete;

    enum class Claim
    {
        first,       // this process holds the lock and listens
        handedOver,  // another instance holds it and was asked to show its windows
        failed       // neither (no runtime folder, no socket); the reason is in error()
    };

    /** Takes the lock (and binds the socket), or hands over to the holder. A holder that does
        not answer within the wait still counts as handed over: it exists. */
    Claim claim (double handOverWaitSeconds = 5.0);

    /** Serves "show" requests: each runs the handler (on the listener's thread; the handler
        posts its work to the main queue and returns whether it did) and then answers. */
    void startListening (std::function<bool()> showRequest);

    /** Stops listening and removes the socket file (the lock file stays, unlocked). */
    void release();

    const std::string& error() const noexcept { return problem; }
    const std::string& lockPath() const noexcept { return lockFile; }
    const std::string& socketPath() const noexcept { return socketFile; }

private:
    bool handOver (double waitSeconds);
    void listenLoop();

    std::string lockFile, socketFile, problem;
    int lockFd = -1;
    int listenFd = -1;
    std::thread listener;
    std::atomic<bool> listening { false };
    std::function<bool()> onShow;
};
} // namespace zv::captureapp
