/*
 * Takes MIDI bytes from ALSA sequencer ports and from in-process injection sources, wraps them as
 * packet lists and hands them to the read procedures of connected ports. The ALSA reader thread
 * and the injection senders only queue lists; one MIDI thread takes them off in order and calls
 * the procedures. A client must exist before its ports and a port before its connections, which
 * are looked up afresh for each list. The tables, the work queue and the delivery itself each have
 * their own lock, and the delivery lock is taken before the table lock.
 */
#include "platform/coremidi/CoreMIDI.h"

#include "platform/dispatch/Dispatch.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zv::coremidi
{
namespace
{
void quietAlsa (const char*, int, const char*, int, const char*, ...) {}

// Client 20, port 1 becomes 0x80001401. Connecting and disconnecting take both numbers back out of
// the reference with 8-bit masks, so no lookup table is needed.
constexpr MIDIObjectRef kAlsaTag = 0x80000000u;        // ALSA source: tag | client << 8 | port
constexpr MIDIObjectRef kInjectionTag = 0x40000000u;   // injection source: tag | number

struct Port
{
    MIDIClientRef client = 0;
    MIDIReadProc readProc = nullptr;
    void* refCon = nullptr;
    std::map<MIDIEndpointRef, void*> sources;   // connected sources and their connection refCons
    // Negative without a sequencer or when ALSA refused the port; such a port can still receive
    // from injection sources.
    int alsaPort = -1;
};

/** Everything of this process: clients, ports, injection sources, the MIDI thread. Never
    destroyed (ports may be disposed while statics go away at exit). */
class Registry
{
public:
    // The first call opens the sequencer and starts the threads; the language runs this
    // initialisation once even if several threads arrive together.
    static Registry& instance()
    {
        static auto* registry = new Registry();
        return *registry;
    }

    // Not recursive: code that holds it must not call another function here that locks it.
    std::mutex mutex;                       // the tables below
    // Recursive so that a read procedure can dispose a port on the MIDI thread, which already
    // holds it. Where both locks are needed this one comes first; the reverse order could deadlock
    // against deliver.
    std::recursive_mutex deliveryMutex;     // held while read procedures run
    std::set<MIDIClientRef> clients;
    std::map<MIDIPortRef, Port> ports;
    std::vector<std::pair<MIDIEndpointRef, std::string>> injectionSources;
    // Clients and ports draw from this one counter, so a client and a port do not share a number.
    MIDIObjectRef nextObject = 1;
    MIDIObjectRef nextInjection = 1;

    // Set in the constructor before the threads start and left alone afterwards, so it is read
    // without a lock.
    snd_seq_t* seq = nullptr;               // null: no sequencer on this machine
    int seqClient = -1;

    // Returns without waiting for delivery. With alsaPort at -1 the list goes to each port
    // connected to the source; from 0 up it goes only to the port with that ALSA number.
    void queue (MIDIEndpointRef source, std::vector<uint8_t> packetList, int alsaPort = -1)
    {
        {
            const std::lock_guard<std::mutex> lock (workMutex);
            work.push_back ({ source, std::move (packetList), alsaPort });
            ++queued;
        }
        wake.notify_all();
    }

    // One thread works the queue in order, so a count is enough to tell that earlier items are
    // done. With 5 queued and 3 delivered it waits for 5, and a sixth item added meanwhile does
    // not prolong the wait. Must not be called from a read procedure: the item in hand is counted
    // only after that procedure returns, so the wait would not end.
    void waitForDelivery()
    {
        std::unique_lock<std::mutex> lock (workMutex);
        const auto target = queued;
        done.wait (lock, [&] { return delivered >= target; });
    }

    bool onMidiThread() const { return std::this_thread::get_id() == midiThreadId; }

private:
    struct Item
    {
        MIDIEndpointRef source;
        std::vector<uint8_t> packets;
        int alsaPort;
    };

    Registry()
    {
        // Where there is no sequencer device the library would print why; not being there is
        // an ordinary state here.
        snd_lib_error_set_handler (&quietAlsa);
        // Non-blocking mode lets the inner loop of readSequencer end with an error once the input
        // is empty; a blocking read would hang there.
        if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) == 0)
        {
            snd_seq_set_client_name (seq, "ZelvorinCapture");
            seqClient = snd_seq_client_id (seq);
        }
        else
        {
            seq = nullptr;
        }
        // The detached threads go on using this object, which holds only as long as the registry
        // is never deleted.
        std::thread ([this] { run(); }).detach();
        if (seq != nullptr)
            std::thread ([this] { readSequencer(); }).detach();
    }

    void run()
    {
        dispatch::setCurrentThreadName ("zv.midi");
        midiThreadId = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock (workMutex);
        for (;;)
        {
            wake.wait (lock, [this] { return ! work.empty(); });
            auto item = std::move (work.front());
            work.pop_front();
            // Released during delivery so that read procedures and other threads can queue more
            // items meanwhile.
            lock.unlock();
            deliver (item);
            lock.lock();
            // Counted after the read procedures have returned, because waitForDelivery promises
            // finished deliveries, not started ones.
            ++delivered;
            done.notify_all();
        }
    }

    void deliver (const Item& item)
    {
        const std::lock_guard<std::recursive_mutex> delivering (deliveryMutex);
        // Targets are copied under the table lock and called after it is released, so a read
        // procedure can itself create, connect or disconnect ports without locking mutex twice.
        std::vector<std::tuple<MIDIReadProc, void*, void*>> targets;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            for (const auto& [ref, port] : ports)
            {
                // ALSA sends a separate copy of an event to each subscribed port. Without this
                // test, two ports connected to one source would each receive both copies.
                if (item.alsaPort >= 0 && port.alsaPort != item.alsaPort)
                    continue;
                // The connection is checked at delivery time, so a list queued before a disconnect
                // no longer reaches that port.
                const auto found = port.sources.find (item.source);
                if (found != port.sources.end() && port.readProc != nullptr)
                    targets.emplace_back (port.readProc, port.refCon, found->second);
            }
        }
        const auto* list = reinterpret_cast<const MIDIPacketList*> (item.packets.data());
        for (const auto& [proc, refCon, connRefCon] : targets)
            proc (list, refCon, connRefCon);
    }

    /** Events from connected ALSA sources, as raw MIDI bytes, one packet per event. */
    void readSequencer()
    {
        dispatch::setCurrentThreadName ("zv.midi.alsa");
        snd_midi_event_t* decoder = nullptr;
        if (snd_midi_event_new (1024, &decoder) < 0)
            return;
        // Turns running status off, so each decoded message carries its own status byte and a
        // packet can be read without knowing the one before.
        snd_midi_event_no_status (decoder, 1);
        const int count = snd_seq_poll_descriptors_count (seq, POLLIN);
        std::vector<pollfd> fds (static_cast<size_t> (std::max (count, 1)));
        for (;;)
        {
            snd_seq_poll_descriptors (seq, fds.data(), static_cast<unsigned> (fds.size()), POLLIN);
            // A timeout or a failed poll just starts another round.
            if (::poll (fds.data(), fds.size(), 500) <= 0)
                continue;
            snd_seq_event_t* event = nullptr;
            while (snd_seq_event_input (seq, &event) >= 0 && event != nullptr)
            {
                uint8_t bytes[1024];
                snd_midi_event_reset_decode (decoder);
                const long n = snd_midi_event_decode (decoder, bytes, sizeof (bytes), event);
                // Events with no MIDI byte form, such as subscription notices, decode to an error
                // and are dropped.
                if (n > 0)
                {
                    const auto source = kAlsaTag | static_cast<MIDIObjectRef> (event->source.client) << 8
                                        | static_cast<MIDIObjectRef> (event->source.port);
                    // Rounds up to whole packets: 300 bytes need (300 + 255) / 256 = 2 packets,
                    // filled with 256 and 44 bytes. The vector starts zeroed, so numPackets begins
                    // at 0 as MIDIPacketListAdd requires.
                    std::vector<uint8_t> list (packetListBytes ((static_cast<size_t> (n) + 255) / 256));
                    auto* packets = reinterpret_cast<MIDIPacketList*> (list.data());
                    for (long offset = 0; offset < n; offset += 256)
                        MIDIPacketListAdd (packets, list.size(), bytes + offset, static_cast<size_t> (std::min<long> (256, n - offset)));
                    queue (source, std::move (list), event->dest.port);
                }
                event = nullptr;
            }
        }
    }

    std::mutex workMutex;
    std::condition_variable wake, done;
    std::deque<Item> work;
    uint64_t queued = 0, delivered = 0;
    std::thread::id midiThreadId;
};

