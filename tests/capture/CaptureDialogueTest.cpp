// Dialogue through the capture loudness engine: speech from the espeak-ng synthesiser
// followed by music, on the left, right and centre channels (the sliding anchor's layout);
// the dialogue-gated loudness must read the speech's own BS.1770 loudness, not the music's.
#include "capture/engine/LoudnessEngine.h"
#include "tests/dialogue/DialogueFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace zv::capture
{
namespace
{
using namespace zv::dialogue::test;
constexpr double kRate = 48000.0;

/** BS.1770 integrated loudness (G10) of a mono signal on `channels` channels, by the meter state. */
double bs1770 (const std::vector<float>& mono, int channels)
{
    auto* st = loudness::ebur128Init (static_cast<unsigned> (channels), 48000, loudness::ebur128ModeAll);
    std::vector<float> frames (mono.size() * static_cast<size_t> (channels));
    for (size_t i = 0; i < mono.size(); ++i)
        for (int c = 0; c < channels; ++c)
            frames[i * static_cast<size_t> (channels) + static_cast<size_t> (c)] = mono[i];
    loudness::ebur128AddFrames (st, frames.data(), mono.size());
    const double l = loudness::ebur128GatedLoudness (st, loudness::ebur128GateG10);
    loudness::ebur128Destroy (&st);
    return l;
}

TEST (CaptureDialogue, SpeechThenMusicReadsTheSpeechLoudness)
{
    if (! speechSynthesiserAvailable())
        GTEST_SKIP() << "espeak-ng is not installed: the speech material cannot be made (apt-get install espeak-ng)";

    const char* lines[] = {
        "Good evening. Tonight we look at the harbour project and what it means for the town. "
        "The council will vote next week, and both sides say they are confident.",
        "Engineers expect the work to take three years. Local shops worry about the noise, "
        "but the fishermen hope that the new quay will bring more visitors in the summer.",
    };
    std::vector<float> programme, speechOnly;
    double speechSeconds = 0.0;
    unsigned seed = 31;
    for (const char* line : lines)
    {
        auto speech = synthesiseSpeech (line, "en-us", 165, kRate, 0.25f);
        ASSERT_TRUE (speech.has_value());
        programme.insert (programme.end(), speech->begin(), speech->end());
        speechOnly.insert (speechOnly.end(), speech->begin(), speech->end());
        speechSeconds += static_cast<double> (speech->size()) / kRate;
        auto music = seed % 2 == 1 ? band (10.0, kRate, seed) : chordProgression (10.0, kRate, 0.5, seed);
        setRms (music, 0.05f);
        programme.insert (programme.end(), music.begin(), music.end());
        ++seed;
    }
    programme.insert (programme.end(), static_cast<size_t> (3 * kRate), 0.0f); // the last decisions reach the delayed audio

    constexpr int channels = 3;
    auto* e = loudnessEngineCreate();
    loudnessEnginePrepare (e, channels, kRate);
    std::vector<float> block (512 * channels);
    for (size_t start = 0; start + 512 <= programme.size(); start += 512)
    {
        for (size_t i = 0; i < 512; ++i)
            for (size_t c = 0; c < channels; ++c)
                block[i * channels + c] = programme[start + i];
        loudnessEngineProcess (e, block.data(), channels, 512);
    }

    const double reference = bs1770 (speechOnly, channels);
    const double whole = bs1770 (programme, channels);
    const double dialogue = loudnessEngineDialogueIntegrated (e);
    const float percent = loudnessEngineDialoguePercent (e);
    const double programmeSeconds = static_cast<double> (programme.size()) / kRate;
    std::printf ("  dialogue %.2f LUFS, speech-only BS.1770 %.2f LUFS, whole programme %.2f LUFS, speech %.1f %% "
                 "(%.1f s of %.1f s), dialogue range %.2f LU\n",
                 dialogue, reference, whole, static_cast<double> (percent), speechSeconds, programmeSeconds,
                 loudnessEngineOf (e)->dialogueLoudnessRange());

    ASSERT_GT (whole, reference + 2.5) << "the music should raise the programme's loudness";
    EXPECT_NEAR (dialogue, reference, 1.0);

    // The speech share: the decided 128-sample sub-blocks judged speech, close to the share of
    // the programme that is speech (the decisions lag and smear by about half a second).
    EXPECT_NEAR (percent, 100.0 * speechSeconds / programmeSeconds, 15.0);
    EXPECT_TRUE (loudnessEngineOf (e)->anchorMeter().slidingMode());
    loudnessEngineDestroy (e);
}

TEST (CaptureDialogue, SpeechShareAndLoudnessRangeHelpers)
{
    // The share stays -1 for the first second of decisions.
    CaptureDialogueDetector detector;
    detector.prepare (2, 48000.0);
    EXPECT_EQ (detector.speechPercentage(), -1.0f);
    std::vector<float> mask;
    mask.reserve (8192);
    std::vector<float> silence (2 * 4096, 0.0f);
    for (int i = 0; i < 8; ++i)
        detector.process (silence.data(), 2, 4096, mask);
    EXPECT_EQ (mask.size(), 4096u);

    // computeDialogueLRA on [-80, -30, -29]: -80 is dropped, the relative gate is about
    // -49.5, two values remain at ranks 1 and 2: range 1.0.
    EXPECT_NEAR (SlidingDialogueAnchor::computeDialogueLRA ({ -80.0, -30.0, -29.0 }), 1.0, 1e-12);
    EXPECT_EQ (SlidingDialogueAnchor::computeDialogueLRA ({ -80.0, -30.0 }), -1.0);
}
} // namespace
} // namespace zv::capture

namespace zv::capture
{
// Blocks of every width the ring carries, with signal: the speech detector's staging looks at
// up to four channel pointers of an interleaved block (it once read a fourth pointer from an
// array of three, a stack over-read AddressSanitizer reports from four channels on).
TEST (CaptureDialogue, BlocksOfAnyChannelCountAreStagedWithinTheirPointers)
{
    for (const int channels : { 1, 2, 3, 4, 6, 8, 12, 16, 32 })
    {
        SCOPED_TRACE (channels);
        CaptureDialogueDetector detector;
        detector.prepare (channels, 48000.0);
        std::vector<float> block (static_cast<size_t> (channels) * 1024);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<float> (0.1 * std::sin (0.05 * static_cast<double> (i)));
        std::vector<float> mask;
        detector.process (block.data(), channels, 1024, mask);
        EXPECT_EQ (mask.size(), 1024u);
        for (const float m : mask)
            ASSERT_TRUE (m == 0.0f || m == 1.0f);
    }
}
} // namespace zv::capture

