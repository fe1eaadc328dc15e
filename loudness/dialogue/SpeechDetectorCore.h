#pragma once

#include "loudness/dialogue/SpeechClassifier.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// The part every build of the dialogue detector shares: up to three classifier instances
// (left, right, centre; or one on the mono or mid signal), their memory blocks, the staging
// of the input into 128-sample sub-blocks, the per-sample speech mask, the per-instance
// flags and the decision counters. The builds differ only in how they are prepared, how
// they report and how their input is laid out (separate channel buffers or interleaved
// frames, both read here through a per-channel pointer and a stride).
namespace zv::dialogue
{
/** The classifier rate for a host rate: 47..49 kHz -> 48000, 43..45 kHz -> 44100,
    31..33 kHz -> 32000; anything else (also not a number) -> 48000, not supported. */
struct ClassifierRate
{
    int rate = 48000;
    bool supported = true;
};
ClassifierRate mapClassifierRate (double hostRate) noexcept;

class SpeechDetectorCore
{
public:
    static constexpr int kInstances = 3;
    static constexpr int kDefaultMaxBlock = 8192;

    SpeechDetectorCore() = default;
    SpeechDetectorCore (const SpeechDetectorCore&) = delete;
    SpeechDetectorCore& operator= (const SpeechDetectorCore&) = delete;

    /** Frees the old memories and allocates three new ones for the classifier rate, each
        with a staging vector of maxBlock samples. Returns the number of instances whose
        memory could be allocated; failing slots stay empty. Not for the audio thread. */
    int allocate (int classifierRate, int maxBlock);

    /** Gives every allocated instance a clean classifier (di_init), clears accumulators,
        the speech flag, the instance flags and the counters. Returns the instances
        initialised. No allocation. */
    int reinitialise() noexcept;

    /** Frees the memories and the staging vectors. */
    void release() noexcept;

    /** Sets the decision counters to 0. */
    void clearCounters() noexcept;

    /** True when every instance that a call with this many channels uses is initialised. */
    bool readyFor (int numChannels) const noexcept;

    /** Analyses one block: sample i of channel c is channels[c][i * stride]. Writes one mask
        value per frame (1.0 speech, 0.0 other). Blocks longer than the staging are taken in
        pieces. Returns false, with the mask all 0.0 and nothing changed, when the block has
        no channels or an instance it needs is missing. */
    bool process (const float* const* channels, int numChannels, int stride, int numFrames, float* mask) noexcept;

    int classifierRate() const noexcept { return rate; }
    int maxBlock() const noexcept { return staging; }
    std::size_t instanceMemorySize() const noexcept { return memorySize; }
    int instanceCount() const noexcept { return activeInstances; }
    bool speechFlag() const noexcept { return speech; }
    const std::array<bool, kInstances>& instanceSpeechFlags() const noexcept { return instanceFlags; }
    const DIInstance* instance (int index) const noexcept { return slots[static_cast<std::size_t> (index)].handle; }

    /** 128-sample sub-blocks on which at least one instance decided, and those judged
        speech; frames passed to process and those whose mask said speech. */
    uint64_t decidedSubBlocks() const noexcept { return decided.load (std::memory_order_relaxed); }
    uint64_t speechSubBlocks() const noexcept { return speechDecided.load (std::memory_order_relaxed); }
    uint64_t framesSeen() const noexcept { return frames.load (std::memory_order_relaxed); }
    uint64_t speechSamples() const noexcept { return speechFrames.load (std::memory_order_relaxed); }

    /** speechSubBlocks x 100 / decidedSubBlocks, 0 when nothing was decided. */
    double speechPercentage() const noexcept;

private:
    struct FreeDeleter
    {
        void operator() (void* p) const noexcept { std::free (p); }
    };

    struct Slot
    {
        std::unique_ptr<void, FreeDeleter> memory;
        DIInstance* handle = nullptr;
        std::vector<float> staging;
        std::array<float, kClassifierSubBlock> accumulator {};
        int fill = 0;
    };

    void stage (const float* const* channels, int numChannels, int stride, int offset, int count) noexcept;
    void runStaged (int count, float* mask) noexcept;
    void classify (const float* const* inputs, float* mask, int count) noexcept;

    std::array<Slot, kInstances> slots;
    int activeInstances = 0;
    int staging = 0;
    int rate = 48000;
    std::size_t memorySize = 0;
    bool speech = false;
    std::array<bool, kInstances> instanceFlags {};

    std::atomic<uint64_t> decided { 0 };
    std::atomic<uint64_t> speechDecided { 0 };
    std::atomic<uint64_t> frames { 0 };
    std::atomic<uint64_t> speechFrames { 0 };
};
} // namespace zv::dialogue
