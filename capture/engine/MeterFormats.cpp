/*
 * Describes the meter formats: raw number to format, display name, default routing and labels. A
 * format's raw value doubles as its meter channel count, and defaultChannelMap fills that many
 * channels with source indices, leaving out those that skipped names. matrixRowLabel reads its
 * labels through the same map, so row names follow the default routing.
 */
#include "capture/engine/MeterFormats.h"

#include <initializer_list>

namespace zv::capture
{
namespace
{
// Matters only for sources reached before the map is full: with eight channels, 7.1 is filled by
// sources 0 to 7 and never gets to 8.
bool skipped (MeterFormat format, int source) noexcept
{
    auto in = [source] (std::initializer_list<int> set) {
        for (const int s : set)
            if (s == source)
                return true;
        return false;
    };
    switch (format)
    {
        case MeterFormat::film7_1:
        case MeterFormat::atmos7_1_2:
        case MeterFormat::atmos7_1_4: return in ({ 8, 9, 12, 13 });
        case MeterFormat::atmos9_1_4: return in ({ 12, 13 });
        case MeterFormat::stereo:
        case MeterFormat::film5_1:
        case MeterFormat::atmos9_1_6: return false;
    }
    return false;
}
} // namespace

std::optional<MeterFormat> meterFormatFromRaw (int raw) noexcept
{
    // Searching the list instead of casting keeps an unknown number from becoming a format.
    for (const auto format : allMeterFormats)
        if (rawValue (format) == raw)
            return format;
    return std::nullopt;
}

const char* displayName (MeterFormat format) noexcept
{
    switch (format)
    {
        case MeterFormat::stereo: return "Stereo (2ch)";
        case MeterFormat::film5_1: return "5.1 (6ch)";
        case MeterFormat::film7_1: return "7.1 (8ch)";
        case MeterFormat::atmos7_1_2: return "7.1.2 (10ch)";
        case MeterFormat::atmos7_1_4: return "7.1.4 Atmos (12ch)";
        case MeterFormat::atmos9_1_4: return "9.1.4 Atmos (14ch)";
        case MeterFormat::atmos9_1_6: return "9.1.6 Atmos (16ch)";
    }
    return "";
}

ChannelMap defaultChannelMap (MeterFormat format) noexcept
{
    ChannelMap map {};
    const int n = rawValue (format);
    int filled = 0;
    // With 12 channels, 7.1.4 takes sources 0 to 7, then 10, 11, 14 and 15.
    for (int s = 0; s < 32 && filled < n; ++s)
        if (! skipped (format, s))
            map[static_cast<size_t> (filled++)] = static_cast<int8_t> (s);
    // Channels past the format map to their own index, so a source can occur twice: in 7.1.4,
    // source 14 feeds channels 10 and 14.
    for (int k = filled; k < 32; ++k)
        map[static_cast<size_t> (k)] = static_cast<int8_t> (k);
    return map;
}

std::string channelLabel (int sourceChannel)
{
    static constexpr const char* labels[16] = { "L",   "R",   "C",  "LFE", "Lss", "Rss", "Lrs", "Rrs",
                                                "Lw",  "Rw",  "Ltf", "Rtf", "Ltm", "Rtm", "Ltr", "Rtr" };
    if (sourceChannel >= 0 && sourceChannel < 16)
        return labels[sourceChannel];
    // Widened before adding 1, so the largest int cannot overflow. Source 16 becomes "Ch 17".
    return "Ch " + std::to_string (static_cast<long long> (sourceChannel) + 1);
}

std::string matrixRowLabel (MeterFormat format, int meterChannel)
{
    // Keeps the index inside the 32-entry map. In 7.1.4, row 10 holds source 14 and reads "Ltr".
    if (meterChannel < 0 || meterChannel >= 32)
        return "Ch " + std::to_string (static_cast<long long> (meterChannel) + 1);
    return channelLabel (defaultChannelMap (format)[static_cast<size_t> (meterChannel)]);
}
} // namespace zv::capture
