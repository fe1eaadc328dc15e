// ZelvorinCapture as a program: one instance per session (a second start hands over and ends
// with 0, a killed instance does not block the next start), SIGTERM quits in order (engine
// stopped, beacon file removed), snapshots of the window and the status menu, and the removal
// of the autostart entry from the command line.
#include "tests/capture/CaptureTestSupport.h"

#include <gtest/gtest.h>

#include <juce_graphics/juce_graphics.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