/** The ALSA sources now present, in the sequencer's order. */
std::vector<std::pair<MIDIEndpointRef, std::string>> alsaSources (Registry& r)
{
    std::vector<std::pair<MIDIEndpointRef, std::string>> result;
    if (r.seq == nullptr)
        return result;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca (&client);
    snd_seq_port_info_alloca (&port);
    // Starting from -1 makes the query return the first client; the port query below starts the
    // same way for each client.
    snd_seq_client_info_set_client (client, -1);
    while (snd_seq_query_next_client (r.seq, client) >= 0)
    {
        const int id = snd_seq_client_info_get_client (client);
        // Leaves out this process's own sequencer client and ALSA's system client, whose ports are
        // for timer and announcement events.
        if (id == r.seqClient || id == SND_SEQ_CLIENT_SYSTEM)
            continue;
        snd_seq_port_info_set_client (port, id);
        snd_seq_port_info_set_port (port, -1);
        while (snd_seq_query_next_port (r.seq, port) >= 0)
        {
            const auto caps = snd_seq_port_info_get_capability (port);
            // Both flags are needed: a port that is readable but does not allow read subscriptions
            // could not be connected.
            if ((caps & SND_SEQ_PORT_CAP_READ) == 0 || (caps & SND_SEQ_PORT_CAP_SUBS_READ) == 0)
                continue;
            const char* name = snd_seq_port_info_get_name (port);
            result.emplace_back (kAlsaTag | static_cast<MIDIObjectRef> (id) << 8
                                     | static_cast<MIDIObjectRef> (snd_seq_port_info_get_port (port)),
                                 name != nullptr ? name : "");
        }
    }
    return result;
}

