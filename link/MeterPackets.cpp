/*
 * Turns one tick of meter state into the bytes that go out. A PairPlan first decides which
 * channels share a packet; encodeMeterPairs then walks the plan, looks up levels and correlations
 * in the MeterFrame and lets encodeMeterPair pack each pair into the batch. Goniometer, timecode
 * and spectrum data have encoders of their own, and pluginGoniometerFrame takes its channel from
 * the same plan. No state is kept between calls, and a reading outside the frame counts as 0.
 */
#include "link/MeterPackets.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace zv::link
{
namespace
{
using Pairs = std::initializer_list<std::pair<int, int>>;

// Starts from channels[i] = i and overwrites two entries per listed pair, so entries behind the
// list remain usable channel numbers. pluginGoniometerFrame depends on that: it reads entries up
// to 15 even when the plan holds only three pairs. The array has room for 16 pairs.
PairPlan planOf (uint8_t base, Pairs pairs) noexcept
{
    PairPlan plan;
    for (size_t i = 0; i < plan.channels.size(); ++i)
        plan.channels[i] = static_cast<uint8_t> (i);
    plan.typeBase = base;
    int index = 0;
    for (const auto& [a, b] : pairs)
    {
        plan.channels[static_cast<size_t> (2 * index)] = static_cast<uint8_t> (a);
        plan.channels[static_cast<size_t> (2 * index + 1)] = static_cast<uint8_t> (b);
        ++index;
    }
    plan.pairCount = index;
    return plan;
}

// The empty list leaves the identity table, so pair i is (2i, 2i + 1). The count is set afterwards
// because planOf derives 0 from an empty list.
PairPlan consecutive (uint8_t base, int pairCount) noexcept
{
    PairPlan plan = planOf (base, {});
    plan.pairCount = pairCount;
    return plan;
}

// In these layouts pluginPairValues picks correlations by position in the plan instead of by
// channel number.
bool slotsFollowPairs (int layoutMode) noexcept
{
    switch (layoutMode)
    {
        case 5: case 7: case 9: case 11: case 13: case 15: return true;
        default: return false;
    }
}

// A plan may name a channel the frame lacks, such as 5 in the pair (2, 5) of a five-channel
// layout. It reads as 0, which fills the unused half of the pair.
float levelOf (const MeterFrame& frame, int channel, bool peak) noexcept
{
    if (channel < 0 || channel >= frame.channelCount || channel >= frame.readingCount || frame.readings == nullptr)
        return 0.0f;
    const auto& reading = frame.readings[channel];
    return peak ? reading.peak : reading.rms;
}

// Checks the reading count but not the channel count, so a slot past the last input channel still
// gives what its record holds.
float correlationSlot (const MeterFrame& frame, int slot) noexcept
{
    if (slot < 0 || slot >= frame.readingCount || frame.readings == nullptr)
        return 0.0f;
    return frame.readings[slot].correlation;
}

// Floor keeps the fraction in 0 to below 1 for negative values too: 2.5 gives 2, 3.5 gives 4, and
// -2.5 has the odd whole -3, so it steps up to -2.
int roundTiesToEven (double value) noexcept
{
    // Callers clamp first, so the value fits an int.
    const double whole = std::floor (value);
    const double fraction = value - whole;
    auto result = static_cast<long long> (whole);
    if (fraction > 0.5 || (fraction == 0.5 && (result % 2) != 0))
        ++result;
    return static_cast<int> (result);
}
} // namespace

// A table applies only when mode and channel count agree; everything else falls through to
// consecutive pairs, so the order of the tests matters.
PairPlan choosePairPlan (int mode, int channels, const PairHostFamily& host) noexcept
{
    const bool pt = host.proTools;
    const uint8_t e = proto::kMeterPairBase;
    const uint8_t f = proto::kMeterPairWideBase;

    if (mode == 5 && channels == 5)
        return planOf (e, { { 0, 1 }, { 2, 5 }, { 3, 4 } });
    // Must stand before the general seven-channel table, which would match this host as well.
    if (mode == 7 && channels == 7 && host.resolve)
        return planOf (e, { { 0, 1 }, { 3, 7 }, { 4, 2 }, { 5, 6 } });
    if (mode == 7 && channels == 7)
        return planOf (e, { { 0, 1 }, { 2, 7 }, { 3, 4 }, { 5, 6 } });
    if (mode == 9 && channels == 9)
        return planOf (e, { { 0, 1 }, { 2, 9 }, { 3, 4 }, { 5, 6 }, { 7, 8 } });
    if (pt && mode == 11 && channels == 11)
        return planOf (e, { { 0, 1 }, { 2, 11 }, { 3, 4 }, { 9, 10 }, { 5, 6 }, { 7, 8 } });
    if (pt && mode == 12 && channels == 12)
        return planOf (e, { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 10, 11 }, { 6, 7 }, { 8, 9 } });
    // With 13 channels, channel 13 does not exist, so (13, 13) is a silent record that keeps (7,
    // 8) in eighth place. The 14-channel table does the same with (14, 14).
    if (pt && mode == 13 && channels == 13)
        return planOf (f, { { 0, 1 }, { 2, 13 }, { 3, 4 }, { 9, 10 }, { 11, 12 }, { 5, 6 }, { 13, 13 }, { 7, 8 } });
    if (pt && mode == 14 && channels == 14)
        return planOf (f, { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 10, 11 }, { 12, 13 }, { 6, 7 }, { 14, 14 }, { 8, 9 } });
    if (pt && mode == 15 && channels == 15)
        return planOf (f, { { 0, 1 }, { 2, 15 }, { 3, 4 }, { 9, 10 }, { 11, 12 }, { 5, 6 }, { 13, 14 }, { 7, 8 } });
    if (pt && mode == 16 && channels >= 16)
        return planOf (f, { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 10, 11 }, { 12, 13 }, { 6, 7 }, { 14, 15 }, { 8, 9 } });
    if (! pt && mode == 11 && channels == 11)
        return planOf (e, { { 0, 1 }, { 2, 11 }, { 3, 4 }, { 5, 6 }, { 7, 8 }, { 9, 10 } });
    if (! pt && mode == 13 && channels == 13)
        return planOf (f, { { 0, 1 }, { 2, 13 }, { 3, 4 }, { 5, 6 }, { 7, 8 }, { 9, 10 }, { 11, 12 }, { 14, 15 } });
    if (! pt && mode == 14 && channels == 14)
        return planOf (f, { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 6, 7 }, { 8, 9 }, { 10, 11 }, { 14, 15 }, { 12, 13 } });
    if (! pt && mode == 15 && channels == 15)
        return planOf (f, { { 0, 1 }, { 2, 15 }, { 3, 4 }, { 5, 6 }, { 7, 8 }, { 9, 10 }, { 11, 12 }, { 13, 14 } });
    if (! pt && mode == 16 && channels >= 16)
        return consecutive (f, 8);
    // A channel count that fits no table still gets the wide type base and all eight records in
    // these layouts.
    if (mode >= 13 && mode <= 16)
        return consecutive (f, 8);
    if (channels <= 0)
        return consecutive (e, 0);
    // Limiting to 16 before rounding up caps the plan at eight pairs: 5 channels give 3 pairs, the
    // last being (4, 5), and 40 give 8.
    return consecutive (e, (std::min (channels, 16) + 1) / 2);
}

