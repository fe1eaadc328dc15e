// Whole render passes of the analyzer bundles through halvexon-host --offline --report: the
// EBU loudness test programmes (generated here from their descriptions, expected values and
// tolerances as published), a speech-and-music programme's dialogue results, and the window
// after a pass.
#include "tests/dialogue/DialogueFixtures.h"
#include "tests/host/HostProcess.h"
#include "tests/support/ReferenceLoudness.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>

namespace
{
using zv::test::runHost;
const auto reading = zv::test::reportReading;
using zv::test::ScratchFolder;
constexpr double pi = 3.14159265358979323846;

/** The window's text for a key of "readouts". */
std::string readoutText (const zv::test::HostRun& run, const std::string& key)
{
    std::smatch m;
    const std::regex readouts ("\"readouts\":\\{(.*)\\}");
    if (! std::regex_search (run.out, m, readouts))
        return {};
    const std::string inner = m[1];
    const std::regex pattern ("\"" + key + "\":\"([^\"]*)\"");
    return std::regex_search (inner, m, pattern) ? std::string (m[1]) : std::string {};
}

/** What the window shows for a value: one decimal, "--" for none. */
std::string shown (const std::string& head, const std::optional<double>& v, const std::string& unit)
{
    return v ? head + juce::String (*v, 1).toStdString() + unit : head + "--";
}

struct Segment
{
    double levelDb; // the sine's amplitude on each channel, dBFS
    double seconds;
};

/** A stereo 1 kHz sine whose level steps segment by segment (the phase runs on). */
juce::AudioBuffer<float> programme (const std::vector<Segment>& segments, double rate)
{
    int64_t total = 0;
    for (const auto& s : segments)
        total += static_cast<int64_t> (std::lround (s.seconds * rate));
    juce::AudioBuffer<float> out (2, static_cast<int> (total));
    int64_t i = 0;
    for (const auto& s : segments)
    {
        const double a = std::pow (10.0, s.levelDb / 20.0);
        const auto n = static_cast<int64_t> (std::lround (s.seconds * rate));
        for (int64_t k = 0; k < n; ++k, ++i)
        {
            const auto v = static_cast<float> (a * std::sin (2.0 * pi * 1000.0 * static_cast<double> (i) / rate));
            out.setSample (0, static_cast<int> (i), v);
            out.setSample (1, static_cast<int> (i), v);
        }
    }
    return out;
}

struct Format
{
    const char* name;
    double rate;
    const char* bundle;
};

class EbuProgrammes : public ::testing::TestWithParam<Format>
{
};

TEST_P (EbuProgrammes, IntegratedLoudnessRangeAndTruePeakAsTheWindowShowsThem)
{
    const auto& f = GetParam();
    struct Case
    {
        const char* name;
        std::vector<Segment> segments;
        std::optional<double> integrated, range; // expected, with 0.1 LU
        std::optional<double> truePeak;          // expected, +0.2 / -0.4 dB
    };
    const Case cases[] = {
        { "loudness 1: -23 dBFS", { { -23, 20 } }, -23.0, std::nullopt, -23.0 },
        { "loudness 2: -33 dBFS", { { -33, 20 } }, -33.0, std::nullopt, -33.0 },
        { "loudness 3: -36/-23/-36", { { -36, 10 }, { -23, 60 }, { -36, 10 } }, -23.0, std::nullopt, -23.0 },
        { "loudness 4: -72/-36/-23/-36/-72", { { -72, 10 }, { -36, 10 }, { -23, 60 }, { -36, 10 }, { -72, 10 } }, -23.0, std::nullopt, -23.0 },
        { "loudness 5: -26/-20/-26", { { -26, 20 }, { -20, 20.1 }, { -26, 20 } }, -23.0, std::nullopt, -20.0 },
        { "range 1: -20/-30", { { -20, 20 }, { -30, 20 } }, std::nullopt, 10.0, std::nullopt },
        { "range 2: -20/-15", { { -20, 20 }, { -15, 20 } }, std::nullopt, 5.0, std::nullopt },
        { "range 3: -40/-20", { { -40, 20 }, { -20, 20 } }, std::nullopt, 20.0, std::nullopt },
        { "range 4: -50/-35/-20/-35/-50", { { -50, 20 }, { -35, 20 }, { -20, 20 }, { -35, 20 }, { -50, 20 } }, std::nullopt, 15.0, std::nullopt },
    };

    ScratchFolder scratch;
    double worstIntegrated = 0.0, worstRange = 0.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        zv::test::writeWav (scratch.file ("programme.wav"), programme (c.segments, f.rate), f.rate);
        const auto run = runHost ({ "--plugin", f.bundle, "--input", scratch.path ("programme.wav"), "--offline", "--report" });
        zv::test::expectClean (run);

        const auto integrated = reading (run, "integrated");
        const auto range = reading (run, "lra");
        const auto truePeak = reading (run, "true_peak");
        ASSERT_TRUE (integrated.has_value()) << run.out;
        if (c.integrated)
        {
            EXPECT_NEAR (*integrated, *c.integrated, 0.1);
            worstIntegrated = std::max (worstIntegrated, std::abs (*integrated - *c.integrated));
        }
        if (c.range)
        {
            ASSERT_TRUE (range.has_value()) << run.out;
            EXPECT_NEAR (*range, *c.range, 0.1);
            worstRange = std::max (worstRange, std::abs (*range - *c.range));
        }
        if (c.truePeak)
        {
            ASSERT_TRUE (truePeak.has_value()) << run.out;
            EXPECT_LE (*truePeak, *c.truePeak + 0.2);
            EXPECT_GE (*truePeak, *c.truePeak - 0.4);
        }
        // The gating modes: G10 is the one shown by default.
        EXPECT_EQ (reading (run, "integrated_g10"), integrated);

        // The window says the same, with one decimal.
        EXPECT_EQ (readoutText (run, "integrated"), shown ("I: ", integrated, " LUFS"));
        EXPECT_EQ (readoutText (run, "lra"), shown ("LRA: ", range, " LU"));
        EXPECT_EQ (readoutText (run, "true_peak"), shown ("TP: ", truePeak, " dBTP"));
        EXPECT_EQ (reading (run, "unmeasured_blocks"), std::optional<double> (0.0));
    }
    std::printf ("[%s] largest integrated error %.4f LU, largest range error %.4f LU\n", f.name, worstIntegrated, worstRange);
}

