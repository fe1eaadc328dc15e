// Parameter changes and the small message-thread timers: the follower that carries out what a
// parameter change on another thread asked for, the level envelope after a stop, the toggle
// sync for a new client and the spectrum feeder.
#include "plugin/ZelvorinAudioProcessor.h"

#include "link/ControlMessages.h"
#include "platform/log/LogSink.h"
#include "shared/MeterProtocol.h"

#include <cmath>

//==============================================================================
bool ZelvorinAudioProcessor::onMessageThread() const noexcept
{
    // The thread JUCE runs messages on now: an LV2 host's UI thread takes that role from the
    // plug-in's own message thread while the plug-in's window is open.
    return messageThreadId.load() != nullptr && juce::MessageManager::existsAndIsCurrentThread();
}

void ZelvorinAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // Runs on whichever thread changes the parameter, the host's audio thread included: here
    // only atomics are set. What needs the message thread is done at once when this is the
    // message thread, else by the ParameterFollower; audio-thread state is requested of the
    // audio thread.
    const bool on = zv::isOn (newValue);
    uint32_t work = 0;

    if (parameterID == zv::ParamID::updateRate)
    {
        work = workUpdateRate;
    }
    else if (parameterID == zv::ParamID::rmsWindow)
    {
        const double rate = getSampleRate();
        if (rate > 0.0)
            requestedRmsWindowSamples = zv::loudness::rmsWindowSamplesFor (static_cast<double> (newValue), rate);
    }
    else if (parameterID == zv::ParamID::loudnessEnabled)
    {
        work = workAckLoudness;
    }
    else if (parameterID == zv::ParamID::latencyCompensation)
    {
        // A change while the transport plays keeps the delay; the next prepare applies it.
        work = transportPlaying.load() ? workLatencyIgnored : workLatency;
    }
    else if (parameterID == zv::ParamID::dialogueAnchorEnabled)
    {
        dialogueAnchorActive = on;
        if (dialogueDetector != nullptr)
            dialogueDetector->setEnabled (on);
        work = workAckDialogueAnchor;
    }
    else if (parameterID == zv::ParamID::loudnessGatingMode)
    {
        gatingModeIndex = zv::choiceIndex (newValue, 3);
        work = workAckGatingMode;
    }
    else if (parameterID == zv::ParamID::timecodeEnabled)
    {
        transport.transmitTimecode = on;
        work = workAckTimecode;
    }
    else if (parameterID == zv::ParamID::leqEnabled)
    {
        leqResetRequested = true;
        work = workAckLeq;
    }
    else if (parameterID == zv::ParamID::leqMode)
    {
        leqResetRequested = true;
        work = workAckLeqMode;
    }

    if (work == 0)
        return;
    if (onMessageThread())
        carryOutParameterWork (work);
    else
        pendingParameterWork.fetch_or (work);
}

void ZelvorinAudioProcessor::ParameterFollower::timerCallback()
{
    if (const auto work = owner->pendingParameterWork.exchange (0); work != 0)
        owner->carryOutParameterWork (work);
}

void ZelvorinAudioProcessor::carryOutParameterWork (uint32_t work)
{
    if ((work & workUpdateRate) != 0 && (networkReady.load() || udpSender.isTimerRunning()))
        udpSender.startTimer (udpSenderPeriodMs());

    if ((work & workLatencyIgnored) != 0)
        ZV_LOG (juce::String::fromUTF8 ("Latency compensation change ignored — transport is playing."));

    if ((work & workLatency) != 0)
    {
        const double rate = getSampleRate();
        const double ms = latencyCompensationParam != nullptr ? static_cast<double> (latencyCompensationParam->load()) : 0.0;
        const int samples = latencySamplesFor (ms, rate);
        if (rate > 0.0 && samples != latencyDelaySamples.load())
        {
            // The ring was sized at prepare for the longest delay; the audio thread clears it
            // and starts over when it sees the new length.
            latencyDelaySamples = samples;
            setLatencySamples (samples);
            ZV_LOG ("Latency compensation: " + juce::String (ms, 1) + " ms (" + juce::String (samples) + " samples)");
        }
    }

    for (const auto bit : { workAckLoudness, workAckDialogueAnchor, workAckGatingMode, workAckTimecode, workAckLeq, workAckLeqMode })
        if ((work & bit) != 0)
            sendParameterAck (bit);
}

