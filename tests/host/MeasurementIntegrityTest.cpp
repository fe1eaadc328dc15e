// Every sample the host plays is measured, at any speed, with the transport running or
// stopped, while the meter streams to a registered client: the readings halvexon-host
// --report prints (the loudness packet the client receives) against a plain BS.1770 meter
// run over the same samples.
#include "tests/host/HostProcess.h"
#include "tests/support/ReferenceLoudness.h"
#include "tests/dialogue/DialogueFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <regex>

namespace
{
using zv::test::runHost;
const auto reading = zv::test::reportReading;
using zv::test::ScratchFolder;

constexpr double rate = 48000.0;

/** Twenty seconds of stereo noise whose level changes every second (and differs between the
    channels), quiet in its last second. The quiet seconds lie far below the relative gate and
    the others far above it, so no block's fate hangs on a hundredth of a decibel.
    960000 frames: whole 512-frame blocks. */
std::vector<std::vector<float>> changingProgramme()
{
    const double levels[20] = { -20, -42, -24, -18, -22, -44, -21, -25, -19, -40,
                                -23, -17, -21, -46, -24, -22, -17, -20, -41, -48 };
    std::mt19937 random (20260);
    std::normal_distribution<float> noise (0.0f, 1.0f);
    std::vector<std::vector<float>> channels (2, std::vector<float> (20 * 48000));
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < channels[c].size(); ++i)
        {
            const auto gain = std::pow (10.0, (levels[i / 48000] - 3.0 * static_cast<double> (c)) / 20.0);
            channels[c][i] = static_cast<float> (gain * static_cast<double> (noise (random)));
        }
    return channels;
}

juce::AudioBuffer<float> toBuffer (const std::vector<std::vector<float>>& channels)
{
    juce::AudioBuffer<float> buffer (static_cast<int> (channels.size()), static_cast<int> (channels[0].size()));
    for (size_t c = 0; c < channels.size(); ++c)
        buffer.copyFrom (static_cast<int> (c), 0, channels[c].data(), static_cast<int> (channels[c].size()));
    return buffer;
}

std::vector<std::vector<float>> withSilence (std::vector<std::vector<float>> channels, size_t frames)
{
    for (auto& c : channels)
        c.resize (c.size() + frames, 0.0f);
    return channels;
}

struct SpeedCase
{
    const char* name;
    const char* bundle;
    const char* speed;
    const char* transport;
};

class EveryBlockMeasured : public ::testing::TestWithParam<SpeedCase>
{
};

// The transport running measures the second of silence the host holds after the programme;
// stopped, silent blocks are not measured. The two references differ by the gating blocks
// that reach into that silence, far less than the tolerance.
TEST_P (EveryBlockMeasured, IntegratedEqualsTheFilesValue)
{
    const auto& c = GetParam();
    const auto programme = changingProgramme();
    const bool playing = std::string (c.transport) == "playing";
    const auto measured = playing ? withSilence (programme, 48000) : programme;
    const double expected = zv::test::reference::integratedLoudness48k (measured, { 1.0, 1.0 });
    const double file = zv::test::reference::integratedLoudness48k (withSilence (programme, 48000), { 1.0, 1.0 });
    ASSERT_NEAR (expected, file, 0.005);

    ScratchFolder scratch;
    zv::test::writeWav (scratch.file ("programme.wav"), toBuffer (programme), rate);
    const auto run = runHost ({ "--plugin", c.bundle, "--input", scratch.path ("programme.wav"), "--hold", "1",
                                "--speed", c.speed, "--transport", c.transport, "--param", "updateRate=60", "--report" });
    zv::test::expectClean (run);

    const auto integrated = reading (run, "integrated");
    ASSERT_TRUE (integrated.has_value()) << run.out;
    EXPECT_NEAR (*integrated, expected, 0.01) << run.out;
}

