#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zv::host
{
/** The host's transport as the plug-in sees it through AudioPlayHead.

    The block loop drives it from the audio thread: beginBlock() before each processBlock
    (the plug-in reads getPosition() inside processBlock), endBlock() after it. Transport
    changes (setPlaying, jumpTo) are made between blocks, on the same thread, so no locking
    is needed. The position only advances while playing; a stopped transport keeps
    reporting where it stands. */
class PlayHead final : public juce::AudioPlayHead
{
public:
    PlayHead (double sampleRate, FrameRate frameRate, double bpm = 120.0);

    /** Moves the position to a timeline sample (may be negative: pre-roll). */
    void jumpTo (int64_t timelineSample) noexcept { position = timelineSample; }
    void setPlaying (bool shouldPlay) noexcept { playing = shouldPlay; }

    /** Loops the timeline range [from, to) (samples, from < to): while the loop is on, the
        position that reaches `to` goes back to `from`, sample-exactly, until the range has
        been played `times` times in all; then the play head plays on past `to`. The position
        reports the loop while it is on. */
    void setLoop (int64_t from, int64_t to, int times) noexcept;

    /** While the loop is on and the transport plays inside the range: the frames left before
        its end (a block must not run past it). Otherwise a value larger than any block. */
    int64_t framesBeforeLoopEnd() const noexcept;

    /** At the loop's end with wraps left: goes back to its start; true when it did. */
    bool wrapAtLoopEnd() noexcept;

    bool isPlaying() const noexcept { return playing; }
    int64_t getTimelineSample() const noexcept { return position; }

    /** Fixes what getPosition() reports for the block about to be processed. */
    void beginBlock (uint64_t hostTimeNs) noexcept;

    /** Advances past a block of this many frames if the transport is playing. */
    void endBlock (int numFrames) noexcept;

    juce::Optional<PositionInfo> getPosition() const override;

private:
    double sampleRate;
    FrameRate frameRate;
    double bpm;
    int64_t position = 0;
    bool playing = false;
    int64_t loopFrom = 0, loopTo = 0;
    int wrapsLeft = 0; // the loop is on while this is above 0
    PositionInfo current;
};

/** A change the host makes to its transport between two blocks. */
struct TransportEvent
{
    enum class Kind
    {
        jump,  // the position moves to `toSample`; playing or not stays as it was
        stop,  // the playing flag goes false; the position stays
        start  // the playing flag goes true
    };

    Kind kind = Kind::jump;
    int64_t atFrame = 0;  // when: frames delivered to the plug-in since the start of the run
    int64_t toSample = 0; // jump only: the new timeline position
};

/** The transport events of a run, applied to a play head at block boundaries.

    Events are keyed by the host's frame count (every frame handed to the plug-in, whether the
    transport was playing or not). An event due at frame F is applied before the first block
    that starts at or after F; blocks are never split. Events due at the same frame are
    applied in the order they were given. */
class TransportSchedule
{
public:
    TransportSchedule() = default;
    explicit TransportSchedule (std::vector<TransportEvent> events);

    /** Applies to `head`, in order, every event not yet applied that is due by
        `deliveredFrames`, and returns the range [first, last) of events() it applied. */
    std::pair<size_t, size_t> applyDue (int64_t deliveredFrames, PlayHead& head) noexcept;

    /** Whether a start event is still to be applied. */
    bool startPending() const noexcept;

    /** The events in the order they are applied. */
    const std::vector<TransportEvent>& events() const noexcept { return sorted; }

    /** How many of events() have been applied. */
    size_t appliedCount() const noexcept { return next; }

private:
    std::vector<TransportEvent> sorted;
    size_t next = 0;
};

/** The sizes of consecutive blocks: a pattern repeated for as long as the host plays. */
class BlockSizeSequence
{
public:
    /** A pattern of positive sizes; a single value gives fixed-size blocks. */
    explicit BlockSizeSequence (std::vector<int> pattern);

    int next() noexcept;

    /** The largest block the sequence delivers (what prepareToPlay is told). */
    int maximum() const noexcept { return largest; }

private:
    std::vector<int> sizes;
    size_t index = 0;
    int largest = 0;
};
} // namespace zv::host
