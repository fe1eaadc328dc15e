#pragma once

#include "tools/halvexon-host/AudioIo.h"
#include "tools/halvexon-host/PlayHead.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>

namespace zv::host
{
/** The host's audio callback: calls the plug-in's processBlock for consecutive blocks, as an
    audio device would, until the signal and the hold time after it have been played.

    Runs on its own thread (run()); the message thread keeps pumping meanwhile. Each block:
    wait for its due time (at the chosen pace), fix the play-head position, fill the buffer
    from the source (silence past its end), process, write the output, advance the play head.
    Transport changes between blocks (jumps, stop/start) go where the play head is fed. */
class BlockLoop
{
public:
    struct Settings
    {
        double sampleRate = 48000.0;
        int numChannels = 2;
        int64_t framesToPlay = 0; // signal plus hold; the last block is filled with silence
        double speed = 0.0;       // 1 = real time; 0 = as fast as possible
    };

    /** `playHead` and `output` may be null (no play head, no output file). */
    BlockLoop (juce::AudioProcessor& processor, SignalSource& source, BlockSizeSequence blockSizes,
               PlayHead* playHead, WavFileOutput* output, Settings settings);

    /** Plays every block. Call on the audio thread, between prepareToPlay and releaseResources. */
    void run();

    int64_t getFramesProcessed() const noexcept { return framesProcessed.load(); }
    int64_t getBlocksProcessed() const noexcept { return blocksProcessed.load(); }

private:
    juce::AudioProcessor& processor;
    SignalSource& source;
    BlockSizeSequence blockSizes;
    PlayHead* playHead;
    WavFileOutput* output;
    Settings settings;
    std::atomic<int64_t> framesProcessed { 0 }, blocksProcessed { 0 };
};
} // namespace zv::host
