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
    owner.loudnessWorkEvent.signal();

    // The thread checks the request between blocks. Nothing is rebuilt while it may still be
    // inside the FIFO or the meters, however long its current block takes.
    while (owner.loudnessThread != nullptr && owner.loudnessThread->isThreadRunning() && ! owner.loudnessThreadHeld.load())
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

    loudnessFifo.prepare (channels, maxBlock, sampleRate);
    unmeasuredBlocks = 0;

    // Everything is rebuilt here: a loudness reset asked for before is done.
    trackerResetSeen = markerQueuedFor = loudnessResetRequested.load();
    loudnessResetHandled = trackerResetSeen;
    leqResetRequested = false;
    requestedRmsWindowSamples = -1;
    if (threadSpeechMask.size() < static_cast<size_t> (loudnessFifo.maxBlockFrames()))
        threadSpeechMask.resize (static_cast<size_t> (loudnessFifo.maxBlockFrames()));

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
        loudnessThread->prepare (channels, loudnessFifo.maxBlockFrames());
        loudnessThread->startThread (juce::Thread::Priority::low);
        ZV_LOG ("Loudness background thread started");
    }
    else
    {
        loudnessThread->prepare (channels, loudnessFifo.maxBlockFrames());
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
    preparedForAudio = true;
}

//==============================================================================
void ZelvorinAudioProcessor::takeAudioThreadRequests() noexcept
{
    // What other threads asked of the audio thread's own state since the last block.
    if (leqResetRequested.exchange (false))
        leq.reset();
    if (const int window = requestedRmsWindowSamples.exchange (-1); window >= 0)
        blockMeters.rmsWindowSamples = window;
    if (spectrumCaptureRestart.exchange (false))
        spectrumCapturePos = 0;

    // A loudness reset: the transport tracking starts again with this block, and a marker in
    // the FIFO tells the loudness thread where the new measurement begins. A full FIFO gets
    // the marker with a later block.
    const auto requested = loudnessResetRequested.load();
    if (requested != trackerResetSeen)
    {
        transport.reset();
        transport.postEventTicks = 0;
        trackerResetSeen = requested;
    }
    if (requested != loudnessResetHandled.load() && requested != markerQueuedFor)
    {
        FifoBlock marker;
        marker.resetMarker = 1;
        marker.resetGeneration = requested;
        if (loudnessFifo.pushMarker (marker))
            markerQueuedFor = requested;
    }
}

void ZelvorinAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    // While set, the loudness thread never carries out a reset on its own (see the thread).
    struct InCallback
    {
        explicit InCallback (std::atomic<bool>& f) : flag (f) { flag.store (true); }
        ~InCallback() { flag.store (false); }
        std::atomic<bool>& flag;
    } inCallback (audioInCallback);

    lastProcessBlockTime = zv::platform::wallClockMs();

    // A host that plays before it prepares gets its audio back unmeasured.
    if (! preparedForAudio.load())
        return;

    // Every block is measured from the first on, also while the network side is not up yet:
    // under a host whose thread is not the plug-in's message thread it starts there, beside
    // the host's first blocks, and an offline render may be well into the programme (or over)
    // by then. Nothing here sends; what is measured meanwhile is published once it is up.
    takeAudioThreadRequests();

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

    handOffLoudness (buffer, old, live, hasSignal);

    applyLatencyCompensation (buffer);
    captureSpectrum (buffer);
}

