// How a program decides it is isolated: from the interfaces it sees, whoever made the
// namespace. A host stand-in started in a plain `unshare -n` namespace stays there, so a client
// beside it reaches it.
#include "NetworkHarness.h"

#include "tools/netns/IsolatedNetwork.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace zv::nettest
{
namespace
{
TEST (IsolatedNetwork, OnlyLoopbackInterfacesMeanIsolated)
{
    using netns::NetInterfaceState;
    struct Case
    {
        const char* what;
        std::vector<NetInterfaceState> interfaces;
        bool isolated;
    };
    const std::vector<Case> cases {
        { "nothing listed (the list could not be read)", {}, false },
        { "loopback, up", { { "lo", true, true } }, true },
        { "loopback, still down", { { "lo", true, false } }, true },
        { "loopback and an ethernet interface, down", { { "lo", true, true }, { "eth0", false, false } }, false },
        { "an interface named like loopback that is not one", { { "lo", false, true } }, false },
        { "two loopback interfaces", { { "lo", true, true }, { "lo2", true, true } }, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (netns::onlyLoopback (c.interfaces), c.isolated) << c.what;
}

TEST (IsolatedNetwork, TheTestNamespaceIsSeenAsLoopbackOnly)
{
    REQUIRE_ISOLATED_NETWORK();

    // The test runner entered (or was started in) a loopback-only namespace: the interfaces
    // alone say so, without the variable.
    const auto interfaces = netns::listNetworkInterfaces();
    ASSERT_FALSE (interfaces.empty());
    EXPECT_TRUE (netns::onlyLoopback (interfaces));
    for (const auto& entry : interfaces)
        EXPECT_TRUE (entry.up) << entry.name;
}

/** Runs /bin/sh -c script with the arguments; stdout and stderr together. */
struct ShellRun
{
    int status = -1;
    std::string output;
};

ShellRun runShell (const std::string& script, const std::vector<std::string>& arguments)
{
    const auto outputFile = juce::File::createTempFile ("shell-output");
    std::vector<std::string> argvStrings { "/bin/sh", "-c", script, "sh" };
    argvStrings.insert (argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, outputFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);
    pid_t pid = 0;
    ShellRun run;
    if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    {
        int status = 0;
        while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        run.status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }
    posix_spawn_file_actions_destroy (&actions);
    run.output = outputFile.loadFileAsString().toStdString();
    outputFile.deleteFile();
    return run;
}

TEST (IsolatedNetwork, AHostInAPlainUnshareNamespaceStaysThereAndAClientBesideItReachesIt)
{
    REQUIRE_ISOLATED_NETWORK();
    if (runShell ("command -v unshare >/dev/null && command -v ip >/dev/null && unshare --net true", {}).status != 0)
        GTEST_SKIP() << "needs unshare and ip, and the right to make a network namespace";

    // A namespace of its own made by unshare alone, without the variable: the host stand-in must
    // run the plug-in right there. The probe beside it registers on 5000 and stops after 20
    // packets (30 s only end a run that gets none); the host's namespace is compared with the
    // shell's.
    const std::string script = R"sh(
        exec unshare --net -- env -u HALVEXON_NETNS_ISOLATED sh -c '
            ip link set lo up
            "$1" --tone 1000:-20:6 --transport playing --speed 1 --quiet &
            host=$!
            tries=0
            while ! grep -qi ":1388 " /proc/net/udp && [ $tries -lt 300 ]; do tries=$((tries + 1)); sleep 0.05; done
            if [ "$(readlink /proc/$host/ns/net)" = "$(readlink /proc/self/ns/net)" ]; then echo "host namespace: same"; else echo "host namespace: other"; fi
            "$2" --port 5000 --count 20 --duration 30 --quiet
            kill $host 2>/dev/null
            wait $host 2>/dev/null
            exit 0
        ' sh "$1" "$2"
    )sh";
    const auto run = runShell (script, { HALVEXON_HOST_EXECUTABLE, HALVEXON_PROBE_EXECUTABLE });
    SCOPED_TRACE (run.output);
    ASSERT_EQ (run.status, 0);
    EXPECT_NE (run.output.find ("host namespace: same"), std::string::npos);

    const auto summary = run.output.find ("\"event\":\"summary\"");
    ASSERT_NE (summary, std::string::npos);
    const auto ticksAt = run.output.find ("\"ticks\":", summary);
    ASSERT_NE (ticksAt, std::string::npos);
    const long ticks = std::stol (run.output.substr (ticksAt + 8));
    EXPECT_GE (ticks, 1) << "the probe beside the host must receive its meter packets";
}
} // namespace
} // namespace zv::nettest
