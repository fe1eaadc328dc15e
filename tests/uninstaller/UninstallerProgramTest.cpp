// The uninstaller program itself on a private virtual display without a window manager, with no
// script beside it: its error alert comes up and stays until answered, and no X error ends it.
#include "tests/uninstaller/UninstallerTestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
/** True when a top-level window of the display has the name. */
bool hasTopLevelWindow (::Display* x, const char* name)
{
    ::Window root {}, parent {}, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (x, DefaultRootWindow (x), &root, &parent, &children, &count) == 0)
        return false;
    bool found = false;
    for (unsigned int i = 0; i < count && ! found; ++i)
    {
        XTextProperty title {};
        if (XGetWMName (x, children[i], &title) != 0 && title.value != nullptr)
        {
            found = std::string (reinterpret_cast<const char*> (title.value), title.nitems) == name;
            XFree (title.value);
        }
    }
    if (children != nullptr)
        XFree (children);
    return found;
}
} // namespace

TEST (UninstallerProgram, WithoutItsScriptShowsTheErrorAlertUntilAnswered)
{
    ASSERT_TRUE (zv::test::displayAvailable()) << zv::test::displayProblem();
    zv::test::TempDir dir;
    const std::string program = dir / "HalvexonUninstaller";
    zv::test::writeFile (program, zv::test::readFile (HALVEXON_UNINSTALLER), 0755);
    const std::string output = dir / "output";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);
    char* argv[] = { const_cast<char*> (program.c_str()), nullptr };
    pid_t pid = -1;
    ASSERT_EQ (posix_spawn (&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy (&actions);

    // The alert comes up and stays: the program waits for the answer.
    ::Display* x = XOpenDisplay (nullptr);
    ASSERT_NE (x, nullptr);
    bool shown = false;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && ! shown && ! ended; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        shown = hasTopLevelWindow (x, "Uninstaller Error");
        ended = ::waitpid (pid, &status, WNOHANG) == pid;
    }
    XCloseDisplay (x);
    EXPECT_TRUE (shown);
    EXPECT_FALSE (ended) << zv::test::readFile (output);

    // Ctrl-C closes it like any other way but its button: the script is still missing (exit 1).
    if (! ended)
    {
        ::kill (pid, SIGINT);
        for (int i = 0; i < 200 && ! ended; ++i)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
            ended = ::waitpid (pid, &status, WNOHANG) == pid;
        }
        if (! ended)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
        }
    }
    EXPECT_TRUE (ended);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 1) << status;
    EXPECT_EQ (zv::test::readFile (output).find ("X Error"), std::string::npos) << zv::test::readFile (output);
}

// Without a display nobody can answer its questions: it says so on its error output, with the
// command that uninstalls from a terminal, and ends with status 1, never with a crash. Its usage
// needs no display.
TEST (UninstallerProgram, WithoutADisplayItExplainsOnItsErrorOutputAndItsUsageNeedsNone)
{
    const std::string program = HALVEXON_UNINSTALLER;
    const std::string script = program.substr (0, program.find_last_of ('/') + 1) + "uninstall.sh";
    struct Case
    {
        const char* what;
        std::vector<std::string> environment;   // env(1) arguments before the program
        std::vector<std::string> arguments;
        bool stdoutOnly;                       // the usage, read from the standard output
        int status;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        { "DISPLAY unset", { "-u", "DISPLAY" }, {}, false, 1,
          { "HalvexonUninstaller: no display (DISPLAY is not set)", "run as root: bash " + script } },
        { "a display nobody serves", { "DISPLAY=:65000" }, {}, false, 1,
          { "HalvexonUninstaller: cannot open the display \":65000\"", "run as root: bash " + script } },
        { "--help without a display", { "-u", "DISPLAY" }, { "--help" }, true, 0,
          { "usage: HalvexonUninstaller [--help]", "VST3 and LV2 bundles", "pkexec", "bash " + script } },
        { "an unknown option", { "-u", "DISPLAY" }, { "--bogus" }, false, 2,
          { "unknown option --bogus", "usage: HalvexonUninstaller [--help]" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // bash runs env, which runs the program; the usage case sends the standard output where
        // the runner collects the error output, and drops the error output.
        std::vector<std::string> argv { "/bin/bash", "-c",
                                        c.stdoutOnly ? "exec /usr/bin/env \"$@\" >&2 2>/dev/null" : "exec /usr/bin/env \"$@\"", "run" };
        argv.insert (argv.end(), c.environment.begin(), c.environment.end());
        argv.push_back (program);
        argv.insert (argv.end(), c.arguments.begin(), c.arguments.end());
        const auto run = zv::test::runProgram (argv);
        EXPECT_EQ (run.status, c.status) << run.errors;
        for (const auto& text : c.says)
            EXPECT_NE (run.errors.find (text), std::string::npos) << text << "\nin:\n" << run.errors;
        EXPECT_EQ (run.errors.find ("JUCE Assertion"), std::string::npos) << run.errors;
    }
}
