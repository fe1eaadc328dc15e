// Stopping a private X server. Xvfb reads SIGTERM as a flag when it next wakes, so a request that
// lands just as it goes to sleep is seen only at its next wake-up, ten minutes on; a test that
// waited for that held its whole batch. The stand-ins here are shells with the same habits.
#include "tools/virtual-display/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace
{
pid_t startShell (const std::string& script)
{
    const char* argv[] = { "sh", "-c", script.c_str(), nullptr };
    pid_t pid = -1;
    if (::posix_spawnp (&pid, "sh", nullptr, nullptr, const_cast<char**> (argv), environ) != 0)
        return -1;
    return pid;
}

struct Case
{
    const char* name;
    std::string script;  // {F}: a file the stand-in writes when it leaves by itself
    bool leavesByItself; // false: only SIGKILL ends it
};

TEST (ServerStop, EndsAServerThatNeedsTheRequestAgainOrIgnoresIt)
{
    char folder[] = "/tmp/server-stop-XXXXXX";
    ASSERT_NE (::mkdtemp (folder), nullptr);
    const std::string marker = std::string (folder) + "/left";

    const Case cases[] = {
        // Acts on the second request only, as Xvfb does when the first came just before it slept.
        { "second request", "n=0; trap 'n=$((n+1)); if [ $n -ge 2 ]; then echo left > {F}; exit 0; fi' TERM; "
                            "echo ready > {F}.ready; while :; do sleep 0.02; done",
          true },
        // Never acts on it.
        { "request ignored", "trap '' TERM; echo ready > {F}.ready; while :; do sleep 0.02; done", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ::unlink (marker.c_str());
        ::unlink ((marker + ".ready").c_str());
        std::string script = c.script;
        for (auto at = script.find ("{F}"); at != std::string::npos; at = script.find ("{F}"))
            script.replace (at, 3, marker);
        const pid_t pid = startShell (script);
        ASSERT_GT (pid, 0);
        // Its traps are set once it says so (the deadline only catches a hang).
        for (int i = 0; i < 60000 && ::access ((marker + ".ready").c_str(), F_OK) != 0; ++i)
            ::usleep (1000);

        auto stopped = std::async (std::launch::async, [pid] { zv::display::stopServer (pid); });
        const bool returned = stopped.wait_for (std::chrono::seconds (120)) == std::future_status::ready;
        if (! returned)
            ::kill (pid, SIGKILL); // lets the stop return, so the test ends
        stopped.wait();
        EXPECT_TRUE (returned) << "the stop waited for a server that had not acted on its request";

        // Reaped: the process is gone.
        EXPECT_EQ (::kill (pid, 0), -1);
        EXPECT_EQ (errno, ESRCH);
        EXPECT_EQ (::access (marker.c_str(), F_OK) == 0, c.leavesByItself);
    }
    ::unlink (marker.c_str());
    ::unlink ((marker + ".ready").c_str());
    ::rmdir (folder);
}
} // namespace
