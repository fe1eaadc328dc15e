#pragma once

#include "loudness/Ebur128State.h"
#include "loudness/dialogue/AnchorMeasurement.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The plug-in's dialogue anchor meter: the loudness of dialogue only. K-weighted energy of
// the left, right and centre channels, counted where the speech classifiers say speech, in
// 400 ms blocks with a 100 ms hop and a -70 LKFS block gate, on the audio delayed by 2048 ms.
// It publishes an integrated dialogue loudness (once 2 s of speech were counted) and a
// short-term dialogue loudness (power mean of the last seven block values). It keeps no
// BS.1770 meter state of its own.
//
// Every operation takes the meter's own recursive mutex. The owner's meter mutex, when both
// are needed, is taken first.
namespace zv::dialogue
{
class DialogueAnchorMeter
{
public:
    using LogCallback = std::function<void (std::string_view)>;
    /** Tells whether anyone reads the callback's lines right now (for example
        zv::log::enabled for a callback that forwards to the log sink). */
    using ListeningQuery = bool (*)() noexcept;
    using Mutex = std::recursive_mutex;

    static constexpr double kNoSpeechBlock = -100.0;
    static constexpr std::size_t kReservedBlocks = 4096;
    /** The blocks kept at most: 24 hours of programme (one block per 100 ms, 16 bytes each:
        0.58 MB per hour, 13.8 MB at the bound). Past it the oldest block is dropped for
        each new one, and its energy leaves the integrated value too: the integrated
        dialogue loudness becomes that of the last 24 hours. */
    static constexpr std::size_t kMaxBlocks = 24 * 36000;

    DialogueAnchorMeter() = default;
    ~DialogueAnchorMeter();

    DialogueAnchorMeter (const DialogueAnchorMeter&) = delete;
    DialogueAnchorMeter& operator= (const DialogueAnchorMeter&) = delete;

    /** Sets the meter up for a format and clears everything. Message thread. */
    void prepare (int numChannels, double sampleRate);

    /** Clears every measurement and keeps the preparation. */
    void reset();

    /** Measures one block: the mask holds one value per sample (at least the block's
        length, else nothing happens), flags are the detector's instance speech flags (left,
        right, centre), time is the host time of the block's first sample or -1. With a
        stride, sample i of channel c is channels[c][i * stride] (interleaved frames).

        Blocks fed with times, each continuing the one before, make a pass over the host
        timeline (zv::loudness::TimelinePasses); a time of -1, a flush or a reset ends it. As
        a pass measures (its audio 2048 ms late) a stretch of the timeline that an earlier pass
        measured, the earlier blocks lying wholly inside that stretch are replaced by the new
        ones, so that replaying a passage does not count its dialogue twice. */
    void process (const juce::AudioBuffer<float>& buffer, const std::vector<float>& speechMask,
                  const std::array<bool, 3>& flags, double time = -1.0);
    void process (const float* const* channels, int numChannels, int numSamples, const float* speechMask,
                  int maskLength, const bool* flags, double time = -1.0, int stride = 1);

    /** Pushes 2.048 s of silence without speech through the meter, then clears the
        streaming state; block values, the integrator, the published value and the counters
        stay. The delayed audio measured by the flush keeps its place on the timeline (the
        time after the last block fed), and the pass it belongs to ends. */
    void flushAndReset();

    /** Power mean of the last (up to seven) block values with speech; -inf when none. */
    double shortTermDialogueLoudness() const;

    /** Published integrated dialogue loudness, LUFS; -inf until published. */
    double integratedDialogueLoudness() const noexcept { return integrated.load(); }

    /** Restores the published value (from the saved anchor history). */
    void setIntegratedDialogueLoudness (double lufs) noexcept { integrated.store (lufs); }

    uint64_t processedSamples() const noexcept { return processed.load(); }
    uint64_t speechSamples() const noexcept { return speech.load(); }

    /** Sets the number of blocks kept (kMaxBlocks after construction; at least one);
        blocks beyond it are dropped, oldest first. */
    void setBlockLimit (std::size_t blocks);

    /** Copies of the per-block loudness values (-100 for a block without speech) and their
        start times. Take the lock when both must match. */
    std::vector<double> blockValues() const;
    std::vector<double> blockTimes() const;
    int blockValueCount() const;

    double sampleRate() const noexcept { return measurement.sampleRate(); }
    int numChannels() const noexcept { return measurement.numChannels(); }
    int delayLength() const noexcept { return measurement.delayFrames(); }
    int subBlockLength() const noexcept { return measurement.subBlockFrames(); }

    /** The meter's mutex; a caller holding it across DialogueDetector::process and
        process keeps the audio thread and the loudness thread from overlapping. */
    Mutex& getLock() const noexcept { return mutex; }

    /** Receives the meter's diagnostic lines; without one they go to the log sink. With a
        listening query the lines are built only while it says someone listens; a callback
        without one is taken to listen always. Set before audio runs. */
    void setLogCallback (LogCallback callback, ListeningQuery listening = nullptr)
    {
        logCallback = std::move (callback);
        logListening = listening;
    }

    /** True when a diagnostic line would be read (see setLogCallback). */
    bool wantsReports() const noexcept;

private:
    struct Sink
    {
        DialogueAnchorMeter& meter;
        void onFrame (double, bool) noexcept {}
        void onBlock (const AnchorBlock& block) noexcept { meter.addBlock (block); }
    };

    void addBlock (const AnchorBlock& block) noexcept;
    void clearMeasurements() noexcept;
    void report (const std::string& line) const;

    mutable Mutex mutex;
    AnchorMeasurement measurement;

    std::atomic<double> integrated { -std::numeric_limits<double>::infinity() };
    std::atomic<uint64_t> processed { 0 };
    std::atomic<uint64_t> speech { 0 };

    void dropOldestBlock() noexcept;
    void recomputeIntegrator() noexcept;
    void eraseReplacedBlocks (double measuredEnd) noexcept;

    double integratorSum = 0.0;
    uint64_t integratorCount = 0;
    // One entry per 400 ms block: its mean gated energy (-1 for a block without speech)
    // and its start time, in 64 KB chunks that never move once written.
    zv::loudness::GatingBlockQueue blocks;
    std::size_t blockLimit = kMaxBlocks;
    std::size_t droppedSinceRecompute = 0;
    int valueCount = 0;
    zv::loudness::TimelinePasses passes;

    LogCallback logCallback;
    ListeningQuery logListening = nullptr;
};
} // namespace zv::dialogue
