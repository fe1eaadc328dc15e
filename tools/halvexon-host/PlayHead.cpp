/*
 * Simulates the host's side of playback: where the timeline stands, when it jumps, stops or
 * starts, and how long each block is. PlayHead freezes a snapshot in beginBlock, which getPosition
 * returns until the next beginBlock, while endBlock moves the position on. Loop wrapping needs its
 * caller to limit blocks with framesBeforeLoopEnd and to call wrapAtLoopEnd after endBlock.
 * TransportSchedule changes the same play head between blocks, and BlockSizeSequence cycles
 * through a fixed pattern.
 */
#include "tools/halvexon-host/PlayHead.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zv::host
{
PlayHead::PlayHead (double rate, FrameRate frames, double tempo)
    : sampleRate (rate), frameRate (frames), bpm (tempo)
{
}

void PlayHead::beginBlock (uint64_t hostTimeNs) noexcept
{
    const auto seconds = static_cast<double> (position) / sampleRate;
    const auto ppq = seconds * bpm / 60.0;
    constexpr int beatsPerBar = 4;

    PositionInfo info;
    info.setTimeInSamples (position);
    info.setTimeInSeconds (seconds);
    info.setBpm (bpm);
    info.setTimeSignature (TimeSignature { beatsPerBar, 4 });
    info.setPpqPosition (ppq);
    // floor keeps bars right before zero too. At 120 bpm and 48 kHz, sample 96000 is 2 s, beat 4,
    // bar 1; sample -24000 is beat -1, in bar -1, which starts at beat -4.
    info.setPpqPositionOfLastBarStart (std::floor (ppq / beatsPerBar) * beatsPerBar);
    info.setBarCount (static_cast<int64_t> (std::floor (ppq / beatsPerBar)));
    info.setFrameRate (frameRate);
    info.setEditOriginTime (0.0);
    info.setHostTimeNs (hostTimeNs);
    info.setIsPlaying (playing);
    info.setIsRecording (false);
    info.setIsLooping (wrapsLeft > 0);
    if (wrapsLeft > 0)
        info.setLoopPoints (LoopPoints { static_cast<double> (loopFrom) / sampleRate * bpm / 60.0,
                                         static_cast<double> (loopTo) / sampleRate * bpm / 60.0 });
    current = info;
}

void PlayHead::setLoop (int64_t from, int64_t to, int times) noexcept
{
    loopFrom = from;
    // Keeps the loop at least one frame long.
    loopTo = std::max (from + 1, to);
    // The first pass needs no wrap, so 3 times means 2 wraps, and 1 or less leaves the loop off.
    // The last pass is therefore reported as not looping.
    wrapsLeft = std::max (0, times - 1);
}

int64_t PlayHead::framesBeforeLoopEnd() const noexcept
{
    if (wrapsLeft > 0 && playing && position >= loopFrom && position < loopTo)
        return loopTo - position;
    return std::numeric_limits<int64_t>::max();
}

bool PlayHead::wrapAtLoopEnd() noexcept
{
    // The test is for equality, so a block that ran past loopTo would miss the wrap and playback
    // would go on beyond the loop.
    if (wrapsLeft <= 0 || ! playing || position != loopTo)
        return false;
    position = loopFrom;
    --wrapsLeft;
    return true;
}

void PlayHead::endBlock (int numFrames) noexcept
{
    if (playing)
        position += numFrames;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> PlayHead::getPosition() const
{
    return current;
}

//==============================================================================
TransportSchedule::TransportSchedule (std::vector<TransportEvent> events) : sorted (std::move (events))
{
    std::stable_sort (sorted.begin(), sorted.end(),
                      [] (const TransportEvent& a, const TransportEvent& b) { return a.atFrame < b.atFrame; });
}

std::pair<size_t, size_t> TransportSchedule::applyDue (int64_t deliveredFrames, PlayHead& head) noexcept
{
    const auto first = next;
    // next only moves forward, so an event is applied once, and several due events are applied in
    // one call. When nothing is due, the returned range is empty.
    for (; next < sorted.size() && sorted[next].atFrame <= deliveredFrames; ++next)
    {
        const auto& event = sorted[next];
        switch (event.kind)
        {
            case TransportEvent::Kind::jump: head.jumpTo (event.toSample); break;
            case TransportEvent::Kind::stop: head.setPlaying (false); break;
            case TransportEvent::Kind::start: head.setPlaying (true); break;
        }
    }
    return { first, next };
}

bool TransportSchedule::startPending() const noexcept
{
    return std::any_of (sorted.begin() + static_cast<std::ptrdiff_t> (next), sorted.end(),
                        [] (const TransportEvent& e) { return e.kind == TransportEvent::Kind::start; });
}

//==============================================================================
BlockSizeSequence::BlockSizeSequence (std::vector<int> pattern) : sizes (std::move (pattern))
{
    // next() indexes the pattern and takes a remainder by its size, so an empty one must be
    // refused here.
    if (sizes.empty() || std::any_of (sizes.begin(), sizes.end(), [] (int s) { return s <= 0; }))
        throw std::invalid_argument ("block sizes must be positive");
    largest = *std::max_element (sizes.begin(), sizes.end());
}

int BlockSizeSequence::next() noexcept
{
    const auto size = sizes[index];
    // A pattern of 64 and 128 yields 64, 128, 64, 128 and so on.
    index = (index + 1) % sizes.size();
    return size;
}
} // namespace zv::host