INSTANTIATE_TEST_SUITE_P (Rates, EbuProgrammes,
                          ::testing::Values (Format { "VST3_44100", 44100.0, HALVEXON_TEST_ANALYZER_VST3 },
                                             Format { "LV2_48000", 48000.0, HALVEXON_TEST_ANALYZER_LV2 }),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

TEST (AnalyzerHost, TheCaseTableReadsTheSameThroughBothFormats)
{
    // The first loudness case at the other pairing of rate and format.
    ScratchFolder scratch;
    for (const auto& [bundle, rate] : { std::pair { HALVEXON_TEST_ANALYZER_VST3, 48000.0 }, { HALVEXON_TEST_ANALYZER_LV2, 44100.0 } })
    {
        zv::test::writeWav (scratch.file ("tone.wav"), programme ({ { -23, 20 } }, rate), rate);
        const auto run = runHost ({ "--plugin", bundle, "--input", scratch.path ("tone.wav"), "--offline", "--report" });
        zv::test::expectClean (run);
        EXPECT_EQ (readoutText (run, "integrated"), "I: -23.0 LUFS") << run.out;
        EXPECT_EQ (readoutText (run, "true_peak"), "TP: -23.0 dBTP") << run.out;
    }
}

TEST (AnalyzerHost, LeqOfEachWeighting)
{
    // A -20 dBFS stereo 1 kHz sine: each weighting reads 0 dB at 1 kHz, a frame energy of
    // 2 x 0.005 is -20 dB; the readouts add +3.0 (A), 0 (C) and +102.4 dB (M).
    ScratchFolder scratch;
    zv::test::writeWav (scratch.file ("tone.wav"), programme ({ { -20, 5 } }, 48000.0), 48000.0);
    for (const auto& [mode, label, value] : { std::tuple { "0", "Leq(a): ", -17.0 }, { "1", "Leq(c): ", -20.0 }, { "2", "Leq(m): ", 82.4 } })
    {
        const auto run = runHost ({ "--plugin", HALVEXON_TEST_ANALYZER_VST3, "--input", scratch.path ("tone.wav"), "--offline",
                                    "--report", "--param", "leqEnabled=1", "--param", std::string ("leqMode=") + mode });
        zv::test::expectClean (run);
        const auto leq = reading (run, "leq");
        const auto integrated = reading (run, "leq_integrated");
        ASSERT_TRUE (leq && integrated) << run.out;
        EXPECT_NEAR (*leq, value, 0.1) << mode;
        EXPECT_NEAR (*integrated, value, 0.2) << mode;
        EXPECT_EQ (readoutText (run, "leq"), shown (label, leq, value > 0 ? " dB" : " dBFS"));
    }
}

TEST (AnalyzerHost, DialogueOfASpeechAndMusicProgramme)
{
    namespace fixtures = zv::dialogue::test;
    if (! fixtures::speechSynthesiserAvailable())
        GTEST_SKIP() << "espeak-ng is not available";
    constexpr double rate = 48000.0;
    auto speech = fixtures::synthesiseSpeech (
        "The committee met on Tuesday to review the budget. Several members raised questions about the "
        "schedule, and the chair promised a written answer before the end of the month. After a short break "
        "the meeting went on with the report of the treasurer, who explained the new rules for travel costs.",
        "en", 150, rate, 0.3f);
    ASSERT_TRUE (speech.has_value());
    auto music = fixtures::band (10.0, rate, 7);
    fixtures::setRms (music, 0.03f);

    // Music, speech, music; the speech alone measured by a plain BS.1770 meter.
    std::vector<float> mono (music);
    mono.insert (mono.end(), speech->begin(), speech->end());
    mono.insert (mono.end(), music.begin(), music.end());
    mono.resize (mono.size() + static_cast<size_t> (3 * rate), 0.0f); // the delayed audio comes out
    const double speechAlone = zv::test::reference::integratedLoudness48k ({ *speech, *speech }, { 1.0, 1.0 });

    ScratchFolder scratch;
    juce::AudioBuffer<float> buffer (2, static_cast<int> (mono.size()));
    for (int c = 0; c < 2; ++c)
        buffer.copyFrom (c, 0, mono.data(), static_cast<int> (mono.size()));
    zv::test::writeWav (scratch.file ("dialogue.wav"), buffer, rate);
    const auto run = runHost ({ "--plugin", HALVEXON_TEST_ANALYZER_VST3, "--input", scratch.path ("dialogue.wav"), "--offline",
                                "--report", "--param", "dialogueAnchorEnabled=1" });
    zv::test::expectClean (run);

    const auto dialogue = reading (run, "dialogue_integrated");
    const auto percent = reading (run, "speech_percent");
    const auto range = reading (run, "dialogue_lra");
    ASSERT_TRUE (dialogue && percent) << run.out;
    std::printf ("speech alone %.2f LUFS; dialogue %.2f LUFS, speech %.1f %%, dialogue range %s LU\n", speechAlone, *dialogue,
                 *percent, range ? juce::String (*range, 2).toRawUTF8() : "--");
    // The dialogue-gated value follows the speech, not the music around it (the speech's own
    // pauses are gated out, so it reads a little louder than the speech as a whole).
    EXPECT_NEAR (*dialogue, speechAlone, 2.0);
    const double speechShare = 100.0 * static_cast<double> (speech->size()) / static_cast<double> (mono.size());
    EXPECT_GT (*percent, 0.3 * speechShare);
    EXPECT_LT (*percent, 1.2 * speechShare);
    EXPECT_EQ (readoutText (run, "dialogue_integrated"), shown ("I Dx: ", dialogue, " LUFS"));
    EXPECT_EQ (readoutText (run, "speech_percent"), shown ("%: ", percent, "%"));
    EXPECT_EQ (readoutText (run, "dialogue_lra"), shown ("LRA Dx: ", range, " LU"));

    // Dialogue off: nothing is measured for it.
    const auto off = runHost ({ "--plugin", HALVEXON_TEST_ANALYZER_LV2, "--input", scratch.path ("dialogue.wav"), "--offline", "--report" });
    zv::test::expectClean (off);
    EXPECT_FALSE (reading (off, "dialogue_integrated").has_value());
    EXPECT_EQ (readoutText (off, "speech_percent"), "%: --");
}

TEST (AnalyzerHost, TheWindowAfterARenderPass)
{
    ScratchFolder scratch;
    zv::test::writeWav (scratch.file ("tone.wav"), programme ({ { -23, 10 } }, 48000.0), 48000.0);
    const auto png = scratch.path ("window.png");
    const auto run = runHost ({ "--plugin", HALVEXON_TEST_ANALYZER_LV2, "--input", scratch.path ("tone.wav"), "--offline",
                                "--report", "--editor-snapshot", png });
    zv::test::expectClean (run);
    const auto image = juce::ImageFileFormat::loadFrom (juce::File (png));
    ASSERT_TRUE (image.isValid());
    // The editor inside the window's one-pixel frame.
    const int x0 = (image.getWidth() - 580) / 2, y0 = (image.getHeight() - 320) / 2;
    ASSERT_GE (x0, 0);
    ASSERT_GE (y0, 0);
    auto at = [&] (int x, int y) { return image.getPixelAt (x0 + x, y0 + y); };
    auto anyLight = [&] (int x, int y, int w, int h) {
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i)
                if (at (i, j).getBrightness() > 0.7f)
                    return true;
        return false;
    };

    // The window background, and the band 0x33 black over it from y 125 to the footer.
    const auto background = juce::Colour (0xff323e44);
    EXPECT_EQ (at (5, 110), background);
    EXPECT_EQ (at (5, 124), background);
    const auto band = background.overlaidWith (juce::Colours::black.withAlpha (static_cast<juce::uint8> (0x33)));
    for (const auto y : { 125, 200, 299 })
    {
        const auto pixel = at (5, y);
        EXPECT_NEAR (pixel.getRed(), band.getRed(), 1) << y;
        EXPECT_NEAR (pixel.getGreen(), band.getGreen(), 1) << y;
        EXPECT_NEAR (pixel.getBlue(), band.getBlue(), 1) << y;
    }
    EXPECT_EQ (at (5, 300), background); // the footer is not darkened

    // White title in the header, the version right-aligned in the footer, and the readouts of
    // the loudness column (TP, I, LRA) and not those of the switched-off dialogue column.
    EXPECT_TRUE (anyLight (15, 0, 325, 35));
    EXPECT_FALSE (anyLight (350, 0, 200, 35));
    EXPECT_TRUE (anyLight (500, 300, 75, 20));
    EXPECT_FALSE (anyLight (15, 300, 400, 20));
    EXPECT_TRUE (anyLight (90, 169, 110, 18));
    EXPECT_TRUE (anyLight (102, 192, 110, 20));
    EXPECT_FALSE (anyLight (264, 192, 110, 20));
    EXPECT_EQ (readoutText (run, "integrated"), "I: -23.0 LUFS");
}

