#pragma once

#include <optional>
#include <string>
#include <vector>

// Test material for the dialogue tests, made at test time: speech from the espeak-ng
// synthesiser, and music-like signals, noise and tones built from simple recipes.
namespace zv::dialogue::test
{
/** True when the espeak-ng program can be run. */
bool speechSynthesiserAvailable();

/** Speech of the text in a voice ("en", "en-us", "en+f3", ...) at a rate in words per
    minute, resampled to the given rate, peak-normalised to 'peak' (full scale 1).
    Nothing when the synthesiser fails. */
std::optional<std::vector<float>> synthesiseSpeech (const std::string& text, const std::string& voice, int wordsPerMinute,
                                                    double sampleRate, float peak = 0.5f);

/** Adds white noise whose RMS sits 'levelDb' below the signal's RMS. */
void addNoise (std::vector<float>& signal, double levelDb, unsigned seed);

/** Four-note chords of decaying harmonic tones, a new chord every 'chordSeconds'. */
std::vector<float> chordProgression (double seconds, double sampleRate, double chordSeconds, unsigned seed);

/** Sustained sawtooth-like pad chords changing every two seconds. */
std::vector<float> padChords (double seconds, double sampleRate);

/** Kick, snare and hi-hat pattern at a tempo (beats per minute). */
std::vector<float> drumPattern (double seconds, double sampleRate, double bpm, unsigned seed);

/** A drum pattern with a chord progression over it. */
std::vector<float> band (double seconds, double sampleRate, unsigned seed);

std::vector<float> whiteNoise (double seconds, double sampleRate, float rms, unsigned seed);
std::vector<float> pinkNoise (double seconds, double sampleRate, float rms, unsigned seed);
std::vector<float> sineTone (double seconds, double sampleRate, double frequency, float amplitude);
std::vector<float> sweep (double seconds, double sampleRate, double f0, double f1, float amplitude);

/** Scales a signal so that its RMS is the given value. */
void setRms (std::vector<float>& signal, float rms);
} // namespace zv::dialogue::test
