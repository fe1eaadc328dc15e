// End-to-end: what the host does to its transport and its blocks, seen in the audio the
// plug-in returns, and the latency the plug-in reports through the host.
#include "tests/host/HostProcess.h"

#include <gtest/gtest.h>

#include <algorithm>

using zv::test::expectClean;
using zv::test::runHost;
using zv::test::ScratchFolder;

namespace
{
const std::string vst3Bundle = HALVEXON_TEST_VST3_BUNDLE;
const std::string lv2Bundle = HALVEXON_TEST_LV2_BUNDLE;

/** A mono ramp whose every frame is distinct from silence and from every other frame:
    frame i holds (i + 1) / 2^16, exact in a float. */
juce::AudioBuffer<float> ramp (int frames)
{
    juce::AudioBuffer<float> buffer (1, frames);
    for (int i = 0; i < frames; ++i)
        buffer.setSample (0, i, static_cast<float> (i + 1) / 65536.0f);
    return buffer;
}

bool hasLine (const std::string& text, const std::string& line)
{
    return ("\n" + text).find ("\n" + line + "\n") != std::string::npos;
}

//==============================================================================
/** A stretch of the output: `length` frames of the input from `inputStart` on, or silence. */
struct Stretch
{
    int length;
    int inputStart; // silence if negative
};

constexpr int silence = -1;

struct TransportCase
{
    const char* name;
    std::vector<std::string> args;
    std::vector<Stretch> output;
    std::vector<std::string> verboseLines;
};

void PrintTo (const TransportCase& c, std::ostream* os)
{
    *os << c.name;
}

class TransportChanges : public ::testing::TestWithParam<TransportCase>
{
};
} // namespace

// The plug-in passes audio through unchanged, so the output shows which input frames the
// host delivered in each block. 4800 frames (0.1 s) at 48 kHz in blocks of 480 (10 ms)
// unless a case says otherwise.
TEST_P (TransportChanges, OutputShowsWhatTheHostPlayed)
{
    const auto& c = GetParam();
    ScratchFolder scratch;
    constexpr int inputFrames = 4800;
    const auto input = ramp (inputFrames);
    zv::test::writeWav (scratch.file ("in.wav"), input, 48000.0);

    std::vector<std::string> args { "--plugin", vst3Bundle, "--input", scratch.path ("in.wav"), "--block", "480",
                                    "--output", scratch.path ("out.wav"), "--verbose" };
    args.insert (args.end(), c.args.begin(), c.args.end());
    const auto run = runHost (args);
    expectClean (run);

    int expectedLength = 0;
    for (const auto& s : c.output)
        expectedLength += s.length;
    juce::AudioBuffer<float> expected (1, expectedLength);
    expected.clear();
    int at = 0;
    for (const auto& s : c.output)
    {
        if (s.inputStart >= 0)
            expected.copyFrom (0, at, input, 0, s.inputStart, s.length);
        at += s.length;
    }

    const auto output = zv::test::readWav (scratch.file ("out.wav"));
    ASSERT_EQ (output.samples.getNumChannels(), 1);
    ASSERT_EQ (output.samples.getNumSamples(), expectedLength);
    int firstDifference = -1;
    for (int i = 0; i < expectedLength && firstDifference < 0; ++i)
        if (output.samples.getSample (0, i) != expected.getSample (0, i))
            firstDifference = i;
    EXPECT_EQ (firstDifference, -1) << "output frame " << firstDifference << " is "
                                    << output.samples.getSample (0, std::max (firstDifference, 0)) * 65536.0f
                                    << " / 2^16, expected " << expected.getSample (0, std::max (firstDifference, 0)) * 65536.0f;

    for (const auto& line : c.verboseLines)
        EXPECT_TRUE (hasLine (run.out, line)) << "no line '" << line << "' in:\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P (
    HostRun, TransportChanges,
    ::testing::Values (
        // The input follows a jump: after 0.05 s from 1 s on, the host goes back to 1.01 s,
        // which is input frame 480, and plays the rest of the input again from there.
        TransportCase { "JumpReplaysTheTimeline",
                        { "--start", "1", "--jump", "0.05:1.01" },
                        { { 2400, 0 }, { 4320, 480 } },
                        { "jump at 0.050 s to 1.010 s", "frames: 6720 in 14 blocks" } },
        // A loop from 1.01 to 1.025 s (input frames 480 to 1200) played three times: the
        // blocks that reach its end are split there and the rest plays from its start.
        TransportCase { "LoopReplaysItsRangeSampleExactly",
                        { "--start", "1", "--loop", "1.01:1.025:3" },
                        { { 480, 0 }, { 720, 480 }, { 720, 480 }, { 720, 480 }, { 3600, 1200 } },
                        {} },
        TransportCase { "LastInputFlagWins",
                        { "--jump-keeps-input", "--jump-follows-input", "--jump", "0.05:0" },
                        { { 2400, 0 }, { 4800, 0 } },
                        { "jump at 0.050 s to 0.000 s" } },
        // Only the reported position jumps: the audio is the input as it is.
        TransportCase { "JumpKeepsInput",
                        { "--jump-keeps-input", "--jump", "0.05:1.01" },
                        { { 4800, 0 } },
                        { "jump at 0.050 s to 1.010 s", "frames: 4800 in 10 blocks" } },
        // A jump is made on the first block boundary at or after its time: 512 / 48000 s.
        TransportCase { "JumpWaitsForTheBlockBoundary",
                        { "--block", "512", "--jump", "0.01:0" },
                        { { 512, 0 }, { 4800, 0 } },
                        { "jump at 0.011 s to 0.000 s" } },
        // Jumping to before the start of the input plays the pre-roll as silence.
        TransportCase { "JumpIntoPreRoll",
                        { "--jump", "0.02:-0.01" },
                        { { 960, 0 }, { 480, silence }, { 4800, 0 } },
                        { "jump at 0.020 s to -0.010 s" } },
        // Stopped from 0.03 s to 0.05 s: silence, and the input goes on where it stopped.
        TransportCase { "StopAndStartAgain",
                        { "--stop-at", "0.03", "--start-at", "0.05" },
                        { { 1440, 0 }, { 960, silence }, { 3360, 1440 } },
                        { "stop at 0.030 s", "start at 0.050 s", "frames: 5760 in 12 blocks" } },
        // Starting stopped, and several changes in the same run, given out of time order.
        TransportCase { "StoppedFromTheStartThenJumpWhileStopped",
                        { "--start-at", "0.02", "--jump", "0.01:0.05", "--stop-at", "0" },
                        { { 960, silence }, { 2400, 2400 } },
                        { "stop at 0.000 s", "jump at 0.010 s to 0.050 s", "start at 0.020 s" } },
        // A stop with no start to come ends the input; the hold follows it, and a change
        // due after the end is reported as not made.
        TransportCase { "StopForGoodThenHold",
                        { "--stop-at", "0.03", "--hold", "0.01", "--jump", "1:0" },
                        { { 1440, 0 }, { 480, silence } },
                        { "stop at 0.030 s", "jump at 1.000 s to 0.000 s: not made, the run ended at 0.040 s",
                          "frames: 1920 in 4 blocks" } },
        // Blocks of 512, 100 and 1024 in turn: they start at 0, 512, 612, 1636, 2148, 2248,
        // 3272, 3784, 3884, and the ninth ends with the input's 4800 frames.
        TransportCase { "BlockPattern",
                        { "--block-pattern", "512,100,1024" },
                        { { 4800, 0 } },
                        { "block: 512,100,1024 frames", "frames: 4800 in 9 blocks",
                          "prepared at 48000 Hz, blocks of up to 1024, latency 0 samples" } }),
    [] (const auto& test) { return std::string (test.param.name); });

