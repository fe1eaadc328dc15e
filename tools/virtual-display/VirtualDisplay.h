#pragma once

#include <string>

#include <sys/types.h>

// An X display for drawing windows where there is none: when DISPLAY is not set (or always,
// for tests), starts a private Xvfb server (no TCP, its own display number) and points DISPLAY
// at it for this process and its children; the server stops when the object goes. Otherwise it
// uses the display DISPLAY names. Either way the window-manager atoms a toolkit looks up exist
// once it returns, so that no window property is ever set with atom 0 on a server that no
// window manager has prepared. Call it before JUCE opens the display (before the GUI is
// initialised).
namespace zv::display
{
/** Stops an X server this process started, and reaps it. Xvfb takes SIGTERM as a flag it reads
    when it next wakes: one that lands just before it goes to sleep waits for its next wake-up
    (its screen saver's timer, ten minutes on). So the signal is sent again every 100 ms until the
    server has gone; one still there after 10 s is killed. */
void stopServer (pid_t pid);

class VirtualDisplay
{
public:
    enum class Use
    {
        setOrPrivate,   ///< the display DISPLAY names; a private server when it is unset
        alwaysPrivate   ///< a private server whatever DISPLAY holds (tests: nothing they draw
                        ///< or own, such as a tray selection, reaches the user's desktop)
    };

    explicit VirtualDisplay (Use use = Use::setOrPrivate);
    ~VirtualDisplay();

    VirtualDisplay (const VirtualDisplay&) = delete;
    VirtualDisplay& operator= (const VirtualDisplay&) = delete;

    /** True when a display is available (one was set, or the private server started). */
    bool available() const noexcept { return ok; }

    /** Why no display is available. */
    const std::string& error() const noexcept { return problem; }

    /** The DISPLAY value in use. */
    const std::string& name() const noexcept { return display; }

private:
    int serverPid = -1;
    void* atomKeeper = nullptr; // the X connection that keeps the atoms alive (a Display*)
    bool ok = false;
    std::string display, problem;
};
} // namespace zv::display