std::vector<std::pair<MIDIEndpointRef, std::string>> allSources (Registry& r)
{
    // The sequencer query touches none of the guarded tables, so the lock is taken only for the
    // injection sources.
    auto sources = alsaSources (r);
    const std::lock_guard<std::mutex> lock (r.mutex);
    sources.insert (sources.end(), r.injectionSources.begin(), r.injectionSources.end());
    return sources;
}
} // namespace

const MIDIPacket* MIDIPacketNext (const MIDIPacket* packet) noexcept
{
    // Each packet starts on the alignment of its time stamp: right behind the previous one's
    // data, rounded up. A full packet ends exactly there, so packetListBytes still holds.
    const auto end = reinterpret_cast<uintptr_t> (packet) + offsetof (MIDIPacket, data) + packet->length;
    constexpr uintptr_t align = alignof (MIDIPacket);
    // With 8-byte alignment the data begins at byte 10. A packet of 3 bytes ends at 13 and the
    // next starts at 16; a full one ends at 266 and the next starts at 272, the size of
    // MIDIPacket.
    return reinterpret_cast<const MIDIPacket*> ((end + align - 1) & ~(align - 1));
}

// Finds the end by walking the packets already counted, so numPackets must be valid on entry, 0
// for a new list. On false the list is unchanged.
bool MIDIPacketListAdd (MIDIPacketList* list, size_t capacity, const uint8_t* bytes, size_t size) noexcept
{
    if (list == nullptr || size > 256 || capacity < sizeof (MIDIPacketList))
        return false;
    const MIDIPacket* next = &list->packet[0];
    for (uint32_t i = 0; i < list->numPackets; ++i)
        next = MIDIPacketNext (next);
    const auto used = static_cast<size_t> (reinterpret_cast<const uint8_t*> (next) - reinterpret_cast<const uint8_t*> (list));
    // In a buffer for two full packets (280 + 272 = 552 bytes) the second starts at 280 and needs
    // 280 + 10 + 256 = 546, so it fits; a third would start at 552 and is refused.
    if (used + offsetof (MIDIPacket, data) + size > capacity)
        return false;
    auto* packet = const_cast<MIDIPacket*> (next);
    packet->timeStamp = 0;
    packet->length = static_cast<uint16_t> (size);
    // An empty packet may come with a null pointer, which must not reach memcpy.
    if (size > 0)
        std::memcpy (packet->data, bytes, size);
    ++list->numPackets;
    return true;
}

OSStatus MIDIClientCreate (const std::string&, MIDIClientRef* outClient)
{
    if (outClient == nullptr)
        return kMIDIUnknownError;
    auto& r = Registry::instance();
    const std::lock_guard<std::mutex> lock (r.mutex);
    *outClient = r.nextObject++;
    r.clients.insert (*outClient);
    return noErr;
}

