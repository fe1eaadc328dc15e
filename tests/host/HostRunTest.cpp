// End-to-end: the built halvexon-host loads the built plug-in bundles, as a DAW does, and
// plays through them.
#include "tests/host/HostProcess.h"
#include "tools/virtual-display/VirtualDisplay.h"

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using zv::test::errorLines;
using zv::test::expectClean;
using zv::test::HostDisplay;
using zv::test::HostRun;
using zv::test::runHost;
using zv::test::ScratchFolder;

namespace
{
const std::string vst3Bundle = HALVEXON_TEST_VST3_BUNDLE;
const std::string lv2Bundle = HALVEXON_TEST_LV2_BUNDLE;

void expectSameSamples (const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected)
{
    ASSERT_EQ (actual.getNumChannels(), expected.getNumChannels());
    ASSERT_EQ (actual.getNumSamples(), expected.getNumSamples());
    for (int ch = 0; ch < expected.getNumChannels(); ++ch)
    {
        int differing = 0;
        for (int i = 0; i < expected.getNumSamples(); ++i)
            differing += actual.getSample (ch, i) != expected.getSample (ch, i) ? 1 : 0;
        EXPECT_EQ (differing, 0) << "channel " << ch;
    }
}

//==============================================================================
struct PassThroughCase
{
    const char* name;
    std::string bundle;
    std::vector<std::string> extraArgs;
    int channels;
    int frames;
    double sampleRate;
    const char* format;
    const char* layout;
};

void PrintTo (const PassThroughCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlaysWavUnchanged : public ::testing::TestWithParam<PassThroughCase>
{
};
} // namespace

// The plug-in passes audio through with no latency: the output file equals the input file
// sample for sample, whatever the format, layout and block size, and whether the length is a
// multiple of the block size or not.
TEST_P (PlaysWavUnchanged, OutputEqualsInput)
{
    const auto& c = GetParam();
    ScratchFolder scratch;
    const auto input = zv::test::noise (c.channels, c.frames, 1234 + c.channels);
    zv::test::writeWav (scratch.file ("in.wav"), input, c.sampleRate);

    std::vector<std::string> args { "--plugin", c.bundle, "--input", scratch.path ("in.wav"),
                                    "--output", scratch.path ("out.wav") };
    args.insert (args.end(), c.extraArgs.begin(), c.extraArgs.end());
    const auto run = runHost (args);
    expectClean (run);

    EXPECT_EQ (run.summary ("plugin"), "Halvexon");
    EXPECT_EQ (run.summary ("format"), c.format);
    EXPECT_EQ (run.summary ("layout"), c.layout);
    EXPECT_EQ (run.summary ("latency"), "0 samples");

    const auto output = zv::test::readWav (scratch.file ("out.wav"));
    EXPECT_EQ (output.sampleRate, c.sampleRate);
    EXPECT_EQ (output.bitsPerSample, 32u);
    EXPECT_TRUE (output.isFloat);
    expectSameSamples (output.samples, input);
}

INSTANTIATE_TEST_SUITE_P (
    HostRun, PlaysWavUnchanged,
    ::testing::Values (
        PassThroughCase { "Vst3Stereo", vst3Bundle, {}, 2, 12345, 48000.0, "VST3", "stereo (2 channels)" },
        PassThroughCase { "Lv2Stereo", lv2Bundle, {}, 2, 12345, 48000.0, "LV2", "stereo (2 channels)" },
        PassThroughCase { "Vst3Mono44k", vst3Bundle, { "--block", "100" }, 1, 4410, 44100.0, "VST3", "mono (1 channel)" },
        PassThroughCase { "Vst3FivePointOneFromFile", vst3Bundle, { "--block", "480" }, 6, 9600, 48000.0, "VST3", "5.1 (6 channels)" },
        PassThroughCase { "Vst3NinePointOnePointSix", vst3Bundle, { "--layout", "9.1.6" }, 16, 3000, 96000.0, "VST3", "9.1.6 (16 channels)" },
        PassThroughCase { "Vst3TenDiscrete", vst3Bundle, { "--layout", "10", "--block", "64" }, 10, 1000, 48000.0, "VST3", "10 (10 channels)" },
        PassThroughCase { "Lv2StoppedTransport", lv2Bundle, { "--transport", "stopped", "--start", "10" }, 2, 777, 48000.0, "LV2", "stereo (2 channels)" },
        PassThroughCase { "Vst3NoPlayHead", vst3Bundle, { "--transport", "none" }, 2, 777, 48000.0, "VST3", "stereo (2 channels)" }),
    [] (const auto& test) { return std::string (test.param.name); });

//==============================================================================
// A generated tone is a sine of the given peak level on every channel; --hold appends the
// silence the host kept playing; real-time pacing changes nothing in the output.
TEST (HostRun, ToneThenHoldIsWrittenAsPlayed)
{
    ScratchFolder scratch;
    constexpr double rate = 44100.0, frequency = 997.0, peakDb = -6.0;
    constexpr int toneFrames = 11025, holdFrames = 4410; // 0.25 s and 0.1 s at 44.1 kHz

    const auto run = runHost ({ "--tone", "997:-6:0.25", "--hold", "0.1", "--rate", "44100", "--layout", "5.1",
                                "--block", "256", "--speed", "50", "--output", scratch.path ("out.wav") });
    expectClean (run);
    EXPECT_EQ (run.summary ("hold"), std::to_string (holdFrames) + " frames");
    EXPECT_EQ (run.summary ("frames"), "15435 in 61 blocks"); // 60 blocks of 256, the last ends with the hold

    const auto output = zv::test::readWav (scratch.file ("out.wav"));
    ASSERT_EQ (output.samples.getNumChannels(), 6);
    ASSERT_EQ (output.samples.getNumSamples(), toneFrames + holdFrames);

    const auto amplitude = std::pow (10.0, peakDb / 20.0);
    double worst = 0.0;
    for (int ch = 0; ch < 6; ++ch)
        for (int i = 0; i < toneFrames + holdFrames; ++i)
        {
            const auto expected = i < toneFrames ? amplitude * std::sin (2.0 * M_PI * frequency * i / rate) : 0.0;
            worst = std::max (worst, std::abs (static_cast<double> (output.samples.getSample (ch, i)) - expected));
        }
    EXPECT_LT (worst, 1.0e-6);
}

//==============================================================================
namespace
{
struct FailureCase
{
    const char* name;
    std::vector<std::string> args;
    const char* message;
    int exitCode;
};
} // namespace

// Every failure: one line on stderr naming the problem, nothing on stdout, a non-zero exit,
// and no output file left behind.
TEST (HostRun, FailuresGiveOneClearLineAndNonZeroExit)
{
    ScratchFolder scratch;
    scratch.file ("not-audio.wav").replaceWithText ("just text\n");
    scratch.file ("Empty.vst3").createDirectory();
    zv::test::writeWav (scratch.file ("stereo.wav"), zv::test::noise (2, 100, 1), 48000.0);

    const std::string tone = "1000:-20:0.1";
    const std::vector<FailureCase> cases {
        { "unknown flag", { "--bogus" }, "unknown option '--bogus'", 2 },
        { "bad value", { "--rate", "fast" }, "--rate: 'fast' is not a number", 2 },
        { "missing value", { "--tone", tone, "--layout" }, "--layout needs a value", 2 },
        { "missing input file", { "--input", scratch.path ("absent.wav") }, "input file not found", 1 },
        { "input that is not audio", { "--input", scratch.path ("not-audio.wav") }, "not a RIFF WAVE file", 1 },
        { "input of another width", { "--input", scratch.path ("stereo.wav"), "--layout", "5.1" }, "has 2 channels but the layout 5.1 has 6", 1 },
        { "missing VST3 bundle", { "--tone", tone, "--plugin", scratch.path ("Absent.vst3") }, "plug-in bundle not found", 1 },
        { "missing LV2 bundle", { "--tone", tone, "--plugin", scratch.path ("Absent.lv2") }, "plug-in bundle not found", 1 },
        { "empty VST3 bundle", { "--tone", tone, "--plugin", scratch.path ("Empty.vst3") }, "not a VST3 bundle", 1 },
        { "missing state file", { "--tone", tone, "--state-in", scratch.path ("absent.state") }, "cannot read state file", 1 },
        { "layout refused under VST3", { "--tone", tone, "--layout", "3" }, "refuses the layout 3", 1 },
        { "layout refused under LV2", { "--tone", tone, "--plugin", lv2Bundle, "--layout", "5.1" }, "refuses the layout 5.1", 1 },
        { "unknown parameter", { "--tone", tone, "--param", "noSuchThing=1" }, "has no parameter 'noSuchThing'", 1 },
        { "parameter value out of range", { "--tone", tone, "--param", "updateRate=100" }, "--param updateRate=100", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<std::string> args { "--output", scratch.path ("out.wav") };
        args.insert (args.end(), c.args.begin(), c.args.end());
        const auto run = runHost (args);
        EXPECT_EQ (run.exitCode, c.exitCode);
        EXPECT_EQ (run.out, "");
        const auto lines = errorLines (run);
        if (lines.size() != 1u)
        {
            ADD_FAILURE() << "expected one line on stderr, got: " << run.err;
            continue;
        }
        EXPECT_EQ (lines[0].rfind ("halvexon-host: error: ", 0), 0u) << lines[0];
        EXPECT_NE (lines[0].find (c.message), std::string::npos) << lines[0];
        EXPECT_FALSE (scratch.file ("out.wav").exists());
    }
}

//==============================================================================
struct Bundle
{
    const char* name;
    std::string path;
};

void PrintTo (const Bundle& b, std::ostream* os)
{
    *os << b.name;
}

class StateRoundTrip : public ::testing::TestWithParam<Bundle>
{
};

// Parameters set by ID survive --state-out / --state-in: a state saved after restoring a
// saved state is the same bytes, and a third run restoring it reads the values back.
TEST_P (StateRoundTrip, ChangedParametersComeBack)
{
    ScratchFolder scratch;
    const auto plugin = GetParam().path;
    const std::vector<std::string> play { "--plugin", plugin, "--tone", "1000:-20:0.05" };
    const auto with = [&] (std::vector<std::string> more) {
        auto args = play;
        args.insert (args.end(), more.begin(), more.end());
        return runHost (args);
    };

    // Normalised values: Update Rate is 10..60 (30 is 0.4), RMS Window has three choices.
    const auto defaults = with ({ "--verbose", "--state-out", scratch.path ("default.state") });
    expectClean (defaults);
    ASSERT_DOUBLE_EQ (defaults.parameterValue ("Leq Engine"), 0.0);
    ASSERT_NEAR (defaults.parameterValue ("Update Rate"), 0.4, 1.0e-6);
    ASSERT_NEAR (defaults.parameterValue ("RMS Window"), 0.5, 1.0e-6);

    const auto changed = with ({ "--param", "leqEnabled=1", "--param", "updateRate=45", "--param", "rmsWindow=2",
                                 "--state-out", scratch.path ("changed.state") });
    expectClean (changed);

    const auto resaved = with ({ "--state-in", scratch.path ("changed.state"), "--state-out", scratch.path ("resaved.state") });
    expectClean (resaved);

    const auto reloaded = with ({ "--verbose", "--state-in", scratch.path ("resaved.state") });
    expectClean (reloaded);
    EXPECT_DOUBLE_EQ (reloaded.parameterValue ("Leq Engine"), 1.0);
    EXPECT_NEAR (reloaded.parameterValue ("Update Rate"), 0.7, 1.0e-6);
    EXPECT_NEAR (reloaded.parameterValue ("RMS Window"), 1.0, 1.0e-6);
    EXPECT_EQ (reloaded.parameterText ("Leq Engine"), "On");
    EXPECT_EQ (reloaded.parameterText ("Update Rate"), "45");

    juce::MemoryBlock original, changedState, resavedState;
    ASSERT_TRUE (scratch.file ("default.state").loadFileAsData (original));
    ASSERT_TRUE (scratch.file ("changed.state").loadFileAsData (changedState));
    ASSERT_TRUE (scratch.file ("resaved.state").loadFileAsData (resavedState));
    EXPECT_EQ (changedState, resavedState);
    EXPECT_NE (changedState, original);
}

INSTANTIATE_TEST_SUITE_P (HostRun, StateRoundTrip, ::testing::Values (Bundle { "Vst3", vst3Bundle }, Bundle { "Lv2", lv2Bundle }),
                          [] (const auto& test) { return std::string (test.param.name); });

//==============================================================================
// --editor-snapshot: the plug-in's editor, opened through the host's editor API after the
// run, as a PNG of the window's size with the editor's own pixels in it (not a blank window).
TEST (HostRun, EditorSnapshotIsAPictureOfTheEditor)
{
    for (const char* format : { "vst3", "lv2" })
    {
        ScratchFolder scratch;
        const auto run = runHost ({ "--format", format, "--tone", "1000:-23:1", "--editor-snapshot", scratch.path ("editor.png") });
        expectClean (run);
        const auto image = juce::ImageFileFormat::loadFrom (scratch.file ("editor.png"));
        ASSERT_TRUE (image.isValid()) << format;
        EXPECT_GT (image.getWidth(), 100) << format;
        EXPECT_GT (image.getHeight(), 100) << format;

        // A painted editor has more than one colour in its middle.
        std::set<juce::uint32> colours;
        for (int y = image.getHeight() / 4; y < image.getHeight() * 3 / 4; y += 3)
            for (int x = image.getWidth() / 4; x < image.getWidth() * 3 / 4; x += 3)
                colours.insert (image.getPixelAt (x, y).getARGB());
        EXPECT_GT (colours.size(), 4u) << format;
    }
}

// A display that DISPLAY names may be a bare server that forgets its atoms whenever its last
// client leaves (Xvfb as a test script starts it, without -noreset, and no window manager):
// the snapshot is still drawn, with no X error.
TEST (HostRun, EditorSnapshotOnASetDisplayThatResetsBetweenClients)
{
    // The server reports the display number through -displayfd once it accepts connections; a
    // number another test's server holds makes it exit, and the next number is tried.
    struct Server
    {
        pid_t pid = -1;
        ~Server() { zv::display::stopServer (pid); }
    } server;
    std::string name;
    for (int attempt = 0; attempt < 20 && name.empty(); ++attempt)
    {
        const std::string candidate = ":" + std::to_string (600 + static_cast<int> ((static_cast<unsigned> (::getpid()) * 7u + static_cast<unsigned> (attempt) * 131u) % 300u));
        int fds[2];
        ASSERT_EQ (::pipe (fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 3);
        posix_spawn_file_actions_addclose (&actions, fds[0]);
        std::vector<std::string> args { "Xvfb", candidate, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp" };
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        pid_t pid = 0;
        const int spawned = ::posix_spawnp (&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        ::close (fds[1]);
        if (spawned != 0)
        {
            ::close (fds[0]);
            FAIL() << "cannot start Xvfb (Debian package xvfb)";
        }
        // Its line, or end of file when it exits (the deadline only catches a hang).
        std::string line;
        pollfd p { fds[0], POLLIN, 0 };
        char c = 0;
        while (::poll (&p, 1, 30000) > 0 && ::read (fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close (fds[0]);
        if (! line.empty())
        {
            server.pid = pid;
            name = ":" + line;
        }
        else
        {
            zv::display::stopServer (pid);
        }
    }
    ASSERT_FALSE (name.empty()) << "no Xvfb server started";

    const char* previous = std::getenv ("DISPLAY");
    const std::string restore = previous != nullptr ? previous : "";
    ::setenv ("DISPLAY", name.c_str(), 1);
    ScratchFolder scratch;
    const auto run = runHost ({ "--format", "vst3", "--tone", "1000:-23:1", "--editor-snapshot", scratch.path ("editor.png") },
                              HostDisplay::asSet);
    if (previous != nullptr)
        ::setenv ("DISPLAY", restore.c_str(), 1);
    else
        ::unsetenv ("DISPLAY");

    expectClean (run);
    EXPECT_TRUE (juce::ImageFileFormat::loadFrom (scratch.file ("editor.png")).isValid());
}

//==============================================================================
// Under LV2 the hosting classes make a plug-in anew when it is prepared. The host plays the
// instance it made, so only one meter starts its network side and claims an announce port (the
// first free one: other tests' meters may hold some in a namespace they share). The plug-in's
// log names every port claimed.
TEST (HostRun, Lv2RunStartsOneMeter)
{
    ScratchFolder scratch;
    const auto log = scratch.path ("plugin.log");
    ::setenv ("HALVEXON_LOG", log.c_str(), 1);
    const auto run = runHost ({ "--plugin", HALVEXON_TEST_LV2_BUNDLE, "--tone", "1000:-20:0.5", "--quiet" });
    ::unsetenv ("HALVEXON_LOG");
    expectClean (run);

    juce::StringArray claims;
    for (const auto& line : juce::StringArray::fromLines (scratch.file ("plugin.log").loadFileAsString()))
        if (line.contains ("Announce port claimed") || line.contains ("bind succeeded on retry"))
            claims.add (line);
    EXPECT_EQ (claims.size(), 1) << claims.joinIntoString ("\n");
}

//==============================================================================
// --list-params names each parameter by the ID --param takes, under either format (VST3 shows
// a hash of it, LV2 the control port's symbol), with the values it takes; every ID listed is
// one --param accepts. An LV2 host sees a choice as an enumeration port with labelled scale
// points, which JUCE's LV2 hosting offers with the choices' names.
TEST (HostRun, ListedParameterIdsAreThoseParamTakes)
{
    for (const auto& bundle : { vst3Bundle, lv2Bundle })
    {
        SCOPED_TRACE (bundle);
        const auto listed = runHost ({ "--plugin", bundle, "--list-params" });
        expectClean (listed);
        const auto lines = juce::StringArray::fromLines (juce::String (listed.out).trim());
        for (const char* expected : { "updateRate\tUpdate Rate\t10 to 60 (default 30)",
                                      "rmsWindow\tRMS Window\tFast 70ms | Normal 100ms | Slow 130ms (default Normal 100ms)",
                                      "leqEnabled\tLeq Engine\tOff | On (default Off)",
                                      "loudnessGatingMode\tLoudness Gating Mode\tG10 | G8 | Ungated (default G10)" })
            EXPECT_TRUE (lines.contains (expected)) << expected << "\n" << listed.out;

        std::vector<std::string> args { "--plugin", bundle, "--tone", "1000:-20:0.1", "--quiet" };
        for (const auto& line : lines)
        {
            const auto id = line.upToFirstOccurrenceOf ("\t", false, false);
            if (id.containsChar (':')) // the LV2 host's own bypass port
                continue;
            const auto firstValue = line.fromLastOccurrenceOf ("(default ", false, false).dropLastCharacters (1);
            args.insert (args.end(), { "--param", (id + "=" + firstValue).toStdString() });
        }
        expectClean (runHost (args));
    }
}
