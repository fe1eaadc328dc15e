#include "tools/halvexon-host/BlockLoop.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zv::host
{
BlockLoop::BlockLoop (juce::AudioProcessor& p, SignalSource& s, BlockSizeSequence sizes, PlayHead* head,
                      WavFileOutput* out, Settings settingsIn)
    : processor (p), source (s), blockSizes (std::move (sizes)), playHead (head), output (out), settings (settingsIn)
{
}

void BlockLoop::run()
{
    using Clock = std::chrono::steady_clock;

    juce::AudioBuffer<float> buffer (settings.numChannels, blockSizes.maximum());
    juce::MidiBuffer midi;
    const auto started = Clock::now();

    int64_t done = 0;
    while (done < settings.framesToPlay)
    {
        const auto frames = blockSizes.next();

        // An audio device asks for block k at k block lengths after the start.
        if (settings.speed > 0.0)
            std::this_thread::sleep_until (started + std::chrono::duration_cast<Clock::duration> (
                                                         std::chrono::duration<double> (static_cast<double> (done)
                                                                                        / settings.sampleRate / settings.speed)));

        if (playHead != nullptr)
            playHead->beginBlock (static_cast<uint64_t> (
                std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now().time_since_epoch()).count()));

        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), settings.numChannels, frames);
        source.read (block, done, frames);
        midi.clear();
        {
            // As JUCE's AudioProcessorPlayer does: the plug-in may lock out the callback.
            const juce::ScopedLock lock (processor.getCallbackLock());
            if (processor.isSuspended())
                block.clear();
            else
                processor.processBlock (block, midi);
        }

        if (output != nullptr)
            output->write (block, static_cast<int> (std::min<int64_t> (frames, settings.framesToPlay - done)));

        if (playHead != nullptr)
            playHead->endBlock (frames);

        done += frames;
        framesProcessed = done;
        ++blocksProcessed;
    }
}
} // namespace zv::host
