#pragma once

#include <string>

// Raising a worker thread above the normal time-sharing priority, as far as the system lets
// this user: real-time scheduling where the user may have it (root, the capability to set
// priorities, or a real-time limit granted to audio users), else a lower nice value where the
// nice limit allows one, else nothing. Only the calling thread is changed.
namespace zv::platform
{
struct ThreadPriorityResult
{
    enum class Kind
    {
        realtime, // SCHED_FIFO at `value`
        nice,     // time-sharing at nice `value` (below the process's)
        normal    // unchanged
    };

    Kind kind = Kind::normal;
    int value = 0;
    int realtimeLimit = 0; // RLIMIT_RTPRIO's soft limit when the attempt was made
    int niceLimit = 0;     // RLIMIT_NICE's soft limit (it allows nice values down to 20 minus it)

    /** One line for the log: what the thread got, or why it got nothing. */
    std::string describe (const std::string& threadName) const;
};

/** Raises the calling thread: SCHED_FIFO at realtimePriority (or the highest priority below
    it that RLIMIT_RTPRIO allows), else nice niceValue (or the lowest RLIMIT_NICE allows, when
    below the current one), else nothing. */
ThreadPriorityResult raiseCurrentThreadPriority (int realtimePriority, int niceValue) noexcept;
} // namespace zv::platform
