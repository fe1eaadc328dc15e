// Does the classifier tell speech from other sound on material it was never tuned to?
// Synthesised speech (several voices and speaking rates, clean and with low-level noise)
// against music-like signals, noise and tones, all made at test time.
#include "DialogueFixtures.h"

#include "loudness/dialogue/DialogueDetector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zv::dialogue
{
namespace
{
using namespace zv::dialogue::test;

// Measures how much of each signal the detector judges to be speech and compares the averages of
// two groups. Every signal is made first, then run through a detector of its own in 512-frame
// blocks, and its percentage is added to its group's sum. The limits apply to the group averages
// only, so a single signal may do badly; the printed lines show which one did.
constexpr double kRate = 48000.0;

// 51 words, so roughly 16 s at the fastest rate used below and 24 s at the slowest, pauses aside.
const char* const kText =
    "The committee met again on Thursday morning to review the budget for the coming year. "
    "Several members asked whether the new library could open before the winter, "
    "and the chairman promised a clear answer by the end of the month. "
    "Meanwhile, the weather turned cold and most people stayed at home.";

// Share of decided 128-sample sub-blocks judged speech, in percent.
double speechShare (const std::vector<float>& signal, int channels)
{
    // A new detector for each signal, so that no history or count carries over from the one
    // before.
    DialogueDetector detector;
    detector.prepare (kRate, channels);
    std::vector<float> mask (512);
    std::vector<const float*> pointers (static_cast<std::size_t> (channels));
    // A tail shorter than 512 samples is left out. The 12 s signals are 576000 samples, exactly
    // 1125 blocks.
    for (std::size_t start = 0; start + 512 <= signal.size(); start += 512)
    {
        // Every channel reads the same samples, so a mono signal can stand for any channel count.
        for (auto& p : pointers)
            p = signal.data() + start;
        detector.process (pointers.data(), channels, 512, mask.data());
    }
    return detector.speechPercentage();
}

struct Case
{
    std::string name;
    std::vector<float> signal;
};

TEST (SpeechDiscrimination, SeparatesSynthesisedSpeechFromMusicNoiseAndTones)
{
    if (! speechSynthesiserAvailable())
        GTEST_SKIP() << "espeak-ng is not installed: the speech material cannot be made "
                        "(apt-get install espeak-ng)";

    struct Voice
    {
        const char* voice;
        int wpm;
    };
    const Voice voices[] = { { "en", 150 }, { "en-us", 190 }, { "en+f3", 170 }, { "en-gb+m3", 130 } };

    std::vector<Case> speech;
    unsigned seed = 11;
    for (const auto& v : voices)
    {
        auto s = synthesiseSpeech (kText, v.voice, v.wpm, kRate);
        ASSERT_TRUE (s.has_value()) << "espeak-ng failed for voice " << v.voice;
        speech.push_back ({ std::string (v.voice) + " " + std::to_string (v.wpm) + " wpm", *s });
        // A copy, so the clean case keeps its signal. Noise 25 dB down has about 0.056 times the
        // RMS of the speech, and the rising seed gives each voice different noise.
        auto noisy = *s;
        addNoise (noisy, 25.0, seed++);
        speech.push_back ({ std::string (v.voice) + " " + std::to_string (v.wpm) + " wpm + noise -25 dB", noisy });
    }

    const double seconds = 12.0;
    std::vector<Case> other = {
        { "piano chords, 0.5 s", chordProgression (seconds, kRate, 0.5, 3) },
        { "piano chords, 1.2 s", chordProgression (seconds, kRate, 1.2, 4) },
        { "pad chords", padChords (seconds, kRate) },
        { "drums 120 bpm", drumPattern (seconds, kRate, 120.0, 5) },
        { "drums 92 bpm", drumPattern (seconds, kRate, 92.0, 6) },
        { "band", band (seconds, kRate, 7) },
        { "white noise", whiteNoise (seconds, kRate, 0.1f, 8) },
        { "pink noise", pinkNoise (seconds, kRate, 0.1f, 9) },
        { "sine 1 kHz", sineTone (seconds, kRate, 1000.0, 0.3f) },
        { "sweep 100 Hz..8 kHz", sweep (seconds, kRate, 100.0, 8000.0, 0.3f) },
    };

    // Each signal counts equally whatever its length, since percentages are averaged and not
    // blocks.
    double speechSum = 0.0, otherSum = 0.0;
    for (const auto& c : speech)
    {
        const double share = speechShare (c.signal, 1);
        std::printf ("  speech  %-36s %6.1f %% judged speech (%.1f s)\n", c.name.c_str(), share,
                     static_cast<double> (c.signal.size()) / kRate);
        speechSum += share;
    }
    for (const auto& c : other)
    {
        const double share = speechShare (c.signal, 1);
        std::printf ("  other   %-36s %6.1f %% judged speech\n", c.name.c_str(), share);
        otherSum += share;
    }

    const double speechAccuracy = speechSum / static_cast<double> (speech.size());
    // For other sound the right answer is not speech, hence the complement: a mean share of 20 %
    // is an accuracy of 80 %.
    const double otherAccuracy = 100.0 - otherSum / static_cast<double> (other.size());
    std::printf ("  accuracy: speech %.1f %%, other %.1f %%\n", speechAccuracy, otherAccuracy);
    RecordProperty ("speechAccuracy", std::to_string (speechAccuracy));
    RecordProperty ("otherAccuracy", std::to_string (otherAccuracy));

    // Known weakness: percussion alone (noise bursts without tonal content) reads as speech.
    EXPECT_GE (speechAccuracy, 90.0);
    // With ten signals, up to three could be judged speech throughout if the rest were never
    // judged so, which leaves room for the drum patterns.
    EXPECT_GE (otherAccuracy, 70.0);
    // The bracket turns the accuracy back into the mean share of other sound judged speech.
    // Exactly at the two limits above, the gap is 90 - 30 = 60 points.
    EXPECT_GE (speechAccuracy - (100.0 - otherAccuracy), 60.0) << "speech and other are not clearly apart";
}
} // namespace
} // namespace zv::dialogue