// In layouts 13 to 16 channelCount plays no part. Elsewhere the clamp makes even 0 channels yield
// one pair, whereas choosePairPlan yields none.
PairPlan chooseCapturePairPlan (int layoutChannels, int channelCount) noexcept
{
    const int ch = std::clamp (channelCount, 1, 32);
    if (layoutChannels >= 13 && layoutChannels <= 16)
    {
        PairPlan plan = consecutive (proto::kMeterPairWideBase, 8);
        if (layoutChannels <= 14)
        {
            // Records 6 and 7 start at entries 12 and 14, so record 6 ends up with channels 14 and
            // 15 and record 7 with 12 and 13.
            std::swap (plan.channels[12], plan.channels[14]);
            std::swap (plan.channels[13], plan.channels[15]);
        }
        return plan;
    }
    return consecutive (proto::kMeterPairBase, (ch + 1) / 2);
}

// NaN leaves first because it would pass through the clamp, and converting it to int is undefined.
// A level of 1.25 gives 4000 for capture, but 3200 for the plugin, which clamps to 1.0 first.
int levelValue (float level, EncoderFlavour flavour) noexcept
{
    if (std::isnan (level))
        return 0;
    if (flavour == EncoderFlavour::capture)
    {
        const float scaled = level * static_cast<float> (proto::kLevelFullScale) + 0.5f;
        // Both limits are tested on the float, since casting a value that does not fit an int is
        // undefined; infinity therefore ends at kLevelMax.
        if (! (scaled > 0.0f))
            return 0;
        if (scaled >= static_cast<float> (proto::kLevelMax))
            return proto::kLevelMax;
        return static_cast<int> (scaled);
    }
    const double clamped = std::clamp (static_cast<double> (level), 0.0, 1.0);
    return std::min (roundTiesToEven (clamped * proto::kLevelFullScale), proto::kLevelMax);
}

