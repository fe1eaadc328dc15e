#pragma once

#include "loudness/dialogue/SpeechDetectorCore.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

// The analyzer's build of the dialogue detector: the loudness core's speech classifiers and
// sub-block staging, fed the host's block as separate channel buffers (channel 0, the mid of
// a stereo pair, or channels 0, 1 and 2). Every preparation starts from clean classifiers and
// zero counters, whatever the format was before. No lock of its own: the processor calls it
// under its meter lock.
namespace zv::analyzer
{
class AnalyzerDialogueDetector
{
public:
    using LogCallback = std::function<void (const std::string&)>;
    static constexpr int maxBlock = 8192;

    AnalyzerDialogueDetector() = default;
    AnalyzerDialogueDetector (const AnalyzerDialogueDetector&) = delete;
    AnalyzerDialogueDetector& operator= (const AnalyzerDialogueDetector&) = delete;

    /** Allocates three classifier instances for the classifier rate of `sampleRate` (48 kHz,
        with a warning, for a rate it does not support) and initialises them. Allocates. */
    void prepare (int channels, double sampleRate);

    /** Clean classifiers, accumulators, flags and the four counters at 0; same rate. Nothing
        when no instance has memory. No allocation. */
    void reset() noexcept;

    /** One mask value per frame of the block (mask resized to `frames`: reserve it). Zeros
        when switched off, without channels or when an instance in use has no classifier. */
    void process (const float* const* channels, int numChannels, int frames, std::vector<float>& speechMask) noexcept;

    void setEnabled (bool on) noexcept { enabled.store (on); }
    bool isEnabled() const noexcept { return enabled.load(); }
    void setLogCallback (LogCallback callback) { log = std::move (callback); }

    const std::array<bool, 3>& instanceFlags() const noexcept { return core.instanceSpeechFlags(); }
    bool hasClassifierMemory() const noexcept { return core.instanceMemorySize() > 0 && core.instance (0) != nullptr; }
    uint64_t decisions() const noexcept { return core.decidedSubBlocks(); }
    uint64_t speechDecisions() const noexcept { return core.speechSubBlocks(); }
    uint64_t framesSeen() const noexcept { return core.framesSeen(); }
    uint64_t speechSamples() const noexcept { return core.speechSamples(); }
    int classifierRate() const noexcept { return core.classifierRate(); }
    std::size_t memorySize() const noexcept { return core.instanceMemorySize(); }
    double sampleRate() const noexcept { return rate.load(); }

private:
    void report (const std::string& line) const;

    dialogue::SpeechDetectorCore core;
    std::atomic<bool> enabled { true };
    std::atomic<double> rate { 48000.0 };
    int channelCount = 2;
    LogCallback log;
};
} // namespace zv::analyzer
