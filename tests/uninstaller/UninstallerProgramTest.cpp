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
