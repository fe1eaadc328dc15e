// The status item where the desktop has a system tray: a tray is stood in for by a window of
// this test that owns the tray selection of the screen, as a panel's tray does.
#include "capture/app/StatusBarController.h"
#include "platform/appkit/StatusItem.h"
#include "platform/appkit/SystemColours.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <string>

// Xlib's macros (None, Bool, Status...) stay below everything else.
#include <X11/Xlib.h>

namespace
{
/** Owns _NET_SYSTEM_TRAY_S<screen> while it lives. */
class FakeTray
{
public:
    FakeTray()
    {
        display = XOpenDisplay (std::getenv ("DISPLAY"));
        if (display == nullptr)
            return;
        const int screen = DefaultScreen (display);
        window = XCreateSimpleWindow (display, RootWindow (display, screen), 0, 0, 1, 1, 0, 0, 0);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string (screen);
        XSetSelectionOwner (display, XInternAtom (display, name.c_str(), False), window, CurrentTime);
        XSync (display, False);
    }
    ~FakeTray()
    {
        if (display != nullptr)
        {
            XDestroyWindow (display, window);
            XCloseDisplay (display);
        }
    }
    bool ok() const { return display != nullptr; }

private:
    Display* display = nullptr;
    Window window = 0;
};

TEST (AppTray, WithATrayTheStatusItemHasItsButtonIconTipAndMenu)
{
    FakeTray tray;
    ASSERT_TRUE (tray.ok());
    ASSERT_TRUE (zv::appkit::systemTrayAvailable());

    zv::captureapp::StatusBarController bar;
    ASSERT_TRUE (bar.hasButton());
    auto& item = *bar.statusItem;
    EXPECT_EQ (item.autosaveName, "com.zelvorin.capture.statusitem");
    EXPECT_EQ (item.toolTip(), "Zelvorin Capture");
    EXPECT_EQ (item.attachedMenu(), &bar.menu);
    EXPECT_STREQ (bar.currentIconState().symbol, "bolt.horizontal.circle");
    ASSERT_TRUE (item.image().isValid());
    bar.updateStatusIcon (true, true);
    EXPECT_STREQ (bar.currentIconState().symbol, "arrowtriangle.right.square.fill");
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}
} // namespace
