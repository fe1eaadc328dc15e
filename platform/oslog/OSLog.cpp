/*
 * Formats each log line into a fixed buffer, writes it to one descriptor shared by the process,
 * then hands its text to the observer if one is set. create() keeps one entry per subsystem and
 * category pair in a mutex-guarded registry. write() only packs its arguments for writeV(), which
 * does the work.
 */
#include "platform/oslog/OSLog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace zv::oslog
{
namespace
{
std::mutex& registryMutex()
{
    // Built on first use, so create() also works from static initialisers that run before this
    // file's own.
    static std::mutex m;
    return m;
}

std::deque<Log>& registry()
{
    static std::deque<Log> logs;   // stable addresses
    return logs;
}

std::mutex observerMutex;
Observer observer;
std::atomic<bool> observed { false };

int outputDescriptor()
{
    // Chosen once, at the first line written: later changes to the variable have no effect. An
    // unset, empty or unopenable path gives standard error.
    static const int fd = [] {
        if (const char* path = std::getenv (kLogFileVariable); path != nullptr && *path != '\0')
        {
            const int f = ::open (path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (f >= 0)
                return f;
        }
        return STDERR_FILENO;
    }();
    return fd;
}
} // namespace

LogRef create (const char* subsystem, const char* category)
{
    std::lock_guard<std::mutex> lock (registryMutex());
    for (const Log& l : registry())
        if (l.subsystem == subsystem && l.category == category)
            return &l;
    registry().push_back (Log { subsystem, category });
    return &registry().back();
}

LogRef defaultLog()
{
    static const LogRef log = create ("", "");
    return log;
}

void writeV (LogRef log, const char* format, va_list args)
{
    if (log == nullptr)
        log = defaultLog();

    char line[1024];
    int prefix = std::snprintf (line, sizeof line, "%s [%s] ", log->subsystem.c_str(), log->category.c_str());
    if (prefix < 0)
        return;
    const size_t start = static_cast<size_t> (prefix) < sizeof line ? static_cast<size_t> (prefix) : sizeof line - 1;
    int body = std::vsnprintf (line + start, sizeof line - start, format, args);
    if (body < 0)
        body = 0;
    // vsnprintf returns the uncut length. With a 20-character prefix and a 2000-character body,
    // length is 20 + 1003 = 1023, then 1022, where the newline goes.
    size_t length = start + (static_cast<size_t> (body) < sizeof line - start ? static_cast<size_t> (body) : sizeof line - start - 1);
    if (length >= sizeof line - 1)
        length = sizeof line - 2;
    line[length] = '\n';

    const ssize_t ignored = ::write (outputDescriptor(), line, length + 1);
    (void) ignored;

    if (observed.load (std::memory_order_acquire))
    {
        // The observer runs with this mutex held, so it must not log or call setObserver() itself.
        std::lock_guard<std::mutex> lock (observerMutex);
        if (observer)
            observer (*log, std::string_view (line + start, length - start));
    }
}

void write (LogRef log, const char* format, ...)
{
    va_list args;
    va_start (args, format);
    writeV (log, format, args);
    va_end (args);
}

Observer setObserver (Observer next)
{
    // Waits for an observer call in progress, so the previous observer is no longer running when
    // it is returned.
    std::lock_guard<std::mutex> lock (observerMutex);
    Observer previous = std::move (observer);
    observer = std::move (next);
    observed.store (static_cast<bool> (observer), std::memory_order_release);
    return previous;
}
} // namespace zv::oslog
