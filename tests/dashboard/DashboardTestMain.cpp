// Runner of the dashboard's window tests: a private X display is started before JUCE's GUI
// comes up (so windows, call-out boxes and screenshots work headless), the network side that a
// prepared processor opens stays in a loopback-only namespace, and JUCE assertions fail the
// test that raised them.
#include <gtest/gtest.h>

#include "tools/netns/IsolatedNetwork.h"
#include "tools/virtual-display/VirtualDisplay.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace
{
class AssertionFailingLogger : public juce::Logger
{
protected:
    void logMessage (const juce::String& message) override
    {
        if (message.contains ("JUCE Assertion failure"))
            ADD_FAILURE() << message;
    }
};

class DisplayEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        display = std::make_unique<zv::display::VirtualDisplay> (zv::display::VirtualDisplay::Use::alwaysPrivate);
        ASSERT_TRUE (display->available()) << "no X display: " << display->error();
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        juce::Logger::setCurrentLogger (&logger);
    }

    void TearDown() override
    {
        juce::Logger::setCurrentLogger (nullptr);
        initialiser.reset();
        display.reset();
    }

private:
    AssertionFailingLogger logger;
    std::unique_ptr<zv::display::VirtualDisplay> display;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

/** HOME points at a folder of the run's own (the meter writes its beacon files there). */
class TemporaryHome
{
public:
    TemporaryHome()
    {
        char pattern[] = "/tmp/halvexon-dashboard-home-XXXXXX";
        if (const char* dir = mkdtemp (pattern))
        {
            path = dir;
            setenv ("HOME", dir, 1);
        }
    }

    ~TemporaryHome()
    {
        if (! path.empty())
            juce::File (path).deleteRecursively();
    }

private:
    std::string path;
};
} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The X libraries and JUCE's singletons keep allocations until the process ends: leaks are not
// what the sanitized build looks for.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main (int argc, char** argv)
{
    zv::netns::ensureIsolatedNetwork (argc, argv, HALVEXON_RUN_ISOLATED);

    TemporaryHome home;
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new DisplayEnvironment());
    return RUN_ALL_TESTS();
}
