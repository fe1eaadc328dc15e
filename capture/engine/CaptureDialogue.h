#pragma once

#include "loudness/dialogue/AnchorMeasurement.h"
#include "loudness/dialogue/SpeechDetectorCore.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

// The capture build of the dialogue measurement: the detector and the sliding anchor meter,
// both fed interleaved frames. They are the loudness core's speech detector and anchor
// measurement (classifiers, sub-block staging, delay, K-weighting, 400 ms blocks), with the
// capture build's own accounting around them.
namespace zv::capture
{
/** Speech mask and per-instance flags from interleaved frames; the capture build always
    prepares three classifier instances for blocks of up to 8192 frames. No lock of its own:
    the loudness engine serialises prepare, process and reset. */
class CaptureDialogueDetector
{
public:
    static constexpr int maxBlock = 8192;

    /** Allocates three classifier instances for the classifier rate of `sampleRate` (48 kHz for
        a rate it does not support). */
    void prepare (int channels, double sampleRate);

    /** Clean classifiers and zero counters, same rate; nothing when no instance has memory. */
    void reset() noexcept;

    /** Writes one mask value per frame (resized to `frames`; reserve it to stay allocation
        free). Zeros when there is no input, when switched off or when an instance is missing;
        flags and counters then stay. */
    void process (const float* samples, int channels, int frames, std::vector<float>& speechMask) noexcept;

    /** -1 until one second of audio has been decided (sample rate / 128 sub-blocks, rounded
        up), then the share of sub-blocks decided as speech, in percent. */
    float speechPercentage() const noexcept;

    const std::array<bool, 3>& instanceFlags() const noexcept { return core.instanceSpeechFlags(); }
    int classifierRate() const noexcept { return core.classifierRate(); }
    void setEnabled (bool on) noexcept { enabled.store (on); }
    bool isEnabled() const noexcept { return enabled.load(); }
    const dialogue::SpeechDetectorCore& detectorCore() const noexcept { return core; }

private:
    dialogue::SpeechDetectorCore core;
    std::atomic<bool> enabled { true };
    double sampleRate = 48000.0;
};

/** Dialogue-gated loudness of the left, right and centre channels delayed by 2048 ms, in
    400 ms blocks with a 100 ms hop and a -70 LUFS block gate: a block's loudness is the
    flagged channels' K-weighted energy over all its frames divided by its speech samples.
    Publishes the integrated value once 2 s of speech were counted; keeps the last block
    values for the short-term dialogue loudness; computes the dialogue loudness range on
    request (sliding 3 s means for three or more channels, dialogue segments of 0.2..3 s
    for one or two).

    Nothing here grows with the run: the integrated value is a running sum, the short-term
    value reads a ring of the last block values, and the range's inputs are kept for the last
    24 hours of dialogue in storage taken at prepare. */
class SlidingDialogueAnchor
{
public:
    static constexpr int blockValueRing = 32;
    static constexpr std::size_t maxSlidingValues = 24 * 36000;   // 100 ms of dialogue each
    static constexpr std::size_t maxSegmentValues = 24 * 3600 * 5; // segments of at least 0.2 s

    SlidingDialogueAnchor() = default;
    SlidingDialogueAnchor (const SlidingDialogueAnchor&) = delete;
    SlidingDialogueAnchor& operator= (const SlidingDialogueAnchor&) = delete;

    /** Allocates; clears every measurement. */
    void prepare (int channels, double sampleRate);

    /** Clears every measurement, keeps the format. */
    void reset() noexcept;
    /** After a gap in the audio: the K-weighting, the delay and the open sub-blocks start
        again; the measurements stay. */
    void restartStream() noexcept;

    /** Measures one interleaved block (1..32 channels); ignored before prepare or with a mask
        shorter than the block. Flags: the detector's left, right and centre decisions. */
    void process (const float* samples, int channels, int frames, const std::vector<float>& speechMask,
                  const std::array<bool, 3>& flags) noexcept;

    /** Offline mode (the analyzer's build): process publishes nothing and records no block
        values; the owner publishes with updateDialogueResults. For one or two channels the
        dialogue segments are also kept as 400 ms pieces, from which the range is taken when
        fewer than two whole segments were recorded. Turning it on reserves that storage. */
    void setOfflineMode (bool on);
    bool offlineMode() const noexcept { return offline.load(); }

