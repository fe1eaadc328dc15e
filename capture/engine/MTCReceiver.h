#pragma once

#include "link/MidiTimecode.h"
#include "platform/coremidi/CoreMIDI.h"
#include "platform/dispatch/MainQueue.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// MIDI timecode for the capture engine from one MIDI source chosen by name: full-frame messages
// and quarter-frame sequences are decoded into an SMPTETime, kept under the receiver's lock for
// the engine's send ticks (the timecode packet and the loudness packet's timecode position), and
// every new time is reported on the main queue. One MIDI client for the life of the receiver,
// one input port while a source is open; the read callback runs on the MIDI thread.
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

    /** Creates the MIDI client "com.zelvorin.mtc". */
    MTCReceiver();
    ~MTCReceiver();

    MTCReceiver (const MTCReceiver&) = delete;
    MTCReceiver& operator= (const MTCReceiver&) = delete;

    /** Closes, then opens the first source of that name; false (and closed) when there is no
        client, no such source or no port. Main thread. */
    bool open (const std::string& sourceName);

    /** Disconnects and disposes the port; the last time stays. Main thread. */
    void close();

    /** A source is open. */
    bool isOpen() const noexcept { return inputPort.load() != 0 && sourceEndpoint.load() != 0; }

    /** The names of the MIDI sources now present (sources without a name are left out). */
    static std::vector<std::string> sourceNames();

    /** The last decoded time, read whole under the lock. */
    SMPTETime committed() const;

    /** Arrival of the last quarter frame (the distant past before any). */
    Clock::time_point lastQFTime() const noexcept { return Clock::time_point (Clock::duration (lastQuarterFrame.load())); }
    /** True when a quarter frame arrived less than `seconds` before `now`; false before the
        first one (whose time is no time at all, so nothing is subtracted from it). */
    bool quarterFrameWithin (Clock::time_point now, double seconds) const noexcept
    {
        const Clock::rep last = lastQuarterFrame.load();
        if (last == kNoQuarterFrame)
            return false;
        return std::chrono::duration<double> (now - Clock::time_point (Clock::duration (last))).count() < seconds;
    }

    /** The read callback's body: every packet of the list, in order. */
    void handlePacketList (const coremidi::MIDIPacketList* packets);

    /** Name of the open source, "" when closed (main thread). */
    std::string openDeviceName;

    /** Called on the main queue after every decoded time. */
    std::function<void (const SMPTETime&)> onChange;

private:
    static void readProc (const coremidi::MIDIPacketList* packets, void* refCon, void* connRefCon);
    void handleBytes (const uint8_t* bytes, size_t size);
    void commit (const link::MidiTimecodeTime& time, bool reset);
    void resetDecoding();

    coremidi::MIDIClientRef midiClient = 0;
    std::atomic<coremidi::MIDIPortRef> inputPort { 0 };
    std::atomic<coremidi::MIDIEndpointRef> sourceEndpoint { 0 };

    mutable std::mutex lock;
    SMPTETime current;

    // The MIDI thread's decoding state (reset by open and close while no callback runs).
    link::QuarterFrameAssembler quarterFrames;
    std::vector<uint8_t> sysexBuf;
    bool inSysEx = false;
    static constexpr Clock::rep kNoQuarterFrame = Clock::time_point::min().time_since_epoch().count();
    std::atomic<Clock::rep> lastQuarterFrame { kNoQuarterFrame };

    dispatch::Lifetime life;
};
} // namespace zv::capture
