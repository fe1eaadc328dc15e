#include "plugin/LoudnessProcessorThread.h"

#include "platform/clock/Clock.h"
#include "platform/log/LogSink.h"
#include "platform/thread/ThreadPriority.h"

#include <algorithm>
#include <cmath>

using zv::loudness::FifoBlock;

ZelvorinAudioProcessor::LoudnessProcessorThread::LoudnessProcessorThread (ZelvorinAudioProcessor& ownerToUse)
    : juce::Thread ("LoudnessProcessor"), owner (&ownerToUse)
{
}

void ZelvorinAudioProcessor::LoudnessProcessorThread::prepare (int channels, int maxFrames)
{
    juce::ignoreUnused (channels);
    if (owner->threadSpeechMask.size() < static_cast<size_t> (juce::jmax (1, maxFrames)))
        owner->threadSpeechMask.resize (static_cast<size_t> (juce::jmax (1, maxFrames)));
}

void ZelvorinAudioProcessor::LoudnessProcessorThread::run()
{
    // The audio thread hands every block over and never waits: the FIFO holds a few seconds,
    // and the thread must get the processor within that time however busy the machine is.
    // Above every ordinary thread where the system lets this user (well below the host's
    // audio threads), otherwise as far up as the nice limit allows.
    const auto priority = zv::platform::raiseCurrentThreadPriority (realtimePriority, raisedNiceValue);
    owner->loudnessThreadPriority.store (static_cast<int> (priority.kind));
    ZV_LOG (priority.describe ("Loudness"));

    auto periodStart = juce::Time::getMillisecondCounterHiRes();
    int blocksCounted = 0;
    double processingMs = 0.0;

    while (! threadShouldExit())
    {
        // Held while prepare or a reset rebuilds the FIFO and the measuring objects.
        if (owner->loudnessThreadHoldRequested.load())
        {
            owner->loudnessThreadHeld.store (true);
            while (owner->loudnessThreadHoldRequested.load() && ! threadShouldExit())
                zv::platform::sleepMilliseconds (1);
            owner->loudnessThreadHeld.store (false);
            continue;
        }

        auto& fifo = owner->loudnessFifo;
        int taken = 0;
        for (; taken < maxBlocksPerBatch && fifo.ready() > 0 && ! threadShouldExit()
               && ! owner->loudnessThreadHoldRequested.load();
             ++taken)
        {
            const auto started = juce::Time::getMillisecondCounterHiRes();
            const FifoBlock block = fifo.front();
            if (block.resetMarker == 1)
            {
                // Everything before the marker belonged to the old measurement. A reset that
                // was carried out already (the thread did it while the host was idle) is not
                // done again.
                if (static_cast<int32_t> (block.resetGeneration - owner->loudnessResetHandled.load()) > 0)
                    owner->performLoudnessReset (block.resetGeneration);
                fifo.pop();
                continue;
            }
            measureBlock (block, fifo.frontSamples());
            fifo.pop();
            // A producer waiting for room (offline) is woken once half the FIFO is free.
            std::atomic_thread_fence (std::memory_order_seq_cst);
            if (owner->producerWaiting.load (std::memory_order_relaxed) && fifo.atMostHalfFull()
                && owner->producerWaiting.exchange (false))
                owner->loudnessRoomEvent.signal();
            const auto spent = juce::Time::getMillisecondCounterHiRes() - started;
            processingMs += spent;
            ++blocksCounted;
            owner->measuredBlocks.fetch_add (1, std::memory_order_relaxed);
            owner->measuringNanoseconds.fetch_add (static_cast<uint64_t> (spent * 1.0e6), std::memory_order_relaxed);
        }

        resetWhileHostIdle();

        // Sleep only while there is nothing to do: an offline render wakes the thread as soon
        // as it queues a block; in real time the FIFO is looked at every 2 ms.
        if (taken == 0 || fifo.ready() == 0)
        {
            owner->loudnessThreadIdle = true;
            const bool emptied = fifo.ready() == 0;
            const bool roomWaiter = owner->producerWaiting.exchange (false);
            const bool drainWaiter = emptied && owner->drainWaiting.exchange (false);
            if (roomWaiter || drainWaiter)
                owner->loudnessRoomEvent.signal();
            if (fifo.ready() == 0 || owner->loudnessThreadHoldRequested.load())
                owner->loudnessWorkEvent.wait (2);
            owner->loudnessThreadIdle = false;
        }

        const auto now = juce::Time::getMillisecondCounterHiRes();
        if (now - periodStart >= 1000.0)
        {
            ZV_LOG ("LOUDTHREAD blocks=" + juce::String (blocksCounted)
                    + " avgMs=" + juce::String (blocksCounted > 0 ? processingMs / blocksCounted : 0.0, 2)
                    + " fifoReady=" + juce::String (fifo.ready())
                    + " unmeasured=" + juce::String (static_cast<juce::int64> (owner->unmeasuredBlockCount())));
            periodStart = now;
            blocksCounted = 0;
            processingMs = 0.0;
        }
    }
}

