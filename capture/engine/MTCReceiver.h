#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// MIDI timecode for the capture engine: the last decoded time (under the receiver's lock), the
// arrival time of the last quarter frame and whether a source is open. The engine's send ticks
// read these three; the timecode packet and the loudness packet's timecode position come from
// them.
namespace zv::capture
{
struct SMPTETime
{
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int frames = 0;
    double fps = 25.0;
    bool valid = false;

    /** "01:02:03:04" when valid, else "--:--:--:--". */
    std::string text() const;

    /** The position in seconds: hours x 3600 + minutes x 60 + seconds + frames / fps. */
    double positionSeconds() const noexcept;
};

class MTCReceiver
{
public:
    using Clock = std::chrono::steady_clock;

    MTCReceiver() = default;
    virtual ~MTCReceiver() = default;

    MTCReceiver (const MTCReceiver&) = delete;
    MTCReceiver& operator= (const MTCReceiver&) = delete;

    /** A source is open. */
    virtual bool isOpen() const noexcept { return openForTesting.load(); }

    /** The last decoded time, read whole under the lock. */
    SMPTETime committed() const;

    /** Arrival of the last quarter frame (the distant past before any). */
    Clock::time_point lastQFTime() const noexcept { return Clock::time_point (Clock::duration (lastQuarterFrame.load())); }

    /** Stores a decoded time under the lock. */
    void commit (const SMPTETime& time);

    /** Notes the arrival of a quarter frame. */
    void noteQuarterFrame (Clock::time_point at) noexcept { lastQuarterFrame.store (at.time_since_epoch().count()); }

    /** Tests without a MIDI source: the receiver counts as open. */
    void setOpenForTesting (bool open) noexcept { openForTesting.store (open); }

private:
    mutable std::mutex lock;
    SMPTETime current;
    std::atomic<Clock::rep> lastQuarterFrame { Clock::time_point::min().time_since_epoch().count() };
    std::atomic<bool> openForTesting { false };
};
} // namespace zv::capture