OSStatus MIDIClientDispose (MIDIClientRef client)
{
    auto& r = Registry::instance();
    // References are gathered first and disposed after the lock is released: MIDIPortDispose locks
    // mutex itself, takes the delivery lock before it, and erases from the map being walked here.
    std::vector<MIDIPortRef> owned;
    {
        const std::lock_guard<std::mutex> lock (r.mutex);
        if (r.clients.erase (client) == 0)
            return kMIDIInvalidClient;
        for (const auto& [ref, port] : r.ports)
            if (port.client == client)
                owned.push_back (ref);
    }
    for (auto ref : owned)
        MIDIPortDispose (ref);
    return noErr;
}

size_t MIDIGetNumberOfSources()
{
    return allSources (Registry::instance()).size();
}

// The list is rebuilt on each call, so an index can mean another source once devices or injection
// sources come or go. Keep the reference rather than the index; 0 means out of range.
MIDIEndpointRef MIDIGetSource (size_t index)
{
    const auto sources = allSources (Registry::instance());
    return index < sources.size() ? sources[index].first : 0;
}

// Looks through sources only, so a client or port reference gives kMIDIObjectNotFound.
OSStatus MIDIObjectGetName (MIDIObjectRef object, std::string& outName)
{
    for (const auto& [ref, name] : allSources (Registry::instance()))
        if (ref == object)
        {
            if (name.empty())
                return kMIDIObjectNotFound;
            outName = name;
            return noErr;
        }
    return kMIDIObjectNotFound;
}

