// Raising a worker thread: what the helper reports is what the thread got, and a user whom
// the system permits neither real-time scheduling nor a lower nice value gets a line that
// says so. The limits a user may have are set up here on the test's own thread (its
// capability to set priorities dropped, the process's limits lowered for the while).
#include "platform/thread/ThreadPriority.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

namespace
{
using zv::platform::ThreadPriorityResult;

int threadNice()
{
    return getpriority (PRIO_PROCESS, static_cast<id_t> (syscall (SYS_gettid)));
}

/** Runs f on a thread of its own (the priority stays with that thread). */
template <typename F>
void onThread (F f)
{
    std::thread t (f);
    t.join();
}

/** Drops the capability to set priorities from the calling thread's effective set. */
bool dropNiceCapability()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    if (syscall (SYS_capget, &header, data) != 0)
        return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall (SYS_capset, &header, data) == 0;
}

/** Sets a resource limit (soft and hard) for the life of the object, then puts it back. */
class LimitFor
{
public:
    LimitFor (int resourceToSet, rlim_t value) : resource (resourceToSet)
    {
        getrlimit (resource, &saved);
        const rlimit wanted { value, std::max (value, saved.rlim_max) };
        ok = setrlimit (resource, &wanted) == 0;
    }
    ~LimitFor() { setrlimit (resource, &saved); }
    bool ok = false;

private:
    int resource;
    rlimit saved {};
};

TEST (ThreadPriority, WhatIsReportedIsWhatTheThreadGot)
{
    onThread ([] {
        const int niceBefore = threadNice();
        const auto result = zv::platform::raiseCurrentThreadPriority (4, -10);
        int policy = -1;
        sched_param param {};
        pthread_getschedparam (pthread_self(), &policy, &param);
        switch (result.kind)
        {
            case ThreadPriorityResult::Kind::realtime:
                EXPECT_EQ (policy, SCHED_FIFO);
                EXPECT_EQ (param.sched_priority, result.value);
                EXPECT_LE (result.value, 4);
                break;
            case ThreadPriorityResult::Kind::nice:
                EXPECT_EQ (policy, SCHED_OTHER);
                EXPECT_EQ (threadNice(), result.value);
                EXPECT_LT (result.value, niceBefore);
                break;
            case ThreadPriorityResult::Kind::normal:
                EXPECT_EQ (policy, SCHED_OTHER);
                EXPECT_EQ (threadNice(), niceBefore);
                break;
        }
        if (geteuid() == 0)
            EXPECT_EQ (result.kind, ThreadPriorityResult::Kind::realtime) << result.describe ("Test");
    });
}

TEST (ThreadPriority, WithoutEitherPermissionTheThreadStaysAndTheLineSaysWhy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "sets up the limits of an ordinary user: run as root";
    const LimitFor rt (RLIMIT_RTPRIO, 0), nice (RLIMIT_NICE, 0);
    ASSERT_TRUE (rt.ok && nice.ok);
    onThread ([] {
        ASSERT_TRUE (dropNiceCapability());
        const int before = threadNice();
        const auto result = zv::platform::raiseCurrentThreadPriority (4, -10);
        EXPECT_EQ (result.kind, ThreadPriorityResult::Kind::normal);
        EXPECT_EQ (threadNice(), before);
        const auto line = result.describe ("Loudness");
        EXPECT_NE (line.find ("normal priority"), std::string::npos) << line;
        EXPECT_NE (line.find ("RLIMIT_RTPRIO 0"), std::string::npos) << line;
        EXPECT_NE (line.find ("RLIMIT_NICE 0"), std::string::npos) << line;
    });
}

TEST (ThreadPriority, WithANiceLimitOnlyTheThreadGetsTheLowestNiceAllowed)
{
    // Real-time not permitted, nice down to -5 permitted (RLIMIT_NICE 25 = 20 - (-5)). Raising
    // the limit takes the capability to change resource limits.
    if (geteuid() != 0)
        GTEST_SKIP() << "sets up the limits of an ordinary user: run as root";
    const LimitFor rt (RLIMIT_RTPRIO, 0), nice (RLIMIT_NICE, 25);
    if (! nice.ok)
        GTEST_SKIP() << "this process may not raise RLIMIT_NICE (no capability to change resource limits)";
    ASSERT_TRUE (rt.ok);
    onThread ([] {
        ASSERT_TRUE (dropNiceCapability());
        const auto result = zv::platform::raiseCurrentThreadPriority (4, -10);
        EXPECT_EQ (result.kind, ThreadPriorityResult::Kind::nice);
        EXPECT_EQ (result.value, -5);
        EXPECT_EQ (threadNice(), -5);
        EXPECT_EQ (result.describe ("Loudness"), "Loudness thread: real-time scheduling not permitted (RLIMIT_RTPRIO 0), raised to nice -5");
    });
}
} // namespace