// The two formulas meet at the centre: correlation 0 is the tie 127.5 for the plugin, which rounds
// to the even 128, and exactly 128.0 for capture. NaN gives 0, the same byte as +1.
uint8_t correlationByte (float correlation, EncoderFlavour flavour) noexcept
{
    if (std::isnan (correlation))
        return 0;
    if (flavour == EncoderFlavour::capture)
    {
        const float value = 128.0f - 127.5f * correlation;
        if (! (value > 0.0f))
            return 0;
        if (value >= 255.0f)
            return 255;
        return static_cast<uint8_t> (value);
    }
    const double value = std::clamp (127.5 - 127.5 * static_cast<double> (correlation), 0.0, 255.0);
    return static_cast<uint8_t> (roundTiesToEven (value));
}

size_t encodeMeterPair (const PairValues& v, uint8_t type, bool first, uint8_t layoutMode,
                        EncoderFlavour flavour, uint8_t* out, size_t capacity) noexcept
{
    const size_t size = first ? proto::kMeterPairFirstSize : proto::kMeterPairSize;
    if (out == nullptr || capacity < size)
        return 0;

    const int rmsA = levelValue (v.rmsA, flavour);
    const int rmsB = levelValue (v.rmsB, flavour);
    const int peakA = levelValue (v.peakA, flavour);
    const int peakB = levelValue (v.peakB, flavour);

    out[0] = type;
    out[1] = static_cast<uint8_t> (rmsA >> 4);
    out[2] = static_cast<uint8_t> (rmsB >> 4);
    out[3] = static_cast<uint8_t> (peakA >> 4);
    out[4] = static_cast<uint8_t> (peakB >> 4);
    // Bytes 1 to 4 hold the upper eight bits of each level. Bits 3 and 2 follow here, A's moved up
    // to bits 7 and 6 and B's left in place; the lowest two bits are dropped. An rmsA of 1611
    // (0x64B) sends 0x64 and 0x80, which decodes to 1608.
    out[5] = static_cast<uint8_t> (((rmsA << 4) & 0xC0) | (rmsB & 0x0C));
    out[6] = static_cast<uint8_t> (((peakA << 4) & 0xC0) | (peakB & 0x0C));

    constexpr float gate = 1.0e-4f;
    // Correlation means little without signal, so both bytes become 0 when both RMS levels are
    // under the gate, about -80 dB. One channel at or above it keeps both, and peaks are not
    // consulted.
    const bool silent = v.rmsA < gate && v.rmsB < gate;
    out[7] = silent ? 0 : correlationByte (v.correlationA, flavour);
    out[8] = silent ? 0 : correlationByte (v.correlationB, flavour);
    if (first)
        out[proto::kMeterPairLayoutByte] = layoutMode;
    return size;
}

namespace
{
/** The RMS and peak levels of a pair's two channels; the builds differ only in correlation. */
PairValues pairLevels (const PairPlan& plan, int pair, const MeterFrame& frame, int& a, int& b) noexcept
{
    PairValues values;
    a = plan.channels[static_cast<size_t> (2 * pair)];
    b = plan.channels[static_cast<size_t> (2 * pair + 1)];
    values.rmsA = levelOf (frame, a, false);
    values.rmsB = levelOf (frame, b, false);
    values.peakA = levelOf (frame, a, true);
    values.peakB = levelOf (frame, b, true);
    return values;
}
} // namespace