void ZelvorinAudioProcessor::sendParameterAck (uint32_t work)
{
    auto raw = [this] (const char* id) {
        auto* value = parameters.getRawParameterValue (id);
        return value != nullptr ? value->load() : 0.0f;
    };
    auto onOff = [] (bool v) { return juce::String (v ? "ON" : "OFF"); };
    using namespace zv::link;

    switch (work)
    {
        case workAckLoudness:
        {
            const bool on = zv::isOn (raw (zv::ParamID::loudnessEnabled));
            ZV_LOG ("Loudness: " + onOff (on));
            // This one goes to the client's address even when it is no longer registered.
            const auto text = switchAck (ack::loudness, on);
            if (shmTransport != nullptr)
                shmTransport->pushAck (text);
            if (clientIP.isNotEmpty())
                meterSocket.sendTo (clientIP.toStdString(), clientPort + zv::proto::kAckPortOffset, text.data(), text.size());
            break;
        }
        case workAckDialogueAnchor:
        {
            const bool on = dialogueAnchorActive.load();
            ZV_LOG ("Dialogue Anchor: " + onOff (on));
            sendAck (juce::String (switchAck (ack::dialogueAnchor, on)));
            break;
        }
        case workAckGatingMode:
        {
            const int mode = zv::choiceIndex (raw (zv::ParamID::loudnessGatingMode), 3);
            static const char* const names[] = { "G10 (Default)", "G8", "Ungated" };
            ZV_LOG (juce::String ("Loudness Gating Mode: ") + names[mode]);
            sendAck (juce::String (modeAck (ack::loudnessGatingMode, mode)));
            break;
        }
        case workAckTimecode:
        {
            const bool on = transport.transmitTimecode.load();
            ZV_LOG ("Timecode transmit: " + onOff (on));
            sendAck (juce::String (switchAck (ack::timecode, on)));
            break;
        }
        case workAckLeq:
        {
            const bool on = zv::isOn (raw (zv::ParamID::leqEnabled));
            ZV_LOG ("Leq Engine: " + onOff (on));
            sendAck (juce::String (switchAck (ack::leq, on)));
            break;
        }
        case workAckLeqMode:
        {
            const int mode = zv::choiceIndex (raw (zv::ParamID::leqMode), 3);
            static const char* const names[] = { "A", "C", "M" };
            ZV_LOG (juce::String ("Leq Mode: ") + names[mode]);
            sendAck (juce::String (modeAck (ack::leqMode, mode)));
            break;
        }
        default:
            break;
    }
}

//==============================================================================
float ZelvorinAudioProcessor::GainEnvelopeTimer::factorFor (int rate) noexcept
{
    // -2 dB in amplitude a tick, written as the decay over half a second of samples; a rate
    // that is not known yet gives the same factor.
    if (rate <= 0)
        return std::exp (-0.23025852f);
    const auto r = static_cast<float> (rate);
    return std::exp (-0.11512926f * r / (0.5f * r));
}

void ZelvorinAudioProcessor::GainEnvelopeTimer::timerCallback()
{
    const float factor = factorFor (sampleRate.load());
    bool silent = true;
    for (auto& meter : owner->blockMeters.channelMeters)
    {
        const float heldPeak = meter.heldPeak * factor;
        const float heldRms = meter.heldRms * factor;
        meter.heldPeak = heldPeak;
        meter.heldRms = heldRms;
        meter.peak = heldPeak < 0.001f ? 0.0f : heldPeak;
        meter.rms = heldRms < 0.001f ? 0.0f : heldRms;
        silent = silent && meter.peak.load() == 0.0f && meter.rms.load() == 0.0f;
    }
    if (silent)
        stopTimer();
}

//==============================================================================
void ZelvorinAudioProcessor::SyncTimer::restart()
{
    sendCount = 0;
    startTimer (500);
}

void ZelvorinAudioProcessor::SyncTimer::timerCallback()
{
    // The syncs go out at least 80 ms apart by the clock. A restarted timer can come early: its
    // countdown also loses the time its callback waited for the message thread, so on a busy
    // machine the next one came after 60 ms. Until 80 ms have passed, it waits for the rest.
    constexpr double spacingMs = 80.0;
    const double sinceLastMs = juce::Time::getMillisecondCounterHiRes() - lastSentMs;
    if (sendCount > 0 && sinceLastMs < spacingMs)
    {
        startTimer (juce::jmax (1, static_cast<int> (std::ceil (spacingMs - sinceLastMs))));
        return;
    }
    owner->sendToggleSync();
    lastSentMs = juce::Time::getMillisecondCounterHiRes();
    if (sendCount == 2)
    {
        sendCount = 0;
        stopTimer();
        return;
    }
    ++sendCount;
    startTimer (static_cast<int> (spacingMs));
}

//==============================================================================
void ZelvorinAudioProcessor::SpectrumFeeder::timerCallback()
{
    auto& p = *owner;
    if (! p.networkReady.load())
        return;

    constexpr int bins = spectrumSize / 2;
    if (p.spectrumReady.load() && p.spectrumBlockReady.exchange (false))
    {
        {
            const juce::ScopedLock lock (p.spectrumMutex);
            if (p.fftBuffer.size() >= static_cast<size_t> (spectrumSize * 2) && p.fftWorkBuffer.size() >= p.fftBuffer.size())
                std::copy (p.fftBuffer.begin(), p.fftBuffer.begin() + spectrumSize * 2, p.fftWorkBuffer.begin());
        }

        // Window and transform outside the lock, on the private copy.
        p.spectrumWindow.multiplyWithWindowingTable (p.fftWorkBuffer.data(), static_cast<size_t> (spectrumSize));
        p.spectrumFft.performFrequencyOnlyForwardTransform (p.fftWorkBuffer.data());
        for (int i = 0; i < bins; ++i)
        {
            const float v = p.fftWorkBuffer[static_cast<size_t> (i)] / 1024.0f;
            const float db = v > 1.0e-6f ? 20.0f * std::log10 (v) : -120.0f;
            p.spectrumBins[static_cast<size_t> (i)] = juce::jlimit (-120.0f, 6.0f, db);
        }

        const juce::ScopedLock lock (p.spectrumMutex);
        if (p.spectrumDb.size() >= static_cast<size_t> (bins))
            std::copy (p.spectrumBins.begin(), p.spectrumBins.begin() + bins, p.spectrumDb.begin());
    }

    if (! p.transportPlaying.load())
    {
        const juce::ScopedLock lock (p.spectrumMutex);
        for (auto& value : p.spectrumDb)
            value = std::max (-120.0f, value - 2.0f);
    }
}