void ZelvorinAudioProcessor::LoudnessProcessorThread::measureBlock (const FifoBlock& block, const float* interleaved)
{
    using namespace zv::loudness;

    {
        const juce::ScopedLock lock (owner->meterMutex);
        if (auto* state = owner->loudnessState.load())
        {
            // A start or a jump: the audio before it is not continuous with what follows, so
            // the measurement of the running blocks restarts here (the gated blocks stay).
            if (block.transportChange == 1)
                resetStreamingState (state);

            // Blocks the transport plays carry their place on the host timeline; the blocks
            // of one run of the transport make one pass over it. Audio heard while the
            // transport stands (a monitored input) has no place there.
            const bool onTimeline = block.hasPosition == 1 && block.playing == 1;
            ebur128SetTimeStamp (state, onTimeline ? block.hostPosition : -1.0);

            if (block.loudnessOn == 1)
            {
                double shortTerm = ZelvorinAudioProcessor::noLoudness;
                ebur128AddFrames (state, interleaved, static_cast<size_t> (block.frames));
                // Where this pass measures the timeline again (a jump back, a loop), it
                // replaces what earlier passes measured there, and nothing else.
                eraseReplacedBlocks (state);
                if (ebur128ShortTermLoudness (state, &shortTerm) != ebur128Success)
                    shortTerm = ZelvorinAudioProcessor::noLoudness;
                owner->threadShortTermLoudness.store (shortTerm);
                owner->lastMeasuredPosition.store (block.hostPosition);
                owner->lastMeasuredDuration.store (block.duration);
            }
        }
    }

    if (block.transportChange == 1)
    {
        if (zv::log::enabled())
        {
            bool measured = false;
            {
                const juce::ScopedLock lock (owner->meterMutex);
                measured = ebuHistoryHasSecondOf (block.hostPosition) || ebuHistoryHasSecondOf (block.hostPosition - 1.0);
            }
            ZV_LOG ("Jump @ " + juce::String (block.hostPosition, 2) + "  measured=" + (measured ? "1" : "0"));
        }

        // The dialogue chain's delayed audio from before the jump is not measured.
        if (owner->dialogueAnchorMeter != nullptr)
            owner->dialogueAnchorMeter->flushAndReset();
    }

    if (block.dialogueOn == 1 && (block.live == 1 || block.playing == 1) && owner->dialogueDetector != nullptr
        && owner->dialogueAnchorMeter != nullptr)
        feedDialogue (block, interleaved);
}

void ZelvorinAudioProcessor::LoudnessProcessorThread::feedDialogue (const FifoBlock& block, const float* interleaved)
{
    const int channels = block.channels;
    const int frames = block.frames;
    if (channels <= 0 || frames <= 0)
        return;

    if (owner->threadSpeechMask.size() < static_cast<size_t> (frames))
        owner->threadSpeechMask.resize (static_cast<size_t> (frames));

    // Both read the interleaved frames in place (the detector its first three channels,
    // the anchor meter left, right and centre).
    const float* channelStarts[16] {};
    const int counted = std::min (channels, 16);
    for (int c = 0; c < counted; ++c)
        channelStarts[c] = interleaved + c;

    owner->dialogueDetector->process (channelStarts, counted, frames, owner->threadSpeechMask.data(), channels);
    const auto& flags = owner->dialogueDetector->instanceSpeechFlags();
    const bool onTimeline = block.hasPosition == 1 && block.playing == 1;
    owner->dialogueAnchorMeter->process (channelStarts, counted, frames, owner->threadSpeechMask.data(), frames,
                                         flags.data(), onTimeline ? block.hostPosition : -1.0, channels);
}

void ZelvorinAudioProcessor::LoudnessProcessorThread::resetWhileHostIdle()
{
    // A reset asked for while the host calls no audio callback would wait for the next one.
    // It is carried out here only when no block of the old measurement can still arrive: the
    // audio thread is outside its callback (a callback that starts after this look sees the
    // request and queues a marker before its block, which then finds the reset done) and the
    // FIFO holds nothing (looked at after the callback test, so a block pushed by a callback
    // that was running is seen).
    auto& p = *owner;
    const auto requested = p.loudnessResetRequested.load();
    if (requested == p.loudnessResetHandled.load())
        return;
    if (zv::platform::wallClockMs() - p.lastProcessBlockTime.load() <= idleAudioResetMs)
        return;
    if (p.audioInCallback.load() || p.loudnessFifo.ready() != 0)
        return;
    p.performLoudnessReset (requested);
}

bool ZelvorinAudioProcessor::LoudnessProcessorThread::ebuHistoryHasSecondOf (double position) const
{
    if (! std::isfinite (position) || position < 0.0)
        return false;
    return owner->ebuHistoryHasRecordAt (position);
}