// Levels follow the plan's channels, but correlations may follow the pair's position. In layout 5,
// pair 1 is (2, 5): it sends the levels of channels 2 and 5 with the correlations of slots 2 and
// 3.
PairValues pluginPairValues (const PairPlan& plan, int pair, const MeterFrame& frame) noexcept
{
    if (pair < 0 || pair >= 16)
        return {};
    int a = 0, b = 0;
    PairValues values = pairLevels (plan, pair, frame, a, b);

    int slotA = a;
    int slotB = b;
    if (slotsFollowPairs (frame.layoutMode))
    {
        slotA = 2 * pair;
        slotB = 2 * pair + 1;
    }
    else
    {
        // A channel past the count falls back to the slot at the pair's own position: (14, 14) as
        // pair 6 of a 14-channel frame uses slots 12 and 13.
        if (a >= frame.channelCount)
            slotA = 2 * pair;
        if (b >= frame.channelCount)
            slotB = 2 * pair + 1;
    }
    values.correlationA = correlationSlot (frame, slotA);
    values.correlationB = correlationSlot (frame, slotB);
    return values;
}

namespace
{
// Correlation stays with the channel here, and a channel past the count gets 0 instead of another
// slot. The index is not checked, so callers must keep it within the plan, as the loop in
// encodeMeterPairs does.
PairValues captureValues (const PairPlan& plan, int pair, const MeterFrame& frame) noexcept
{
    int a = 0, b = 0;
    PairValues values = pairLevels (plan, pair, frame, a, b);
    values.correlationA = a < frame.channelCount ? correlationSlot (frame, a) : 0.0f;
    values.correlationB = b < frame.channelCount ? correlationSlot (frame, b) : 0.0f;
    return values;
}
} // namespace

int encodeMeterPairs (const PairPlan& plan, const MeterFrame& frame, EncoderFlavour flavour,
                      MeterPairBatch& batch) noexcept
{
    // Only entries below count belong to this tick; later packets and sizes keep what an earlier
    // call wrote.
    batch.count = 0;
    const int count = std::clamp (plan.pairCount, 0, proto::kMaxMeterPairs);
    for (int i = 0; i < count; ++i)
    {
        auto& packet = batch.packets[static_cast<size_t> (i)];
        // The receiver recovers the pair index by subtracting the base from the type, so packets
        // must be numbered in plan order.
        const auto type = static_cast<uint8_t> (plan.typeBase + i);
        PairValues values;
        // A stale frame keeps the default zeros, which also fall under the silence gate and so
        // clear the correlation bytes.
        if (! frame.stale)
            values = flavour == EncoderFlavour::plugin ? pluginPairValues (plan, i, frame) : captureValues (plan, i, frame);
        batch.sizes[static_cast<size_t> (i)] = static_cast<uint8_t> (
            encodeMeterPair (values, type, i == 0, frame.layoutMode, flavour, packet.data(), packet.size()));
    }
    batch.count = count;
    return count;
}

// The index goes straight into the flat channel list, not into pairs of it, and the same number
// picks the correlation slot. The points stay unset; the caller must add them before
// encodeGoniometer, which writes nothing without points.
GoniometerFrame pluginGoniometerFrame (const PairPlan& plan, int goniometerPair, const MeterFrame& frame) noexcept
{
    GoniometerFrame gonio;
    const int pair = std::max (goniometerPair, 0);
    if (pair <= 15)
    {
        gonio.channel = plan.channels[static_cast<size_t> (pair)];
        gonio.correlation = correlationSlot (frame, pair);
    }
    else
    {
        gonio.channel = std::min (pair, 255);
        gonio.correlation = 0.0f;
    }
    return gonio;
}

// Points beyond the maximum are dropped, and nothing is written unless the whole packet fits.
size_t encodeGoniometer (const GoniometerFrame& frame, EncoderFlavour flavour, uint8_t* out, size_t capacity) noexcept
{
    const int n = std::min (frame.pointCount, proto::kGoniometerMaxPoints);
    if (n <= 0 || frame.points == nullptr || out == nullptr)
        return 0;
    const size_t size = proto::kGoniometerHeaderSize + 4 * static_cast<size_t> (n);
    if (capacity < size)
        return 0;

    int correlation = 0;
    if (! std::isnan (frame.correlation))
    {
        const double scaled = std::clamp (127.0 * static_cast<double> (frame.correlation), -127.0, 127.0);
        // The flavours differ only on ties: a scaled value of 2.5 is sent as 2 by the plugin and
        // as 3 by capture.
        correlation = flavour == EncoderFlavour::plugin ? roundTiesToEven (scaled) : static_cast<int> (std::round (scaled));
    }

    out[0] = proto::kGoniometerType;
    out[1] = static_cast<uint8_t> (std::clamp (frame.channel, 0, 255));
    out[2] = static_cast<uint8_t> (n);
    out[3] = static_cast<uint8_t> (static_cast<int8_t> (correlation));
    for (int k = 0; k < n; ++k)
    {
        // Going through uint16_t makes the shifts well defined for negative samples; -2 becomes
        // 0xFFFE and is sent as FE FF, low byte first.
        const auto x = static_cast<uint16_t> (frame.points[k].x);
        const auto y = static_cast<uint16_t> (frame.points[k].y);
        uint8_t* p = out + proto::kGoniometerHeaderSize + 4 * static_cast<size_t> (k);
        p[0] = static_cast<uint8_t> (x & 0xff);
        p[1] = static_cast<uint8_t> (x >> 8);
        p[2] = static_cast<uint8_t> (y & 0xff);
        p[3] = static_cast<uint8_t> (y >> 8);
    }
    return size;
}

