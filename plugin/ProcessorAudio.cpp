// The processor's audio path: prepare and the audio callback.
#include "plugin/ZelvorinAudioProcessor.h"

#include "loudness/ChannelRoles.h"
#include "platform/clock/Clock.h"
#include "platform/log/LogSink.h"
#include "plugin/ChannelLayout.h"
#include "plugin/LoudnessProcessorThread.h"

#include <cmath>

using namespace zv::loudness;

namespace
{
constexpr float signalThreshold = 1.0e-4f;

bool blockHasSignal (const juce::AudioBuffer<float>& buffer, float threshold) noexcept
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        const auto* data = buffer.getReadPointer (c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (std::abs (data[i]) > threshold)
                return true;
    }
    return false;
}

int16_t goniometerValue (float v) noexcept
{
    const float scaled = v < -1.0f ? -32767.0f : std::min (v, 1.0f) * 32767.0f;
    return static_cast<int16_t> (std::nearbyint (scaled));
}
} // namespace

//==============================================================================
ZelvorinAudioProcessor::LoudnessThreadHold::LoudnessThreadHold (ZelvorinAudioProcessor& ownerToUse)
    : owner (ownerToUse)
{
    owner.loudnessThreadHoldRequested = true;
    if (owner.loudnessThread == nullptr || ! owner.loudnessThread->isThreadRunning())
        return;

    // The thread checks the request between blocks; a block takes well under a millisecond.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    while (! owner.loudnessThreadHeld.load() && owner.loudnessThread->isThreadRunning()
           && juce::Time::getMillisecondCounterHiRes() < deadline)
        zv::platform::sleepMicroseconds (200);
}

ZelvorinAudioProcessor::LoudnessThreadHold::~LoudnessThreadHold()
{
    owner.loudnessThreadHoldRequested = false;
}

int ZelvorinAudioProcessor::latencySamplesFor (double milliseconds, double sampleRate) noexcept
{
    if (! std::isfinite (milliseconds) || ! (sampleRate > 0.0))
        return 0;
    return static_cast<int> (std::nearbyint (juce::jlimit (0.0, maxLatencyMs, milliseconds) * sampleRate / 1000.0));
}

void ZelvorinAudioProcessor::applyWideLayoutRoles (Ebur128State* state, int n)
{
    // Every layout by the types of its channels, in the bus's own channel order (heights
    // and LFE unmeasured); a layout without channel types by its channel count.
    juce::ignoreUnused (n);
    ebur128ApplyLayoutRoles (state, getChannelLayoutOfBus (true, 0));
}

