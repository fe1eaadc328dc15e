/*
 * Produces mono test signals as float vectors: speech rendered by the external espeak-ng program,
 * and chords, drums, noise and tones computed sample by sample. Durations become lengths through
 * one rounding helper, so signals made with the same seconds and rate can be mixed index by index.
 * The musical generators and the pink noise are summed at arbitrary gain and then scaled to a
 * target RMS as the last step. No state is kept between calls; random material depends only on its
 * arguments and seed, so a test can rebuild the same signal with the same standard library.
 */
#include "DialogueFixtures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>

namespace zv::dialogue::test
{
namespace
{
constexpr double kTwoPi = 6.283185307179586;

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote (const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return out + "'";
}

// Root mean square, not a plain sum; accumulated in double so long signals keep their precision.
// An empty signal gives 0.
float sumRms (const std::vector<float>& x)
{
    double s = 0.0;
    for (float v : x)
        s += static_cast<double> (v) * static_cast<double> (v);
    return x.empty() ? 0.0f : static_cast<float> (std::sqrt (s / static_cast<double> (x.size())));
}

// Rounds to the nearest frame: 30/110 s at 48000 Hz is 13090.9, giving 13091. Seconds must not be
// negative, as the result is unsigned.
std::size_t frames (double seconds, double rate)
{
    return static_cast<std::size_t> (std::lround (seconds * rate));
}

// A decaying note with a few harmonics.
void addNote (std::vector<float>& out, std::size_t start, std::size_t length, double rate, double f, float amp,
              double decaySeconds)
{
    // Adds to what is already there, so notes can overlap, and stops at the end of the buffer, so
    // callers may pass a length that runs past it.
    for (std::size_t i = 0; i < length && start + i < out.size(); ++i)
    {
        const double t = static_cast<double> (i) / rate;
        // The linear ramp reaches 1 after 5 ms and avoids a click at the onset.
        const double env = std::exp (-t / decaySeconds) * std::min (1.0, t * 200.0);
        double v = 0.0;
        for (int h = 1; h <= 5; ++h)
            v += std::sin (kTwoPi * f * h * t) / (h * h);
        out[start + i] += static_cast<float> (static_cast<double> (amp) * env * v);
    }
}

double midiToHz (int note)
{
    return 440.0 * std::pow (2.0, (note - 69) / 12.0);
}
} // namespace

bool speechSynthesiserAvailable()
{
    return std::system ("espeak-ng --version > /dev/null 2>&1") == 0;
}

// Returns nullopt when the command fails, the WAV can't be read or the result is silent. Otherwise
// the speech is resampled to sampleRate and scaled so its largest absolute sample equals peak.
std::optional<std::vector<float>> synthesiseSpeech (const std::string& text, const std::string& voice, int wordsPerMinute,
                                                    double sampleRate, float peak)
{
    juce::TemporaryFile temp (".wav");
    const auto path = temp.getFile().getFullPathName().toStdString();
    const std::string command = "espeak-ng -v " + shellQuote (voice) + " -s " + std::to_string (wordsPerMinute) + " -w "
                              + shellQuote (path) + " " + shellQuote (text) + " > /dev/null 2>&1";
    if (std::system (command.c_str()) != 0)
        return std::nullopt;

    juce::WavAudioFormat wav;
    // The reader owns the stream, and true deletes the stream if no reader can be made. Being
    // declared after temp, the reader closes the file before temp deletes it.
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (new juce::FileInputStream (temp.getFile()), true));
    if (reader == nullptr || reader->lengthInSamples <= 0)
        return std::nullopt;

    const int n = static_cast<int> (reader->lengthInSamples);
    juce::AudioBuffer<float> in (1, n);
    reader->read (&in, 0, n, 0, true, false);

    // Input samples consumed per output sample. Holding back 4 input samples keeps the
    // interpolator within the buffer: 22050 samples at 22050 Hz become 47991 at 48000 Hz, not
    // 48000.
    const double ratio = reader->sampleRate / sampleRate;
    const int outLength = static_cast<int> (std::floor ((n - 4) / ratio));
    std::vector<float> out (static_cast<std::size_t> (std::max (0, outLength)), 0.0f);
    juce::LagrangeInterpolator interpolator;
    interpolator.process (ratio, in.getReadPointer (0), out.data(), outLength);

    float maxAbs = 0.0f;
    for (float v : out)
        maxAbs = std::max (maxAbs, std::abs (v));
    if (maxAbs <= 0.0f)
        return std::nullopt;
    for (float& v : out)
        v *= peak / maxAbs;
    return out;
}

// levelDb is the signal-to-noise ratio, so larger values mean quieter noise: 20 gives noise at a
// tenth of the signal's RMS, measured before any noise is added.
void addNoise (std::vector<float>& signal, double levelDb, unsigned seed)
{
    const float rms = sumRms (signal) * static_cast<float> (std::pow (10.0, -levelDb / 20.0));
    std::mt19937 rng (seed);
    std::normal_distribution<float> dist (0.0f, rms);
    for (float& v : signal)
        v += dist (rng);
}

// A silent signal has no level to scale from and is left unchanged.
void setRms (std::vector<float>& signal, float rms)
{
    const float current = sumRms (signal);
    if (current > 0.0f)
        for (float& v : signal)
            v *= rms / current;
}

