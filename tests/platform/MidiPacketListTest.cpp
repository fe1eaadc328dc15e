// Packet lists as the MIDI layer builds and walks them: packets of any length follow each other
// on the packet's alignment, a list fills its buffer exactly, and a list handed over in a buffer
// that ends with the last packet's data is copied without reading past it.
#include "platform/coremidi/CoreMIDI.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace zv::coremidi
{
namespace
{
/** Byte i of packet k. */
uint8_t byteOf (size_t k, size_t i) { return static_cast<uint8_t> (0x10 * (k + 1) + i); }

// Adds one packet per length, filled from byteOf, to a list in a buffer of capacity bytes.
// allAdded ends up true only if every packet fitted.
std::vector<uint8_t> buildList (const std::vector<size_t>& lengths, size_t capacity, bool& allAdded)
{
    // The vector's zero fill makes this an empty list, numPackets 0, before the first add.
    std::vector<uint8_t> buffer (capacity);
    auto* list = reinterpret_cast<MIDIPacketList*> (buffer.data());
    allAdded = true;
    for (size_t k = 0; k < lengths.size(); ++k)
    {
        std::vector<uint8_t> bytes (lengths[k]);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = byteOf (k, i);
        // The add stands left of &&, so it is still called for later packets after one has failed,
        // while allAdded stays false.
        allAdded = MIDIPacketListAdd (list, buffer.size(), bytes.data(), bytes.size()) && allAdded;
    }
    return buffer;
}

TEST (MidiPacketList, PacketsOfAnyLengthAreAlignedAndReadBack)
{
    // Odd lengths make the next packet need padding, 0 gives a packet without data, and 256 fills
    // a packet.
    const std::vector<std::vector<size_t>> cases { { 3, 2 }, { 1, 1, 1, 1 }, { 0, 5, 0 }, { 256, 3 }, { 7, 256, 1, 255 } };
    for (const auto& lengths : cases)
    {
        bool added = false;
        auto buffer = buildList (lengths, packetListBytes (lengths.size()), added);
        ASSERT_TRUE (added) << lengths.size();
        const auto* list = reinterpret_cast<const MIDIPacketList*> (buffer.data());
        ASSERT_EQ (list->numPackets, lengths.size());
        const MIDIPacket* packet = &list->packet[0];
        // The step after the last packet yields an address that is never read, since k ends the
        // loop first.
        for (size_t k = 0; k < lengths.size(); ++k, packet = MIDIPacketNext (packet))
        {
            EXPECT_EQ (reinterpret_cast<uintptr_t> (packet) % alignof (MIDIPacket), 0u) << k;
            ASSERT_EQ (packet->length, lengths[k]);
            for (size_t i = 0; i < lengths[k]; ++i)
                ASSERT_EQ (packet->data[i], byteOf (k, i)) << k << " " << i;
        }
    }

    // A buffer for n full packets takes n, and no more.
    bool added = false;
    (void) buildList ({ 256, 256, 256 }, packetListBytes (2), added);
    EXPECT_FALSE (added);
    (void) buildList ({ 256, 256 }, packetListBytes (2), added);
    EXPECT_TRUE (added);
}

// What readProc gathers through its refCon. The mutex guards bytes and lists, which the test reads
// while delivery may run on another thread.
struct Received
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<uint8_t> bytes;
    uint32_t lists = 0;
};

void readProc (const MIDIPacketList* packets, void* refCon, void*)
{
    auto& r = *static_cast<Received*> (refCon);
    const std::lock_guard<std::mutex> lock (r.mutex);
    const MIDIPacket* packet = &packets->packet[0];
    for (uint32_t k = 0; k < packets->numPackets; ++k, packet = MIDIPacketNext (packet))
        r.bytes.insert (r.bytes.end(), packet->data, packet->data + packet->length);
    // Counted after the bytes are appended and under the same lock, so a waiter that sees lists
    // above 0 sees the whole list.
    ++r.lists;
    r.arrived.notify_all();
}

TEST (MidiPacketList, AListInABufferEndingWithItsLastPacketIsDelivered)
{
    const std::vector<size_t> lengths { 3, 2, 5 };
    bool added = false;
    const auto built = buildList (lengths, packetListBytes (lengths.size()), added);
    ASSERT_TRUE (added);
    // The same list in a heap buffer that ends right after the last packet's data.
    const auto* list = reinterpret_cast<const MIDIPacketList*> (built.data());
    const MIDIPacket* last = &list->packet[0];
    for (size_t k = 1; k < lengths.size(); ++k)
        last = MIDIPacketNext (last);
    // Offset of the last packet, plus its header, plus its 5 data bytes. sizeof (MIDIPacket) would
    // count the full data array and leave slack that hides an overread.
    const auto exact = static_cast<size_t> (reinterpret_cast<const uint8_t*> (last) - built.data()) + offsetof (MIDIPacket, data) + last->length;
    auto* tight = static_cast<uint8_t*> (std::malloc (exact));
    ASSERT_NE (tight, nullptr);
    std::memcpy (tight, built.data(), exact);

    MIDIClientRef client = 0;
    ASSERT_EQ (MIDIClientCreate ("packet list test", &client), noErr);
    Received received;
    MIDIPortRef port = 0;
    ASSERT_EQ (MIDIInputPortCreate (client, "in", readProc, &received, &port), noErr);
    const auto source = MIDIInjectionSourceCreate ("packet list source");
    ASSERT_EQ (MIDIPortConnectSource (port, source, nullptr), noErr);

    ASSERT_EQ (MIDIInjectionSourceSend (source, reinterpret_cast<const MIDIPacketList*> (tight)), noErr);
    // Freed before the wait, so delivery has to work from a copy taken during the send.
    std::free (tight);
    MIDIWaitForDelivery();

    // Ten bytes in packet order, in hex: 10 11 12, then 20 21, then 30 31 32 33 34.
    std::vector<uint8_t> expected;
    for (size_t k = 0; k < lengths.size(); ++k)
        for (size_t i = 0; i < lengths[k]; ++i)
            expected.push_back (byteOf (k, i));
    {
        std::unique_lock<std::mutex> lock (received.mutex);
        // The predicate also covers a list that arrived before this wait began; the 30 seconds
        // only bound a hang.
        ASSERT_TRUE (received.arrived.wait_for (lock, std::chrono::seconds (30), [&] { return received.lists > 0; }));
        EXPECT_EQ (received.bytes, expected);
    }
    // The port was given a pointer to received, so it is disposed of while received still exists
    // and after the mutex is released.
    MIDIPortDispose (port);
    MIDIInjectionSourceDispose (source);
    MIDIClientDispose (client);
}
} // namespace
} // namespace zv::coremidi
