/*
 * Passes each diagnostic line to at most one process-wide receiver. write() checks an atomic flag,
 * takes a reference to the receiver under a mutex and calls it after letting go of the lock. While
 * static objects are set up, a receiver for the environment variable's target may be installed. A
 * ScopedCapture swaps itself in and later puts back the receiver it found, so nested captures must
 * end in reverse order.
 */
#include "platform/log/LogSink.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zv::log
{
namespace
{
std::mutex receiverMutex;
std::shared_ptr<Receiver> currentReceiver;
std::atomic<bool> receiverInstalled { false };

/** Writes whole lines to a stream, one writer at a time, flushed so that a reader of the file
    (or a user watching stderr) sees each line at once. */
struct StreamWriter
{
    std::FILE* stream = nullptr;
    bool owned = false;
    std::mutex mutex;

    ~StreamWriter()
    {
        if (owned && stream != nullptr)
            std::fclose (stream);
    }

    void operator() (std::string_view line)
    {
        // Held over the text, the line feed and the flush, so lines from two threads cannot mix.
        std::lock_guard<std::mutex> lock (mutex);
        std::fwrite (line.data(), 1, line.size(), stream);
        std::fputc ('\n', stream);
        std::fflush (stream);
    }
};

/** Installs the receiver HALVEXON_LOG names when the program or library is loaded. */
[[maybe_unused]] const bool environmentReceiverInstalled = []
{
    const char* target = std::getenv (environmentVariable);
    if (target == nullptr || *target == 0)
        return false;
    auto receiver = receiverForTarget (target);
    if (! receiver)
        return false;
    setReceiver (std::move (receiver));
    return true;
}();
} // namespace

Receiver receiverForTarget (std::string_view target)
{
    if (target.empty())
        return {};

    // Shared because a std::function must be copyable and the writer, with its mutex, is not; an
    // opened file closes when the last copy of the receiver goes.
    auto writer = std::make_shared<StreamWriter>();
    if (target == "stderr")
    {
        writer->stream = stderr;
    }
    else
    {
        const std::string path (target);
        writer->stream = std::fopen (path.c_str(), "a");
        if (writer->stream == nullptr)
        {
            std::fprintf (stderr, "%s: cannot open the log file %s: %s\n", environmentVariable, path.c_str(), std::strerror (errno));
            return {};
        }
        writer->owned = true;
    }
    return [writer] (std::string_view line) { (*writer) (line); };
}

bool enabled() noexcept
{
    return receiverInstalled.load (std::memory_order_relaxed);
}

void write (std::string_view line)
{
    if (! enabled())
        return;

    // The copy keeps the receiver alive if another thread replaces it during the call, and calling
    // it without the lock lets a receiver call setReceiver() without a deadlock.
    std::shared_ptr<Receiver> receiver;
    {
        std::lock_guard<std::mutex> lock (receiverMutex);
        receiver = currentReceiver;
    }

    if (receiver != nullptr && *receiver)
        (*receiver) (line);
}

Receiver setReceiver (Receiver receiver)
{
    std::lock_guard<std::mutex> lock (receiverMutex);
    // Copied, not moved out: a write() under way may still be calling the shared one.
    Receiver previous = currentReceiver != nullptr ? *currentReceiver : Receiver {};
    const bool installed = static_cast<bool> (receiver);
    // An empty function is stored as a null pointer, so the pointer and the flag agree.
    currentReceiver = installed ? std::make_shared<Receiver> (std::move (receiver)) : nullptr;
    receiverInstalled.store (installed, std::memory_order_relaxed);
    return previous;
}

ScopedCapture::ScopedCapture()
{
    previous = setReceiver ([this] (std::string_view line)
    {
        std::lock_guard<std::mutex> lock (mutex);
        captured.emplace_back (line);
    });
}

ScopedCapture::~ScopedCapture()
{
    setReceiver (std::move (previous));
}

std::vector<std::string> ScopedCapture::lines() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return captured;
}

bool ScopedCapture::contains (std::string_view fragment) const
{
    std::lock_guard<std::mutex> lock (mutex);
    // Each line is searched by itself, so a fragment that spans two lines is not found.
    for (const auto& line : captured)
        if (line.find (fragment) != std::string::npos)
            return true;
    return false;
}

void ScopedCapture::clear()
{
    std::lock_guard<std::mutex> lock (mutex);
    captured.clear();
}
} // namespace zv::log
