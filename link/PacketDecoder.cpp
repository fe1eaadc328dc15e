/*
 * Reads a received datagram back into numbers and can print the result as JSON. decodePacket picks
 * the layout from the first byte, checks the size before it reads further, and returns a
 * DecodedPacket whose kind tells which member is filled; a datagram that fails a check comes back
 * as invalid with a reason. packetToJson then writes the fields of that one kind. The two small
 * conversions undo the encoder's scaling of levels and correlations.
 */
#include "link/PacketDecoder.h"

#include "link/JsonText.h"

#include <cmath>
#include <cstring>

namespace zv::link
{
namespace
{
// Building the word from single bytes gives the same result on any host byte order and needs no
// alignment, which matters because the floats start at odd offsets. The bytes 00 00 80 3F form
// 0x3F800000, which is 1.0. The caller must have checked that four bytes are there.
float readFloatLE (const uint8_t* p) noexcept
{
    const uint32_t bits = static_cast<uint32_t> (p[0]) | (static_cast<uint32_t> (p[1]) << 8)
                        | (static_cast<uint32_t> (p[2]) << 16) | (static_cast<uint32_t> (p[3]) << 24);
    float value = 0.0f;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

// Works on a copy that keeps size and type byte, so a refused datagram can still be reported with
// both. The reason is kept as a pointer; callers here pass string literals, which outlive the
// packet.
DecodedPacket refuse (DecodedPacket packet, const char* why) noexcept
{
    packet.kind = PacketKind::invalid;
    packet.error = why;
    return packet;
}

// JSON has no NaN or infinity, so those become null. The result is finished JSON text and is
// therefore handed to addRaw. The largest float has 39 digits before the point, so with the few
// decimals used here it fits the buffer.
std::string number (double value, int decimals)
{
    if (! std::isfinite (value))
        return "null";
    char text[64];
    std::snprintf (text, sizeof (text), "%.*f", decimals, value);
    return text;
}
} // namespace

// These names are the "type" values in the JSON, so changing one changes the output for its
// readers. The switch has no default, which lets a compiler warn when a new kind is not handled.
const char* packetKindName (PacketKind kind) noexcept
{
    switch (kind)
    {
        case PacketKind::meterPair: return "meter_pair";
        case PacketKind::goniometer: return "goniometer";
        case PacketKind::timecode: return "timecode";
        case PacketKind::spectrum: return "spectrum";
        case PacketKind::loudness: return "loudness";
        case PacketKind::historyFragment: return "history_fragment";
        case PacketKind::heartbeat: return "heartbeat";
        case PacketKind::historyRequest: return "history_request";
        case PacketKind::invalid: break;
    }
    return "invalid";
}

// Each branch sets kind only after its checks have passed. Members may already be partly filled
// when a packet is refused, as with a history header, so callers must go by kind and not by the
// fields.
DecodedPacket decodePacket (const uint8_t* data, size_t size) noexcept
{
    DecodedPacket packet;
    packet.size = size;
    if (data == nullptr || size == 0)
        return refuse (packet, "empty datagram");
    const uint8_t type = data[0];
    packet.typeByte = type;

    // Pair packets occupy a run of type values, one per pair, so they are tested as a group before
    // the switch on single values.
    if (proto::isMeterPairType (type))
    {
        if (size != proto::kMeterPairFirstSize && size != proto::kMeterPairSize)
            return refuse (packet, "meter pair packet of the wrong size");
        auto& m = packet.meterPair;
        // The wide base is the higher of the two, so the comparison tells which base to subtract
        // to get the pair index back.
        m.wideLayout = type >= proto::kMeterPairWideBase;
        m.pairIndex = type - (m.wideLayout ? proto::kMeterPairWideBase : proto::kMeterPairBase);
        // Reverses the packing of encodeMeterPair: A's two extra bits return from bits 7 and 6 to
        // bits 3 and 2, B's are already in place. The lowest two bits were never sent and read as
        // 0, so 4095 arrives as 4092, while full scale, 3200, survives exactly.
        m.rmsA = (data[1] << 4) | ((data[5] >> 4) & 0x0C);
        m.rmsB = (data[2] << 4) | (data[5] & 0x0C);
        m.peakA = (data[3] << 4) | ((data[6] >> 4) & 0x0C);
        m.peakB = (data[4] << 4) | (data[6] & 0x0C);
        m.correlationA = data[7];
        m.correlationB = data[8];
        // The length alone shows whether a layout byte exists. A layoutMode of 0 without hasLayout
        // means that none was sent.
        m.hasLayout = size == proto::kMeterPairFirstSize;
        m.layoutMode = m.hasLayout ? data[proto::kMeterPairLayoutByte] : 0;
        packet.kind = PacketKind::meterPair;
        return packet;
    }

    switch (type)
    {
        case proto::kGoniometerType:
        {
            if (size < proto::kGoniometerHeaderSize)
                return refuse (packet, "goniometer packet too short");
            const int n = data[2];
            // The size must match the count exactly, so truncated packets and extra bytes are both
            // refused: 2 points need 12 bytes. The limit on n also bounds the loop that fills the
            // points.
            if (n < 1 || n > proto::kGoniometerMaxPoints || size != proto::kGoniometerHeaderSize + 4 * static_cast<size_t> (n))
                return refuse (packet, "goniometer point count does not match the size");
            auto& g = packet.goniometer;
            g.channel = data[1];
            // The byte is two's complement, so 0x81 must become -127 and not 129.
            g.correlation = static_cast<int8_t> (data[3]);
            g.pointCount = n;
            for (int k = 0; k < n; ++k)
            {
                const uint8_t* p = data + proto::kGoniometerHeaderSize + 4 * static_cast<size_t> (k);
                // The low byte comes first, and the word is formed unsigned before it is read as
                // signed: FE FF is 0xFFFE, which is -2.
                g.points[static_cast<size_t> (k)].x = static_cast<int16_t> (static_cast<uint16_t> (p[0] | (p[1] << 8)));
                g.points[static_cast<size_t> (k)].y = static_cast<int16_t> (static_cast<uint16_t> (p[2] | (p[3] << 8)));
            }
            packet.kind = PacketKind::goniometer;
            return packet;
        }
        case proto::kTimecodeType:
        {
            if (size != proto::kTimecodeSize)
                return refuse (packet, "timecode packet of the wrong size");
            // Joins the fields that encodeTimecode split across bytes: 84, 182 and 140 give hours
            // 10, minutes 32 + 5, seconds 44 + 1 and frames 12. The values are not checked against
            // clock limits, so minutes can read up to 63.
            packet.timecode.hours = data[1] >> 3;
            packet.timecode.minutes = ((data[1] & 0x07) << 3) | (data[2] >> 5);
            packet.timecode.seconds = ((data[2] & 0x1F) << 1) | (data[3] >> 7);
            packet.timecode.frames = data[3] & 0x7F;
            packet.kind = PacketKind::timecode;
            return packet;
        }
        case proto::kSpectrumType:
        {
            if (size != proto::kSpectrumPacketSize)
                return refuse (packet, "spectrum packet of the wrong size");
            // Only the index is checked; the fragment count from byte 3 is passed on as received.
            if (data[1] >= proto::kSpectrumFragments)
                return refuse (packet, "spectrum fragment index out of range");
            auto& s = packet.spectrum;
            s.fragment = data[1];
            s.channel = data[2];
            s.fragmentCount = data[3];
            for (int k = 0; k < proto::kSpectrumBinsPerFragment; ++k)
            {
                const uint8_t* p = data + proto::kSpectrumHeaderSize + 2 * static_cast<size_t> (k);
                // Bins are sent high byte first, the reverse of goniometer points: E4 8F gives
                // -7025, or -70.25 dB.
                s.centiDb[static_cast<size_t> (k)] = static_cast<int16_t> (static_cast<uint16_t> ((p[0] << 8) | p[1]));
            }
            packet.kind = PacketKind::spectrum;
            return packet;
        }
        case proto::kLoudnessType:
        {
            if (size != proto::kLoudnessPacketSize)
                return refuse (packet, "loudness packet of the wrong size");
            auto& l = packet.loudness;
            // The offsets are fixed by the packet layout: four floats in bytes 1 to 16, a code in
            // 17, three signed bytes in 18 to 20, six more floats from 21 to 44 and the flags in
            // 45. Moving one field shifts all that follow it.
            l.loudness = readFloatLE (data + 1);
            l.integrated = readFloatLE (data + 5);
            l.range = readFloatLE (data + 9);
            l.truePeak = readFloatLE (data + 13);
            l.offsetCode = data[17];
            for (size_t i = 0; i < 3; ++i)
                l.offsets[i] = static_cast<int8_t> (data[18 + i]);
            l.anchorShortTerm = readFloatLE (data + 21);
            l.anchorIntegrated = readFloatLE (data + 25);
            l.speechPercent = readFloatLE (data + 29);
            l.leq = readFloatLE (data + 33);
            l.leqIntegrated = readFloatLE (data + 37);
            l.time = readFloatLE (data + 41);
            l.flags = data[45];
            packet.kind = PacketKind::loudness;
            return packet;
        }
        case proto::kHistoryFragmentType:
        {
            if (size < kHistoryHeaderSize)
                return refuse (packet, "history fragment shorter than its header");
            // Header fields are 16-bit, low byte first. The header size check above must come
            // before the first use.
            auto u16 = [data] (size_t at) { return static_cast<int> (data[at]) | (static_cast<int> (data[at + 1]) << 8); };
            auto& h = packet.history;
            h.burstId = u16 (1);
            h.fragmentIndex = u16 (3);
            h.fragmentCount = u16 (5);
            h.sampleCount = u16 (7);
            h.flags = data[9];
            // This limit must be tested before the loop, because the count comes from the datagram
            // and serves as an index into samples. A count of 0 is accepted when the datagram ends
            // with its header.
            if (h.sampleCount > kHistorySamplesPerFragment)
                return refuse (packet, "history fragment with more than 100 samples");
            if (size != kHistoryHeaderSize + kHistorySampleSize * static_cast<size_t> (h.sampleCount))
                return refuse (packet, "history fragment size does not match its sample count");
            for (int k = 0; k < h.sampleCount; ++k)
            {
                const auto* p = data + kHistoryHeaderSize + kHistorySampleSize * static_cast<size_t> (k);
                h.samples[static_cast<size_t> (k)] = { readFloatLE (p), readFloatLE (p + 4), readFloatLE (p + 8) };
            }
            packet.kind = PacketKind::historyFragment;
            return packet;
        }
        case proto::kHeartbeatByte:
        case proto::kHistoryRequestByte:
            // These two datagrams consist of their type byte alone, so anything longer is refused.
            if (size != 1)
                return refuse (packet, "one-byte datagram with extra bytes");
            packet.kind = type == proto::kHeartbeatByte ? PacketKind::heartbeat : PacketKind::historyRequest;
            return packet;
        default:
            break;
    }
    return refuse (packet, "unknown type byte");
}

// The result is not limited to 1.0, since the capture flavour sends levels above full scale: 1600
// gives 0.5 and 4000 gives 1.25.
double levelFromValue (int value) noexcept
{
    return static_cast<double> (value) / proto::kLevelFullScale;
}

// Byte 0 gives +1 and 255 gives -1. No byte stands for exactly 0; the encoder's 128 comes back as
// about -0.004.
double correlationFromByte (uint8_t value) noexcept
{
    return (127.5 - static_cast<double> (value)) / 127.5;
}

// Type, type byte and size are written for every packet, including refused ones. withBins adds the
// full spectrum or history lists, which are long; without it only summary values appear.
std::string packetToJson (const DecodedPacket& packet, bool withBins)
{
    JsonObjectWriter w;
    w.add ("type", packetKindName (packet.kind)).add ("type_byte", static_cast<int> (packet.typeByte)).add ("size", static_cast<long long> (packet.size));

    switch (packet.kind)
    {
        case PacketKind::invalid:
            w.add ("error", packet.error != nullptr ? packet.error : "invalid");
            break;
        case PacketKind::meterPair:
        {
            const auto& m = packet.meterPair;
            // Levels appear twice, as the integers received and as linear values, while the
            // correlations are the raw bytes, where 0 means +1.
            w.add ("pair", m.pairIndex).add ("wide", m.wideLayout)
                .add ("rms_a", m.rmsA).add ("rms_b", m.rmsB).add ("peak_a", m.peakA).add ("peak_b", m.peakB)
                .add ("corr_a", static_cast<int> (m.correlationA)).add ("corr_b", static_cast<int> (m.correlationB))
                .addRaw ("rms_a_lin", number (levelFromValue (m.rmsA), 4)).addRaw ("rms_b_lin", number (levelFromValue (m.rmsB), 4))
                .addRaw ("peak_a_lin", number (levelFromValue (m.peakA), 4)).addRaw ("peak_b_lin", number (levelFromValue (m.peakB), 4));
            if (m.hasLayout)
                w.add ("layout", static_cast<int> (m.layoutMode));
            break;
        }
        case PacketKind::goniometer:
        {
            const auto& g = packet.goniometer;
            w.add ("channel", g.channel).add ("correlation", g.correlation).add ("points", g.pointCount);
            // Reading point 0 relies on decodePacket refusing goniometer packets with no points.
            std::string first = "[" + std::to_string (g.points[0].x) + "," + std::to_string (g.points[0].y) + "]";
            w.addRaw ("first_point", first);
            break;
        }
        case PacketKind::timecode:
        {
            char text[32];
            std::snprintf (text, sizeof (text), "%02d:%02d:%02d:%02d", packet.timecode.hours, packet.timecode.minutes,
                           packet.timecode.seconds, packet.timecode.frames);
            w.add ("hours", packet.timecode.hours).add ("minutes", packet.timecode.minutes)
                .add ("seconds", packet.timecode.seconds).add ("frames", packet.timecode.frames).add ("text", text);
            break;
        }
        case PacketKind::spectrum:
        {
            const auto& s = packet.spectrum;
            w.add ("fragment", s.fragment).add ("channel", s.channel).add ("fragments", s.fragmentCount);
            // Starts from the first bin and not from 0, because the bins are normally negative and
            // a start at 0 would then report 0.00 dB.
            int maxValue = s.centiDb[0];
            for (const auto v : s.centiDb)
                maxValue = std::max (maxValue, static_cast<int> (v));
            w.addRaw ("max_db", number (maxValue / 100.0, 2));
            if (withBins)
            {
                std::string bins = "[";
                for (size_t k = 0; k < s.centiDb.size(); ++k)
                    bins += (k > 0 ? "," : "") + std::to_string (s.centiDb[k]);
                w.addRaw ("centi_db", bins + "]");
            }
            break;
        }
        case PacketKind::loudness:
        {
            const auto& l = packet.loudness;
            // Any bit pattern can arrive in these floats, so they go through number, which turns
            // NaN and infinity into null.
            w.addRaw ("short_term", number (static_cast<double> (l.loudness), 2))
                .addRaw ("integrated", number (static_cast<double> (l.integrated), 2))
                .addRaw ("range", number (static_cast<double> (l.range), 2))
                .addRaw ("true_peak", number (static_cast<double> (l.truePeak), 2))
                .addRaw ("anchor_short_term", number (static_cast<double> (l.anchorShortTerm), 2))
                .addRaw ("anchor_integrated", number (static_cast<double> (l.anchorIntegrated), 2))
                .addRaw ("speech_percent", number (static_cast<double> (l.speechPercent), 1))
                .addRaw ("leq", number (static_cast<double> (l.leq), 2))
                .addRaw ("leq_integrated", number (static_cast<double> (l.leqIntegrated), 2))
                .addRaw ("time", number (static_cast<double> (l.time), 3))
                .add ("offset_code", static_cast<int> (l.offsetCode))
                .add ("flags", static_cast<int> (l.flags));
            break;
        }
        case PacketKind::historyFragment:
        {
            const auto& h = packet.history;
            w.add ("burst", h.burstId).add ("fragment", h.fragmentIndex).add ("fragments", h.fragmentCount)
                .add ("samples", h.sampleCount).add ("flags", static_cast<int> (h.flags));
            // Without samples there is no first or last entry, and sampleCount - 1 would be -1.
            if (h.sampleCount > 0)
                w.addRaw ("first_time", number (h.samples[0].time, 0))
                    .addRaw ("last_time", number (h.samples[static_cast<size_t> (h.sampleCount - 1)].time, 0));
            if (withBins)
            {
                std::string values = "[";
                // Stops at sampleCount, since entries behind it were not filled from this
                // datagram.
                for (int k = 0; k < h.sampleCount; ++k)
                {
                    const auto& s = h.samples[static_cast<size_t> (k)];
                    values += (k > 0 ? ",[" : "[") + number (s.time, 0) + "," + number (s.shortTerm, 2) + "," + number (s.anchor, 2) + "]";
                }
                w.addRaw ("values", values + "]");
            }
            break;
        }
        // A one-byte datagram has no payload, so the three common fields say everything.
        case PacketKind::heartbeat:
        case PacketKind::historyRequest:
            break;
    }
    return w.str();
}
} // namespace zv::link
