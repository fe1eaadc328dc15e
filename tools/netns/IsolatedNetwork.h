#pragma once

// Programs that can bring up the meter's network side (tests, benchmarks, the host stand-in)
// call ensureIsolatedNetwork first: unless the process already runs in a network namespace whose
// only interfaces are loopback, it runs the program again inside a private one (tools/netns/
// run-isolated), so nothing it does reaches the network.
//
// Isolation is read from the interfaces the process sees, whoever made the namespace (run-
// isolated, a plain `unshare -n`, a container runtime). HALVEXON_NETNS_ISOLATED=1 overrides the
// look: the process is taken as isolated without checking.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zv::netns
{
/** The variable that marks (or forces) an isolated process. */
constexpr const char* isolatedVariable = "HALVEXON_NETNS_ISOLATED";

struct NetInterfaceState
{
    std::string name;
    bool loopback = false;
    bool up = false;
};

/** Every network interface of this process's namespace, with its flags; empty when the list
    cannot be read. (The interfaces are asked of the kernel: /sys/class/net would show the
    namespace that mounted /sys, not necessarily this one.) */
inline std::vector<NetInterfaceState> listNetworkInterfaces()
{
    std::vector<NetInterfaceState> result;
    auto* names = if_nameindex();
    if (names == nullptr)
        return result;

    const int probe = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool complete = probe >= 0;
    for (auto* entry = names; complete && entry->if_index != 0 && entry->if_name != nullptr; ++entry)
    {
        ifreq request {};
        std::strncpy (request.ifr_name, entry->if_name, IFNAMSIZ - 1);
        if (::ioctl (probe, SIOCGIFFLAGS, &request) != 0)
        {
            complete = false;
            break;
        }
        const auto flags = static_cast<unsigned> (static_cast<unsigned short> (request.ifr_flags));
        result.push_back ({ entry->if_name, (flags & IFF_LOOPBACK) != 0, (flags & IFF_UP) != 0 });
    }
    if_freenameindex (names);
    if (probe >= 0)
        ::close (probe);
    if (! complete)
        result.clear();
    return result;
}

/** True when there is at least one interface and every one is a loopback interface. */
inline bool onlyLoopback (const std::vector<NetInterfaceState>& interfaces)
{
    if (interfaces.empty())
        return false;
    for (const auto& entry : interfaces)
        if (! entry.loopback)
            return false;
    return true;
}

/** True when the variable says so ("1"). */
inline bool isolationForced()
{
    const char* value = std::getenv (isolatedVariable);
    return value != nullptr && std::strcmp (value, "1") == 0;
}

/** True when nothing this process sends can leave the machine: the variable says so, or the
    namespace has loopback interfaces only. */
inline bool insideIsolatedNetwork()
{
    return isolationForced() || onlyLoopback (listNetworkInterfaces());
}

/** Brings the down loopback interfaces of the list up (a namespace made by `unshare -n` starts
    with loopback down). Best effort: without the right to, nothing changes. */
inline void bringLoopbackUp (const std::vector<NetInterfaceState>& interfaces)
{
    const int probe = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return;
    for (const auto& entry : interfaces)
    {
        if (! entry.loopback || entry.up)
            continue;
        ifreq request {};
        std::strncpy (request.ifr_name, entry.name.c_str(), IFNAMSIZ - 1);
        if (::ioctl (probe, SIOCGIFFLAGS, &request) == 0)
        {
            request.ifr_flags = static_cast<short> (request.ifr_flags | IFF_UP);
            ::ioctl (probe, SIOCSIFFLAGS, &request);
        }
    }
    ::close (probe);
}

/** Re-executes the program inside the isolated namespace when it is not already in one. Returns
    only when the program should go on in this process (isolated, or only listing its tests);
    exits with a message when the namespace cannot be had. A process found isolated by its
    interfaces marks itself with the variable, so that the programs it starts need not look. */
inline void ensureIsolatedNetwork (int argc, char** argv, const char* runIsolatedPath)
{
    if (isolationForced())
        return;

    if (const auto interfaces = listNetworkInterfaces(); onlyLoopback (interfaces))
    {
        bringLoopbackUp (interfaces);
        ::setenv (isolatedVariable, "1", 1);
        return;
    }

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
