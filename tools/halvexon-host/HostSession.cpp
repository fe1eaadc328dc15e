#include "tools/halvexon-host/HostSession.h"

#include "tools/halvexon-host/AnalyzerReport.h"
#include "tools/halvexon-host/AudioIo.h"
#include "tools/halvexon-host/BlockLoop.h"
#include "tools/halvexon-host/EditorSnapshot.h"
#include "tools/halvexon-host/MeterReport.h"
#include "tools/halvexon-host/ParameterValues.h"
#include "tools/halvexon-host/PlayHead.h"
#include "tools/halvexon-host/PluginLatency.h"
#include "tools/halvexon-host/PluginLoader.h"
#include "tools/halvexon-host/StateFile.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

namespace zv::host
{
namespace
{
constexpr int latencyWaitMilliseconds = 10000;

[[noreturn]] void fail (const juce::String& message)
{
    throw HostError (message.toStdString());
}

juce::String seconds (double value)
{
    return juce::String (value, 3) + " s";
}

void setMainLayout (juce::AudioPluginInstance& instance, const juce::String& name, const juce::AudioChannelSet& channels)
{
    auto layout = instance.getBusesLayout();
    if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
        fail ("plug-in " + instance.getName() + " has no main input and output bus");

    layout.inputBuses.getReference (0) = channels;
    layout.outputBuses.getReference (0) = channels;
    if (! instance.setBusesLayout (layout)
        || instance.getMainBusNumInputChannels() != channels.size()
        || instance.getMainBusNumOutputChannels() != channels.size())
        fail ("plug-in " + instance.getName() + " refuses the layout " + name + " (" + juce::String (channels.size())
              + " channels in and out)");
}

void setParameter (juce::AudioPluginInstance& instance, const ParameterSetting& setting,
                   const std::function<void (const juce::String&)>& log)
{
    auto* parameter = findParameter (instance.getParameters(), setting.id);
    if (parameter == nullptr)
        fail ("plug-in " + instance.getName() + " has no parameter '" + setting.id + "'");

    float value = 0.0f;
    try
    {
        value = normalisedValueFor (*parameter, setting.value);
    }
    catch (const HostError& e)
    {
        fail ("--param " + setting.id + "=" + setting.value + ": " + juce::String::fromUTF8 (e.what()));
    }
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (value);
    parameter->endChangeGesture();
    log ("parameter " + setting.id + " = " + parameter->getText (value, 256) + " (normalised " + juce::String (value) + ")");
}

juce::String describeChange (const TransportEvent& event, double atSeconds, double sampleRate)
{
    switch (event.kind)
    {
        case TransportEvent::Kind::jump:
            return "jump at " + seconds (atSeconds) + " to " + seconds (static_cast<double> (event.toSample) / sampleRate);
        case TransportEvent::Kind::stop: return "stop at " + seconds (atSeconds);
        case TransportEvent::Kind::start: return "start at " + seconds (atSeconds);
    }
    return {};
}

juce::String blockSizesText (const std::vector<int>& sizes)
{
    juce::StringArray items;
    for (const auto size : sizes)
        items.add (juce::String (size));
    return items.joinIntoString (",");
}

void logParameters (juce::AudioPluginInstance& instance, const std::function<void (const juce::String&)>& log)
{
    for (auto* parameter : instance.getParameters())
    {
        const auto value = parameter->getValue();
        log ("param \"" + parameter->getName (256) + "\" [" + hostedParameterId (*parameter) + "] = "
             + (parameter->getText (value, 256) + " " + parameter->getLabel()).trim()
             + " (normalised " + juce::String (value) + ")");
    }
}

/** What the plug-in said about a restored state. Its log sink writes to the file that
    HALVEXON_LOG names, read when the plug-in library is loaded: unless the user has chosen a
    target, the host points it at a file of its own for the run, and reads the lines the restore
    added. (With HALVEXON_LOG=stderr the plug-in's lines go to stderr directly.) */
class PluginLogWatch
{
public:
    PluginLogWatch()
    {
        const char* target = std::getenv ("HALVEXON_LOG");
        if (target == nullptr || *target == 0)
        {
            ownFile = juce::File::createTempFile (".halvexon-host.log");
            file = ownFile;
            ::setenv ("HALVEXON_LOG", file.getFullPathName().toRawUTF8(), 1);
        }
        else if (juce::String (target) != "stderr")
        {
            file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (target));
        }
    }

