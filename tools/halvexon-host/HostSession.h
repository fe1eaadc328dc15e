#pragma once

#include "tools/halvexon-host/HostOptions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::host
{
/** What a run did, for the summary. */
struct RunReport
{
    juce::String pluginName;   // as the instance reports it
    PluginFormat format = PluginFormat::vst3;
    juce::File bundle;
    juce::String layoutName;
    int numChannels = 0;
    double sampleRate = 0.0;
    std::vector<int> blockSizes; // played in turn
    juce::String source;       // what was played
    int64_t signalFrames = 0;  // frames of the input or tone
    int64_t holdFrames = 0;
    int64_t framesProcessed = 0;
    int64_t blocksProcessed = 0;
    int latencySamples = 0;
    std::string readings;              // --report: the JSON line
    struct Allocations
    {
        int64_t plugin = 0, pluginFrees = 0, host = 0, hostFrees = 0;
    };
    std::optional<Allocations> audioThreadAllocations; // --count-allocations
};

/** Calls the host makes around each processBlock on the audio thread, and a counter read
    after the run (the allocation counter of the executable). */
struct ProcessHooks
{
    void (*enteringPlugin)() = nullptr;
    void (*leftPlugin)() = nullptr;
    /** Allocations and frees counted so far: all, and those made by the plug-in's module. */
    RunReport::Allocations (*counted)() = nullptr;
    /** Names the plug-in's module (its bundle folder) once it is loaded. */
    void (*attributeTo)(const char* bundlePath) = nullptr;
    /** When main() was entered (juce::Time::getMillisecondCounterHiRes()): --verbose tells the
        time of each step of a run from there. */
    double mainEnteredMs = 0.0;
};

/** One run of the host, on the message thread: load the plug-in, set its layout, restore its
    state, set parameters, prepare, play every block on an audio thread while the message
    thread keeps pumping, release, save the state, delete the instance. Throws HostError. */
class HostSession
{
public:
    /** `log` receives the step-by-step lines of --verbose. */
    HostSession (HostOptions options, std::function<void (const juce::String&)> log, ProcessHooks hooks = {});

    RunReport run();

    /** --list-params: loads the plug-in and returns a line per parameter, "ID\tname\tvalues"
        (the ID --param takes). Throws HostError. */
    juce::String listParameters();

private:
    /** --verbose: "at T ms: step", T counted from main(). */
    void mark (const juce::String& step);

    HostOptions options;
    std::function<void (const juce::String&)> log;
    ProcessHooks hooks;
};

/** The summary lines printed after a run ("key: value"). */
juce::String describe (const RunReport& report, const HostOptions& options);
} // namespace zv::host
