#pragma once

// Programs that can bring up the meter's network side (tests, benchmarks) call this first: it
// runs the program again inside a private loopback-only network namespace (tools/netns/
// run-isolated) unless it already runs in one, so nothing they do reaches the network.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace zv::netns
{
/** Re-executes the program inside the isolated namespace when it is not already there. Returns
    only when the program should go on in this process (already isolated, or only listing its
    tests); exits with a message when the namespace cannot be had. */
inline void ensureIsolatedNetwork (int argc, char** argv, const char* runIsolatedPath)
{
    if (const char* isolated = std::getenv ("HALVEXON_NETNS_ISOLATED"); isolated != nullptr && std::strcmp (isolated, "1") == 0)
        return;

    // Listing the tests opens nothing.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp (argv[i], "--gtest_list_tests") == 0)
            return;

    std::vector<char*> args;
    args.push_back (const_cast<char*> (runIsolatedPath));
    for (int i = 0; i < argc; ++i)
        args.push_back (argv[i]);
    args.push_back (nullptr);

    execv (runIsolatedPath, args.data());
    std::fprintf (stderr, "%s: cannot enter the loopback-only network namespace through %s (run as root): %s\n",
                  argv[0], runIsolatedPath, std::strerror (errno));
    std::exit (2);
}
} // namespace zv::netns
