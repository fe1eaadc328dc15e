#pragma once

#include "plugin/ZelvorinAudioProcessor.h"

/** The FIFO's only consumer and the only thread that feeds the loudness meters: stamps and
    feeds the main loudness state, erases re-measured time ranges, restarts the measurement at
    a start or a jump and feeds the dialogue chain. Takes batches of at most 512 blocks and
    waits (2 ms at most) only while the FIFO is empty. */
class ZelvorinAudioProcessor::LoudnessProcessorThread : public juce::Thread
{
public:
    explicit LoudnessProcessorThread (ZelvorinAudioProcessor& ownerToUse);

    /** Sizes the work buffers for the largest block the FIFO hands out (message thread,
        while the thread is held or not started). */
    void prepare (int channels, int maxFrames);

    void run() override;

    static constexpr int maxBlocksPerBatch = 512;

    /** SCHED_FIFO priority where real-time scheduling is permitted (hosts run their audio
        threads far higher), else this nice value where permitted. */
    static constexpr int realtimePriority = 4;
    static constexpr int raisedNiceValue = -10;

private:
    void measureBlock (const zv::loudness::FifoBlock& block, const float* interleaved);
    void feedDialogue (const zv::loudness::FifoBlock& block, const float* interleaved);
    bool ebuHistoryHasSecondOf (double position) const;
    void resetWhileHostIdle();

    ZelvorinAudioProcessor* owner;
};
