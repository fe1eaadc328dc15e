#pragma once

#include "plugin/ZelvorinAudioProcessor.h"

/** The FIFO's only consumer: stamps and feeds the main loudness state, erases re-measured
    time ranges, handles transport events and feeds the dialogue chain while the transport
    plays. Batches of at most 512 blocks, 2 ms sleeps in between. */
class ZelvorinAudioProcessor::LoudnessProcessorThread : public juce::Thread
{
public:
    explicit LoudnessProcessorThread (ZelvorinAudioProcessor& ownerToUse);

    void run() override;

    static constexpr int maxBlocksPerBatch = 512;

private:
    void measureBlock (const zv::loudness::FifoBlock& block, const float* interleaved);
    void feedDialogue (const zv::loudness::FifoBlock& block, const float* interleaved);
    bool ebuHistoryHasSecondOf (double position) const;

    ZelvorinAudioProcessor* owner;
    std::vector<float> scratch;             // contiguous copy of a block that wraps the ring
    juce::AudioBuffer<float> dialogueBlock; // the block de-interleaved for the dialogue chain
};