    ~PluginLogWatch()
    {
        if (ownFile != juce::File())
        {
            ::unsetenv ("HALVEXON_LOG");
            ownFile.deleteFile();
        }
    }

    PluginLogWatch (const PluginLogWatch&) = delete;
    PluginLogWatch& operator= (const PluginLogWatch&) = delete;

    void mark() { offset = file == juce::File() ? 0 : file.getSize(); }

    /** The reason of a refusal logged since mark(), with its detail; empty when none was. */
    juce::String refusalSinceMark() const
    {
        if (file == juce::File())
            return {};
        juce::FileInputStream in (file);
        if (! in.openedOk() || ! in.setPosition (offset))
            return {};

        const auto bail = juce::String::fromUTF8 ("setStateInformation: BAIL \xe2\x80\x94 ");
        const auto refused = juce::String::fromUTF8 ("setStateInformation: refused \xe2\x80\x94 ");
        juce::String reason, detail;
        for (const auto& line : juce::StringArray::fromLines (in.readEntireStreamAsString()))
        {
            if (line.startsWith (refused))
                detail = line.substring (refused.length());
            else if (line.startsWith (bail))
                reason = line.substring (bail.length());
        }
        return reason.isEmpty() || detail.isEmpty() ? reason : reason + " (" + detail + ")";
    }

private:
    juce::File file, ownFile;
    juce::int64 offset = 0;
};
} // namespace

HostSession::HostSession (HostOptions optionsIn, std::function<void (const juce::String&)> logIn, ProcessHooks hooksIn)
    : options (std::move (optionsIn)), log (std::move (logIn)), hooks (hooksIn)
{
    if (options.countAllocations && (hooks.enteringPlugin == nullptr || hooks.counted == nullptr))
        throw HostError ("--count-allocations: this build of the host cannot count allocations");
}

void HostSession::mark (const juce::String& step)
{
    if (hooks.mainEnteredMs > 0.0)
        log ("at " + juce::String (juce::Time::getMillisecondCounterHiRes() - hooks.mainEnteredMs, 1) + " ms: " + step);
}

