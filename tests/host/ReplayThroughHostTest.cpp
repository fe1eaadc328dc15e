// A timeline played with jumps back, jumps forward and loops, or from a start anywhere on it,
// through the built bundles in halvexon-host: the integrated loudness the meter reports
// against a plain BS.1770 meter that counts every 400 ms window some pass played once.
#include "tests/host/HostProcess.h"
#include "tests/support/ReferenceLoudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace
{
using zv::test::runHost;
const auto reading = zv::test::reportReading;
using zv::test::ScratchFolder;
using zv::test::reference::Pass;
constexpr double rate = 48000.0;
constexpr double twoPi = 6.283185307179586;

long long at (double seconds)
{
    return std::llround (seconds * rate);
}

/** Where the host makes a change due at a run time: the first 512-frame block boundary at or
    after it (the runs below start at 0 and play without stopping, so run time is timeline). */
long long madeAt (double seconds)
{
    return (at (seconds) + 511) / 512 * 512;
}

std::vector<std::vector<float>> stereo (long long frames, const std::function<float (long long)>& value)
{
    std::vector<std::vector<float>> channels (2, std::vector<float> (static_cast<size_t> (frames)));
    for (long long i = 0; i < frames; ++i)
        channels[0][static_cast<size_t> (i)] = channels[1][static_cast<size_t> (i)] = value (i);
    return channels;
}

juce::AudioBuffer<float> toBuffer (const std::vector<std::vector<float>>& channels)
{
    juce::AudioBuffer<float> buffer (2, static_cast<int> (channels[0].size()));
    for (int c = 0; c < 2; ++c)
        buffer.copyFrom (c, 0, channels[static_cast<size_t> (c)].data(), static_cast<int> (channels[0].size()));
    return buffer;
}

struct Format
{
    const char* name;
    const char* bundle;
};

const Format formats[] { { "VST3", HALVEXON_TEST_VST3_BUNDLE }, { "LV2", HALVEXON_TEST_LV2_BUNDLE } };

struct Case
{
    const char* name;
    std::vector<std::string> args;
    std::vector<Pass> passes;
};

// A -40 dBFS tone of 30 s with a +20 dB burst from 9.7 to 10.4 s (one pass: -34.765 LUFS).
TEST (ReplayThroughHost, JumpsAndLoopsCountEveryWindowOnce)
{
    const auto programme = stereo (at (30.0), [] (long long i) {
        const double t = static_cast<double> (i) / rate;
        return static_cast<float> (std::pow (10.0, (t >= 9.7 && t < 10.4 ? -20.0 : -40.0) / 20.0) * std::sin (twoPi * 1000.0 * t));
    });
    ScratchFolder scratch;
    zv::test::writeWav (scratch.file ("burst.wav"), toBuffer (programme), rate);

    const auto end = at (30.0);
    const std::vector<Case> cases {
        { "one pass", {}, { { 0, end } } },
        { "back into the middle of a second", { "--jump", "29:10.5" }, { { 0, madeAt (29.0) }, { at (10.5), end } } },
        { "back to a whole second", { "--jump", "29:10.0" }, { { 0, madeAt (29.0) }, { at (10.0), end } } },
        { "forward", { "--jump", "5:20" }, { { 0, madeAt (5.0) }, { at (20.0), end } } },
        { "the same 10 s three times", { "--loop", "0:10:3" }, { { 0, at (10.0) }, { 0, at (10.0) }, { 0, end } } },
    };
    for (const auto& format : formats)
        for (const auto& c : cases)
        {
            std::vector<std::string> args { "--plugin", format.bundle, "--input", scratch.path ("burst.wav"), "--report" };
            args.insert (args.end(), c.args.begin(), c.args.end());
            const auto run = runHost (args);
            zv::test::expectClean (run);
            const auto integrated = reading (run, "integrated");
            ASSERT_TRUE (integrated.has_value()) << format.name << ", " << c.name << ":\n" << run.out;
            EXPECT_NEAR (*integrated, zv::test::reference::passesIntegrated48k (programme, { 1.0, 1.0 }, c.passes), 0.01)
                << format.name << ", " << c.name;
        }
}

// A -20 dBFS tone in the last 0.4 s of every input second: a first pass from 12.005 s lost
// one window per second where a pass was taken to begin at every whole second.
TEST (ReplayThroughHost, AFirstPassOffTheTenthsOfASecondMeasuresEveryWindow)
{
    const auto input = stereo (at (10.0), [] (long long i) {
        const double t = static_cast<double> (i) / rate;
        return std::fmod (t, 1.0) >= 0.6 ? static_cast<float> (0.1 * std::sin (twoPi * 1000.0 * t)) : 0.0f;
    });
    ScratchFolder scratch;
    zv::test::writeWav (scratch.file ("steps.wav"), toBuffer (input), rate);
    const double expected = zv::test::reference::passesIntegrated48k (input, { 1.0, 1.0 }, { { 0, at (10.0) } });

    for (const auto& format : formats)
        for (const char* block : { "512", "2048" })
        {
            const auto run = runHost ({ "--plugin", format.bundle, "--input", scratch.path ("steps.wav"), "--start", "12.005",
                                        "--block", block, "--report" });
            zv::test::expectClean (run);
            const auto integrated = reading (run, "integrated");
            ASSERT_TRUE (integrated.has_value()) << format.name << ", blocks of " << block << ":\n" << run.out;
            EXPECT_NEAR (*integrated, expected, 0.01) << format.name << ", blocks of " << block;
        }
}
} // namespace
