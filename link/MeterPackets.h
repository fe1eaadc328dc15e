#pragma once

#include "shared/MeterProtocol.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Encoders of the meter packets. Every encoder writes into a buffer the caller owns and
// allocates nothing, so the sender can run them on every tick.
namespace zv::link
{
/** Where the two builds of the meter differ in the bytes they write. */
enum class EncoderFlavour
{
    /** Levels clamped to 0..1 and rounded to nearest (ties to even); correlation byte
        round(127.5 - 127.5 c); goniometer correlation rounded ties to even. */
    plugin,
    /** Levels as trunc(x * 3200 + 0.5) up to 4095 (above full scale stays distinct); correlation
        byte trunc(128 - 127.5 c); goniometer correlation rounded half away from zero. */
    capture
};

/** One channel's meter values: linear levels (1.0 = full scale) and a correlation -1..+1. */
struct ChannelReading
{
    float peak = 0.0f;
    float rms = 0.0f;
    float correlation = 0.0f;
};

/** The host families that choose a pair table. */
struct PairHostFamily
{
    bool proTools = false;    // Pro Tools or a Steinberg host
    bool resolve = false;
};

/** Which channels go into which MeterPairPacket this tick. */
struct PairPlan
{
    uint8_t typeBase = proto::kMeterPairBase;
    int pairCount = 0;                        // 0: no meter packet this tick
    std::array<uint8_t, 32> channels {};      // pair i is (channels[2i], channels[2i + 1])
};

/** The plug-in's pair table for a layout mode, channel count and host family. */
PairPlan choosePairPlan (int layoutMode, int channelCount, const PairHostFamily& host) noexcept;

/** The capture build's pairs: consecutive channels, records 6 and 7 exchanged in layouts 13
    and 14, eight records in the layouts 13..16, else (channels + 1) / 2 of at most 16. */
PairPlan chooseCapturePairPlan (int layoutChannels, int channelCount) noexcept;

/** The six values of one pair packet. */
struct PairValues
{
    float rmsA = 0.0f, rmsB = 0.0f, peakA = 0.0f, peakB = 0.0f;
    float correlationA = 0.0f, correlationB = 0.0f;
};

/** The 12-bit level value (0..4095) of a linear level. */
int levelValue (float level, EncoderFlavour flavour) noexcept;

/** The correlation byte of a correlation -1..+1 (+1 gives 0, 0 gives 128, -1 gives 255). */
uint8_t correlationByte (float correlation, EncoderFlavour flavour) noexcept;

/** Writes one MeterPairPacket: 10 bytes with the layout byte when first, else 9. Returns the
    size, or 0 when capacity is too small. */
size_t encodeMeterPair (const PairValues& values, uint8_t type, bool first, uint8_t layoutMode,
                        EncoderFlavour flavour, uint8_t* out, size_t capacity) noexcept;

/** The meter state of one tick. */
struct MeterFrame
{
    const ChannelReading* readings = nullptr;   // per channel record (the plug-in keeps 16)
    int readingCount = 0;
    int channelCount = 0;                       // the processor's input channels
    uint8_t layoutMode = 2;
    bool stale = false;                         // no audio for too long: all-zero packets
};

/** The packets of one tick, in caller-owned storage. */
struct MeterPairBatch
{
    std::array<std::array<uint8_t, proto::kMeterPairFirstSize>, proto::kMaxMeterPairs> packets {};
    std::array<uint8_t, proto::kMaxMeterPairs> sizes {};
    int count = 0;
};

/** The pair values the plug-in sends for pair i of a plan: levels of channels a and b (0 for a
    channel at or above the channel count) and the correlation slots of the layout. */
PairValues pluginPairValues (const PairPlan& plan, int pair, const MeterFrame& frame) noexcept;

/** Encodes every pair of the plan into batch (stale frames: type and layout byte only). */
int encodeMeterPairs (const PairPlan& plan, const MeterFrame& frame, EncoderFlavour flavour,
                      MeterPairBatch& batch) noexcept;

/** One goniometer point (i16 sample values, full scale +-32767). */
struct GonioPoint
{
    int16_t x = 0;
    int16_t y = 0;
};

struct GoniometerFrame
{
    int channel = 0;                 // clamped to 0..255 into byte 1
    float correlation = 0.0f;        // sent as x 127 in -127..127
    const GonioPoint* points = nullptr;
    int pointCount = 0;              // at most 64 are sent
};

/** The plug-in's goniometer header values for goniometerPair: the channel-list entry (or the
    pair itself above 15) and the correlation of that slot (0 above 15). */
GoniometerFrame pluginGoniometerFrame (const PairPlan& plan, int goniometerPair, const MeterFrame& frame) noexcept;

/** Writes a GoniometerPacket of 4 + 4n bytes; 0 when there is no point or capacity is too small. */
size_t encodeGoniometer (const GoniometerFrame& frame, EncoderFlavour flavour, uint8_t* out, size_t capacity) noexcept;

struct Timecode
{
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
};

/** Writes the 4-byte TimecodePacket (fields limited to their bit widths). */
void encodeTimecode (const Timecode& timecode, uint8_t (&out)[proto::kTimecodeSize]) noexcept;

/** Writes SpectrumPacket fragment 0..3 of 2048 dB bins: 1028 bytes, bins as big-endian i16 of
    dB x 100 truncated toward zero. Returns the size, 0 for a bad fragment or small capacity. */
size_t encodeSpectrumFragment (const float* binsDb, int fragment, int channel, uint8_t* out, size_t capacity) noexcept;

/** A stopped transport lets the spectrum fall: every bin 2 dB lower, not below -120 dB. */
void lowerSpectrumWhileStopped (float* binsDb, int count) noexcept;

/** The period of the sender tick for an update rate in Hz: 100 ms below 10 Hz, else
    1000 / min(rate, 60) rounded to nearest (ties to even), at least 1 ms. */
int senderPeriodMs (double updateRateHz) noexcept;
} // namespace zv::link