RunReport HostSession::run()
{
    JUCE_ASSERT_MESSAGE_THREAD

    RunReport report;
    report.format = options.resolvedFormat();
    report.bundle = options.plugin;
    report.blockSizes = options.blockSizes();

    //==========================================================================
    // What to play, and the files: all checked before the plug-in is loaded.
    std::unique_ptr<WavFileSignal> file;
    if (options.input)
    {
        file = std::make_unique<WavFileSignal> (*options.input);
        if (! file->getWarning().empty())
            std::cerr << "halvexon-host: warning: input file " << options.input->getFullPathName() << ": " << file->getWarning()
                      << std::endl;
    }

    const auto sampleRate = options.sampleRate.value_or (file != nullptr ? file->getSampleRate() : 48000.0);
    if (file != nullptr && std::abs (file->getSampleRate() - sampleRate) > 1.0e-6)
        fail ("input file " + options.input->getFullPathName() + " is at " + juce::String (file->getSampleRate())
              + " Hz, not the " + juce::String (sampleRate) + " Hz of --rate (the host does not resample)");

    const auto layout = options.layout ? *options.layout
                                       : file != nullptr ? layoutForChannelCount (file->getNumChannels())
                                                         : parseLayout ("stereo");
    const auto numChannels = layout.channels.size();
    if (file != nullptr && file->getNumChannels() != numChannels)
        fail ("input file " + options.input->getFullPathName() + " has " + juce::String (file->getNumChannels())
              + " channels but the layout " + layout.name + " has " + juce::String (numChannels));

    std::unique_ptr<SignalSource> source;
    if (file != nullptr)
    {
        report.source = options.input->getFullPathName();
        source = std::move (file);
    }
    else if (options.tone)
    {
        report.source = "tone " + juce::String (options.tone->frequencyHz) + " Hz, " + juce::String (options.tone->peakDbfs)
                        + " dBFS peak, " + seconds (options.tone->seconds);
        source = std::make_unique<ToneSignal> (*options.tone, sampleRate, numChannels);
    }
    else
    {
        report.source = "silence";
        source = std::make_unique<NoSignal> (numChannels);
    }

    juce::MemoryBlock stateIn;
    if (options.stateIn && options.stateIn->getSize() > maxStateFileBytes)
        fail ("cannot use state file " + options.stateIn->getFullPathName() + ": larger than " + juce::String (maxStateFileBytes) + " bytes");
    if (options.stateIn && (! options.stateIn->existsAsFile() || ! options.stateIn->loadFileAsData (stateIn)))
        fail ("cannot read state file: " + options.stateIn->getFullPathName());
    if (options.stateIn)
        if (const auto problem = stateFileProblem (stateIn, report.format); problem.isNotEmpty())
            fail ("cannot use state file " + options.stateIn->getFullPathName() + ": " + problem);
    for (const auto& written : { options.stateOut, options.output, options.editorSnapshot })
        if (written && ! written->getParentDirectory().isDirectory())
            fail ("cannot write " + written->getFullPathName() + ": no such folder");

    report.layoutName = layout.name;
    report.numChannels = numChannels;
    report.sampleRate = sampleRate;
    report.signalFrames = source->getLengthInFrames();
    report.holdFrames = static_cast<int64_t> (std::llround (options.holdSeconds * sampleRate));

    //==========================================================================
    // The plug-in, configured as a DAW does before it starts playing.
    BlockSizeSequence blockSizes (report.blockSizes);

    // Before the plug-in library is loaded: it reads where its log goes when it is.
    std::unique_ptr<PluginLogWatch> pluginLog;
    if (options.stateIn)
        pluginLog = std::make_unique<PluginLogWatch>();

    PluginLoader loader;
    mark ("input and files checked");
    log ("loading " + formatName (report.format) + " plug-in " + options.plugin.getFullPathName());
    auto instance = loader.load (options.plugin, report.format, sampleRate, blockSizes.maximum());
    report.pluginName = instance->getName();
    log ("loaded " + report.pluginName);
    mark ("plug-in loaded");
    // The loudness analyzer has no network side: its --report comes from its state.
    const bool analyzer = isLoudnessAnalyzer (*instance);
    if (options.countAllocations && hooks.attributeTo != nullptr)
        hooks.attributeTo ((options.plugin.getFullPathName() + "/").toRawUTF8());

    setMainLayout (*instance, layout.name, channelSetFor (layout, report.format));
    log ("layout " + layout.name + " (" + juce::String (numChannels) + " channels) accepted");

    if (options.stateIn)
    {
        pluginLog->mark();
        instance->setStateInformation (stateIn.getData(), static_cast<int> (stateIn.getSize()));
        if (const auto refusal = pluginLog->refusalSinceMark(); refusal.isNotEmpty())
        {
            // The plug-in keeps the state it had; the run goes on with it, as in a DAW.
            std::cerr << "halvexon-host: the plug-in refused the state in " << options.stateIn->getFullPathName()
                      << ": " << refusal << std::endl;
            log ("state refused, the plug-in keeps its own: " + refusal);
        }
        else
        {
            log ("state restored from " + options.stateIn->getFullPathName() + " (" + juce::String (stateIn.getSize()) + " bytes)");
        }
    }

    for (const auto& setting : options.parameters)
        setParameter (*instance, setting, log);
    mark ("layout, state and parameters set");

    const auto framesAt = [sampleRate] (double secondsIn) { return static_cast<int64_t> (std::llround (secondsIn * sampleRate)); };
    std::unique_ptr<PlayHead> playHead;
    std::vector<TransportEvent> changes;
    if (options.transport != Transport::none)
    {
        playHead = std::make_unique<PlayHead> (sampleRate, options.frameRate);
        playHead->jumpTo (framesAt (options.startSeconds));
        playHead->setPlaying (options.transport == Transport::playing);
        for (const auto& change : options.transportChanges)
            changes.push_back ({ change.kind, framesAt (change.atSeconds), framesAt (change.toSeconds) });
        if (options.loop)
            playHead->setLoop (framesAt (options.loop->fromSeconds), framesAt (options.loop->toSeconds), options.loop->times);
    }
    instance->setPlayHead (playHead.get());

    std::unique_ptr<WavFileOutput> output;
    if (options.output)
        output = std::make_unique<WavFileOutput> (*options.output, sampleRate, layout.channels);

    // As fast as possible is an offline render: the plug-in may take its time over each block.
    instance->setNonRealtime (options.speed <= 0.0);
    // LV2 fixes a plug-in's rate when the plug-in is made, so the hosting classes' LV2
    // prepareToPlay makes a second instance (from the first one's state) before it deletes the
    // first: two instances would start the meter's network side, and the one that plays would
    // not hold the first announce port. The instance was made at the rate and block size it
    // plays (and a plug-in of the LV2 format prepares itself when it is made), so it plays as it
    // is, as in a DAW that makes it at the session's rate: one instance per run.
    if (report.format == PluginFormat::lv2)
        instance->setRateAndBufferSizeDetails (sampleRate, blockSizes.maximum());
    else
        instance->prepareToPlay (sampleRate, blockSizes.maximum());
    mark ("prepared");

    // What the plug-in announces asynchronously on preparing (a VST3 plug-in's new latency
    // arrives through a restart request) reaches the host before the first block, as it
    // reaches a DAW before it starts playing: the message thread runs until it has.
    waitForReportedLatency (*instance, report.format, latencyWaitMilliseconds);
    report.latencySamples = instance->getLatencySamples();
    log ("prepared at " + juce::String (sampleRate) + " Hz, blocks of up to " + juce::String (blockSizes.maximum())
         + ", latency " + juce::String (report.latencySamples) + " samples");

    //==========================================================================
    // Play on an audio thread while this, the message thread, keeps dispatching.
    BlockLoop::Settings settings;
    if (options.countAllocations)
    {
        settings.enteringPlugin = hooks.enteringPlugin;
        settings.leftPlugin = hooks.leftPlugin;
    }
    settings.sampleRate = sampleRate;
    settings.numChannels = numChannels;
    settings.holdFrames = report.holdFrames;
    settings.speed = options.speed;
    settings.inputFollowsJumps = options.inputFollowsJumps;
    settings.inputWhileStopped = options.transport == Transport::stopped;
    BlockLoop loop (*instance, *source, blockSizes, playHead.get(), TransportSchedule (std::move (changes)),
                    output.get(), settings);

    const auto allocationsBefore = options.countAllocations ? hooks.counted() : RunReport::Allocations {};
    std::atomic<bool> finished { false };
    mark ("first block");
    std::thread audioThread ([&] {
        loop.run();
        finished = true;
    });
    while (! finished)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    audioThread.join();
    if (options.countAllocations)
    {
        const auto after = hooks.counted();
        report.audioThreadAllocations = RunReport::Allocations { after.plugin - allocationsBefore.plugin,
                                                                 after.pluginFrees - allocationsBefore.pluginFrees,
                                                                 after.host - allocationsBefore.host,
                                                                 after.hostFrees - allocationsBefore.hostFrees };
    }

    // The latency the plug-in reports now: an LV2 plug-in reports it only from its first block on.
    waitForReportedLatency (*instance, report.format, latencyWaitMilliseconds);
    if (instance->getLatencySamples() != report.latencySamples)
    {
        report.latencySamples = instance->getLatencySamples();
        log ("latency changed while playing: " + juce::String (report.latencySamples) + " samples");
    }

    report.framesProcessed = loop.getFramesProcessed();
    report.blocksProcessed = loop.getBlocksProcessed();
    // The transport changes, logged now rather than from the audio thread.
    const auto& schedule = loop.getSchedule();
    for (const auto& change : loop.getAppliedChanges())
        log (describeChange (schedule.events()[change.index], static_cast<double> (change.deliveredFrame) / sampleRate, sampleRate));
    for (auto i = schedule.appliedCount(); i < schedule.events().size(); ++i)
        log (describeChange (schedule.events()[i], static_cast<double> (schedule.events()[i].atFrame) / sampleRate, sampleRate)
             + ": not made, the run ended at " + seconds (static_cast<double> (report.framesProcessed) / sampleRate));

    mark ("every block played");
    log ("played " + juce::String (report.framesProcessed) + " frames in " + juce::String (report.blocksProcessed) + " blocks");

    // The analyzer's render pass ends here: it computes its results when the host releases it
    // (or looks at its state), so its window is opened after that.
    if (analyzer)
        instance->releaseResources();

    // The meter's final readings: taking its state waits until it has measured every block
    // played, publishes the values (which its window then shows) and carries them.
    if (! analyzer && (options.report || options.editorSnapshot))
    {
        juce::MemoryBlock hosted;
        instance->getStateInformation (hosted);
        if (options.report)
            report.readings = reportJson (meterReadingsInState (pluginStateInside (hosted, report.format)));
        mark ("final readings taken");
    }

    if (options.editorSnapshot)
    {
        writeEditorSnapshot (*instance, *options.editorSnapshot, 1500);
        log ("editor snapshot written to " + options.editorSnapshot->getFullPathName());
    }

    if (! analyzer)
        instance->releaseResources();
    output.reset();

    if (options.report && analyzer)
    {
        juce::MemoryBlock hosted;
        instance->getStateInformation (hosted);
        report.readings = analyzerReportJson (pluginStateInside (hosted, report.format));
    }

    //==========================================================================
    if (options.stateOut)
    {
        juce::MemoryBlock state;
        instance->getStateInformation (state);
        if (! options.stateOut->replaceWithData (state.getData(), state.getSize()))
            fail ("cannot write state file: " + options.stateOut->getFullPathName());
        log ("state saved to " + options.stateOut->getFullPathName() + " (" + juce::String (state.getSize()) + " bytes)");
    }

    logParameters (*instance, log);

    instance->setPlayHead (nullptr);
    instance.reset();
    mark ("plug-in deleted");
    return report;
}

