// Runner of the capture engine's tests that open sockets and shared-memory objects: each test
// process enters a network namespace of its own with only a loopback interface (multicast routed
// onto it) and a /dev/shm of its own, so that tests run side by side never meet on a port or an
// object name, and nothing they send can leave the machine. Where a namespace of its own cannot
// be had, the process must already be inside a loopback-only one, or it runs itself again inside
// tools/netns/run-isolated.
#include <gtest/gtest.h>

#include "tools/netns/IsolatedNetwork.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace
{
bool listingOnly (int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp (argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

/** A namespace of this process's own; false when the system does not allow it. */
bool enterPrivateNamespace()
{
    if (::unshare (CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    ::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    ::mount ("capture-test-shm", "/dev/shm", "tmpfs", 0, "mode=1777,size=1g");
    const auto interfaces = zv::netns::listNetworkInterfaces();
    zv::netns::bringLoopbackUp (interfaces);
    if (std::system ("ip link set lo multicast on >/dev/null 2>&1; ip route add 224.0.0.0/4 dev lo >/dev/null 2>&1") != 0)
    {
        // Without the route the announce multicast is not looped back; the rest works.
    }
    ::setenv (zv::netns::isolatedVariable, "1", 1);
    return zv::netns::onlyLoopback (zv::netns::listNetworkInterfaces());
}

class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { initialiser.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};
} // namespace

int main (int argc, char** argv)
{
    if (! listingOnly (argc, argv) && ! enterPrivateNamespace())
        zv::netns::ensureIsolatedNetwork (argc, argv, HALVEXON_RUN_ISOLATED);

    char pattern[] = "/tmp/capture-test-home-XXXXXX";
    if (const char* home = ::mkdtemp (pattern))
        ::setenv ("HOME", home, 1);

    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new JuceEnvironment());
    const int result = RUN_ALL_TESTS();
    juce::File (pattern).deleteRecursively();
    return result;
}