//==============================================================================
void ZelvorinAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    ZV_LOG ("Entering Prepare to Play");
    initNetwork();

    const int totalInputs = getTotalNumInputChannels();
    const int channels = juce::jlimit (1, 16, totalInputs);
    const int maxBlock = juce::jmax (1, maximumExpectedSamplesPerBlock);

    if (hostIsMediaComposer)
    {
        const juce::String frame (std::string (40, '='));
        ZV_LOG (frame + "\nMEDIA COMPOSER PREPARE TO PLAY"
                + "\n   Sample Rate: " + juce::String (sampleRate)
                + "\n   Samples Per Block: " + juce::String (maximumExpectedSamplesPerBlock)
                + "\n   Input Channels: " + juce::String (totalInputs)
                + "\n   Output Channels: " + juce::String (getTotalNumOutputChannels())
                + "\n   Input Layout: " + getChannelLayoutOfBus (true, 0).getDescription()
                + "\n   Output Layout: " + getChannelLayoutOfBus (false, 0).getDescription() + "\n" + frame);
    }

    // Nothing may read the FIFO or the measuring objects while they are rebuilt.
    LoudnessThreadHold hold (*this);

    preparedSampleRate = sampleRate;
    preparedBlockSize = maxBlock;

    prepareBlockMeters (blockMeters, rmsWindowParam != nullptr ? rmsWindowParam->load() : 1.0f, sampleRate);
    transport.reset();
    liveSignalBlock = false;
    silentSampleRun = signalSampleRun = 0;

    loudnessFifo.prepare (channels, maxBlock);

    if (interleavedBlock.size() < static_cast<size_t> (maxBlock * channels))
        interleavedBlock.resize (static_cast<size_t> (maxBlock * channels));
    if (speechMask.size() < static_cast<size_t> (maxBlock))
        speechMask.resize (static_cast<size_t> (maxBlock));
    if (threadSpeechMask.capacity() < static_cast<size_t> (maxBlock))
        threadSpeechMask.reserve (static_cast<size_t> (maxBlock));

    {
        const juce::ScopedLock lock (meterMutex);
        auto* old = loudnessState.exchange (nullptr);
        ebur128Destroy (&old);
        auto* state = ebur128Init (static_cast<unsigned> (channels), static_cast<unsigned long> (sampleRate), ebur128ModeAll);

        ebuHistory.clear();
        anchorHistory.clear();
        momentaryHistory.clear();
        lastTickTime = -1.0;
        lastPlayedSeconds = 0.0;
        publishedLoudness = noLoudness;

        if (state != nullptr)
        {
            applyWideLayoutRoles (state, channels);
            ZV_LOG ("Loudness metering initialized: " + juce::String (channels) + " channels "
                    + juce::String (sampleRate) + " Hz");
        }
        else
        {
            ZV_LOG ("Failed to initialize loudness metering");
        }
        loudnessState = state;
    }

    dialogueDetector->prepare (sampleRate, totalInputs);
    dialogueAnchorMeter->prepare (totalInputs, sampleRate);

    leq.prepareLeqMeters (sampleRate, channels, maxBlock);
    ZV_LOG ("Leq meters prepared at " + juce::String (sampleRate));

    if (loudnessThread == nullptr)
    {
        loudnessThread = std::make_unique<LoudnessProcessorThread> (*this);
        loudnessThread->startThread (juce::Thread::Priority::low);
        ZV_LOG ("Loudness background thread started");
    }

    // Latency compensation. The ring always holds the longest delay the parameter allows at
    // this rate, so a delay changed while audio runs can never index past it.
    latencyRingCapacity = latencySamplesFor (maxLatencyMs, sampleRate);
    if (latencyDelayBuffer.getNumChannels() != channels || latencyDelayBuffer.getNumSamples() != latencyRingCapacity)
        latencyDelayBuffer.setSize (channels, latencyRingCapacity);
    latencyDelayBuffer.clear();
    latencyDelayPos = 0;
    const auto latencyMs = latencyCompensationParam != nullptr ? static_cast<double> (latencyCompensationParam->load()) : 0.0;
    latencyDelaySamples = latencySamplesFor (latencyMs, sampleRate);
    appliedLatencySamples = latencyDelaySamples.load();
    if (latencyDelaySamples > 0)
        ZV_LOG ("Latency compensation: " + juce::String (latencyMs, 1) + " ms (" + juce::String (latencyDelaySamples.load()) + " samples)");
    setLatencySamples (latencyDelaySamples);

    {
        const juce::ScopedLock lock (spectrumMutex);
        spectrumReady = false;
        spectrumCapture.assign (static_cast<size_t> (spectrumSize), 0.0f);
        fftBuffer.assign (static_cast<size_t> (spectrumSize * 2), 0.0f);
        spectrumDb.assign (static_cast<size_t> (spectrumSize / 2), -120.0f);
        spectrumCapturePos = 0;
        spectrumBlockReady = false;
        spectrumReady = true;
    }
    ZV_LOG ("Spectrum analyzer initialized: 4096 FFT size, 2048 output bins");

    preparedOnce = true;
    applyPendingHistoryBlobs();
}

