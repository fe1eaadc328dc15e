// Conformance with the EBU loudness test signals: the minimum-requirement programmes of the
// loudness-metering test set (steady tones, level sequences, true-peak
// tones) and those of the loudness-range test set, generated here from their descriptions.
// Expected values and tolerances are the published ones (integrated: +/-0.1 LU; range: the
// test asks for 0.1 LU; true peak: +0.2 / -0.4 dB).
#include "loudness/Ebur128State.h"
#include "tests/loudness/ToneFeeder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace zv::loudness
{
namespace
{
struct Segment
{
    double levelDb; // per channel, dBFS
    double seconds;
};

struct IntegratedCase
{
    const char* name;
    unsigned channels;
    std::vector<double> channelOffsetsDb; // added to the segment level per channel
    std::vector<Segment> programme;
    double expected;
};

struct RangeCase
{
    const char* name;
    std::vector<Segment> programme;
    double expected;
};

class EbuConformance : public ::testing::TestWithParam<unsigned long>
{
};

TEST_P (EbuConformance, IntegratedLoudnessOfTheMinimumRequirementProgrammes)
{
    const auto rate = GetParam();
    const std::vector<IntegratedCase> cases {
        { "tone -23", 2, { 0, 0 }, { { -23, 20 } }, -23.0 },
        { "tone -33", 2, { 0, 0 }, { { -33, 20 } }, -33.0 },
        { "-36/-23/-36", 2, { 0, 0 }, { { -36, 10 }, { -23, 60 }, { -36, 10 } }, -23.0 },
        { "-72/-36/-23/-36/-72", 2, { 0, 0 }, { { -72, 10 }, { -36, 10 }, { -23, 60 }, { -36, 10 }, { -72, 10 } }, -23.0 },
        { "-26/-20/-26", 2, { 0, 0 }, { { -26, 20 }, { -20, 20.1 }, { -26, 20 } }, -23.0 },
    };

    double worst = 0.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto* st = ebur128Init (c.channels, rate, ebur128ModeAll);
        ASSERT_NE (st, nullptr);
        test::ToneFeeder feeder (st, static_cast<double> (rate));
        for (const auto& seg : c.programme)
        {
            std::vector<double> levels;
            for (double offset : c.channelOffsetsDb)
                levels.push_back (seg.levelDb + offset);
            feeder.feed (levels, 1000.0, seg.seconds);
        }
        const double integrated = ebur128GatedLoudness (st, ebur128GateG10);
        EXPECT_NEAR (integrated, c.expected, 0.1);
        worst = std::max (worst, std::abs (integrated - c.expected));

        if (c.programme.size() == 1)
        {
            // Steady tones: momentary and short-term read the same.
            double shortTerm = 0.0;
            ASSERT_EQ (ebur128ShortTermLoudness (st, &shortTerm), ebur128Success);
            EXPECT_NEAR (shortTerm, c.expected, 0.1);
            EXPECT_NEAR (ebur128MomentaryLoudness (st), c.expected, 0.1);
        }
        ebur128Destroy (&st);
    }
    std::printf ("[rate %lu] largest integrated error %.4f LU\n", rate, worst);
}

TEST_P (EbuConformance, LoudnessRangeOfTheRangeProgrammes)
{
    const auto rate = GetParam();
    const std::vector<RangeCase> cases {
        { "-20/-30", { { -20, 20 }, { -30, 20 } }, 10.0 },
        { "-20/-15", { { -20, 20 }, { -15, 20 } }, 5.0 },
        { "-40/-20", { { -40, 20 }, { -20, 20 } }, 20.0 },
        { "-50/-35/-20/-35/-50", { { -50, 20 }, { -35, 20 }, { -20, 20 }, { -35, 20 }, { -50, 20 } }, 15.0 },
    };

    double worst = 0.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Loudness range alone: no peaks needed.
        auto* st = ebur128Init (2, rate, ebur128ModeLoudnessRange);
        ASSERT_NE (st, nullptr);
        test::ToneFeeder feeder (st, static_cast<double> (rate));
        for (const auto& seg : c.programme)
            feeder.feedStereo (seg.levelDb, seg.seconds);
        double range = -1.0;
        ASSERT_EQ (ebur128LoudnessRange (st, &range), ebur128Success);
        EXPECT_NEAR (range, c.expected, 0.1);
        worst = std::max (worst, std::abs (range - c.expected));
        ebur128Destroy (&st);
    }
    std::printf ("[rate %lu] largest loudness-range error %.4f LU\n", rate, worst);
}

TEST_P (EbuConformance, TruePeakOfTheTruePeakTones)
{
    const auto rate = GetParam();
    struct Tone
    {
        const char* name;
        double fractionOfRate;
        double amplitudeDb; // of the sine itself
        double phaseDegrees;
        double expectedDbtp;
    };
    // Sines at a quarter, sixth and eighth of the rate, at phases that put no sample on the crest.
    const Tone tones[] = {
        { "fs/4 at 0 degrees", 0.25, -6.0, 0.0, -6.0 },
        { "fs/4 at 45 degrees", 0.25, -6.0, 45.0, -6.0 },
        { "fs/6 at 60 degrees", 1.0 / 6.0, -6.0, 60.0, -6.0 },
        { "fs/8 at 67.5 degrees", 0.125, -6.0, 67.5, -6.0 },
        { "fs/4 at 45 degrees, samples at full scale", 0.25, 20.0 * std::log10 (std::sqrt (2.0)), 45.0, 3.0 },
    };

    double worstLow = 0.0, worstHigh = 0.0;
    for (const auto& t : tones)
    {
        SCOPED_TRACE (t.name);
        auto* st = ebur128Init (2, rate, ebur128ModeAll);
        ASSERT_NE (st, nullptr);
        test::ToneFeeder feeder (st, static_cast<double> (rate));
        // A 10 ms fade-in keeps the onset step's ringing out of the reading.
        feeder.fadeInSeconds = 0.01;
        feeder.feed ({ t.amplitudeDb, t.amplitudeDb }, t.fractionOfRate * static_cast<double> (rate), 1.0, t.phaseDegrees);

        const double tp = 20.0 * std::log10 (ebur128MaxPeak (st));
        EXPECT_LE (tp, t.expectedDbtp + 0.2);
        EXPECT_GE (tp, t.expectedDbtp - 0.4);
        worstLow = std::min (worstLow, tp - t.expectedDbtp);
        worstHigh = std::max (worstHigh, tp - t.expectedDbtp);

        // The sample peak is where the samples fall: below the crest except at 0 degrees.
        const double sp = 20.0 * std::log10 (st->internal->samplePeak[0]);
        const double expectedSp = t.amplitudeDb + 20.0 * std::log10 (std::abs (std::sin (
                                      (t.phaseDegrees + (t.phaseDegrees == 0.0 ? 90.0 : 0.0)) * 3.14159265358979323846 / 180.0)));
        EXPECT_NEAR (sp, expectedSp, 0.01);
        ebur128Destroy (&st);
    }
    std::printf ("[rate %lu] true-peak error range %+.3f .. %+.3f dB\n", rate, worstLow, worstHigh);
}

INSTANTIATE_TEST_SUITE_P (Rates, EbuConformance, ::testing::Values (44100ul, 48000ul, 96000ul),
                          [] (const ::testing::TestParamInfo<unsigned long>& rateInfo) { return std::to_string (rateInfo.param); });
} // namespace
} // namespace zv::loudness