//==============================================================================
namespace
{
struct LatencyCase
{
    const char* name;
    std::string bundle;
    double sampleRate;
    std::vector<std::string> extraArgs;
    int expectedLatency; // 10 ms at the rate
};

void PrintTo (const LatencyCase& c, std::ostream* os)
{
    *os << c.name;
}

class LatencyAdjust : public ::testing::TestWithParam<LatencyCase>
{
};
} // namespace

// Latency Adjust of 10 ms: the plug-in delays its input by 10 ms worth of frames and
// reports that delay to the host. An impulse at frame 0 comes out at the latency, alone.
TEST_P (LatencyAdjust, ImpulseComesOutLateByTheReportedLatency)
{
    const auto& c = GetParam();
    ScratchFolder scratch;
    constexpr int frames = 4096;
    juce::AudioBuffer<float> impulse (2, frames);
    impulse.clear();
    impulse.setSample (0, 0, 1.0f);
    impulse.setSample (1, 0, 1.0f);
    zv::test::writeWav (scratch.file ("in.wav"), impulse, c.sampleRate);

    std::vector<std::string> args { "--plugin", c.bundle, "--input", scratch.path ("in.wav"),
                                    "--param", "latencyCompensation=10", "--rate", juce::String (c.sampleRate).toStdString(),
                                    "--output", scratch.path ("out.wav") };
    args.insert (args.end(), c.extraArgs.begin(), c.extraArgs.end());
    const auto run = runHost (args);
    expectClean (run);
    EXPECT_EQ (run.summary ("latency"), std::to_string (c.expectedLatency) + " samples");

    const auto output = zv::test::readWav (scratch.file ("out.wav"));
    ASSERT_EQ (output.samples.getNumChannels(), 2);
    ASSERT_EQ (output.samples.getNumSamples(), frames);
    for (int ch = 0; ch < 2; ++ch)
    {
        std::vector<int> nonZero;
        for (int i = 0; i < frames; ++i)
            if (output.samples.getSample (ch, i) != 0.0f)
                nonZero.push_back (i);
        EXPECT_EQ (nonZero, std::vector<int> { c.expectedLatency }) << "channel " << ch;
        EXPECT_EQ (output.samples.getSample (ch, c.expectedLatency), 1.0f) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P (
    HostRun, LatencyAdjust,
    ::testing::Values (LatencyCase { "Vst3At48k", vst3Bundle, 48000.0, {}, 480 },
                       LatencyCase { "Vst3At44k1", vst3Bundle, 44100.0, {}, 441 },
                       // Blocks shorter and longer than the delay.
                       LatencyCase { "Vst3At48kVariableBlocks", vst3Bundle, 48000.0, { "--block-pattern", "512,100,1024,7" }, 480 }),
    [] (const auto& test) { return std::string (test.param.name); });
