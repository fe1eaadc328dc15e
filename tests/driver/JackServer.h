#pragma once

#include "tests/driver/ChildProcess.h"

#include <jack/jack.h>

#include <string>
#include <vector>

namespace zv::drivertest
{
/** A program's output without the notices libjack prints of its own when its metadata store
    under /dev/shm is being set up or taken down by another server of the same user at that
    moment ("/dev/shm/jack_db-0/__db.001: No such file or directory"): the client opens
    regardless, and what the program itself printed is the rest. */
inline std::string withoutJackStoreNotices (const std::string& output)
{
    std::string kept;
    size_t start = 0;
    while (start < output.size())
    {
        const auto end = output.find ('\n', start);
        const auto next = end == std::string::npos ? output.size() : end + 1;
        const std::string line = output.substr (start, next - start);
        if (line.rfind ("/dev/shm/jack_db-", 0) != 0)
            kept += line;
        start = next;
    }
    return kept;
}

/** A JACK server of the test's own, named, with the dummy backend (no sound card), in
    synchronous mode: each period waits for the whole graph, so a loaded machine delays
    periods rather than letting a client miss one. Stopped (its shared memory removed) when it
    goes. */
class JackServer
{
public:
    JackServer (const std::string& name, uint32_t rate, uint32_t period, const std::vector<std::string>& environment,
                const std::string& logPath, uint32_t playbackChannels = 2)
        : name_ (name),
          child_ ({ ZELVORIN_JACKD, "--no-realtime", "--sync", "--timeout", "5000", "-n", name, "-d", "dummy", "-r", std::to_string (rate),
                    "-p", std::to_string (period), "-P", std::to_string (playbackChannels), "-C", "0" },
                  environment, logPath)
    {
    }

    ~JackServer() { stop(); }

    /** Whether a client can join it (it does not start one) within the time. */
    bool waitUntilUp (std::chrono::milliseconds timeout = std::chrono::seconds (20))
    {
        if (! child_.started())
            return false;
        jack_set_error_function ([] (const char*) {});   // "not running yet" while it starts
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (jack_client_t* probe = open ("probe"))
            {
                jack_client_close (probe);
                return true;
            }
            if (! child_.running())
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
        return false;
    }

    /** A client of this server (not activated), or null. */
    jack_client_t* open (const std::string& clientName) const
    {
        jack_status_t status {};
        return jack_client_open (clientName.c_str(), jack_options_t (JackNoStartServer | JackServerName), &status, name_.c_str());
    }

    void stop()
    {
        if (child_.started() && child_.running())
        {
            child_.signal (SIGTERM);
            child_.wait (std::chrono::seconds (10));
        }
    }

    bool running() { return child_.running(); }

private:
    std::string name_;
    Child child_;
};
} // namespace zv::drivertest