OSStatus MIDIInputPortCreate (MIDIClientRef client, const std::string& name, MIDIReadProc readProc, void* refCon,
                              MIDIPortRef* outPort)
{
    if (outPort == nullptr || readProc == nullptr)
        return kMIDIUnknownError;
    auto& r = Registry::instance();
    const std::lock_guard<std::mutex> lock (r.mutex);
    if (r.clients.count (client) == 0)
        return kMIDIInvalidClient;
    Port port;
    port.client = client;
    port.readProc = readProc;
    port.refCon = refCon;
    // A failure here does not fail the call; it leaves alsaPort negative, and connecting an ALSA
    // source to this port is then refused.
    if (r.seq != nullptr)
        port.alsaPort = snd_seq_create_simple_port (r.seq, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    *outPort = r.nextObject++;
    r.ports.emplace (*outPort, std::move (port));
    return noErr;
}

OSStatus MIDIPortConnectSource (MIDIPortRef portRef, MIDIEndpointRef source, void* connRefCon)
{
    auto& r = Registry::instance();
    const std::lock_guard<std::mutex> lock (r.mutex);
    const auto found = r.ports.find (portRef);
    if (found == r.ports.end())
        return kMIDIInvalidPort;
    if ((source & kAlsaTag) != 0)
    {
        if (r.seq == nullptr || found->second.alsaPort < 0)
            return kMIDIObjectNotFound;
        // Subscribes before the connection is recorded, so a refusal leaves the table as it was.
        // An event arriving in between is not lost: deliver needs the mutex held here before it
        // can look for the connection.
        if (snd_seq_connect_from (r.seq, found->second.alsaPort, static_cast<int> ((source >> 8) & 0xFF),
                                  static_cast<int> (source & 0xFF))
            < 0)
            return kMIDIUnknownError;
    }
    else if (std::none_of (r.injectionSources.begin(), r.injectionSources.end(),
                           [source] (const auto& s) { return s.first == source; }))
    {
        return kMIDIObjectNotFound;
    }
    // Connecting an injection source a second time replaces its refCon.
    found->second.sources[source] = connRefCon;
    return noErr;
}

OSStatus MIDIPortDisconnectSource (MIDIPortRef portRef, MIDIEndpointRef source)
{
    auto& r = Registry::instance();
    const std::lock_guard<std::mutex> lock (r.mutex);
    const auto found = r.ports.find (portRef);
    if (found == r.ports.end())
        return kMIDIInvalidPort;
    if (found->second.sources.erase (source) == 0)
        return kMIDINoConnection;
    if ((source & kAlsaTag) != 0 && r.seq != nullptr && found->second.alsaPort >= 0)
        snd_seq_disconnect_from (r.seq, found->second.alsaPort, static_cast<int> ((source >> 8) & 0xFF),
                                 static_cast<int> (source & 0xFF));
    return noErr;
}

OSStatus MIDIPortDispose (MIDIPortRef portRef)
{
    auto& r = Registry::instance();
    // A delivery under way finishes first (the MIDI thread itself holds the lock already).
    const std::lock_guard<std::recursive_mutex> delivering (r.deliveryMutex);
    const std::lock_guard<std::mutex> lock (r.mutex);
    const auto found = r.ports.find (portRef);
    if (found == r.ports.end())
        return kMIDIInvalidPort;
    // Deleting the sequencer port also ends its ALSA subscriptions, so the sources need no
    // separate disconnect.
    if (r.seq != nullptr && found->second.alsaPort >= 0)
        snd_seq_delete_simple_port (r.seq, found->second.alsaPort);
    r.ports.erase (found);
    return noErr;
}

MIDIEndpointRef MIDIInjectionSourceCreate (const std::string& name)
{
    auto& r = Registry::instance();
    const std::lock_guard<std::mutex> lock (r.mutex);
    // Numbers are not handed out again after a dispose, so a list still queued for an old source
    // cannot turn up under a new one.
    const MIDIEndpointRef ref = kInjectionTag | r.nextInjection++;
    r.injectionSources.emplace_back (ref, name);
    return ref;
}

OSStatus MIDIInjectionSourceDispose (MIDIEndpointRef source)
{
    auto& r = Registry::instance();
    const std::lock_guard<std::mutex> lock (r.mutex);
    const auto before = r.injectionSources.size();
    r.injectionSources.erase (std::remove_if (r.injectionSources.begin(), r.injectionSources.end(),
                                              [source] (const auto& s) { return s.first == source; }),
                              r.injectionSources.end());
    // Also drops the connections, so lists from this source that are still queued reach no port.
    for (auto& [ref, port] : r.ports)
        port.sources.erase (source);
    return r.injectionSources.size() < before ? noErr : kMIDIObjectNotFound;
}

// Copies the list, so the caller can reuse its buffer on return. The source is not checked: a list
// for an unknown one is still queued and counted but finds no connected port.
OSStatus MIDIInjectionSourceSend (MIDIEndpointRef source, const MIDIPacketList* packets)
{
    if (packets == nullptr)
        return kMIDIUnknownError;
    // Up to the end of the last packet's data: the caller's buffer need not hold the padding
    // that would align a packet after it.
    const auto* base = reinterpret_cast<const uint8_t*> (packets);
    const MIDIPacket* packet = &packets->packet[0];
    size_t size = offsetof (MIDIPacketList, packet);
    for (uint32_t i = 0; i < packets->numPackets; ++i)
    {
        // Two packets of 3 bytes start at 8 and 24, so the size ends up as 24 + 10 + 3 = 37. An
        // empty list keeps the 8 bytes of its header.
        size = static_cast<size_t> (reinterpret_cast<const uint8_t*> (packet) - base) + offsetof (MIDIPacket, data) + packet->length;
        packet = MIDIPacketNext (packet);
    }
    // At least a whole MIDIPacketList, zero-filled behind the copied bytes, because the read
    // procedures see the buffer as that type.
    std::vector<uint8_t> copy (std::max (size, sizeof (MIDIPacketList)));
    std::memcpy (copy.data(), packets, size);
    Registry::instance().queue (source, std::move (copy));
    return noErr;
}

OSStatus MIDIInjectionSourceSendBytes (MIDIEndpointRef source, const uint8_t* bytes, size_t size)
{
    // 600 bytes become 3 packets of 256, 256 and 88. Splitting goes by size alone, so a message
    // can continue in the next packet.
    const size_t count = std::max<size_t> (1, (size + 255) / 256);
    std::vector<uint8_t> list (packetListBytes (count));
    auto* packets = reinterpret_cast<MIDIPacketList*> (list.data());
    // Empty input still passes through once and sends one packet of length 0.
    for (size_t offset = 0; offset < size || (offset == 0 && size == 0); offset += 256)
    {
        MIDIPacketListAdd (packets, list.size(), bytes + offset, std::min<size_t> (256, size - offset));
        if (size == 0)
            break;
    }
    Registry::instance().queue (source, std::move (list));
    return noErr;
}

void MIDIWaitForDelivery()
{
    Registry::instance().waitForDelivery();
}

bool MIDIHasSequencer()
{
    return Registry::instance().seq != nullptr;
}
} // namespace zv::coremidi