INSTANTIATE_TEST_SUITE_P (
    HostSpeeds, EveryBlockMeasured,
    ::testing::Values (SpeedCase { "PlayingRealTime", HALVEXON_TEST_VST3_BUNDLE, "1", "playing" },
                       SpeedCase { "StoppedRealTime", HALVEXON_TEST_VST3_BUNDLE, "1", "stopped" },
                       SpeedCase { "PlayingEightTimes", HALVEXON_TEST_VST3_BUNDLE, "8", "playing" },
                       SpeedCase { "StoppedEightTimes", HALVEXON_TEST_LV2_BUNDLE, "8", "stopped" },
                       SpeedCase { "PlayingOffline", HALVEXON_TEST_LV2_BUNDLE, "max", "playing" },
                       SpeedCase { "StoppedOffline", HALVEXON_TEST_VST3_BUNDLE, "max", "stopped" }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

//==============================================================================
// The dialogue chain sees every sample from the start too: the same speech-and-music
// programme gives the same dialogue-gated loudness at any speed.
TEST (DialogueMeasurement, SameValueAtEverySpeed)
{
    namespace fixtures = zv::dialogue::test;
    if (! fixtures::speechSynthesiserAvailable())
        GTEST_SKIP() << "espeak-ng is not available";

    auto speech = fixtures::synthesiseSpeech (
        "The committee met on Tuesday to review the budget. Several members raised questions about the "
        "schedule, and the chair promised a written answer before the end of the month.",
        "en", 160, rate, 0.4f);
    ASSERT_TRUE (speech.has_value());
    auto music = fixtures::band (8.0, rate, 11);
    fixtures::setRms (music, 0.05f);

    std::vector<float> mono = *speech;
    mono.insert (mono.end(), music.begin(), music.end());
    mono.resize ((mono.size() / 512 + 1) * 512, 0.0f);
    const std::vector<std::vector<float>> programme { mono, mono };

    ScratchFolder scratch;
    zv::test::writeWav (scratch.file ("dialogue.wav"), toBuffer (programme), rate);
    std::vector<double> values;
    for (const char* speed : { "4", "max" })
    {
        const auto run = runHost ({ "--input", scratch.path ("dialogue.wav"), "--hold", "1", "--speed", speed, "--report" });
        zv::test::expectClean (run);
        const auto dialogue = reading (run, "dialogue_integrated");
        ASSERT_TRUE (dialogue.has_value()) << run.out;
        values.push_back (*dialogue);
    }
    EXPECT_NEAR (values[0], values[1], 0.01);
}
} // namespace

//==============================================================================
// True peak through the host, from the first sample on: the sines of the EBU Tech 3341
// true-peak cases (a quarter, sixth and eighth of the rate at phases that put no sample on
// the crest) and a full-scale single-sample impulse, within the +0.2 / -0.4 dB the test
// sequence allows. The host plays them in 512-frame blocks, which do not divide the signal.
namespace
{
struct PeakCase
{
    const char* name;
    double fractionOfRate; // 0: a single full-scale sample
    double amplitudeDb;
    double phaseDegrees;
    double expectedDbtp;
};

class TruePeakThroughHost : public ::testing::TestWithParam<PeakCase>
{
};

TEST_P (TruePeakThroughHost, WithinTheTolerance)
{
    const auto& c = GetParam();
    constexpr double pi = 3.14159265358979323846;
    std::vector<float> mono (48000, 0.0f);
    if (c.fractionOfRate == 0.0)
    {
        mono[24000] = 1.0f;
    }
    else
    {
        const double amplitude = std::pow (10.0, c.amplitudeDb / 20.0);
        for (size_t i = 0; i < mono.size(); ++i)
        {
            // Faded in and out over 10 ms: a cut to the host's silence would be a step whose
            // overshoot is a true peak of its own.
            const double t = std::min (static_cast<double> (i), static_cast<double> (mono.size() - 1 - i)) / rate;
            const double fade = t < 0.01 ? 0.5 - 0.5 * std::cos (pi * t / 0.01) : 1.0;
            mono[i] = static_cast<float> (fade * amplitude * std::sin (2.0 * pi * c.fractionOfRate * static_cast<double> (i) + c.phaseDegrees * pi / 180.0));
        }
    }

    ScratchFolder scratch;
    zv::test::writeWav (scratch.file ("peak.wav"), toBuffer ({ mono, mono }), rate);
    const auto run = runHost ({ "--input", scratch.path ("peak.wav"), "--report" });
    zv::test::expectClean (run);
    const auto truePeak = reading (run, "true_peak");
    ASSERT_TRUE (truePeak.has_value()) << run.out;
    EXPECT_LE (*truePeak, c.expectedDbtp + 0.2);
    EXPECT_GE (*truePeak, c.expectedDbtp - 0.4);
    std::printf ("[%s] true peak %+.3f dBTP (expected %+.1f)\n", c.name, *truePeak, c.expectedDbtp);
}

INSTANTIATE_TEST_SUITE_P (
    EbuTones, TruePeakThroughHost,
    ::testing::Values (PeakCase { "QuarterRate0Degrees", 0.25, -6.0, 0.0, -6.0 },
                       PeakCase { "QuarterRate45Degrees", 0.25, -6.0, 45.0, -6.0 },
                       PeakCase { "SixthRate60Degrees", 1.0 / 6.0, -6.0, 60.0, -6.0 },
                       PeakCase { "EighthRate67Degrees", 0.125, -6.0, 67.5, -6.0 },
                       PeakCase { "QuarterRate45DegreesFullScaleSamples", 0.25, 3.0103, 45.0, 3.0 },
                       PeakCase { "FullScaleImpulse", 0.0, 0.0, 0.0, 0.0 }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });
} // namespace

//==============================================================================
// Channel roles of a wide layout as the host delivers it: 7.1.4 arrives as L R C LFE Lss Rss
// Tfl Tfr Trl Trr Lrs Rrs. Front channels weigh 1, side and rear surrounds 1.41; LFE and the
// four heights are not measured, so loud heights and a loud LFE change nothing. (VST3: the LV2
// build's ports are stereo.)
TEST (WideLayoutThroughHost, SevenOneFourWeighsEachChannelByItsRole)
{
    const double levels[12] = { -30, -31, -29, -8, -33, -34, -10, -11, -12, -13, -36, -35 };
    const std::vector<double> weights { 1, 1, 1, 0, 1.41, 1.41, 0, 0, 0, 0, 1.41, 1.41 };
    std::mt19937 random (714);
    std::normal_distribution<float> noise (0.0f, 1.0f);
    std::vector<std::vector<float>> channels (12, std::vector<float> (6 * 48000));
    for (size_t c = 0; c < 12; ++c)
        for (auto& v : channels[c])
            v = static_cast<float> (std::pow (10.0, levels[c] / 20.0) * static_cast<double> (noise (random)));
    const double expected = zv::test::reference::integratedLoudness48k (channels, weights);

    ScratchFolder scratch;
    zv::test::writeWav (scratch.file ("wide.wav"), toBuffer (channels), rate);
    const auto run = runHost ({ "--input", scratch.path ("wide.wav"), "--layout", "7.1.4", "--report" });
    zv::test::expectClean (run);
    const auto integrated = reading (run, "integrated");
    ASSERT_TRUE (integrated.has_value()) << run.out;
    EXPECT_NEAR (*integrated, expected, 0.01) << run.out;
}

//==============================================================================
// halvexon-host --count-allocations: the plug-in's own code allocates nothing on the audio
// thread, live (transport stopped) or playing, in either format.
TEST (HostAllocations, NoneByThePluginOnEitherPath)
{
    for (const char* bundle : { HALVEXON_TEST_VST3_BUNDLE, HALVEXON_TEST_LV2_BUNDLE })
        for (const char* transport : { "stopped", "playing" })
        {
            const auto run = runHost ({ "--plugin", bundle, "--tone", "1000:-20:5", "--transport", transport,
                                        "--param", "leqEnabled=1", "--count-allocations" });
            if (run.err.find ("cannot count allocations") != std::string::npos)
                GTEST_SKIP() << "this build of the host cannot count allocations (a sanitizer replaces the allocator)";
            zv::test::expectClean (run);
            EXPECT_EQ (run.summary ("allocations").rfind ("0 by the plug-in (0 frees)", 0), 0u)
                << bundle << " " << transport << ": " << run.summary ("allocations");
        }
}
