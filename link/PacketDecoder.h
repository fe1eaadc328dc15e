#pragma once

#include "link/HistoryFragments.h"
#include "link/MeterPackets.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Decoders of the packet family, the client's side of the encoders. A datagram of the wrong
// size for its type byte is refused, never read past its end.
namespace zv::link
{
enum class PacketKind
{
    invalid,
    meterPair,
    goniometer,
    timecode,
    spectrum,
    loudness,
    historyFragment,
    heartbeat,
    historyRequest
};

const char* packetKindName (PacketKind kind) noexcept;

struct DecodedMeterPair
{
    int pairIndex = 0;             // type byte - base
    bool wideLayout = false;       // 0xF1 base
    int rmsA = 0, rmsB = 0, peakA = 0, peakB = 0;    // 12-bit values, bits 1..0 zero
    uint8_t correlationA = 0, correlationB = 0;
    bool hasLayout = false;
    uint8_t layoutMode = 0;
};

struct DecodedGoniometer
{
    int channel = 0;
    int correlation = 0;           // -127..127
    int pointCount = 0;
    std::array<GonioPoint, proto::kGoniometerMaxPoints> points {};
};

struct DecodedSpectrum
{
    int fragment = 0;
    int channel = 0;
    int fragmentCount = 0;
    std::array<int16_t, proto::kSpectrumBinsPerFragment> centiDb {};
};

struct DecodedLoudness
{
    float loudness = 0, integrated = 0, range = 0, truePeak = 0;
    uint8_t offsetCode = 0;
    std::array<int8_t, 3> offsets {};
    float anchorShortTerm = 0, anchorIntegrated = 0, speechPercent = 0;
    float leq = 0, leqIntegrated = 0, time = 0;
    uint8_t flags = 0;
};

struct DecodedHistoryFragment
{
    int burstId = 0;
    int fragmentIndex = 0;
    int fragmentCount = 0;
    int sampleCount = 0;
    uint8_t flags = 0;
    std::array<HistorySample, kHistorySamplesPerFragment> samples {};
};

struct DecodedPacket
{
    PacketKind kind = PacketKind::invalid;
    uint8_t typeByte = 0;
    size_t size = 0;
    const char* error = nullptr;   // invalid: why
    DecodedMeterPair meterPair;
    DecodedGoniometer goniometer;
    Timecode timecode;
    DecodedSpectrum spectrum;
    DecodedLoudness loudness;
    DecodedHistoryFragment history;
};

/** Decodes one datagram of the family. */
DecodedPacket decodePacket (const uint8_t* data, size_t size) noexcept;

/** A 12-bit level value as a linear level (3200 = 1.0). */
double levelFromValue (int value) noexcept;

/** A correlation byte as a correlation (0 = +1, 255 = -1). */
double correlationFromByte (uint8_t value) noexcept;

/** One JSON object describing a decoded packet (no line end). Spectrum bins and history
    samples are summarised unless withBins is set. */
std::string packetToJson (const DecodedPacket& packet, bool withBins = false);
} // namespace zv::link
