// halvexon-host: loads a plug-in bundle through JUCE's hosting classes and plays audio
// through it. See --help.
#include "tools/halvexon-host/HostOptions.h"
#include "tools/halvexon-host/HostSession.h"
#include "tools/netns/IsolatedNetwork.h"
#include "tools/virtual-display/VirtualDisplay.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#if HALVEXON_HOST_COUNTS_ALLOCATIONS
 #include "tools/alloc-counter/AllocationCounter.h"
#endif

namespace
{
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

void printError (const juce::String& message)
{
    std::cerr << "halvexon-host: error: " << message << std::endl;
}

/** Passes JUCE's log lines on to stderr, except the hosting layer's complaint that a VST3
    plug-in asked for a restart off the host's UI thread. A plug-in built with JUCE does that on
    this platform whenever its latency changes while no editor is open, because its message
    thread is its own; the hosting layer handles the request all the same, as a DAW does. */
class HostLogger : public juce::Logger
{
public:
    explicit HostLogger (bool verboseToUse) : verbose (verboseToUse) {}

protected:
    void logMessage (const juce::String& message) override
    {
        if (message.contains ("JUCE Assertion failure in juce_VST3PluginFormat.cpp:3635"))
        {
            if (verbose)
                std::cout << "note: the plug-in requested a restart from its own message thread" << std::endl;
            return;
        }
        std::cerr << message << std::endl;
    }

private:
    bool verbose;
};
} // namespace

int main (int argc, char** argv)
{
    using namespace zv::host;
    const auto mainEnteredMs = juce::Time::getMillisecondCounterHiRes();

    HostOptions options;
    try
    {
        options = parseHostOptions (std::vector<std::string> (argv + 1, argv + argc));
    }
    catch (const UsageError& e)
    {
        printError (juce::String::fromUTF8 (e.what()) + " (see --help)");
        return exitUsage;
    }

    if (options.showHelp)
    {
        std::cout << helpText() << std::flush;
        return 0;
    }

    // The plug-in opens its network side when prepared: outside the loopback-only namespace the
    // host enters one of its own first.
    zv::netns::ensureIsolatedNetwork (argc, argv, HALVEXON_RUN_ISOLATED);

    // An editor snapshot needs a display: a private virtual one when none is set.
    std::unique_ptr<zv::display::VirtualDisplay> display;
    if (options.editorSnapshot)
    {
        display = std::make_unique<zv::display::VirtualDisplay>();
        if (! display->available())
        {
            printError ("--editor-snapshot: " + juce::String (display->error()));
            return exitFailure;
        }
    }

    // This thread is the message thread: plug-in instances are created and deleted here.
    juce::ScopedJuceInitialiser_GUI juce;

    const auto verbose = options.verbosity >= 2;
    HostLogger logger (verbose);
    juce::Logger::setCurrentLogger (&logger);
    struct LoggerReset { ~LoggerReset() { juce::Logger::setCurrentLogger (nullptr); } } loggerReset;

    ProcessHooks hooks;
    hooks.mainEnteredMs = mainEnteredMs;
    if (verbose)
        std::cout << "at " << juce::String (juce::Time::getMillisecondCounterHiRes() - mainEnteredMs, 1) << " ms: JUCE started" << std::endl;
#if HALVEXON_HOST_COUNTS_ALLOCATIONS
    hooks.enteringPlugin = zv::alloc::beginCounting;
    hooks.leftPlugin = zv::alloc::endCounting;
    hooks.counted = [] {
        const auto c = zv::alloc::counted();
        return RunReport::Allocations { c.moduleAllocations, c.moduleFrees, c.allocations - c.moduleAllocations,
                                        c.frees - c.moduleFrees };
    };
    hooks.attributeTo = [] (const char* bundle) { zv::alloc::attributeToModule (bundle); };
#endif

    std::unique_ptr<HostSession> session;
    try
    {
        session = std::make_unique<HostSession> (options, [verbose] (const juce::String& line) {
            if (verbose)
                std::cout << line << std::endl;
        }, hooks);
    }
    catch (const std::exception& e)
    {
        printError (juce::String::fromUTF8 (e.what()));
        return exitUsage;
    }

    if (options.listParams)
    {
        try
        {
            std::cout << session->listParameters() << std::flush;
            return 0;
        }
        catch (const std::exception& e)
        {
            printError (juce::String::fromUTF8 (e.what()));
            return exitFailure;
        }
    }

    try
    {
        const auto report = session->run();
        if (options.verbosity >= 1)
            std::cout << describe (report, options) << std::flush;
        if (options.report)
            std::cout << report.readings << std::endl;
    }
    catch (const std::exception& e) // HostError, and anything else that stops the run
    {
        printError (juce::String::fromUTF8 (e.what()));
        return exitFailure;
    }
    return 0;
}
