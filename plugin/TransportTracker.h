#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace zv
{
/** Follows the host's play head block by block: raises transport events (stopped, playing,
    started, jumped forward or back), derives the host timecode and the host position, stamps
    each block for the loudness thread and judges whether the host plays in real time.

    Runs on the audio thread: beginBlock right after the network-ready test, endBlock after the
    layout detection. No allocation, no lock. Other threads read the atomics and, without a
    lock, the plain values. */
class TransportTracker
{
public:
    enum Event : int32_t
    {
        none = 0,
        stopped = 1,
        playing = 2,
        jumpedForward = 3,
        jumpedBack = 4,
        started = 5
    };

    /** Priority of an event value: jumped back beats jumped forward beats started beats
        playing beats stopped beats none; anything else has priority 0. */
    static int priority (int32_t event) noexcept;

    /** True for the events that move the transport (jumped forward, jumped back, started). */
    static bool isTransportChange (int32_t event) noexcept { return event >= jumpedForward && event <= started; }

    TransportTracker() noexcept;

    /** Back to "nothing known yet" (construction, prepare, loudness reset). */
    void reset() noexcept;

    /** Raises the pending event to the given value when that has a higher priority. */
    void raiseEvent (int32_t event) noexcept;

    /** First phase: reads the block's position and raises the transport event. */
    void beginBlock (const std::optional<juce::AudioPlayHead::PositionInfo>& position,
                     int frames, double sampleRate) noexcept;

    /** Second phase: the block's position record, the consumed event and the real-time
        judgement. nowMs is a monotonic millisecond clock. Returns the consumed event. */
    int32_t endBlock (int frames, double nowMs) noexcept;

    //==============================================================================
    std::atomic<int32_t> transportEvent { none };
    double transportSampleRate = 48000.0;
    int64_t transportAnchorSample = -1;
    int64_t samplesSinceAnchor = 0; // frames played from the anchor to the end of the last block
    bool playHeadPlaying = false;
    bool blockPlaying = false;
    std::atomic<bool> loudnessTransportPlaying { false };
    std::atomic<bool> transportEventPending { false };
    std::atomic<int> postEventTicks { 0 };

    /** One host timecode reading. */
    struct Timecode
    {
        int hours = 0, minutes = 0, seconds = 0, frames = 0, fps = 25;
        bool valid = false;
    };

    /** The host timecode of the last block, read whole: the audio thread publishes it as one
        packed word, so a reader never sees the fields of two different times. */
    Timecode hostTimecode() const noexcept;
    bool hostTimecodeValid() const noexcept { return hostTimecode().valid; }

    std::atomic<bool> transmitTimecode { false };

    std::atomic<double> hostPositionSeconds { -1.0 };
    bool blockHasPosition = false;
    double blockHostPosition = -1.0;
    double blockDuration = 0.0;
    bool blockRemeasure = false; // the block begins a pass over the timeline (a start or a jump while playing)
    bool lastSampleStampValid = false;
    int64_t lastSampleStamp = 0;
    bool lastSecondsStampValid = false;
    double lastSecondsStamp = 0.0;
    bool lastBlockPositionValid = false;
    double lastBlockPosition = 0.0;
    std::atomic<int> lastBlockSize { 512 };
    std::atomic<double> playedSeconds { 0.0 };

    bool driftTrackerStarted = false;
    double driftStartMs = 0.0;
    double driftStartPosition = 0.0;
    bool driftValid = false;
    double positionDrift = 0.0;
    bool driftBelowHalfSecond = false;
    double driftStateSince = 0.0;
    std::atomic<bool> realtimePlayback { false };

private:
    static uint64_t packTimecode (const Timecode& tc) noexcept;
    std::atomic<uint64_t> packedHostTimecode { 0 };

    void updateHostTimecode (const juce::AudioPlayHead::PositionInfo& position) noexcept;

    std::optional<juce::AudioPlayHead::PositionInfo> blockPosition;
};
} // namespace zv
