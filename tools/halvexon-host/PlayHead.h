#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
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
    PositionInfo current;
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