std::vector<float> chordProgression (double seconds, double rate, double chordSeconds, unsigned seed)
{
    std::vector<float> out (frames (seconds, rate), 0.0f);
    const int roots[] = { 60, 57, 65, 67, 62, 64 };
    const int minorOrMajor[] = { 4, 3, 4, 4, 3, 3 };
    std::mt19937 rng (seed);
    const std::size_t step = frames (chordSeconds, rate);
    for (std::size_t start = 0, k = 0; start < out.size(); start += step, ++k)
    {
        // The random draw makes the order irregular, and a chord may repeat.
        const std::size_t idx = (k + rng()) % 6;
        const int root = roots[idx];
        // Bass an octave down, root, third and fifth: index 0 gives 48, 60, 64, 67.
        const int notes[] = { root - 12, root, root + minorOrMajor[idx], root + 7 };
        // Twice the step, so each chord rings on under the next one.
        for (int note : notes)
            addNote (out, start, step * 2, rate, midiToHz (note), 0.15f, 0.6);
    }
    setRms (out, 0.1f);
    return out;
}

std::vector<float> padChords (double seconds, double rate)
{
    std::vector<float> out (frames (seconds, rate), 0.0f);
    const int chords[4][3] = { { 60, 64, 67 }, { 57, 60, 64 }, { 65, 69, 72 }, { 67, 71, 74 } };
    const std::size_t step = frames (2.0, rate);
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const auto& chord = chords[(i / step) % 4];
        // Time runs on across chord changes, so a note shared by two neighbouring chords continues
        // without a phase jump.
        const double t = static_cast<double> (i) / rate;
        double v = 0.0;
        for (int note : chord)
        {
            const double f = midiToHz (note);
            for (int h = 1; h <= 8; ++h)
                v += std::sin (kTwoPi * f * h * t + 0.3 * h) / h;
        }
        out[i] = static_cast<float> (v);
    }
    setRms (out, 0.1f);
    return out;
}

std::vector<float> drumPattern (double seconds, double rate, double bpm, unsigned seed)
{
    std::vector<float> out (frames (seconds, rate), 0.0f);
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    // Half a beat: 0.25 s at 120 bpm. It must round to at least one frame, or the loop below would
    // not advance.
    const std::size_t eighth = frames (30.0 / bpm, rate);
    for (std::size_t start = 0, k = 0; start < out.size(); start += eighth, ++k)
    {
        const bool kick = k % 4 == 0;
        const bool snare = k % 4 == 2;
        for (std::size_t i = 0; i < eighth && start + i < out.size(); ++i)
        {
            const double t = static_cast<double> (i) / rate;
            double v = 0.0;
            // The phase is the integral of 50 + 100 * exp(-t / 0.03), a pitch falling from 150 Hz
            // towards 50 Hz.
            if (kick)
                v += 0.9 * std::sin (kTwoPi * (50.0 * t + 100.0 * 0.03 * (1.0 - std::exp (-t / 0.03)))) * std::exp (-t / 0.12);
            if (snare)
                v += 0.5 * static_cast<double> (noise (rng)) * std::exp (-t / 0.06)
                   + 0.3 * std::sin (kTwoPi * 190.0 * t) * std::exp (-t / 0.08);
            // Hi-hat on every eighth: a short burst of differentiated noise.
            v += 0.15 * static_cast<double> (noise (rng) - noise (rng)) * std::exp (-t / 0.015);
            out[start + i] += static_cast<float> (v);
        }
    }
    setRms (out, 0.1f);
    return out;
}

std::vector<float> band (double seconds, double rate, unsigned seed)
{
    auto drums = drumPattern (seconds, rate, 110.0, seed);
    // Each chord lasts two beats, the distance between kicks, so changes fall on a kick: at 48000
    // Hz both are 52364 frames. The second seed keeps the two random sequences apart.
    const auto chords = chordProgression (seconds, rate, 60.0 / 110.0 * 2.0, seed + 1);
    for (std::size_t i = 0; i < drums.size(); ++i)
        drums[i] += chords[i];
    setRms (drums, 0.1f);
    return drums;
}

// Here rms is the spread of the distribution, so the measured level is close to it but not exact.
std::vector<float> whiteNoise (double seconds, double rate, float rms, unsigned seed)
{
    std::vector<float> out (frames (seconds, rate));
    std::mt19937 rng (seed);
    std::normal_distribution<float> dist (0.0f, rms);
    for (float& v : out)
        v = dist (rng);
    return out;
}

std::vector<float> pinkNoise (double seconds, double rate, float rms, unsigned seed)
{
    // Three leaky integrators on white noise approximate a 1/f spectrum.
    std::vector<float> out (frames (seconds, rate));
    std::mt19937 rng (seed);
    std::normal_distribution<double> dist (0.0, 1.0);
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    for (float& v : out)
    {
        const double w = dist (rng);
        // The nearer the factor is to 1, the slower the integrator and the lower the frequencies
        // it boosts.
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        v = static_cast<float> (b0 + b1 + b2 + w * 0.1848);
    }
    setRms (out, rms);
    return out;
}

std::vector<float> sineTone (double seconds, double rate, double frequency, float amplitude)
{
    std::vector<float> out (frames (seconds, rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float> (std::sin (kTwoPi * frequency * static_cast<double> (i) / rate));
    return out;
}

// Exponential sweep: halfway from 100 to 10000 Hz it is at 1000 Hz. Both frequencies must be
// positive, and f1 is approached but not reached.
std::vector<float> sweep (double seconds, double rate, double f0, double f1, float amplitude)
{
    std::vector<float> out (frames (seconds, rate));
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const double f = f0 * std::pow (f1 / f0, static_cast<double> (i) / static_cast<double> (out.size()));
        // Phase is accumulated because the frequency changes; multiplying the current frequency by
        // the elapsed time would give the wrong pitch.
        phase += kTwoPi * f / rate;
        out[i] = amplitude * static_cast<float> (std::sin (phase));
    }
    return out;
}
} // namespace zv::dialogue::test