// Packs 5 + 6 + 6 + 7 bits into three bytes, with minutes and seconds split across byte borders.
// 10:37:45:12 gives 84, 182 and 140: 10 * 8 + 4, then the low bytes of 37 * 32 + 22 and of 45 *
// 128 + 12. The clamps keep a large field from spilling into its neighbour.
void encodeTimecode (const Timecode& tc, uint8_t (&out)[proto::kTimecodeSize]) noexcept
{
    const int hours = std::clamp (tc.hours, 0, 31);
    const int minutes = std::clamp (tc.minutes, 0, 63);
    const int seconds = std::clamp (tc.seconds, 0, 63);
    const int frames = std::clamp (tc.frames, 0, 127);
    out[0] = proto::kTimecodeType;
    out[1] = static_cast<uint8_t> ((hours * 8 + minutes / 8) & 0xff);
    out[2] = static_cast<uint8_t> ((minutes * 32 + seconds / 2) & 0xff);
    out[3] = static_cast<uint8_t> ((seconds * 128 + (frames & 0x7f)) & 0xff);
}

// binsDb must hold the bins of all fragments, since the fragment number selects an offset into it.
size_t encodeSpectrumFragment (const float* binsDb, int fragment, int channel, uint8_t* out, size_t capacity) noexcept
{
    if (binsDb == nullptr || out == nullptr || fragment < 0 || fragment >= proto::kSpectrumFragments
        || capacity < proto::kSpectrumPacketSize)
        return 0;

    out[0] = proto::kSpectrumType;
    out[1] = static_cast<uint8_t> (fragment);
    out[2] = static_cast<uint8_t> (channel & 0xff);
    out[3] = static_cast<uint8_t> (proto::kSpectrumFragments);
    const float* bins = binsDb + fragment * proto::kSpectrumBinsPerFragment;
    for (int k = 0; k < proto::kSpectrumBinsPerFragment; ++k)
    {
        // NaN is replaced by the floor because it cannot be cast to an integer. A bin of -70.256
        // dB becomes -7025 and is sent as E4 8F, high byte first, unlike goniometer points.
        const double centiDb = std::isnan (bins[k]) ? static_cast<double> (proto::kSpectrumFloorDb) * 100.0
                                                    : std::trunc (static_cast<double> (bins[k]) * 100.0);
        const auto value = static_cast<uint16_t> (static_cast<int16_t> (std::clamp (centiDb, -32768.0, 32767.0)));
        out[proto::kSpectrumHeaderSize + 2 * static_cast<size_t> (k)] = static_cast<uint8_t> (value >> 8);
        out[proto::kSpectrumHeaderSize + 2 * static_cast<size_t> (k) + 1] = static_cast<uint8_t> (value & 0xff);
    }
    return proto::kSpectrumPacketSize;
}

// A bin already under the floor is raised to it, and -119 dB stops at -120. NaN stays NaN here and
// becomes the floor in encodeSpectrumFragment.
void lowerSpectrumWhileStopped (float* binsDb, int count) noexcept
{
    if (binsDb == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        binsDb[i] = std::max (binsDb[i] - 2.0f, proto::kSpectrumFloorDb);
}

int senderPeriodMs (double updateRateHz) noexcept
{
    const double rate = std::isnan (updateRateHz) ? 30.0 : updateRateHz;
    // Also catches zero and negative rates before the division. NaN was turned into 30 Hz above,
    // which gives 33 ms; 60 Hz and more give 17 ms.
    if (rate < 10.0)
        return 100;
    return std::max (1, roundTiesToEven (1000.0 / std::min (rate, 60.0)));
}
} // namespace zv::link