//==============================================================================
juce::String HostSession::listParameters()
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto format = options.resolvedFormat();
    PluginLoader loader;
    auto instance = loader.load (options.plugin, format, options.sampleRate.value_or (48000.0), options.blockSizes().front());

    // A format shows the plug-in's own IDs differently (VST3 as a hash): the IDs come from
    // the parameter XML of its state.
    juce::MemoryBlock hosted;
    instance->getStateInformation (hosted);
    const auto ids = parameterIdsInState (pluginStateInside (hosted, format));

    juce::String text;
    for (auto* parameter : instance->getParameters())
    {
        const auto hostedId = hostedParameterId (*parameter);
        auto id = hostedId;
        for (const auto& candidate : ids)
            if (parameterIdMatches (hostedId, candidate))
                id = candidate;
        if (id.isEmpty())
            continue;
        text << id << "\t" << parameter->getName (256) << "\t" << valuesText (*parameter) << "\n";
    }
    instance.reset();
    return text;
}

//==============================================================================
juce::String describe (const RunReport& report, const HostOptions& options)
{
    juce::String text;
    const auto line = [&text] (const juce::String& key, const juce::String& value) { text << key << ": " << value << "\n"; };

    line ("plugin", report.pluginName);
    line ("format", formatName (report.format));
    line ("bundle", report.bundle.getFullPathName());
    line ("layout", report.layoutName + " (" + juce::String (report.numChannels)
                        + (report.numChannels == 1 ? " channel)" : " channels)"));
    line ("rate", juce::String (report.sampleRate) + " Hz");
    line ("block", blockSizesText (report.blockSizes) + " frames");
    line ("speed", options.speed > 0.0 ? juce::String (options.speed) + "x real time" : juce::String ("max"));
    line ("transport", options.transport == Transport::none
                           ? juce::String ("none (no play head)")
                           : transportName (options.transport) + " from " + seconds (options.startSeconds) + " at "
                                 + options.frameRateText + " fps");
    line ("input", report.source + " (" + juce::String (report.signalFrames) + " frames)");
    line ("hold", juce::String (report.holdFrames) + " frames");
    line ("frames", juce::String (report.framesProcessed) + " in " + juce::String (report.blocksProcessed) + " blocks");
    line ("latency", juce::String (report.latencySamples) + " samples");
    if (const auto& a = report.audioThreadAllocations)
        line ("allocations", juce::String (a->plugin) + " by the plug-in (" + juce::String (a->pluginFrees)
                                 + " frees), " + juce::String (a->host) + " by the hosting code (" + juce::String (a->hostFrees)
                                 + " frees), on the audio thread inside processBlock");
    if (options.output)
        line ("output", options.output->getFullPathName());
    if (options.stateOut)
        line ("state", options.stateOut->getFullPathName());
    return text;
}
} // namespace zv::host
