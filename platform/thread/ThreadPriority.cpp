/*
 * Tries to give the calling thread a higher priority, strongest means first, and records what the
 * system accepted. raiseCurrentThreadPriority() reads two resource limits, tries SCHED_FIFO, then
 * nice values, and stops at the first success. The limits stay in the result even on failure,
 * because describe() quotes them to explain why real-time scheduling was not granted.
 */
#include "platform/thread/ThreadPriority.h"

#include <algorithm>
#include <cerrno>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zv::platform
{
namespace
{
int softLimit (int resource) noexcept
{
    rlimit limit {};
    if (getrlimit (resource, &limit) != 0)
        return 0;
    // Unlimited and very large limits both become 1 << 20, which fits an int and keeps 20 minus
    // the limit in range. A limit that cannot be read counts as 0, so it permits nothing.
    return limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<int> (std::min<rlim_t> (limit.rlim_cur, 1 << 20));
}

bool setFifo (int priority) noexcept
{
    sched_param param {};
    param.sched_priority = priority;
    return pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
}

bool setThreadNice (int value) noexcept
{
    // On Linux the nice value belongs to the thread (its task id).
    const auto tid = static_cast<id_t> (syscall (SYS_gettid));
    return setpriority (PRIO_PROCESS, tid, value) == 0;
}
} // namespace

ThreadPriorityResult raiseCurrentThreadPriority (int realtimePriority, int niceValue) noexcept
{
    ThreadPriorityResult result;
    result.realtimeLimit = softLimit (RLIMIT_RTPRIO);
    result.niceLimit = softLimit (RLIMIT_NICE);

    const int highest = sched_get_priority_max (SCHED_FIFO);
    // The inner max keeps the clamp bounds in order if the system call fails with -1. Asked for 70
    // with a limit of 20, the loop tries 70, then 20; with a limit of 0 the second candidate is 0
    // and is skipped.
    const int wanted = std::clamp (realtimePriority, 1, std::max (1, highest));
    // Privileged users may take any priority; others up to their real-time limit.
    for (const int priority : { wanted, std::min (wanted, result.realtimeLimit) })
        if (priority >= 1 && setFifo (priority))
        {
            result.kind = ThreadPriorityResult::Kind::realtime;
            result.value = priority;
            return result;
        }

    // -1 is also a valid nice value, so only errno, cleared beforehand, tells it from a failure.
    errno = 0;
    const auto tid = static_cast<id_t> (syscall (SYS_gettid));
    const int current = getpriority (PRIO_PROCESS, tid);
    const bool known = ! (current == -1 && errno != 0);
    // Asked for -15 with a limit of 30, this tries -15, then max (-15, 20 - 30) = -10. A value not
    // below the current one is skipped, as it would not raise the thread.
    for (const int value : { niceValue, std::max (niceValue, 20 - result.niceLimit) })
        if (known && value < current && setThreadNice (value))
        {
            result.kind = ThreadPriorityResult::Kind::nice;
            result.value = value;
            return result;
        }
    return result;
}

std::string ThreadPriorityResult::describe (const std::string& threadName) const
{
    switch (kind)
    {
        case Kind::realtime:
            return threadName + " thread: real-time scheduling (SCHED_FIFO " + std::to_string (value) + ")";
        case Kind::nice:
            return threadName + " thread: real-time scheduling not permitted (RLIMIT_RTPRIO " + std::to_string (realtimeLimit)
                   + "), raised to nice " + std::to_string (value);
        case Kind::normal:
            break;
    }
    return threadName + " thread: normal priority; neither real-time scheduling (RLIMIT_RTPRIO "
           + std::to_string (realtimeLimit) + ") nor a lower nice value (RLIMIT_NICE " + std::to_string (niceLimit)
           + ") is permitted, so on a busy machine it may fall behind (grant the user a real-time limit, as for audio work)";
}
} // namespace zv::platform
