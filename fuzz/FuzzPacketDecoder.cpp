// The packet decoder and its JSON description on arbitrary datagrams.
#include "fuzz/FuzzSupport.h"
#include "link/PacketDecoder.h"

#include <cstring>
#include <memory>

using namespace zv::link;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // A datagram is at most what the receiver reads.
    if (size > zv::proto::kMaxPacketSize + 16)
        return 0;

    const auto packet = decodePacket (data, size);
    ZV_FUZZ_CHECK (packet.size == size);
    ZV_FUZZ_CHECK ((packet.kind == PacketKind::invalid) == (packet.error != nullptr));
    if (packet.kind == PacketKind::goniometer)
        ZV_FUZZ_CHECK (packet.goniometer.pointCount >= 0 && packet.goniometer.pointCount <= zv::proto::kGoniometerMaxPoints);

    const auto json = packetToJson (packet, (size & 1) != 0);
    ZV_FUZZ_CHECK (! json.empty() && json.front() == '{' && json.back() == '}');
    return 0;
}
