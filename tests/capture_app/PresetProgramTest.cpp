// The automatic state as the programs meet it at start: the headless engine and the capture
// application with a hostile "__default__.json" start with their defaults, say why, keep the file
// aside and still quit on SIGTERM; and what a second local user can reach of the folders they
// make, under a umask that takes nothing away.
#include "capture/app/CapturePreset.h"
#include "tests/capture/CaptureTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(ZELVORIN_CAPTURE_EXECUTABLE) && defined(CAPTURE_ENGINE_EXECUTABLE)
namespace
{
using zv::capturetest::ChildProcess;

class PresetSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::createTempFile ("preset-session");
        ASSERT_TRUE (root.getChildFile ("home").createDirectory());
        ASSERT_TRUE (root.getChildFile ("run").createDirectory());
        // Open to everyone as far as a home folder usually is.
        ::chmod (root.getFullPathName().toRawUTF8(), 0755);
        ::chmod (path ("home").c_str(), 0755);
        ::chmod (path ("run").c_str(), 0700);
        static int count = 0;
        env = { "HOME=" + path ("home"), "XDG_RUNTIME_DIR=" + path ("run"), "XDG_CONFIG_HOME=" + path ("home/.config"),
                "ZELVORIN_TEST_NAME_SUFFIX=_pp" + std::to_string (::getpid()) + "_" + std::to_string (++count) };
    }
    void TearDown() override { root.deleteRecursively(); }

    std::string path (const char* sub) const { return root.getChildFile (sub).getFullPathName().toStdString(); }
    juce::File presets() const { return root.getChildFile ("home/Library/Preferences/Halvexon/Presets"); }
    juce::File automatic() const { return presets().getChildFile ("__default__.json"); }

    juce::File root;
    std::vector<std::string> env;
};