// Ordinary playback, however fast, is no render: the analyzer measures none of it.
TEST (AnalyzerHost, PlaybackInRealTimeMeasuresNothing)
{
    for (const char* bundle : { HALVEXON_TEST_ANALYZER_VST3, HALVEXON_TEST_ANALYZER_LV2 })
    {
        const auto run = runHost ({ "--plugin", bundle, "--tone", "1000:-20:1", "--speed", "10", "--report" });
        zv::test::expectClean (run);
        EXPECT_EQ (reading (run, "measured_blocks"), std::optional<double> (0.0)) << bundle << "\n" << run.out;
        EXPECT_EQ (reading (run, "integrated"), std::nullopt) << bundle;
        EXPECT_EQ (readoutText (run, "integrated"), "I: --") << bundle;
    }
}

TEST (AnalyzerHost, OfflineIsAnOfflineRenderAndExcludesAPace)
{
    const auto run = runHost ({ "--plugin", HALVEXON_TEST_ANALYZER_VST3, "--tone", "1000:-20:1", "--offline", "--speed", "1" });
    EXPECT_EQ (run.exitCode, 2);
    const auto ok = runHost ({ "--plugin", HALVEXON_TEST_ANALYZER_VST3, "--tone", "1000:-20:1", "--offline" });
    zv::test::expectClean (ok);
    EXPECT_EQ (ok.summary ("speed"), "max");
}
} // namespace
