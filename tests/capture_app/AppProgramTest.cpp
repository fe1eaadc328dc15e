// ZelvorinCapture as a program: one instance per session (a second start hands over and ends
// with 0, a killed instance does not block the next start), SIGTERM quits in order (engine
// stopped, beacon file removed), snapshots of the window and the status menu, the removal of the
// autostart entry from the command line, and, on a desktop without a system tray, its window on
// the screen from the start.
#include "tests/capture/CaptureTestSupport.h"

#include <gtest/gtest.h>

#include <juce_graphics/juce_graphics.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Xlib's macros (None, Bool, Status...) stay below everything else.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#ifdef ZELVORIN_CAPTURE_EXECUTABLE
namespace
{
using zv::capturetest::ChildProcess;

/** A session of the program's own: home, runtime and config folders and object names. */
class Session : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::createTempFile ("capture-session");
        ASSERT_TRUE (root.getChildFile ("home").createDirectory());
        ASSERT_TRUE (root.getChildFile ("run").createDirectory());
        ::chmod (root.getChildFile ("run").getFullPathName().toRawUTF8(), 0700);
        static int count = 0;
        env = { "HOME=" + path ("home"), "XDG_RUNTIME_DIR=" + path ("run"), "XDG_CONFIG_HOME=" + path ("home/.config"),
                "ZELVORIN_TEST_NAME_SUFFIX=_ap" + std::to_string (::getpid()) + "_" + std::to_string (++count) };
    }
    void TearDown() override { root.deleteRecursively(); }

    std::string path (const char* sub) const { return root.getChildFile (sub).getFullPathName().toStdString(); }
    juce::Array<juce::File> beacons() const
    {
        return root.getChildFile ("home/Library/Preferences/Halvexon").findChildFiles (juce::File::findFiles, false, "zelvorin_beacon_*.json");
    }

    bool start (ChildProcess& child, std::vector<std::string> args = { "--no-login-item" })
    {
        return child.start (ZELVORIN_CAPTURE_EXECUTABLE, args, env);
    }

    juce::File root;
    std::vector<std::string> env;
};

constexpr double kLaunchMs = 20000.0;

TEST_F (Session, ASecondStartHandsOverAndEndsWithZero)
{
    ChildProcess first;
    ASSERT_TRUE (start (first));
    ASSERT_GE (first.waitForLine ("Launched", kLaunchMs), 0) << first.allText();

    ChildProcess second;
    ASSERT_TRUE (start (second));
    EXPECT_EQ (second.waitForExit (10000.0), 0) << second.allText();
    EXPECT_EQ (second.allText().find ("Launched"), std::string::npos) << second.allText();   // no second engine
    EXPECT_GE (first.waitForLine ("Windows shown on request of a second launch", 5000.0), 0) << first.allText();

    // One engine, one beacon (on the first free port: other programs may hold 5000); SIGTERM
    // stops it in order and the beacon goes with it.
    EXPECT_EQ (beacons().size(), 1u);
    first.signal (SIGTERM);
    EXPECT_EQ (first.waitForExit (10000.0), 0) << first.allText();
    EXPECT_GE (first.waitForLine ("Terminated", 100.0), 0);
    EXPECT_TRUE (beacons().isEmpty());
}

TEST_F (Session, AKilledInstanceDoesNotBlockTheNextStart)
{
    ChildProcess first;
    ASSERT_TRUE (start (first));
    ASSERT_GE (first.waitForLine ("Launched", kLaunchMs), 0) << first.allText();
    first.signal (SIGKILL);
    first.waitForExit (10000.0);
    // What it left: the lock file (no longer locked) and the socket file.
    EXPECT_TRUE (root.getChildFile ("run").getNumberOfChildFiles (juce::File::findFiles) > 0);

    ChildProcess next;
    ASSERT_TRUE (start (next));
    ASSERT_GE (next.waitForLine ("Launched", kLaunchMs), 0) << next.allText();
    // And it is the one a later start hands over to.
    ChildProcess later;
    ASSERT_TRUE (start (later));
    EXPECT_EQ (later.waitForExit (10000.0), 0);
    EXPECT_GE (next.waitForLine ("Windows shown on request of a second launch", 5000.0), 0) << next.allText();
    next.signal (SIGTERM);
    EXPECT_EQ (next.waitForExit (10000.0), 0);
}

TEST_F (Session, SnapshotsOfTheWindowAndTheStatusMenu)
{
    const auto window = root.getChildFile ("window.png");
    const auto menu = root.getChildFile ("menu.png");
    ChildProcess child;
    ASSERT_TRUE (start (child, { "--no-login-item", "--snapshot", window.getFullPathName().toStdString(), "--menu-snapshot",
                                 menu.getFullPathName().toStdString() }));
    ASSERT_EQ (child.waitForExit (30000.0), 0) << child.allText();

    const auto windowImage = juce::ImageFileFormat::loadFrom (window);
    ASSERT_TRUE (windowImage.isValid());
    EXPECT_EQ (windowImage.getWidth() * 770, windowImage.getHeight() * 530);   // the content area's proportions

    // The menu at twice the density: its rows of text, separated by rows without any, are the
    // four lines shown without a client (title, connection, show, quit; the client line is hidden).
    const auto menuImage = juce::ImageFileFormat::loadFrom (menu);
    ASSERT_TRUE (menuImage.isValid());
    const auto background = menuImage.getPixelAt (menuImage.getWidth() - 3, menuImage.getHeight() / 2);
    int textRuns = 0;
    bool inText = false;
    for (int y = 0; y < menuImage.getHeight(); ++y)
    {
        int differing = 0;
        for (int x = 20; x < menuImage.getWidth() * 2 / 3; ++x)
        {
            const auto px = menuImage.getPixelAt (x, y);
            if (std::abs (px.getBrightness() - background.getBrightness()) > 0.25f)
                ++differing;
        }
        const bool text = differing > 2 && differing < menuImage.getWidth() / 2;   // a separator spans the width
        if (text && ! inText)
            ++textRuns;
        inText = text;
    }
    EXPECT_EQ (textRuns, 4);
    // No autostart entry was asked for.
    EXPECT_FALSE (root.getChildFile ("home/.config/autostart").exists());
}

