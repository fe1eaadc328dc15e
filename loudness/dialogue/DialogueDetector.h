#pragma once

#include "loudness/dialogue/SpeechDetectorCore.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The plug-in's dialogue detector: turns audio blocks of any length and channel count into
// a per-sample speech mask for the dialogue anchor meter. One classifier runs on the mono
// signal or on the mid of a stereo pair, or one each on the left, right and centre channels
// of a larger layout.
//
// The detector has no lock of its own. The audio thread and the loudness thread may both
// feed it around a transport change; they must not overlap, so both callers hold the anchor
// meter's lock (DialogueAnchorMeter::getLock) across the detector and meter calls.
namespace zv::dialogue
{
class DialogueDetector
{
public:
    using LogCallback = std::function<void (std::string_view)>;
    /** Tells whether anyone reads the callback's lines right now (for example
        zv::log::enabled for a callback that forwards to the log sink). */
    using ListeningQuery = bool (*)() noexcept;

    DialogueDetector() = default;
    ~DialogueDetector();

    DialogueDetector (const DialogueDetector&) = delete;
    DialogueDetector& operator= (const DialogueDetector&) = delete;

    /** Prepares for a host rate and the processor's total input channel count. Does
        nothing when both are unchanged and the instances exist; otherwise maps the rate
        onto a classifier rate, allocates and initialises three instances and clears every
        decision and counter. Returns true when it re-initialised. Message thread only. */
    bool prepare (double hostSampleRate, int numInputChannels);

    /** Analyses one block and writes one mask value per sample (1.0 speech, 0.0 other).
        The vector overload resizes the mask to the block length; reserve it at prepare to
        keep the call free of allocation. With a stride, sample i of channel c is
        channels[c][i * stride] (interleaved frames: channels[c] = frames + c, stride the
        channel count). */
    void process (const juce::AudioBuffer<float>& buffer, std::vector<float>& speechMask) noexcept;
    void process (const float* const* channels, int numChannels, int numSamples, float* speechMask,
                  int stride = 1) noexcept;

    /** Frees the instance memories and the staging; the detector then fills zero masks. */
    void release() noexcept;

    /** Sets the decision counters to 0 (a reset of the loudness measurement). */
    void resetCounters() noexcept { core.clearCounters(); }

    /** dialogueAnchorEnabled: while off, the mask is all 0.0 and the counters stand still. */
    void setEnabled (bool shouldBeEnabled) noexcept { enabled.store (shouldBeEnabled); }
    bool isEnabled() const noexcept { return enabled.load(); }

    /** Receives the detector's diagnostic lines; without one they go to the log sink. With
        a listening query the lines are built only while it says someone listens; a
        callback without one is taken to listen always. Set before audio runs. */
    void setLogCallback (LogCallback callback, ListeningQuery listening = nullptr)
    {
        logCallback = std::move (callback);
        logListening = listening;
    }

    /** True when a diagnostic line would be read: the callback listens or, without a
        callback, the log sink has a receiver. No line is built otherwise. */
    bool wantsReports() const noexcept;

    /** The anchor meter takes these with the mask: left, right and centre decisions of the
        last classified sub-block (all three equal with one instance). */
    const std::array<bool, 3>& instanceSpeechFlags() const noexcept { return core.instanceSpeechFlags(); }
    bool speechFlag() const noexcept { return core.speechFlag(); }
    int instanceCount() const noexcept { return core.instanceCount(); }

    uint64_t decidedSubBlocks() const noexcept { return core.decidedSubBlocks(); }
    uint64_t speechSubBlocks() const noexcept { return core.speechSubBlocks(); }
    /** speechSubBlocks x 100 / decidedSubBlocks (0 when none): the published share of speech. */
    double speechPercentage() const noexcept { return core.speechPercentage(); }

    int classifierRate() const noexcept { return core.classifierRate(); }
    std::size_t instanceMemorySize() const noexcept { return core.instanceMemorySize(); }
    int maxBlock() const noexcept { return core.maxBlock(); }
    double preparedRate() const noexcept { return rate; }
    int preparedChannels() const noexcept { return channels; }

    const SpeechDetectorCore& detectorCore() const noexcept { return core; }

private:
    void report (std::string_view line) const;

    SpeechDetectorCore core;
    std::atomic<bool> enabled { true };
    double rate = 0.0;
    int channels = 0;
    bool allInstances = false;
    LogCallback logCallback;
    ListeningQuery logListening = nullptr;
};
} // namespace zv::dialogue
