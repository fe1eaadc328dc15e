/*
 * Turns raw MIDI bytes into SMPTE times. Bytes go from readProc through handlePacketList to
 * handleBytes, which decodes full-frame messages itself and hands quarter-frame data to
 * quarterFrames; either way a finished time reaches commit, which stores it under the lock and
 * posts it to the main queue. The decoding state carries over between packets and has no lock, so
 * open and close touch it only while no port can deliver callbacks.
 */
#include "capture/engine/MTCReceiver.h"

#include <cstdio>

namespace zv::capture
{
namespace
{
constexpr size_t maxSysEx = 512;   // a full frame has 10 bytes: anything this long is not one
}

std::string SMPTETime::text() const
{
    if (! valid)
        return "--:--:--:--";
    // Four ints of up to 11 characters, three colons and the terminator come to exactly 48, so
    // even out-of-range fields fit.
    char buffer[48];
    std::snprintf (buffer, sizeof (buffer), "%02d:%02d:%02d:%02d", hours, minutes, seconds, frames);
    return buffer;
}

double SMPTETime::positionSeconds() const noexcept
{
    // 01:00:10:12 at 25 fps gives 3600 + 0 + 10 + 0.48 = 3610.48. A rate of zero drops the frame
    // part instead of dividing by it.
    return hours * 3600.0 + minutes * 60.0 + seconds + (fps > 0.0 ? frames / fps : 0.0);
}

MTCReceiver::MTCReceiver()
{
    // On failure the receiver still exists, but the zero client makes every later open return
    // false.
    if (coremidi::MIDIClientCreate ("com.zelvorin.mtc", &midiClient) != coremidi::noErr)
        midiClient = 0;
    sysexBuf.reserve (maxSysEx);
}

MTCReceiver::~MTCReceiver()
{
    // Blocks queued by commit hold a weak reference to life and check it before they touch this
    // object, so it is ended before anything else is torn down.
    life.end();
    close();
    if (midiClient != 0)
        coremidi::MIDIClientDispose (midiClient);
}

std::vector<std::string> MTCReceiver::sourceNames()
{
    std::vector<std::string> names;
    const auto count = coremidi::MIDIGetNumberOfSources();
    for (size_t i = 0; i < count; ++i)
    {
        std::string name;
        if (coremidi::MIDIObjectGetName (coremidi::MIDIGetSource (i), name) == coremidi::noErr)
            names.push_back (name);
    }
    return names;
}

bool MTCReceiver::open (const std::string& sourceName)
{
    close();
    if (midiClient == 0)
        return false;

    coremidi::MIDIEndpointRef source = 0;
    const auto count = coremidi::MIDIGetNumberOfSources();
    // The first match ends the loop, so of several sources with one name the lowest index is
    // opened.
    for (size_t i = 0; i < count && source == 0; ++i)
    {
        std::string name;
        const auto candidate = coremidi::MIDIGetSource (i);
        if (coremidi::MIDIObjectGetName (candidate, name) == coremidi::noErr && name == sourceName)
            source = candidate;
    }
    if (source == 0)
        return false;

    // Nothing is connected yet, so no callback can overlap the reset.
    resetDecoding();
    coremidi::MIDIPortRef port = 0;
    if (coremidi::MIDIInputPortCreate (midiClient, "MTCIn", &MTCReceiver::readProc, this, &port) != coremidi::noErr)
        return false;
    coremidi::MIDIPortConnectSource (port, source, nullptr);
    inputPort.store (port);
    sourceEndpoint.store (source);
    openDeviceName = sourceName;
    return true;
}

void MTCReceiver::close()
{
    // The exchange makes isOpen false before teardown starts, and a repeated close finds 0 and
    // skips the port calls.
    if (const auto port = inputPort.exchange (0); port != 0)
    {
        if (const auto source = sourceEndpoint.load(); source != 0)
            coremidi::MIDIPortDisconnectSource (port, source);
        // Once disposed, no callback runs or will run: the reset below overlaps none.
        coremidi::MIDIPortDispose (port);
    }
    sourceEndpoint.store (0);
    openDeviceName.clear();
    resetDecoding();
}

void MTCReceiver::resetDecoding()
{
    quarterFrames.reset();
    sysexBuf.clear();
    inSysEx = false;
}

SMPTETime MTCReceiver::committed() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return current;
}