TEST_F (PresetSession, TheEngineStartsWithItsDefaultsAndStillQuitsOnSigterm)
{
    struct Case
    {
        const char* what;
        std::function<void (const std::string&)> make;
        const char* reason;
    };
    const Case cases[] = {
        { "a link to /dev/zero", [] (const std::string& p) { ASSERT_EQ (::symlink ("/dev/zero", p.c_str()), 0); },
          "a symbolic link, not a file" },
        { "an 8 GB sparse file",
          [] (const std::string& p) {
              const int fd = ::open (p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
              ASSERT_GE (fd, 0);
              ASSERT_EQ (::ftruncate (fd, off_t { 8 } << 30), 0);
              ::close (fd);
          },
          "larger than 1048576 bytes" },
        { "200k nested arrays", [] (const std::string& p) { ASSERT_TRUE (juce::File (p).replaceWithText (juce::String::repeatedString ("[", 200000))); },
          "nested more than 32 levels deep" },
        { "a pipe", [] (const std::string& p) { ASSERT_EQ (::mkfifo (p.c_str(), 0600), 0); }, "not a regular file" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        presets().deleteRecursively();
        ASSERT_TRUE (presets().createDirectory());
        c.make (automatic().getFullPathName().toStdString());

        ChildProcess engine;
        // With the steps of its start and stop, so that an engine that does not quit shows where
        // it stopped.
        ASSERT_TRUE (engine.start (CAPTURE_ENGINE_EXECUTABLE, { "--trace" }, env));
        ASSERT_GE (engine.waitForLine (c.reason, 20000), 0) << engine.allText();
        EXPECT_GE (engine.waitForLine ("kept as __default__.refused.json", 0), 0) << engine.allText();
        engine.signal (SIGTERM);
        EXPECT_EQ (engine.waitForExit (20000), 0) << engine.allText();
        struct stat st {};
        EXPECT_EQ (::lstat (presets().getChildFile ("__default__.refused.json").getFullPathName().toRawUTF8(), &st), 0);
    }
}

TEST_F (PresetSession, TheApplicationKeepsARefusedStateAsideWhileItWritesItsOwn)
{
    const auto deep = juce::String::repeatedString ("[", 200000);
    ASSERT_TRUE (presets().createDirectory());
    ASSERT_TRUE (automatic().replaceWithText (deep));

    ChildProcess app;
    ASSERT_TRUE (app.start (ZELVORIN_CAPTURE_EXECUTABLE, { "--no-login-item" }, env));
    ASSERT_GE (app.waitForLine ("Launched", 30000), 0) << app.allText();
    // The window's first format selection writes the defaults half a second later.
    const auto deadline = zv::capturetest::Clock::now() + std::chrono::seconds (20);
    while (! zv::captureapp::readCapturePreset (automatic()) && zv::capturetest::Clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_TRUE (zv::captureapp::readCapturePreset (automatic()).has_value());
    EXPECT_EQ (presets().getChildFile ("__default__.refused.json").loadFileAsString(), deep);
    app.signal (SIGTERM);
    EXPECT_EQ (app.waitForExit (20000), 0) << app.allText();
}

TEST_F (PresetSession, ASecondUserReachesNothingOfTheFoldersMadeUnderUmaskZero)
{
    if (::geteuid() != 0 || ::access ("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to act as another user";

    const auto previous = ::umask (0);
    ChildProcess app;
    const bool started = app.start (ZELVORIN_CAPTURE_EXECUTABLE, { "--no-login-item" }, env);
    ::umask (previous);
    ASSERT_TRUE (started);
    ASSERT_GE (app.waitForLine ("Launched", 30000), 0) << app.allText();
    const auto deadline = zv::capturetest::Clock::now() + std::chrono::seconds (20);
    while (! zv::captureapp::readCapturePreset (automatic()) && zv::capturetest::Clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    const auto saved = automatic().loadFileAsString();
    ASSERT_TRUE (zv::captureapp::readCapturePreset (automatic()).has_value());
    const auto beacons = root.getChildFile ("home/Library/Preferences/Halvexon").findChildFiles (juce::File::findFiles, false, "zelvorin_beacon_*.json");
    ASSERT_EQ (beacons.size(), 1);

    // Each attempt as nobody; the first is what such a user may do (look into the home folder),
    // so the rest fail for what the folders allow, not for want of a way in.
    const std::string home = path ("home"), prefs = home + "/Library/Preferences/Halvexon", p = prefs + "/Presets";
    const std::string beacon = beacons[0].getFullPathName().toStdString();
    const std::vector<std::string> attempts {
        "ls " + p,
        "ls " + prefs,
        "ln -sf /dev/zero " + p + "/__default__.json",
        "echo x > " + p + "/__default__.json",
        "rm -f " + p + "/__default__.json",
        "mkfifo " + p + "/Mix.json",
        "touch " + prefs + "/zelvorin_beacon_5001.json",
        "rm -f " + beacon,
        "echo {} > " + beacon,
        "mv " + home + "/Library " + home + "/Elsewhere",
        "chmod 777 " + p,
    };
    std::string script = "ls " + home + " >/dev/null || echo 'CANNOT LOOK INTO HOME'\n";
    for (const auto& a : attempts)
        script += "(" + a + ") >/dev/null 2>&1 && echo 'ALLOWED: " + a + "'\n";
    script += "echo done\n";

    ChildProcess other;
    ASSERT_TRUE (other.start ("/usr/bin/setpriv", { "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script }));
    EXPECT_EQ (other.waitForExit (20000), 0) << other.allText();
    EXPECT_GE (other.waitForLine ("done", 0), 0) << other.allText();
    EXPECT_EQ (other.allText().find ("ALLOWED"), std::string::npos) << other.allText();
    EXPECT_EQ (other.allText().find ("CANNOT LOOK"), std::string::npos) << other.allText();

    // The application runs on with its settings.
    EXPECT_EQ (automatic().loadFileAsString(), saved);
    app.signal (SIGTERM);
    EXPECT_EQ (app.waitForExit (20000), 0) << app.allText();
}
} // namespace
#endif