void ZelvorinAudioProcessor::handOffLoudness (const juce::AudioBuffer<float>& buffer, int32_t consumedEvent, bool live,
                                              bool hasSignal) noexcept
{
    // Every block the loudness meters measure goes through the FIFO to the loudness thread,
    // live or playing, so this thread never takes the meters' locks and never allocates.
    const int n = buffer.getNumChannels();
    const int f = buffer.getNumSamples();
    const bool loudnessOn = loudnessEnabledParam == nullptr || zv::isOn (loudnessEnabledParam->load());
    const bool dialogueOn = dialogueAnchorActive.load();
    if (! (loudnessOn || dialogueOn) || n <= 0 || f <= 0)
        return;

    const bool offline = isNonRealtime();
    const bool change = zv::TransportTracker::isTransportChange (consumedEvent);
    const bool queued = live || change || transportPlaying.load();

    // Offline, a block without signal first lets the loudness thread catch up: a render that
    // ends in silence ends with every block measured.
    if (offline && ! hasSignal)
        waitUntilLoudnessMeasured (-1);

    if (! queued)
        return;

    FifoBlock descriptor;
    descriptor.hasPosition = transport.blockHasPosition ? 1 : 0;
    descriptor.hostPosition = transport.blockHostPosition;
    descriptor.duration = transport.blockDuration;
    descriptor.remeasure = transport.blockRemeasure ? 1 : 0;
    descriptor.live = live ? 1 : 0;
    descriptor.playing = transportPlaying.load() ? 1 : 0;
    descriptor.transportChange = change ? 1 : 0;
    descriptor.loudnessOn = loudnessOn ? 1 : 0;
    descriptor.dialogueOn = dialogueOn ? 1 : 0;

    // Channels beyond the 16th are not measured for loudness. A block longer than the FIFO
    // takes at once is queued in pieces, each with its own position.
    const int c = std::min ({ n, 16, loudnessFifo.preparedChannels() });
    const int piece = std::max (1, static_cast<int> (loudnessFifo.maxBlockFrames()));
    const double rate = getSampleRate();
    const float* channels[16] {};
    for (int start = 0; start < f; start += piece)
    {
        const int frames = std::min (piece, f - start);
        for (int ch = 0; ch < c; ++ch)
            channels[ch] = buffer.getReadPointer (ch, start);

        FifoBlock part = descriptor;
        if (start > 0)
        {
            part.transportChange = 0;
            part.remeasure = 0;
            if (part.hasPosition == 1 && rate > 0.0)
                part.hostPosition += start / rate;
        }
        part.duration = rate > 0.0 ? frames / rate : 0.0;
        queueLoudnessBlock (channels, c, frames, part, offline);
    }
}

namespace
{
// Blocks queued before an offline render wakes a sleeping loudness thread (see below).
constexpr int32_t offlineWakeBlocks = 64;
} // namespace

bool ZelvorinAudioProcessor::queueLoudnessBlock (const float* const* channels, int numChannels, int frames,
                                                 const FifoBlock& descriptor, bool offline) noexcept
{
    if (loudnessFifo.push (channels, numChannels, frames, descriptor))
    {
        // A sleeping loudness thread is woken once a run of blocks is waiting (or, with long
        // blocks, half the FIFO is in use), not for each block: at offline speed it would
        // otherwise sleep and be woken once per block, two system calls a block. The rest of a
        // run is never left waiting long: the thread looks at the FIFO every 2 ms, and the end
        // of a render waits for the FIFO to drain, which wakes it.
        if (offline && (loudnessFifo.ready() >= offlineWakeBlocks || ! loudnessFifo.atMostHalfFull()))
            wakeLoudnessThread();
        return true;
    }

    // Offline renders wait for room (the host allows the audio thread to wait then), until
    // half the FIFO is free, so that the loudness thread works through a run of blocks
    // between two wake-ups; in real time the block is counted as unmeasured and the audio
    // thread goes on.
    if (offline && loudnessThread != nullptr)
    {
        for (;;)
        {
            producerWaiting = true;
            if ((loudnessFifo.hasRoomFor (numChannels, frames) && loudnessFifo.atMostHalfFull())
                || loudnessThreadHoldRequested.load() || ! loudnessThread->isThreadRunning())
                break;
            wakeLoudnessThread();
            loudnessRoomEvent.wait (5);
        }
        producerWaiting = false;

        if (loudnessFifo.push (channels, numChannels, frames, descriptor))
        {
            wakeLoudnessThread();
            return true;
        }
    }

    unmeasuredBlocks.fetch_add (1);
    return false;
}

bool ZelvorinAudioProcessor::waitUntilLoudnessMeasured (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    for (;;)
    {
        drainWaiting = true;
        if (loudnessFifo.ready() == 0)
            break;
        if (loudnessThread == nullptr || ! loudnessThread->isThreadRunning() || loudnessThreadHoldRequested.load()
            || (timeoutMs >= 0 && juce::Time::getMillisecondCounterHiRes() >= deadline))
        {
            drainWaiting = false;
            return loudnessFifo.ready() == 0;
        }
        wakeLoudnessThread();
        loudnessRoomEvent.wait (1);
    }
    drainWaiting = false;
    return true;
}

void ZelvorinAudioProcessor::wakeLoudnessThread() noexcept
{
    // Orders the block just queued (or the flag just raised) before the look at the thread's
    // flag; the thread raises that flag before it looks at the FIFO a last time.
    std::atomic_thread_fence (std::memory_order_seq_cst);
    if (loudnessThreadIdle.load())
        loudnessWorkEvent.signal();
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
    for (int i = 0; i < f; i += 32)
        if (! goniometerPoints.add ({ goniometerValue (x[i]), goniometerValue (y[i]) }))
            break;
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
    const int channel = spectrumChannel.load();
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
