// Test runner: a JUCE GUI environment for everything that builds a processor, and JUCE
// assertions turned into test failures.
#include "tests/support/TestMain.h"

#include <gtest/gtest.h>

#include "tools/netns/IsolatedNetwork.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::vector<void (*)()>& stepsBeforeJuceGui()
{
    static std::vector<void (*)()> steps;
    return steps;
}

class AssertionFailingLogger : public juce::Logger
{
protected:
    void logMessage (const juce::String& message) override
    {
        if (message.contains ("JUCE Assertion failure"))
            ADD_FAILURE() << message;
    }
};

class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        juce::Logger::setCurrentLogger (&logger);
    }

    void TearDown() override
    {
        juce::Logger::setCurrentLogger (nullptr);
        initialiser.reset();
    }

private:
    AssertionFailingLogger logger;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};
} // namespace

/** A home folder of the test run's own: the meter writes its beacon files (and the host stand-in
    its children) under HOME, never in the real home folder. Removed at exit. */
class TemporaryHome
{
public:
    TemporaryHome()
    {
        char pattern[] = "/tmp/halvexon-test-home-XXXXXX";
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

/** Waits until the threads stopped at the end of the run have gone. JUCE's threads are
    detached: stopping one returns once its function has ended, while the system thread is still
    on its way out, and the leak checker that runs at exit stops the world at that moment (its
    tracer has been seen to crash on such a thread). A thread left running on purpose costs only
    the 300 ms in which the number of threads stays the same; the deadline only catches a hang. */
static void waitForStoppedThreadsToLeave()
{
    using Clock = std::chrono::steady_clock;
    const auto threads = []
    {
        std::error_code error;
        int n = 0;
        for (std::filesystem::directory_iterator i ("/proc/self/task", error), end; ! error && i != end; i.increment (error))
            ++n;
        return n;
    };
    int last = threads();
    const auto deadline = Clock::now() + std::chrono::seconds (10);
    auto unchangedSince = Clock::now();
    while (last > 1 && Clock::now() < deadline && Clock::now() - unchangedSince < std::chrono::milliseconds (300))
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        if (const int now = threads(); now != last)
        {
            last = now;
            unchangedSince = Clock::now();
        }
    }
}

bool zv::test::runBeforeJuceGui (void (*step)())
{
    stepsBeforeJuceGui().push_back (step);
    return true;
}

int main (int argc, char** argv)
{
    // Processors open their network side when prepared: tests run in a namespace of their own.
    zv::netns::ensureIsolatedNetwork (argc, argv, HALVEXON_RUN_ISOLATED);

    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp (argv[i], "--gtest_list_tests") == 0;
    if (! listing)
        for (auto* step : stepsBeforeJuceGui())
            step();

    TemporaryHome home;
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new JuceEnvironment());
    const int result = RUN_ALL_TESTS();
    waitForStoppedThreadsToLeave();
    return result;
}
