#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The capture application's meter formats: how many meter channels the virtual device writes
// into the audio ring, the channel layout reported to the display client, and which of the
// device's source channels feed the meter channels by default.
namespace zv::capture
{
/** A meter format; its value is its channel count. */
enum class MeterFormat : uint8_t
{
    stereo = 2,
    film5_1 = 6,
    film7_1 = 8,
    atmos7_1_2 = 10,
    atmos7_1_4 = 12,
    atmos9_1_4 = 14,
    atmos9_1_6 = 16
};

/** The seven formats in picker order. */
inline constexpr std::array<MeterFormat, 7> allMeterFormats { MeterFormat::stereo,     MeterFormat::film5_1,
                                                              MeterFormat::film7_1,    MeterFormat::atmos7_1_2,
                                                              MeterFormat::atmos7_1_4, MeterFormat::atmos9_1_4,
                                                              MeterFormat::atmos9_1_6 };

/** The format the capture engine starts in. */
inline constexpr MeterFormat initialMeterFormat = MeterFormat::atmos7_1_4;

constexpr uint8_t rawValue (MeterFormat format) noexcept { return static_cast<uint8_t> (format); }

/** The format of a raw value (2, 6, 8, 10, 12, 14 or 16), or none. */
std::optional<MeterFormat> meterFormatFromRaw (int raw) noexcept;

/** "Stereo (2ch)", "5.1 (6ch)", ... */
const char* displayName (MeterFormat format) noexcept;

/** 32 source-channel indices, one per meter channel; negative means silence. */
using ChannelMap = std::array<int8_t, 32>;

/** The format's default map: the source channels outside its skip set, in order, for the first
    N entries; entry k holds k from there on. */
ChannelMap defaultChannelMap (MeterFormat format) noexcept;

/** "L", "R", "C", "LFE", ... for 0..15, else "Ch " and index + 1. */
std::string channelLabel (int sourceChannel);

/** The label of meter channel m under a format: the label of the source that the format's
    default map gives it ("Ch " and m + 1 from 32 on, and for a negative m). */
std::string matrixRowLabel (MeterFormat format, int meterChannel);
} // namespace zv::capture