//==============================================================================
void ZelvorinAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    lastProcessBlockTime = zv::platform::wallClockMs();

    if (! networkReady.load())
        return;

    const int n = buffer.getNumChannels();
    const int f = buffer.getNumSamples();
    const double rate = getSampleRate();

    std::optional<juce::AudioPlayHead::PositionInfo> position;
    if (auto* hostPlayHead = getPlayHead())
        if (auto info = hostPlayHead->getPosition())
            position = *info;

    transport.beginBlock (position, f, rate);

    const auto code = zv::layoutCodeFor (getChannelLayoutOfBus (true, 0), n, hostIsMediaComposer);
    layoutMode = code.mode;
    if (code.quadAsFivePointOne)
        ZV_LOG ("MC: Quad track, treating as 5.1");
    else if (! code.recognised)
        ZV_LOG ("Unrecognised channel set: " + getChannelLayoutOfBus (true, 0).getDescription() + " count=" + juce::String (n));

    captureGoniometer (buffer);

    if (hostIsMediaComposer && (n < 1 || f < 1 || ! blockHasSignal (buffer, 1.0e-5f)))
        return;

    const auto old = transport.endBlock (f, juce::Time::getMillisecondCounterHiRes());

    const bool hasSignal = n > 0 && f > 0 && blockHasSignal (buffer, signalThreshold);
    const bool live = old == zv::TransportTracker::none || (! transport.blockPlaying && hasSignal);
    liveSignalBlock = live;
    updateSilence (hasSignal, f, rate);

    computeBlockMeters (blockMeters, buffer, layoutMode.load(),
                        hostIsProTools || hostIsSteinberg ? CorrelationFamily::proToolsFamily : CorrelationFamily::otherHosts);
    transportPlaying = transport.blockPlaying;

    // Leq
    const auto weighting = leqWeightingFromParameter (leqModeParam != nullptr ? leqModeParam->load() : 0.0f);
    if (leqEnabledParam == nullptr || ! zv::isOn (leqEnabledParam->load()))
        leq.setDisabled();
    else if (live || (position.has_value() ? position->getIsPlaying() : transportPlaying.load()))
        leq.processBlock (buffer, weighting);
    else
        leq.skipBlock (f, weighting);

    // Loudness: measured here when live, otherwise by the loudness thread through the FIFO.
    const bool loudnessOn = loudnessEnabledParam == nullptr || zv::isOn (loudnessEnabledParam->load());
    if ((loudnessOn || dialogueAnchorActive.load()) && loudnessState.load() != nullptr && n > 0 && f > 0)
    {
        const int c = std::min (n, 16);
        if (live)
        {
            measureLiveBlock (buffer, c, f);
        }
        else if (zv::TransportTracker::isTransportChange (old) || transportPlaying.load())
        {
            FifoBlock record;
            record.hasPosition = transport.blockHasPosition ? 1 : 0;
            record.hostPosition = transport.blockHostPosition;
            record.duration = transport.blockDuration;
            record.remeasure = transport.blockRemeasure ? 1 : 0;
            loudnessFifo.push (buffer.getArrayOfReadPointers(), c, f, record);
        }
    }

    applyLatencyCompensation (buffer);
    captureSpectrum (buffer);
}

void ZelvorinAudioProcessor::measureLiveBlock (const juce::AudioBuffer<float>& buffer, int c, int f) noexcept
{
    const bool loudnessOn = loudnessEnabledParam == nullptr || zv::isOn (loudnessEnabledParam->load());

    // Blocks longer than the prepared size are measured in prepared-size pieces, so nothing
    // grows on this thread.
    const int piece = std::max (1, std::min (preparedBlockSize, static_cast<int> (interleavedBlock.size()) / std::max (1, c)));
    for (int start = 0; start < f; start += piece)
    {
        const int frames = std::min (piece, f - start);

        if (loudnessOn)
        {
            for (int i = 0; i < frames; ++i)
                for (int ch = 0; ch < c; ++ch)
                    interleavedBlock[static_cast<size_t> (i * c + ch)] = buffer.getSample (ch, start + i);

            if (meterMutex.tryEnter())
            {
                if (auto* state = loudnessState.load())
                    ebur128AddFrames (state, interleavedBlock.data(), static_cast<size_t> (frames));
                meterMutex.exit();
            }
        }

        if (dialogueAnchorActive.load() && dialogueDetector != nullptr && dialogueAnchorMeter != nullptr)
        {
            const float* channels[16] {};
            for (int ch = 0; ch < c; ++ch)
                channels[ch] = buffer.getReadPointer (ch, start);
            tryFeedDialogueChain (channels, c, frames, speechMask.data(), -1.0);
        }
    }
}

bool ZelvorinAudioProcessor::tryFeedDialogueChain (const float* const* channels, int numChannels, int numFrames,
                                                   float* mask, double time) noexcept
{
    // Blocks still waiting for the loudness thread come first in time; and only one thread
    // feeds the chain at a time. The audio thread never waits for either: it skips the feed.
    if (loudnessFifo.ready() > 0 || static_cast<int> (speechMask.size()) < numFrames)
        return false;
    if (dialogueChainBusy.exchange (true))
        return false;

    dialogueDetector->process (channels, numChannels, numFrames, mask);
    const auto& flags = dialogueDetector->instanceSpeechFlags();
    dialogueAnchorMeter->process (channels, numChannels, numFrames, mask, numFrames, flags.data(), time);
    dialogueChainBusy.store (false);
    return true;
}

