#include "tools/virtual-display/VirtualDisplay.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zv::display
{
void stopServer (pid_t pid)
{
    if (pid <= 0)
        return;
    // Ticks of 10 ms (at least): the request every tenth, the kill from the thousandth on.
    for (int tick = 0;; ++tick)
    {
        if (tick % 10 == 0)
            ::kill (pid, tick < 1000 ? SIGTERM : SIGKILL);
        int status = 0;
        const pid_t reaped = ::waitpid (pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR))
            return;
        const timespec pause { 0, 10'000'000 };
        ::nanosleep (&pause, nullptr);
    }
}

namespace
{
/** Creates the window-manager atoms a toolkit looks up (and uses when it finds them) on the
    display, as a window manager would have: on a bare server they would not exist yet, and a
    toolkit that looked them up before would set some of them as atom 0, which the server
    refuses. Interning an atom that exists changes nothing. The connection is returned open
    (null when the display cannot be opened): a server that resets when its last client leaves
    (Xvfb without -noreset, as a bare test server is often started) forgets its atoms then, so
    the caller keeps it open for as long as windows may be made. */
Display* createWindowManagerAtoms (const std::string& name)
{
    auto* x = XOpenDisplay (name.c_str());
    if (x == nullptr)
        return nullptr;
    const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
                            "_NET_WM_PING", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO",
                            "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE",
                            "_NET_WM_STATE_SKIP_TASKBAR", "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_NET_WM_ALLOWED_ACTIONS",
                            "_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_FULLSCREEN", "_NET_WM_ACTION_MINIMIZE",
                            "_NET_WM_ACTION_RESIZE", "_MOTIF_WM_HINTS", "_WIN_HINTS", "KWM_WIN_DECORATION",
                            "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_NET_SYSTEM_TRAY_OPCODE", "_NET_SYSTEM_TRAY_ORIENTATION",
                            "_XEMBED", "_XEMBED_INFO", "MANAGER" };
    for (const char* atom : names)
        XInternAtom (x, atom, False);
    XSync (x, False);
    return x;
}
} // namespace

VirtualDisplay::VirtualDisplay (Use use)
{
    if (const char* existing = std::getenv ("DISPLAY"); use == Use::setOrPrivate && existing != nullptr && *existing != '\0')
    {
        display = existing;
        atomKeeper = createWindowManagerAtoms (display);
        ok = atomKeeper != nullptr;
        if (! ok)
            problem = "cannot open the display \"" + display + "\" (DISPLAY)";
        return;
    }

    // A display number of our own, well away from :0 (a program without DISPLAY may fall back
    // to :0 and would then draw on, and lose, this server). Xvfb confirms the number through
    // -displayfd once it accepts connections; a number in use makes it exit, and the next is
    // tried.
    std::string number;
    for (int attempt = 0; attempt < 20 && number.empty(); ++attempt)
    {
        const int candidate = 200 + static_cast<int> ((static_cast<unsigned> (::getpid()) * 7u + static_cast<unsigned> (attempt) * 131u) % 700u);
        int fds[2];
        if (::pipe2 (fds, O_CLOEXEC) != 0)
        {
            problem = std::string ("cannot create a pipe: ") + std::strerror (errno);
            return;
        }
        const pid_t pid = ::fork();
        if (pid < 0)
        {
            problem = std::string ("cannot start Xvfb: ") + std::strerror (errno);
            ::close (fds[0]);
            ::close (fds[1]);
            return;
        }
        if (pid == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGTERM); // the server goes with the process that started it
            ::dup2 (fds[1], 3); // -displayfd 3; the duplicate has no close-on-exec flag
            const int null = ::open ("/dev/null", O_RDWR);
            if (null >= 0)
            {
                ::dup2 (null, 0);
                ::dup2 (null, 1);
                ::dup2 (null, 2);
            }
            const std::string name = ":" + std::to_string (candidate);
            ::execlp ("Xvfb", "Xvfb", name.c_str(), "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                      "-noreset", static_cast<char*> (nullptr));
            ::_exit (127);
        }

        ::close (fds[1]);
        std::string read;
        for (;;)
        {
            pollfd p { fds[0], POLLIN, 0 };
            if (::poll (&p, 1, 10000) <= 0)
                break;
            char c = 0;
            if (::read (fds[0], &c, 1) != 1 || c == '\n')
                break;
            read += c;
        }
        ::close (fds[0]);

        if (! read.empty())
        {
            number = read;
            serverPid = pid;
        }
        else
        {
            stopServer (pid);
        }
    }

    if (number.empty())
    {
        problem = "Xvfb did not start (is it installed? Debian package xvfb)";
        return;
    }
    display = ":" + number;
    ::setenv ("DISPLAY", display.c_str(), 1);

    atomKeeper = createWindowManagerAtoms (display);
    if (atomKeeper == nullptr)
    {
        problem = "cannot open the private display " + display;
        return;
    }
    ok = true;
}

VirtualDisplay::~VirtualDisplay()
{
    if (atomKeeper != nullptr)
        XCloseDisplay (static_cast<Display*> (atomKeeper));
    stopServer (serverPid);
}
} // namespace zv::display
