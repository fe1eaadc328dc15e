// What halvexon-host --report prints is the meter's value at the end of the input: the same on
// every run, at every speed and block size and under both formats, and equal to a plain BS.1770
// computation over the file.
#include "tests/host/HostProcess.h"
#include "tests/support/ReferenceLoudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <regex>

namespace
{
using zv::test::runHost;

/** The --report line of a run, or empty. */
std::string reportLine (const zv::test::HostRun& run)
{
    std::smatch m;
    static const std::regex line (R"(\{"integrated":[^\n]*\})");
    return std::regex_search (run.out, m, line) ? m.str() : std::string();
}

std::optional<double> reading (const std::string& line, const std::string& key)
{
    std::smatch m;
    const std::regex pattern ("\"" + key + "\":(-?[0-9.]+|null)");
    if (! std::regex_search (line, m, pattern) || m[1] == "null")
        return std::nullopt;
    return std::stod (m[1]);
}

/** Seven and a bit seconds of stereo noise whose level changes every half second, louder at
    the end than before: the short-term value at the end differs from every earlier one. The
    length is no multiple of any block size the test plays. */
std::vector<std::vector<float>> programme()
{
    const double levels[15] = { -30, -22, -35, -26, -20, -40, -24, -28, -18, -33, -25, -21, -29, -16, -19 };
    std::mt19937 random (3303);
    std::normal_distribution<float> noise (0.0f, 1.0f);
    std::vector<std::vector<float>> channels (2, std::vector<float> (7 * 48000 + 12345));
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < channels[c].size(); ++i)
            channels[c][i] = static_cast<float> (std::pow (10.0, (levels[std::min<size_t> (i / 24000, 14)] - 2.0 * c) / 20.0)
                                                 * static_cast<double> (noise (random)));
    return channels;
}

/** BS.1770 short-term loudness of the last three seconds. */
double shortTermAtEnd (const std::vector<std::vector<float>>& channels)
{
    constexpr size_t window = 3 * 48000;
    double energy = 0.0;
    for (const auto& c : channels)
    {
        const auto weighted = zv::test::reference::kWeighted48k (c);
        double sum = 0.0;
        for (size_t i = weighted.size() - window; i < weighted.size(); ++i)
            sum += weighted[i] * weighted[i];
        energy += sum / static_cast<double> (window);
    }
    return zv::test::reference::loudnessOf (energy);
}
} // namespace

TEST (FinalReadings, SameOnEveryRunSpeedAndBlockSizeAndEqualToTheReference)
{
    const auto channels = programme();
    zv::test::ScratchFolder scratch;
    juce::AudioBuffer<float> buffer (2, static_cast<int> (channels[0].size()));
    for (int c = 0; c < 2; ++c)
        buffer.copyFrom (c, 0, channels[static_cast<size_t> (c)].data(), buffer.getNumSamples());
    zv::test::writeWav (scratch.file ("programme.wav"), buffer, 48000.0);

    const auto reportOf = [&scratch] (std::vector<std::string> args) {
        args.insert (args.begin(), { "--input", scratch.path ("programme.wav"), "--quiet", "--report" });
        const auto run = runHost (args);
        zv::test::expectClean (run);
        return reportLine (run);
    };

    // Ten runs as fast as possible, as a user measuring a file makes them.
    const auto first = reportOf ({});
    ASSERT_FALSE (first.empty());
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ (reportOf ({}), first) << "run " << i + 1;

    // At real-time pace, at other block sizes, and through the LV2 bundle.
    EXPECT_EQ (reportOf ({ "--speed", "1" }), first) << "real time";
    EXPECT_EQ (reportOf ({ "--block", "4096" }), first) << "4096-frame blocks";
    EXPECT_EQ (reportOf ({ "--block-pattern", "32,1000,333" }), first) << "mixed blocks";
    EXPECT_EQ (reportOf ({ "--format", "lv2", "--block", "64" }), first) << "LV2";

    const auto integrated = reading (first, "integrated");
    const auto shortTerm = reading (first, "short_term");
    ASSERT_TRUE (integrated && shortTerm) << first;
    EXPECT_NEAR (*integrated, zv::test::reference::integratedLoudness48k (channels, { 1.0, 1.0 }), 0.01) << first;
    EXPECT_NEAR (*shortTerm, shortTermAtEnd (channels), 0.01) << first;
}

// A file shorter than the loudness thread's queue is handed over whole before the thread has
// measured anything; the readings still hold all of it, on every run.
TEST (FinalReadings, ShortFileIsMeasuredWhole)
{
    constexpr double pi = 3.14159265358979323846;
    std::vector<float> sine (24000);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float> (0.1 * std::sin (2.0 * pi * 1000.0 * static_cast<double> (i) / 48000.0));
    const double expected = zv::test::reference::integratedLoudness48k ({ sine, sine }, { 1.0, 1.0 });

    for (int run = 0; run < 5; ++run)
    {
        const auto result = runHost ({ "--tone", "1000:-20:0.5", "--quiet", "--report" });
        zv::test::expectClean (result);
        const auto integrated = reading (reportLine (result), "integrated");
        ASSERT_TRUE (integrated.has_value()) << "run " << run + 1 << ": " << result.out;
        EXPECT_NEAR (*integrated, expected, 0.01);
    }
}
