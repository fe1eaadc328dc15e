/*
 * Pins down the meter format tables: a table of expected cases is walked in picker order, checking
 * raw values, names and default channel maps both ways. The label test then builds on those maps,
 * since a matrix row takes its name from the source mapped to it.
 */
#include "capture/engine/MeterFormats.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv::capture
{
namespace
{
struct FormatCase
{
    MeterFormat format;
    int raw;
    const char* name;
    std::vector<int> metered;   // entries 0..N-1 of the default map
};

TEST (MeterFormats, TheSevenFormatsWithTheirDefaultMaps)
{
    const FormatCase cases[] = {
        { MeterFormat::stereo, 2, "Stereo (2ch)", { 0, 1 } },
        { MeterFormat::film5_1, 6, "5.1 (6ch)", { 0, 1, 2, 3, 4, 5 } },
        { MeterFormat::film7_1, 8, "7.1 (8ch)", { 0, 1, 2, 3, 4, 5, 6, 7 } },
        { MeterFormat::atmos7_1_2, 10, "7.1.2 (10ch)", { 0, 1, 2, 3, 4, 5, 6, 7, 10, 11 } },
        { MeterFormat::atmos7_1_4, 12, "7.1.4 Atmos (12ch)", { 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 14, 15 } },
        { MeterFormat::atmos9_1_4, 14, "9.1.4 Atmos (14ch)", { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15 } },
        { MeterFormat::atmos9_1_6, 16, "9.1.6 Atmos (16ch)", { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 } },
    };
    // Stops here on a mismatch, because the loop indexes allMeterFormats with positions from
    // cases.
    ASSERT_EQ (allMeterFormats.size(), std::size (cases));
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.name);
        EXPECT_EQ (allMeterFormats[i], c.format) << "picker order";
        EXPECT_EQ (rawValue (c.format), c.raw);
        EXPECT_EQ (meterFormatFromRaw (c.raw), c.format);
        EXPECT_STREQ (displayName (c.format), c.name);
        ASSERT_EQ (c.metered.size(), static_cast<size_t> (c.raw));

        // Entries past the metered ones must be the identity, so a source can appear twice: in
        // 7.1.4, entry 8 holds source 10 and so does entry 10.
        const auto map = defaultChannelMap (c.format);
        for (size_t m = 0; m < map.size(); ++m)
            EXPECT_EQ (map[m], m < c.metered.size() ? c.metered[m] : static_cast<int> (m)) << "entry " << m;
    }
    EXPECT_EQ (initialMeterFormat, MeterFormat::atmos7_1_4);
}

TEST (MeterFormats, OtherRawValuesGiveNoFormat)
{
    // Covers gaps between valid counts as well as zero, a negative and values above 16.
    for (const int raw : { 0, 1, 3, 4, 7, 32, 255, -2 })
        EXPECT_FALSE (meterFormatFromRaw (raw).has_value()) << raw;
}

TEST (MeterFormats, LabelsOfSourcesAndMatrixRows)
{
    const char* sources[] = { "L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs", "Lw", "Rw", "Ltf", "Rtf", "Ltm", "Rtm", "Ltr", "Rtr" };
    for (int s = 0; s < 16; ++s)
        EXPECT_EQ (channelLabel (s), sources[s]);
    // Past the sixteen named sources the label is the zero-based index plus one.
    EXPECT_EQ (channelLabel (16), "Ch 17");
    EXPECT_EQ (channelLabel (31), "Ch 32");

    // A meter channel is named after the source that the default map gives it.
    EXPECT_EQ (matrixRowLabel (MeterFormat::atmos7_1_4, 9), "Rtf");
    // Row 9 is Rtf in 7.1.4 (source 11) but Rw here, where the map gives it source 9.
    EXPECT_EQ (matrixRowLabel (MeterFormat::atmos9_1_6, 9), "Rw");
    EXPECT_EQ (matrixRowLabel (MeterFormat::atmos7_1_2, 8), "Ltf");
    EXPECT_EQ (matrixRowLabel (MeterFormat::atmos9_1_4, 13), "Rtr");
    EXPECT_EQ (matrixRowLabel (MeterFormat::stereo, 20), "Ch 21");
    EXPECT_EQ (matrixRowLabel (MeterFormat::stereo, 32), "Ch 33");
}
} // namespace
} // namespace zv::capture
