#include "tools/halvexon-host/BlockLoop.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace zv::host
{
BlockLoop::BlockLoop (juce::AudioProcessor& p, SignalSource& s, BlockSizeSequence sizes, PlayHead* head,
                      TransportSchedule changes, WavFileOutput* out, Settings settingsIn)
    : processor (p), source (s), blockSizes (std::move (sizes)), playHead (head), schedule (std::move (changes)),
      output (out), settings (settingsIn)
{
    jassert (playHead != nullptr || schedule.events().empty());
    applied.reserve (schedule.events().size()); // nothing is allocated on the audio thread
}

void BlockLoop::run()
{
    using Clock = std::chrono::steady_clock;

    juce::AudioBuffer<float> buffer (settings.numChannels, blockSizes.maximum());
    juce::MidiBuffer midi;
    const auto started = Clock::now();
    const auto inputLength = source.getLengthInFrames();

    int64_t done = 0;       // frames delivered to the plug-in
    int64_t inputFrame = 0; // the source frame the next playing block starts with
    std::optional<int64_t> end; // known once the input is over: the frame the run ends at

    while (! end || done < *end)
    {
        const auto deviceFrames = blockSizes.next();

        // An audio device asks for block k at k block lengths after the start.
        if (settings.speed > 0.0)
            std::this_thread::sleep_until (started + std::chrono::duration_cast<Clock::duration> (
                                                         std::chrono::duration<double> (static_cast<double> (done)
                                                                                        / settings.sampleRate / settings.speed)));

        // A device block is one call of the plug-in, or two where the transport loops inside
        // it: the first up to the loop's end, the second from the loop's start, as a DAW
        // splits its cycle at the loop point.
        for (int offset = 0; offset < deviceFrames;)
        {
            if (end && done >= *end)
                break;

            auto frames = deviceFrames - offset;
            if (playHead != nullptr)
            {
                const auto before = playHead->getTimelineSample();
                playHead->wrapAtLoopEnd();
                const auto [first, last] = schedule.applyDue (done, *playHead);
                for (auto i = first; i < last; ++i)
                    applied.push_back ({ i, done });
                if (settings.inputFollowsJumps)
                    inputFrame += playHead->getTimelineSample() - before;
                frames = static_cast<int> (std::min<int64_t> (frames, playHead->framesBeforeLoopEnd()));
            }

            const auto rolling = playHead == nullptr || playHead->isPlaying() || settings.inputWhileStopped;
            if (! end && (inputFrame >= inputLength || (! rolling && ! schedule.startPending())))
            {
                end = done + settings.holdFrames;
                if (done >= *end)
                    break;
            }

            if (playHead != nullptr)
                playHead->beginBlock (static_cast<uint64_t> (
                    std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now().time_since_epoch()).count()));

            // The last block ends with the run, as a DAW's export ends with its range: the meter
            // measures the input and the hold, not a block size's worth of extra silence.
            if (! end && rolling && inputFrame + frames >= inputLength && settings.holdFrames == 0)
                frames = static_cast<int> (std::max<int64_t> (inputLength - inputFrame, 1));
            else if (end)
                frames = static_cast<int> (std::min<int64_t> (frames, *end - done));

            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), settings.numChannels, offset, frames);
            if (! end && rolling)
            {
                source.read (block, inputFrame, frames);
                if (inputFrame + frames >= inputLength)
                    end = done + (inputLength - inputFrame) + settings.holdFrames;
                inputFrame += frames;
            }
            else
            {
                block.clear();
            }

            midi.clear();
            processOne (block, midi);

            if (output != nullptr)
                output->write (block, static_cast<int> (end ? std::min<int64_t> (frames, *end - done) : frames));

            if (playHead != nullptr)
                playHead->endBlock (frames);

            done += frames;
            offset += frames;
            framesProcessed = done;
            ++blocksProcessed;
        }
    }
}

void BlockLoop::processOne (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi)
{
    // As JUCE's AudioProcessorPlayer does: the plug-in may lock out the callback.
    const juce::ScopedLock lock (processor.getCallbackLock());
    if (processor.isSuspended())
    {
        block.clear();
        return;
    }
    if (settings.enteringPlugin != nullptr)
        settings.enteringPlugin();
    processor.processBlock (block, midi);
    if (settings.leftPlugin != nullptr)
        settings.leftPlugin();
}

} // namespace zv::host
