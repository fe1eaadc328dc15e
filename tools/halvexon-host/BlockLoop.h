#pragma once

#include "tools/halvexon-host/AudioIo.h"
#include "tools/halvexon-host/PlayHead.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <vector>

namespace zv::host
{
/** The host's audio callback: calls the plug-in's processBlock for consecutive blocks, as an
    audio device would, until the signal and the hold time after it have been played.

    Runs on its own thread (run()); the message thread keeps pumping meanwhile. Each block:
    wait for its due time (at the chosen pace), apply the transport changes that are due,
    fix the play-head position, fill the buffer, process, write the output, advance the play
    head.

    The input: while the transport plays, each block carries the next frames of the source
    (silence past its end or before its start). While a transport change has it stopped, the
    blocks carry silence and the input waits. A jump moves the input by as much as the play
    head when `inputFollowsJumps`, so the timeline is replayed; otherwise the input flows on.
    With no play head, or with `inputWhileStopped` (a stopped transport that monitors its
    input), the input plays whatever the transport does.

    The run ends `holdFrames` after the input has been played to its end, or after the
    transport stopped with no start to come: the hold is silence, through which due
    transport changes still move the play head. */
class BlockLoop
{
public:
    struct Settings
    {
        double sampleRate = 48000.0;
        int numChannels = 2;
        int64_t holdFrames = 0;        // silence after the input; the last block is filled with silence
        double speed = 0.0;            // 1 = real time; 0 = as fast as possible
        bool inputFollowsJumps = true;
        bool inputWhileStopped = false;

        /** Called on the audio thread right before and after each processBlock (for example
            to count what the plug-in allocates there). */
        void (*enteringPlugin)() = nullptr;
        void (*leftPlugin)() = nullptr;
    };

    /** A transport change made during the run: events()[index] of the schedule, applied
        before the block starting at `deliveredFrame`. */
    struct AppliedChange
    {
        size_t index = 0;
        int64_t deliveredFrame = 0;
    };

    /** `playHead` and `output` may be null (no play head, no output file); with no play head
        the schedule must be empty. */
    BlockLoop (juce::AudioProcessor& processor, SignalSource& source, BlockSizeSequence blockSizes,
               PlayHead* playHead, TransportSchedule schedule, WavFileOutput* output, Settings settings);

    /** Plays every block. Call on the audio thread, between prepareToPlay and releaseResources. */
    void run();

    int64_t getFramesProcessed() const noexcept { return framesProcessed.load(); }
    int64_t getBlocksProcessed() const noexcept { return blocksProcessed.load(); }

    /** After run(): the schedule (with what it applied) and when each change was made. */
    const TransportSchedule& getSchedule() const noexcept { return schedule; }
    const std::vector<AppliedChange>& getAppliedChanges() const noexcept { return applied; }

private:
    void processOne (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi);

    juce::AudioProcessor& processor;
    SignalSource& source;
    BlockSizeSequence blockSizes;
    PlayHead* playHead;
    TransportSchedule schedule;
    WavFileOutput* output;
    Settings settings;
    std::vector<AppliedChange> applied;
    std::atomic<int64_t> framesProcessed { 0 }, blocksProcessed { 0 };
};
} // namespace zv::host
