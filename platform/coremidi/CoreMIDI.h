#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// MIDI sources, clients and input ports in the shape of the system MIDI service the capture
// application was written against, backed by the ALSA sequencer: every readable, subscribable
// sequencer port of another client is a source, named by its port name; an input port is a
// sequencer port of this process that sources are connected to, and its read procedure receives
// packet lists on the MIDI thread. A machine without a sequencer device simply has no ALSA
// sources.
//
// Injection sources are sources of this process's own, for tests and tools: bytes sent into one
// reach every input port connected to it, on the MIDI thread, exactly as a device's would.
namespace zv::coremidi
{
using OSStatus = int32_t;
using MIDIObjectRef = uint32_t;
using MIDIClientRef = MIDIObjectRef;
using MIDIPortRef = MIDIObjectRef;
using MIDIEndpointRef = MIDIObjectRef;

constexpr OSStatus noErr = 0;
constexpr OSStatus kMIDIInvalidClient = -10830;
constexpr OSStatus kMIDIInvalidPort = -10831;
constexpr OSStatus kMIDIObjectNotFound = -10842;
constexpr OSStatus kMIDIUnknownError = -10844;
constexpr OSStatus kMIDINoConnection = -10833;

/** One MIDI packet: up to 256 bytes of one or more messages. */
struct MIDIPacket
{
    uint64_t timeStamp = 0;
    uint16_t length = 0;
    uint8_t data[256] {};
};

/** Packets follow each other, each right behind the previous one's data, rounded up to the
    packet's alignment. */
struct MIDIPacketList
{
    uint32_t numPackets = 0;
    MIDIPacket packet[1];
};

/** The packet behind this one in its list (aligned as a packet). */
const MIDIPacket* MIDIPacketNext (const MIDIPacket* packet) noexcept;

/** Room for a packet list of up to `packets` full packets. */
constexpr size_t packetListBytes (size_t packets) noexcept
{
    return sizeof (MIDIPacketList) + (packets > 0 ? packets - 1 : 0) * sizeof (MIDIPacket);
}

/** Appends one packet of bytes (at most 256) to a list built in a buffer of `capacity` bytes;
    false when it does not fit. */
bool MIDIPacketListAdd (MIDIPacketList* list, size_t capacity, const uint8_t* bytes, size_t size) noexcept;

using MIDIReadProc = void (*) (const MIDIPacketList* packets, void* readProcRefCon, void* srcConnRefCon);

OSStatus MIDIClientCreate (const std::string& name, MIDIClientRef* outClient);
OSStatus MIDIClientDispose (MIDIClientRef client);

/** The sources now present: ALSA's readable ports first (in the sequencer's order), then the
    injection sources (in the order they were made). */
size_t MIDIGetNumberOfSources();
MIDIEndpointRef MIDIGetSource (size_t index);

/** The name property of a source; kMIDIObjectNotFound when it has none or does not exist. */
OSStatus MIDIObjectGetName (MIDIObjectRef object, std::string& outName);

OSStatus MIDIInputPortCreate (MIDIClientRef client, const std::string& name, MIDIReadProc readProc, void* refCon,
                              MIDIPortRef* outPort);
OSStatus MIDIPortConnectSource (MIDIPortRef port, MIDIEndpointRef source, void* connRefCon);
OSStatus MIDIPortDisconnectSource (MIDIPortRef port, MIDIEndpointRef source);

/** Disposes the port; once this returns its read procedure is never called again (a call under
    way on the MIDI thread is waited for, unless this is that call). */
OSStatus MIDIPortDispose (MIDIPortRef port);

// Injection sources.
MIDIEndpointRef MIDIInjectionSourceCreate (const std::string& name);
OSStatus MIDIInjectionSourceDispose (MIDIEndpointRef source);

/** Queues a packet list for the ports connected to the source; delivered on the MIDI thread. */
OSStatus MIDIInjectionSourceSend (MIDIEndpointRef source, const MIDIPacketList* packets);

/** The same for one packet of bytes (longer input goes as several packets of 256). */
OSStatus MIDIInjectionSourceSendBytes (MIDIEndpointRef source, const uint8_t* bytes, size_t size);

/** Waits until everything queued for delivery so far has been delivered (tests). */
void MIDIWaitForDelivery();

/** True when the ALSA sequencer could be opened. */
bool MIDIHasSequencer();
} // namespace zv::coremidi
