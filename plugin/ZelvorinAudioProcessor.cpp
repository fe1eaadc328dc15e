#include "plugin/ZelvorinAudioProcessor.h"
#include "plugin/BusLayoutRule.h"

#include "link/BeaconFile.h"
#include "platform/log/LogSink.h"
#include "plugin/LoudnessProcessorThread.h"
#include "plugin_ui/ZelvorinAudioProcessorEditor.h"

namespace
{
const char* const listenedParameters[] = {
    zv::ParamID::updateRate, zv::ParamID::rmsWindow, zv::ParamID::latencyCompensation,
    zv::ParamID::loudnessEnabled, zv::ParamID::dialogueAnchorEnabled, zv::ParamID::loudnessGatingMode,
    zv::ParamID::timecodeEnabled,
};
} // namespace

juce::AudioProcessor::BusesProperties ZelvorinAudioProcessor::mainBuses()
{
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

ZelvorinAudioProcessor::ZelvorinAudioProcessor()
    : juce::AudioProcessor (mainBuses()),
      parameters (*this, nullptr, juce::Identifier ("Zelvorin"), zv::createParameterLayout())
{
    updateRateParam = parameters.getRawParameterValue (zv::ParamID::updateRate);
    rmsWindowParam = parameters.getRawParameterValue (zv::ParamID::rmsWindow);
    latencyCompensationParam = parameters.getRawParameterValue (zv::ParamID::latencyCompensation);
    loudnessEnabledParam = parameters.getRawParameterValue (zv::ParamID::loudnessEnabled);

    for (auto* id : listenedParameters)
    {
        parameters.addParameterListener (id, this);
        ZV_LOG (juce::String (id) + " parameter from constructor set.");
    }

    leqEnabledParam = parameters.getRawParameterValue (zv::ParamID::leqEnabled);
    leqModeParam = parameters.getRawParameterValue (zv::ParamID::leqMode);
    parameters.addParameterListener (zv::ParamID::leqEnabled, this);
    parameters.addParameterListener (zv::ParamID::leqMode, this);
    ZV_LOG ("Leq parameters registered.");

    dialogueDetector = std::make_unique<zv::dialogue::DialogueDetector>();
    dialogueDetector->setLogCallback ([] (std::string_view line) { zv::log::write (line); }, &zv::log::enabled);
    dialogueAnchorMeter = std::make_unique<zv::dialogue::DialogueAnchorMeter>();
    dialogueAnchorMeter->setLogCallback ([] (std::string_view line) { zv::log::write (line); }, &zv::log::enabled);
    ZV_LOG ("dialogue detection parameters created.");

    blockMeters = {};
    ZV_LOG ("buffers initialied.");

    packetSink = [this] (const uint8_t* data, size_t size)
    {
        sendToClient (data, size);
        writeToDataRing (data, size);
        signalDataRing();
    };

    fftWorkBuffer.assign (static_cast<size_t> (spectrumSize * 2), 0.0f);
    spectrumBins.assign (static_cast<size_t> (spectrumSize / 2), 0.0f);
    ZV_LOG ("Spectrum fft buffer initialied.");

    // Media Composer only exists as an AAX host; under any other wrapper the flag stays
    // clear until the network start-up reads the host.
    if (wrapperType == wrapperType_AAX)
    {
        hostIsMediaComposer = true;
        const auto path = zv::HostDetection::current().applicationPath.toLowerCase();
        if (! zv::aaxHostIsMediaComposer (path))
        {
            hostIsMediaComposer = false;
            ZV_LOG ("Zelvorin: Pro Tools confirmed — permissive bus layout.");
        }
        else
        {
            ZV_LOG ("Zelvorin: AAX host = \"" + path + juce::String::fromUTF8 ("\" → assuming Media Composer."));
        }
    }

    // Complete: the parameter state's timer may run from here on.
    messageThreadHold.release();
}

ZelvorinAudioProcessor::~ZelvorinAudioProcessor()
{
    // No parameter change and no deferred call reaches the processor from here on; a deferred
    // call running on another thread now is waited for.
    for (auto* id : listenedParameters)
        parameters.removeParameterListener (id, this);
    parameters.removeParameterListener (zv::ParamID::leqEnabled, this);
    parameters.removeParameterListener (zv::ParamID::leqMode, this);
    {
        const std::lock_guard<std::mutex> lock (lifeToken->mutex);
        lifeToken->alive = false;
    }

    // Producers stop before what they use goes away.
    if (loudnessThread != nullptr)
    {
        loudnessThreadHoldRequested = false;
        loudnessThread->stopThread (2000);
        loudnessThread.reset();
        ZV_LOG ("Loudness background thread stopped");
    }

    // The timers run on the message thread, and a host may destroy the instance on a thread of
    // its own (an LV2 host does): from here until the last member has gone, the message thread
    // is held between two callbacks, so none is running now or starts afterwards. The parameter
    // state's own timer, which restarts itself from its callback, goes with the members.
    messageThreadHold.take();
    retryTimer.reset();
    udpSender.stopTimer();
    beaconSender.stopTimer();
    clientListener.stopTimer();
    controlListener.stopTimer();
    loudnessUpdater.stopTimer();
    gainEnvelopeTimer.stopTimer();
    syncTimer.stopTimer();
    spectrumFeeder.stopTimer();
    parameterFollower.stopTimer();

    {
        const juce::ScopedLock lock (meterMutex);
        auto* state = loudnessState.exchange (nullptr);
        zv::loudness::ebur128Destroy (&state);
    }

    // The command thread, then the transport (which removes its own objects).
    stopShmemTransport();

    // The sockets, then the beacon file of this instance's port (only if it ever wrote one).
    controlSocket.reset();
    controlSocketBound = false;
    announceSocket.close();
    multicastSocket.close();
    meterSocket.close();
    if (initNetworkDone)
        zv::link::removeBeaconFile (currentBeaconFile());
}

//==============================================================================
const juce::String ZelvorinAudioProcessor::getName() const
{
    ZV_LOG ("getName called");
    if (hostIsMediaComposer)
        return "Halvexon (MC)";
    if (hostIsProTools)
        return "Halvexon (PT)";
    return "Halvexon";
}

void ZelvorinAudioProcessor::releaseResources()
{
}

double ZelvorinAudioProcessor::getTailLengthSeconds() const
{
    ZV_LOG ("getTailLengthSeconds called");
    return 0.0;
}

bool ZelvorinAudioProcessor::acceptsMidi() const { return false; }
bool ZelvorinAudioProcessor::producesMidi() const { return false; }
bool ZelvorinAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* ZelvorinAudioProcessor::createEditor()
{
    return new ZelvorinAudioProcessorEditor (*this);
}

bool ZelvorinAudioProcessor::hasEditor() const { return true; }

int ZelvorinAudioProcessor::getNumPrograms()
{
    ZV_LOG ("getNumPrograms called");
    return 1;
}

int ZelvorinAudioProcessor::getCurrentProgram() { return 0; }
void ZelvorinAudioProcessor::setCurrentProgram (int) {}
const juce::String ZelvorinAudioProcessor::getProgramName (int) { return {}; }
void ZelvorinAudioProcessor::changeProgramName (int, const juce::String&) {}

//==============================================================================
void ZelvorinAudioProcessor::getCurrentProgramStateInformation (juce::MemoryBlock& destData)
{
    getStateInformation (destData);
}

void ZelvorinAudioProcessor::setCurrentProgramStateInformation (const void* data, int sizeInBytes)
{
    setStateInformation (data, sizeInBytes);
}

//==============================================================================
bool ZelvorinAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return zv::mainBusLayoutSupported (layouts, wrapperType == wrapperType_AAX && hostIsMediaComposer);
}

bool ZelvorinAudioProcessor::ebuHistoryHasRecordAt (double position) const
{
    zv::loudness::LoudnessHistoryRecord record;
    return ebuHistory.valueAt (position, record);
}

//==============================================================================
void ZelvorinAudioProcessor::detectHost()
{
    const auto host = zv::HostDetection::current();
    const auto description = host.description();
    const auto flags = zv::classifyHost (host.type, description, wrapperType == wrapperType_AAX);

    hostIsProTools = flags.proTools;
    hostIsSteinberg = flags.steinberg;
    hostIsResolve = flags.resolve;
    hostIsMediaComposer = flags.mediaComposer;
    hostProfile = flags.profile;

    ZV_LOG ("Host: " + description + " wrapper=" + juce::String (static_cast<int> (wrapperType))
            + (flags.proTools ? " [PT]" : flags.mediaComposer ? " [MC]" : flags.resolve ? " [Resolve]" : ""));
}