    /** Ends the open segment and publishes the integrated value (when above -100 LUFS) and the
        range (when there is one). Takes the meter's lock; allocates a work copy. */
    void updateDialogueResults();

    /** The range last published by updateDialogueResults, LU; -1 = none. */
    double publishedDialogueLoudnessRange() const noexcept { return publishedRange.load(); }

    /** Power mean of the last min(n, recorded) block values that had speech; -inf when none. */
    double shortTermDialogueLoudness (int n) const noexcept;

    /** The dialogue loudness range in LU, -1 when there is none yet. Computed on each call from
        the kept inputs (allocates a work copy); not for the audio path. */
    double dialogueLoudnessRange() const;

    /** The range of a list of loudness values (the 10 % and 95 % percentiles of the values above
        -70 LUFS and above the relative gate -20 LU); -1 with fewer than two values. */
    static double computeDialogueLRA (std::vector<double> values, double low = 0.10, double high = 0.95);

    double integratedDialogueLoudness() const noexcept { return integrated.load(); }
    uint64_t framesSeen() const noexcept { return frames.load(); }
    uint64_t speechSamples() const noexcept { return speech.load(); }
    bool slidingMode() const noexcept { return sliding; }
    int delayLength() const noexcept { return measurement.delayFrames(); }
    int subBlockLength() const noexcept { return measurement.subBlockFrames(); }
    int blockCount() const noexcept { return recordedBlocks; }

private:
    struct Sink
    {
        SlidingDialogueAnchor& meter;
        void onFrame (double energy, bool active) noexcept { meter.addFrame (energy, active); }
        void onBlock (const dialogue::AnchorBlock& block) noexcept { meter.addBlock (block); }
    };

    void addFrame (double energy, bool active) noexcept;
    void addBlock (const dialogue::AnchorBlock& block) noexcept;
    void endSegment() noexcept;
    void clearMeasurements() noexcept;
    static void pushBounded (std::vector<double>& ring, std::size_t& head, std::size_t limit, double value) noexcept;
    static std::vector<double> inOrder (const std::vector<double>& ring, std::size_t head, std::size_t limit);
    std::vector<double> rangeInputsLocked() const;
    static double rangeOf (bool slidingValuesIn, std::vector<double> values);
    void closePieceLocked() noexcept;

    mutable std::mutex mutex;
    dialogue::AnchorMeasurement measurement;
    double rate = 48000.0;
    int channelCount = 0;
    bool sliding = false;

    // Integrated value.
    double energySum = 0.0;
    uint64_t speechCount = 0;

    // The last block values (LUFS, -100 without speech), newest at blockHead - 1.
    std::array<double, blockValueRing> blockValues {};
    int blockHead = 0;
    int recordedBlocks = 0;

    // Range inputs, each a ring bounded to 24 hours of dialogue.
    std::vector<double> slidingValues;
    std::size_t slidingHead = 0;
    double slidingSum = 0.0;
    int slidingCount = 0;

    std::vector<double> segmentValues;
    std::size_t segmentHead = 0;
    bool inSegment = false;
    double segmentSum = 0.0;
    int segmentCount = 0;
    int segmentMaximum = 1, segmentMinimum = 1;

    // Offline mode, one or two channels: the open segment's 400 ms pieces follow the archived
    // ones in `pieces` (from openPieces on); at most 64 segments are archived, and the store
    // holds 24 hours of pieces, reserved when offline mode is turned on.
    struct Piece
    {
        double sum = 0.0;
        int count = 0;
    };
    static constexpr std::size_t maxPieces = 24 * 3600 * 5 / 2;
    static constexpr int maxArchivedSegments = 64;
    std::atomic<bool> offline { false };
    std::vector<Piece> pieces;
    std::size_t openPieces = 0;
    int archivedSegments = 0;
    double pieceSum = 0.0;
    int pieceCount = 0;
    int pieceLength = 1;

    std::atomic<double> integrated { -std::numeric_limits<double>::infinity() };
    std::atomic<double> publishedRange { -1.0 };
    std::atomic<uint64_t> frames { 0 };
    std::atomic<uint64_t> speech { 0 };
};
} // namespace zv::capture
