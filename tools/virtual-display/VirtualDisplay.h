#pragma once

#include <string>

// An X display for drawing windows where there is none: when DISPLAY is not set, starts a
// private Xvfb server (no TCP, its own display number) and points DISPLAY at it for this
// process and its children; the server stops when the object goes. With DISPLAY set it does
// nothing. Call it before JUCE opens the display (before the GUI is initialised).
namespace zv::display
{
class VirtualDisplay
{
public:
    VirtualDisplay();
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
    bool ok = false;
    std::string display, problem;
};
} // namespace zv::display
