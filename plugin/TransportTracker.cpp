/*
 * Turns the play-head position that a host supplies for a block into transport events, a timecode
 * and a position in seconds. beginBlock compares the position with an anchor plus the frames
 * played since, raises the matching event and publishes the timecode. endBlock must follow it for
 * the same block: it takes the event, settles the block's position and compares host time with
 * clock time. The two share the stored position, the sample rate and the play state. An event
 * waits in one atomic until endBlock exchanges it, and until then only one of higher priority
 * replaces it.
 */
#include "plugin/TransportTracker.h"

#include <algorithm>
#include <cmath>

namespace zv
{
// The ranking differs from the enum values: started is 5 but ranks 4, below jumpedForward, which
// is 3 but ranks 5. Events must therefore be compared through this function.
int TransportTracker::priority (int32_t event) noexcept
{
    switch (event)
    {
        case none:          return 1;
        case stopped:       return 2;
        case playing:       return 3;
        case started:       return 4;
        case jumpedForward: return 5;
        case jumpedBack:    return 6;
        default:            return 0;
    }
}

TransportTracker::TransportTracker() noexcept
{
    reset();
}

void TransportTracker::reset() noexcept
{
    transportEvent.store (none);
    // -1 means no anchor, so the next block with a position sets one and counts as started or
    // stopped, not as a jump.
    transportAnchorSample = -1;
    playHeadPlaying = false;
    blockPlaying = false;
    samplesSinceAnchor = 0;
    lastSampleStampValid = false;
    lastSecondsStampValid = false;
    lastBlockPositionValid = false;
    blockHasPosition = false;
    blockHostPosition = -1.0;
    blockRemeasure = false;
    blockDuration = 0.0;
    playedSeconds.store (0.0);
    blockPosition.reset();
}

void TransportTracker::raiseEvent (int32_t event) noexcept
{
    // A failed exchange loads the newer value into current, so the loop ranks the event again and
    // leaves an equal or higher one in place.
    auto current = transportEvent.load();
    while (priority (event) > priority (current))
        if (transportEvent.compare_exchange_weak (current, event))
            return;
}

void TransportTracker::beginBlock (const std::optional<juce::AudioPlayHead::PositionInfo>& position,
                                   int frames, double sampleRate) noexcept
{
    transportSampleRate = sampleRate;
    blockPosition = position;

    std::optional<int64_t> samplePosition;
    if (position.has_value())
    {
        if (auto samples = position->getTimeInSamples())
            samplePosition = *samples;
        else if (auto seconds = position->getTimeInSeconds())
            samplePosition = static_cast<int64_t> (transportSampleRate * *seconds + 0.5);

        // A negative position would collide with the -1 that marks a missing anchor, so it counts
        // as no position.
        if (samplePosition.has_value() && *samplePosition < 0)
            samplePosition.reset();
    }

    if (! samplePosition.has_value())
    {
        // Only a value outside the enum has priority 0; none itself has 1. The exchange gives way
        // if another thread has raised an event since the load.
        auto current = transportEvent.load();
        if (priority (current) == 0)
            transportEvent.compare_exchange_strong (current, none);
    }
    else
    {
        const auto p = *samplePosition;
        const bool isPlaying = position->getIsPlaying();
        // playHeadPlaying still holds the previous block's state here, which tells a start from
        // continued playing. It may only be updated after the event is chosen.
        const auto runningEvent = [&] { return playHeadPlaying ? playing : started; };
        int32_t event = stopped;

        if (transportAnchorSample < 0)
        {
            transportAnchorSample = p;
            samplesSinceAnchor = isPlaying ? frames : 0;
            event = isPlaying ? started : stopped;
        }
        else if (p == transportAnchorSample)
        {
            // The host repeats its position while audio flows: count what was played.
            if (isPlaying)
            {
                event = runningEvent();
                samplesSinceAnchor += frames;
            }
            else
            {
                samplesSinceAnchor = 0;
                event = stopped;
            }
        }
        else
        {
            // The previous blocks played samplesSinceAnchor frames from the anchor, whatever
            // the length of this block.
            const auto expected = transportAnchorSample + (playHeadPlaying ? samplesSinceAnchor : 0);
            // With the anchor at 0 and three 512-frame blocks played at that repeated position,
            // 1536 is expected next: p = 1536 gives d = 0 and simply plays on, p = 48000 gives
            // 46464 and is a jump forward.
            const auto d = p - expected;
            // One block of deviation is allowed, but at least 64 samples: 32 frames give 64, 512
            // give 512. A deviation of exactly the tolerance is not a jump.
            const auto tolerance = static_cast<int64_t> (std::max (64, frames));

            if (d < -tolerance)
                event = jumpedBack;
            else if (d > tolerance)
                event = jumpedForward;
            else
                event = isPlaying ? runningEvent() : stopped;

            transportAnchorSample = p;
            samplesSinceAnchor = isPlaying ? frames : 0;
        }

        playHeadPlaying = isPlaying;
        raiseEvent (event);
    }

    // A block without a usable position keeps the last known play state.
    blockPlaying = playHeadPlaying;

    if (transmitTimecode.load() && position.has_value() && position->getTimeInSeconds().hasValue())
        updateHostTimecode (*position);
    else
        packedHostTimecode.store (0, std::memory_order_release);
}

uint64_t TransportTracker::packTimecode (const Timecode& tc) noexcept
{
    // valid (bit 40), fps (32..39), hours (24..31), minutes (16..23), seconds (8..15), frames (0..7)
    const auto byte = [] (int v) { return static_cast<uint64_t> (static_cast<uint8_t> (std::clamp (v, 0, 255))); };
    // 01:02:03:04 at 25 fps packs to 0x011901020304. An all-zero word has bit 40 clear and so
    // reads as invalid.
    return (tc.valid ? (uint64_t { 1 } << 40) : 0) | (byte (tc.fps) << 32) | (byte (tc.hours) << 24)
         | (byte (tc.minutes) << 16) | (byte (tc.seconds) << 8) | byte (tc.frames);
}

TransportTracker::Timecode TransportTracker::hostTimecode() const noexcept
{
    const auto w = packedHostTimecode.load (std::memory_order_acquire);
    Timecode tc;
    tc.valid = ((w >> 40) & 1) != 0;
    if (! tc.valid)
        return tc;
    tc.fps = static_cast<int> ((w >> 32) & 0xff);
    tc.hours = static_cast<int> ((w >> 24) & 0xff);
    tc.minutes = static_cast<int> ((w >> 16) & 0xff);
    tc.seconds = static_cast<int> ((w >> 8) & 0xff);
    tc.frames = static_cast<int> (w & 0xff);
    return tc;
}

void TransportTracker::updateHostTimecode (const juce::AudioPlayHead::PositionInfo& position) noexcept
{
    // The seconds are dereferenced unchecked; beginBlock calls this only when they are present.
    const double t = std::max (0.0, *position.getTimeInSeconds() + position.getEditOriginTime().orFallback (0.0));

    double rate = 25.0;
    if (auto frameRate = position.getFrameRate())
    {
        switch (frameRate->getBaseRate())
        {
            case 24: rate = frameRate->isPullDown() ? 23.976023976023978 : 24.0; break;
            case 30: rate = frameRate->isPullDown() ? 29.97002997002997 : 30.0; break;
            case 60: rate = 60.0; break;
            default: rate = 25.0; break;
        }
    }

    // Frames are counted at the exact rate but split by the rounded one, without dropping numbers:
    // 3600 s at 29.97 gives 107892 frames, which split by 30 read 00:59:56:12.
    const auto total = static_cast<int64_t> (t * rate + 0.5);
    const auto fps = static_cast<int64_t> (rate + 0.5);
    const auto s = total / fps;

    Timecode tc;
    // Hours stop at 23 instead of wrapping, while minutes and seconds run on.
    tc.hours = static_cast<int> (std::min<int64_t> (s / 3600, 23));
    tc.minutes = static_cast<int> ((s / 60) % 60);
    tc.seconds = static_cast<int> (s % 60);
    tc.frames = static_cast<int> (total % fps);
    tc.fps = static_cast<int> (fps);
    tc.valid = true;
    packedHostTimecode.store (packTimecode (tc), std::memory_order_release);
}

int32_t TransportTracker::endBlock (int frames, double nowMs) noexcept
{
    const double rate = transportSampleRate;

    // The event this block consumes. After a start or a jump the block begins a new run of
    // positions, whatever came before.
    const auto old = transportEvent.exchange (playHeadPlaying ? playing : stopped);
    if (isTransportChange (old))
    {
        // Otherwise a restart at the same stamp would pass for a repeated position and continue
        // from the old block.
        lastSampleStampValid = false;
        lastSecondsStampValid = false;
        lastBlockPositionValid = false;
    }

    blockHasPosition = false;
    blockHostPosition = -1.0;
    blockRemeasure = false;
    blockDuration = rate > 0.0 ? frames / rate : 0.0;

    if (blockPosition.has_value() && rate > 0.0)
    {
        const auto& position = *blockPosition;
        bool unchanged = false;
        std::optional<double> q;

        if (auto samples = position.getTimeInSamples())
        {
            unchanged = lastSampleStampValid && *samples == lastSampleStamp;
            lastSampleStamp = *samples;
            lastSampleStampValid = true;
            // Only one kind of stamp stays valid, so a host that switches between samples and
            // seconds is not compared with a stale value.
            lastSecondsStampValid = false;
            q = static_cast<double> (*samples) / std::max (1.0, rate);
        }
        else if (auto seconds = position.getTimeInSeconds())
        {
            q = *seconds;
            unchanged = lastSecondsStampValid && *q == lastSecondsStamp;
            lastSecondsStamp = *q;
            lastSecondsStampValid = true;
            lastSampleStampValid = false;
        }

        if (q.has_value())
        {
            double value = std::max (0.0, *q + position.getEditOriginTime().orFallback (0.0));

            if (std::isfinite (value) && value <= 86400.0)
            {
                // A host that repeats its position: the block continues where the last ended.
                if (position.getIsPlaying() && unchanged && lastBlockPositionValid)
                    value = lastBlockPosition + blockDuration;

                blockHasPosition = true;
                blockHostPosition = value;
                // A start or a jump begins a new pass over the timeline: where it plays what an
                // earlier pass played, its measurement replaces that one.
                blockRemeasure = isTransportChange (old) && position.getIsPlaying();
                // Storing the extended value lets repeats add up: from 10.0 s, 480-frame blocks at
                // 48 kHz give 10.01, then 10.02.
                lastBlockPosition = value;
                lastBlockPositionValid = true;
            }
        }
    }

    loudnessTransportPlaying.store (blockPlaying);

    // -1 stands for no usable position. Unlike blockHostPosition, this value is not clamped at
    // zero or extended when the host repeats itself.
    double hostSeconds = -1.0;
    if (blockPosition.has_value())
        if (auto seconds = blockPosition->getTimeInSeconds())
        {
            const auto value = *seconds + blockPosition->getEditOriginTime().orFallback (0.0);
            if (std::isfinite (value) && value >= 0.0 && value < 86400.0)
                hostSeconds = value;
        }
    hostPositionSeconds.store (hostSeconds);

    if (isTransportChange (old) || ! blockPlaying || hostSeconds < 0.0)
    {
        driftTrackerStarted = false;
    }
    else if (! driftTrackerStarted)
    {
        driftStartMs = nowMs;
        driftStartPosition = hostSeconds;
        driftTrackerStarted = true;
    }
    else
    {
        // Seconds by the clock since the run began. A host that advances 10 s in 2 s has d = 8.
        const double e = (nowMs - driftStartMs) * 0.001;
        double d = hostSeconds - (driftStartPosition + e);
        // Each new reading moves the average by 5 percent, so a single late callback hardly shifts
        // it; the very first is taken as it is.
        if (driftValid)
            d = positionDrift + 0.05 * (d - positionDrift);
        positionDrift = d;
        driftValid = true;

        // Only a host running ahead of the clock fails this test; one that lags gives a negative d
        // and still passes.
        const bool below = d < 0.5;
        if (below != driftBelowHalfSecond)
        {
            driftBelowHalfSecond = below;
            // The change is noted but not published: a flip at e = 2 reaches realtimePlayback from
            // e = 5 on, if no other flip comes between.
            driftStateSince = e;
        }
        else if (e - driftStateSince >= 3.0)
        {
            realtimePlayback.store (driftBelowHalfSecond);
        }
    }
    lastBlockSize.store (frames);

    if (blockPlaying && rate > 0.0)
        playedSeconds.store (playedSeconds.load() + frames / rate);

    // The publisher settles its display after the event; the block itself is measured.
    if (isTransportChange (old))
        transportEventPending.store (true);

    return old;
}
} // namespace zv