/** What the X server shows of the viewable top-level window with the name, or an invalid image. */
juce::Image grabTopLevelWindow (::Display* x, const char* name)
{
    ::Window root {}, parent {}, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (x, DefaultRootWindow (x), &root, &parent, &children, &count) == 0)
        return {};
    juce::Image shot;
    for (unsigned int i = 0; i < count && ! shot.isValid(); ++i)
    {
        XTextProperty title {};
        if (XGetWMName (x, children[i], &title) == 0 || title.value == nullptr)
            continue;
        const bool named = std::string (reinterpret_cast<const char*> (title.value), title.nitems) == name;
        XFree (title.value);
        XWindowAttributes a {};
        if (! named || XGetWindowAttributes (x, children[i], &a) == 0 || a.map_state != IsViewable)
            continue;
        XImage* pixels = XGetImage (x, children[i], 0, 0, static_cast<unsigned> (a.width), static_cast<unsigned> (a.height), AllPlanes, ZPixmap);
        if (pixels == nullptr)
            continue;
        shot = juce::Image (juce::Image::RGB, a.width, a.height, false);
        for (int py = 0; py < a.height; ++py)
            for (int px = 0; px < a.width; ++px)
            {
                const auto v = XGetPixel (pixels, px, py);   // 24-bit TrueColor: 0xRRGGBB
                shot.setPixelAt (px, py, juce::Colour (static_cast<juce::uint8> ((v >> 16) & 0xff), static_cast<juce::uint8> ((v >> 8) & 0xff),
                                                       static_cast<juce::uint8> (v & 0xff)));
            }
        XDestroyImage (pixels);
    }
    if (children != nullptr)
        XFree (children);
    return shot;
}

/** The share of the image's pixels within a few levels of the colour. */
double shareOf (const juce::Image& image, juce::Colour colour, juce::Rectangle<int> area)
{
    int near = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            if (std::abs (p.getRed() - colour.getRed()) <= 3 && std::abs (p.getGreen() - colour.getGreen()) <= 3
                && std::abs (p.getBlue() - colour.getBlue()) <= 3)
                ++near;
        }
    return near / static_cast<double> (area.getWidth() * area.getHeight());
}

// The private display has no tray, as stock GNOME: started as from the desktop's menu, the
// program puts its window on the screen, drawn (kept as capture-window-without-tray.png beside
// the test program).
TEST_F (Session, WithoutATrayItsWindowIsOnTheScreenFromTheStart)
{
    ChildProcess child;
    ASSERT_TRUE (start (child));
    ASSERT_GE (child.waitForLine ("Launched", kLaunchMs), 0) << child.allText();

    ::Display* x = XOpenDisplay (nullptr);
    ASSERT_NE (x, nullptr);
    // Drawn: mostly the window's background (0xececec), the title dark on it at its place
    // (10, 740, 320, 18 from the bottom of 770).
    const juce::Colour background (0xffececec);
    const juce::Rectangle<int> titleArea (10, 770 - 740 - 18, 320, 18);
    juce::Image shot;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        shot = grabTopLevelWindow (x, "Halvexon Connect");
        if (shot.isValid() && shot.getWidth() == 530 && shot.getHeight() == 770 && shareOf (shot, background, shot.getBounds()) > 0.6)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    XCloseDisplay (x);
    ASSERT_TRUE (shot.isValid()) << "no window \"Halvexon Connect\" on the screen\n" << child.allText();
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("capture-window-without-tray.png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk() && juce::PNGImageFormat().writeImageToStream (shot, out));
    }
    EXPECT_EQ (shot.getWidth(), 530);
    EXPECT_EQ (shot.getHeight(), 770);
    EXPECT_GT (shareOf (shot, background, shot.getBounds()), 0.6);
    int dark = 0;
    for (int y = titleArea.getY(); y < titleArea.getBottom(); ++y)
        for (int px = titleArea.getX(); px < titleArea.getRight(); ++px)
            dark += shot.getPixelAt (px, y).getBrightness() < 0.3f ? 1 : 0;
    EXPECT_GT (dark, 150) << "the title's letters";
    EXPECT_LT (dark, titleArea.getWidth() * titleArea.getHeight() / 2);

    child.signal (SIGTERM);
    EXPECT_EQ (child.waitForExit (10000.0), 0);
}

TEST_F (Session, TheAutostartEntryIsWrittenAtLaunchAndRemovedFromTheCommandLine)
{
    const auto entry = root.getChildFile ("home/.config/autostart/com.zelvorin.capture.desktop");
    ChildProcess child;
    ASSERT_TRUE (start (child, {}));
    ASSERT_GE (child.waitForLine ("Launched", kLaunchMs), 0) << child.allText();
    EXPECT_TRUE (entry.loadFileAsString().contains ("Exec=\"" ZELVORIN_CAPTURE_EXECUTABLE "\""));
    child.signal (SIGTERM);
    EXPECT_EQ (child.waitForExit (10000.0), 0);

    ChildProcess remove;
    ASSERT_TRUE (start (remove, { "--unregister-login-item" }));
    EXPECT_EQ (remove.waitForExit (10000.0), 0);
    EXPECT_FALSE (entry.exists());
}
} // namespace
#endif
