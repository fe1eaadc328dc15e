#include "plugin/LoudnessProcessorThread.h"

#include "platform/clock/Clock.h"
#include "platform/log/LogSink.h"

#include <cmath>

using zv::loudness::FifoBlock;

ZelvorinAudioProcessor::LoudnessProcessorThread::LoudnessProcessorThread (ZelvorinAudioProcessor& ownerToUse)
    : juce::Thread ("LoudnessProcessor"), owner (&ownerToUse)
{
}

void ZelvorinAudioProcessor::LoudnessProcessorThread::run()
{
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
        for (int taken = 0; taken < maxBlocksPerBatch && fifo.ready() > 0 && ! threadShouldExit()
                            && ! owner->loudnessThreadHoldRequested.load();
             ++taken)
        {
            const auto started = juce::Time::getMillisecondCounterHiRes();
            const FifoBlock block = fifo.front();
            const float* samples = fifo.frontSamples (scratch);
            measureBlock (block, samples);
            fifo.pop();
            processingMs += juce::Time::getMillisecondCounterHiRes() - started;
            ++blocksCounted;
        }

        zv::platform::sleepMilliseconds (2);

        const auto now = juce::Time::getMillisecondCounterHiRes();
        if (now - periodStart >= 1000.0)
        {
            ZV_LOG ("LOUDTHREAD blocks=" + juce::String (blocksCounted)
                    + " avgMs=" + juce::String (blocksCounted > 0 ? processingMs / blocksCounted : 0.0, 2)
                    + " fifoReady=" + juce::String (fifo.ready()));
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
            double stamp = -1.0;
            if (block.hasPosition == 1)
            {
                // The first block of a second that is measured (again): every gating block an
                // earlier pass measured over any part of that second goes, so the last pass
                // over each second counts. On a first pass nothing matches: blocks reaching
                // into the second complete only after this block is fed.
                if (block.remeasure == 1)
                {
                    const double second = std::floor (block.hostPosition);
                    eraseBlocksInTimeRange (state, second - 0.4 + 1.0e-6, second + 1.0);
                }
                stamp = block.hostPosition;
            }
            ebur128SetTimeStamp (state, stamp);
        }
    }

    if (owner->transport.transportEventPending.load())
    {
        // A jump or a restart: nothing is measured until the publisher has settled.
        bool measured = false;
        {
            const juce::ScopedLock lock (owner->meterMutex);
            measured = ebuHistoryHasSecondOf (block.hostPosition) || ebuHistoryHasSecondOf (block.hostPosition - 1.0);
        }
        ZV_LOG ("Jump @ " + juce::String (block.hostPosition, 2) + "  measured=" + (measured ? "1" : "0"));

        if (owner->dialogueAnchorMeter != nullptr)
            owner->dialogueAnchorMeter->flushAndReset();
        return;
    }

    const auto* loudnessOn = owner->loudnessEnabledParam;
    if (loudnessOn == nullptr || zv::isOn (loudnessOn->load()))
    {
        const juce::ScopedLock lock (owner->meterMutex);
        double shortTerm = ZelvorinAudioProcessor::noLoudness;
        if (auto* state = owner->loudnessState.load())
        {
            ebur128AddFrames (state, interleaved, static_cast<size_t> (block.frames));
            if (ebur128ShortTermLoudness (state, &shortTerm) != ebur128Success)
                shortTerm = ZelvorinAudioProcessor::noLoudness;
        }
        owner->threadShortTermLoudness.store (shortTerm);
        owner->lastMeasuredPosition.store (block.hostPosition);
        owner->lastMeasuredDuration.store (block.duration);
    }

    if (owner->dialogueAnchorActive.load() && owner->dialogueDetector != nullptr
        && owner->dialogueAnchorMeter != nullptr && owner->transportPlaying.load())
        feedDialogue (block, interleaved);
}

void ZelvorinAudioProcessor::LoudnessProcessorThread::feedDialogue (const FifoBlock& block, const float* interleaved)
{
    const int channels = block.channels;
    const int frames = block.frames;
    if (channels <= 0 || frames <= 0)
        return;

    // Sized at prepare; a block larger than the host announced grows the buffers here, on
    // this thread, never on the audio thread.
    if (dialogueBlock.getNumChannels() < channels || dialogueBlock.getNumSamples() < frames)
        dialogueBlock.setSize (juce::jmax (channels, dialogueBlock.getNumChannels()),
                               juce::jmax (frames, dialogueBlock.getNumSamples()), false, false, true);
    if (owner->threadSpeechMask.size() < static_cast<size_t> (frames))
        owner->threadSpeechMask.resize (static_cast<size_t> (frames));

    for (int c = 0; c < channels; ++c)
    {
        auto* dest = dialogueBlock.getWritePointer (c);
        for (int i = 0; i < frames; ++i)
            dest[i] = interleaved[static_cast<size_t> (i) * static_cast<size_t> (channels) + static_cast<size_t> (c)];
    }

    // The audio thread may be feeding a live block: wait for it (it holds the chain for one
    // block at most); the audio thread itself never waits here.
    while (owner->dialogueChainBusy.exchange (true))
        zv::platform::sleepMicroseconds (200);

    owner->dialogueDetector->process (dialogueBlock.getArrayOfReadPointers(), channels, frames, owner->threadSpeechMask.data());
    const auto& flags = owner->dialogueDetector->instanceSpeechFlags();
    owner->dialogueAnchorMeter->process (dialogueBlock.getArrayOfReadPointers(), channels, frames,
                                         owner->threadSpeechMask.data(), frames, flags.data(),
                                         block.hasPosition == 1 ? block.hostPosition : -1.0);
    owner->dialogueChainBusy.store (false);
}

bool ZelvorinAudioProcessor::LoudnessProcessorThread::ebuHistoryHasSecondOf (double position) const
{
    if (! std::isfinite (position) || position < 0.0)
        return false;
    return owner->ebuHistoryHasRecordAt (position);
}
