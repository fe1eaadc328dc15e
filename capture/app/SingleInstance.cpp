/*
 * Decides through a file lock which process is the running instance and lets later starts reach it
 * over a Unix socket. The constructor only works out the paths; claim() takes the lock and binds
 * the socket, or passes a request to the holder. After a first claim, startListening() answers
 * such requests on its own thread until release() or the destructor ends it. The open lockFd
 * carries the lock, so it has to stay open as long as the instance counts as running.
 */
#include "capture/app/SingleInstance.h"

#include "shared/ObjectNames.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zv::captureapp
{
namespace
{
constexpr const char* kShowRequest = "show\n";

bool fillAddress (sockaddr_un& address, const std::string& path)
{
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes Linux has here, a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof (address.sun_path))
        return false;
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
    return true;
}
} // namespace

std::string SingleInstance::runtimeFolder()
{
    // A relative or empty value is passed over in favour of the folder under /tmp.
    if (const char* dir = std::getenv ("XDG_RUNTIME_DIR"); dir != nullptr && *dir == '/')
        return dir;
    std::string folder = "/tmp/zelvorin-capture-" + std::to_string (getuid());
    if (mkdir (folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    // A folder that someone else made (or one open to others) is not ours to use.
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link fails the directory test. Any group or
    // other permission is refused: mode 0750 leaves 0050 and gives an empty path, which makes
    // claim() fail.
    if (lstat (folder.c_str(), &st) != 0 || ! S_ISDIR (st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0)
        return {};
    return folder;
}

SingleInstance::SingleInstance()
{
    const std::string folder = runtimeFolder();
    if (! folder.empty())
    {
        const std::string base = folder + "/" + names::withTestSuffix ("zelvorin-capture");
        lockFile = base + ".lock";
        socketFile = base + ".sock";
    }
}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Claim SingleInstance::claim (double waitSeconds)
{
    if (lockFile.empty())
    {
        problem = "no private runtime folder for the instance lock";
        return Claim::failed;
    }
    // O_CLOEXEC keeps the descriptor out of programs started from here; an inherited copy would
    // hold the lock after this process has ended.
    lockFd = open (lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0)
    {
        problem = "cannot open " + lockFile + ": " + std::strerror (errno);
        return Claim::failed;
    }
    if (flock (lockFd, LOCK_EX | LOCK_NB) != 0)
    {
        // Saved because close() may overwrite errno.
        const int err = errno;
        close (lockFd);
        lockFd = -1;
        if (err != EWOULDBLOCK)
        {
            problem = "cannot lock " + lockFile + ": " + std::strerror (err);
            return Claim::failed;
        }
        handOver (waitSeconds);
        return Claim::handedOver;
    }

    // The lock is ours: a socket file still there belongs to an instance that has ended.
    (void) unlink (socketFile.c_str());
    // Binding fails while a file has this path, so the old one had to go, and only after the lock
    // was won, or a live holder would lose its socket.
    sockaddr_un address {};
    listenFd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || ! fillAddress (address, socketFile)
        || bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || listen (listenFd, 8) != 0)
    {
        // The application still runs alone (the lock says so); a later start only cannot reach it.
        problem = "cannot listen on " + socketFile + ": " + std::strerror (errno);
        if (listenFd >= 0)
            close (listenFd);
        listenFd = -1;
    }
    else
        (void) chmod (socketFile.c_str(), 0600);
    return Claim::first;
}

// Retries every 50 ms until a connection succeeds, then makes a single request. Any reply counts
// as an answer, "busy" included; a wait of zero or less returns false without trying.
bool SingleInstance::handOver (double waitSeconds)
{
    // The holder may be starting and not listen yet: try until the wait is over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (waitSeconds);
    sockaddr_un address {};
    if (! fillAddress (address, socketFile))
        return false;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0)
        {
            bool answered = false;
            if (write (fd, kShowRequest, std::strlen (kShowRequest)) == static_cast<ssize_t> (std::strlen (kShowRequest)))
            {
                pollfd p { fd, POLLIN, 0 };
                // The reply gets what is left of the wait: connected 1.2 s into 5 s, poll() has
                // 3800 ms. The value is held at 0 or above because a negative timeout would wait
                // without end.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
                char reply[16] {};
                answered = poll (&p, 1, static_cast<int> (std::max<long long> (left, 0))) == 1 && read (fd, reply, sizeof (reply) - 1) > 0;
            }
            close (fd);
            return answered;
        }
        close (fd);
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return false;
}

void SingleInstance::startListening (std::function<bool()> showRequest)
{
    if (listenFd < 0 || listening.load())
        return;
    // Handler and flag are set before the thread starts, as the loop reads both and would end at
    // once on a false flag.
    onShow = std::move (showRequest);
    listening = true;
    listener = std::thread ([this] { listenLoop(); });
}

void SingleInstance::listenLoop()
{
    while (listening.load())
    {
        pollfd p { listenFd, POLLIN, 0 };
        // The 100 ms limit lets the loop look at the flag again, so release() is not held up by a
        // quiet socket.
        if (poll (&p, 1, 100) <= 0)
            continue;
        const int fd = accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // One short request per connection; a client that sends nothing is dropped after 1 s.
        pollfd c { fd, POLLIN, 0 };
        char request[16] {};
        if (poll (&c, 1, 1000) == 1 && read (fd, request, sizeof (request) - 1) > 0 && std::strncmp (request, "show", 4) == 0)
        {
            // Runs on this thread, so the handler must neither call release() nor wait for a
            // thread that is in it: release() joins this one.
            const bool shown = onShow ? onShow() : false;
            const char* answer = shown ? "ok\n" : "busy\n";
            (void) ! write (fd, answer, std::strlen (answer));
        }
        close (fd);
    }
}

// The thread is joined before its socket is closed, and the socket file is removed while the lock
// is still held; later, it could be a successor's. A second call finds nothing to do, and after a
// handover the holder's files stay untouched.
void SingleInstance::release()
{
    if (listening.exchange (false) && listener.joinable())
        listener.join();
    if (listenFd >= 0)
    {
        close (listenFd);
        listenFd = -1;
        (void) unlink (socketFile.c_str());
    }
    if (lockFd >= 0)
    {
        close (lockFd);
        lockFd = -1;
    }
}
} // namespace zv::captureapp