void MTCReceiver::readProc (const coremidi::MIDIPacketList* packets, void* refCon, void*)
{
    if (refCon != nullptr)
        static_cast<MTCReceiver*> (refCon)->handlePacketList (packets);
}

void MTCReceiver::handlePacketList (const coremidi::MIDIPacketList* packets)
{
    if (packets == nullptr)
        return;
    const auto* packet = &packets->packet[0];
    for (uint32_t i = 0; i < packets->numPackets; ++i)
    {
        if (packet->length > 0)
            handleBytes (packet->data, std::min<size_t> (packet->length, 256));
        packet = coremidi::MIDIPacketNext (packet);
    }
}

void MTCReceiver::handleBytes (const uint8_t* bytes, size_t size)
{
    // inSysEx and sysexBuf outlive the call, so a system-exclusive message split over several
    // packets is still put together.
    for (size_t i = 0; i < size; ++i)
    {
        const uint8_t b = bytes[i];
        if (b >= 0xF8)
            continue;   // real-time messages leave a system-exclusive message alone
        if (b == 0xF0)
        {
            inSysEx = true;
            sysexBuf.assign (1, 0xF0);
            continue;
        }
        if (b == 0xF7)
        {
            if (inSysEx)
            {
                sysexBuf.push_back (0xF7);
                // The decoder gets the whole message with its F0 and F7. If it is not a full
                // frame, control falls through to the clean-up below and the bytes are dropped.
                if (const auto time = link::decodeFullFrame (sysexBuf.data(), sysexBuf.size()))
                {
                    inSysEx = false;
                    sysexBuf.clear();
                    commit (*time, true);
                    continue;
                }
            }
            inSysEx = false;
            sysexBuf.clear();
            continue;
        }
        // Data bytes count only inside a system-exclusive message; those of other messages are
        // ignored here.
        if (b < 0x80)
        {
            if (inSysEx)
            {
                if (sysexBuf.size() < maxSysEx)
                    sysexBuf.push_back (b);
                else
                {
                    inSysEx = false;   // no full frame is this long
                    sysexBuf.clear();
                }
            }
            continue;
        }
        // Any other status byte cancels a system-exclusive message.
        inSysEx = false;
        sysexBuf.clear();
        if (b == 0xF1 && i + 1 < size)
        {
            const uint8_t data = bytes[++i];
            // Stamped for each quarter frame, before it is known whether it completes a time, so
            // quarterFrameWithin sees running timecode between commits. Full frames leave the
            // stamp alone.
            lastQuarterFrame.store (Clock::now().time_since_epoch().count());
            if (const auto time = quarterFrames.add (data))
                commit (*time, false);
        }
    }
}

void MTCReceiver::commit (const link::MidiTimecodeTime& t, bool reset)
{
    SMPTETime time { t.hours, t.minutes, t.seconds, t.frames, link::fpsForRateCode (t.rateCode), true };
    {
        const std::lock_guard<std::mutex> guard (lock);
        current = time;
    }
    // A full frame gives a complete time at once, so quarter frames gathered before it are
    // discarded and cannot mix with those that follow. Times built from quarter frames leave the
    // assembler's state running.
    if (reset)
        resetDecoding();
    // The time is captured by value, so each callback reports its own time even if a newer one has
    // been committed since. The lock is already released, so onChange may call committed.
    dispatch::main::async ([weak = life.weak(), this, time] {
        if (auto alive = weak.lock())
            if (onChange)
                onChange (time);
    });
}
} // namespace zv::capture