void ZelvorinAudioProcessor::captureGoniometer (const juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumChannels();
    const int f = buffer.getNumSamples();
    const int pair = goniometerPair.load();
    if (! goniometerEnabled.load() || pair < 0 || pair + 1 >= n || f <= 0)
        return;

    const auto* x = buffer.getReadPointer (pair);
    const auto* y = buffer.getReadPointer (pair + 1);
    int count = goniometerPointCount.load();
    for (int i = 0; i < f && count <= 63; i += 32)
    {
        goniometerPoints[static_cast<size_t> (count)] = { goniometerValue (x[i]), goniometerValue (y[i]) };
        ++count;
    }
    goniometerPointCount = count;
}

void ZelvorinAudioProcessor::updateSilence (bool hasSignal, int frames, double rate) noexcept
{
    const int signalRun = rate > 0.0 ? static_cast<int> (rate * 0.1) : 4800;
    const int silentRun = rate > 0.0 ? static_cast<int> (rate * 0.75) : 36000;
    if (hasSignal)
    {
        signalSampleRun = std::min (signalSampleRun + frames, signalRun);
        silentSampleRun = 0;
        if (signalSampleRun >= signalRun)
            inputSilent = false;
    }
    else
    {
        silentSampleRun = std::min (silentSampleRun + frames, silentRun);
        signalSampleRun = 0;
        if (silentSampleRun >= silentRun)
            inputSilent = true;
    }
}

void ZelvorinAudioProcessor::applyLatencyCompensation (juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumChannels();
    const int f = buffer.getNumSamples();
    const int length = latencyDelaySamples.load();

    // Whatever delay the message thread set, the ring is only ever indexed below its
    // prepared capacity; a delay that does not fit is not applied.
    if (length <= 0 || length > latencyRingCapacity || latencyDelayBuffer.getNumChannels() < n
        || latencyDelayBuffer.getNumSamples() < length)
        return;

    if (length != appliedLatencySamples)
    {
        latencyDelayBuffer.clear();
        latencyDelayPos = 0;
        appliedLatencySamples = length;
    }
    if (latencyDelayPos >= length)
        latencyDelayPos = 0;

    for (int c = 0; c < n; ++c)
    {
        auto* audio = buffer.getWritePointer (c);
        auto* ring = latencyDelayBuffer.getWritePointer (c);
        int pos = latencyDelayPos;
        for (int i = 0; i < f; ++i)
        {
            std::swap (audio[i], ring[pos]);
            if (++pos == length)
                pos = 0;
        }
    }
    latencyDelayPos = static_cast<int> ((static_cast<int64_t> (latencyDelayPos) + f) % length);
}

void ZelvorinAudioProcessor::captureSpectrum (const juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumChannels();
    const int f = buffer.getNumSamples();
    const int channel = spectrumChannel;
    if (! spectrumReady.load() || ! spectrumEnabled.load() || ! transportPlaying.load() || channel < 0 || channel >= n || f <= 0)
        return;

    const auto* x = buffer.getReadPointer (channel);
    int p = spectrumCapturePos;
    for (int i = 0; i < f; ++i)
    {
        if (p <= spectrumSize - 1)
            spectrumCapture[static_cast<size_t> (p)] = x[i];

        if (p < spectrumSize - 1)
        {
            ++p;
            continue;
        }

        // A full capture: hand it to the spectrum timer unless it is busy with the last one.
        if (spectrumMutex.tryEnter())
        {
            if (spectrumCapture.size() >= static_cast<size_t> (spectrumSize) && fftBuffer.size() >= static_cast<size_t> (spectrumSize * 2))
            {
                std::copy (spectrumCapture.begin(), spectrumCapture.begin() + spectrumSize, fftBuffer.begin());
                std::fill (fftBuffer.begin() + spectrumSize, fftBuffer.end(), 0.0f);
                spectrumBlockReady = true;
            }
            spectrumMutex.exit();
        }
        p = 0;
    }
    spectrumCapturePos = p;
}
