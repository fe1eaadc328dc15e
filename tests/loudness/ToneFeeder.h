#pragma once

#include "loudness/Ebur128State.h"

#include <cmath>
#include <vector>

// Streams sine tones into a meter state in 4800-frame chunks, so long test programmes need no
// big buffers. Each channel has its own amplitude (dBFS of the sine's peak; -inf for silence).
namespace zv::loudness::test
{
inline double dbToGain (double db) { return std::isinf (db) && db < 0 ? 0.0 : std::pow (10.0, db / 20.0); }

class ToneFeeder
{
public:
    ToneFeeder (Ebur128State* stateToFeed, double sampleRate) : state (stateToFeed), rate (sampleRate) {}

    /** Feeds `seconds` of a sine of `frequency` with per-channel levels in dBFS. */
    void feed (const std::vector<double>& levelsDb, double frequency, double seconds, double phaseDegrees = 0.0)
    {
        const unsigned channels = state->channels;
        const auto total = static_cast<long long> (std::llround (seconds * rate));
        std::vector<double> gains (channels, 0.0);
        for (unsigned c = 0; c < channels && c < levelsDb.size(); ++c)
            gains[c] = dbToGain (levelsDb[c]);

        const double step = 2.0 * 3.14159265358979323846 * frequency / rate;
        const double phase0 = phaseDegrees * 3.14159265358979323846 / 180.0;
        std::vector<float> chunk;
        for (long long start = 0; start < total; start += chunkFrames)
        {
            const auto n = static_cast<size_t> (std::min<long long> (chunkFrames, total - start));
            chunk.resize (n * channels);
            for (size_t i = 0; i < n; ++i)
            {
                // Phase from the absolute sample index, reduced to keep it exact over long runs.
                const double idx = std::fmod (static_cast<double> (start + static_cast<long long> (i)) * frequency, rate);
                double v = std::sin (idx / frequency * step + phase0);
                const double t = static_cast<double> (start + static_cast<long long> (i)) / rate;
                if (t < fadeInSeconds)
                    v *= 0.5 - 0.5 * std::cos (3.14159265358979323846 * t / fadeInSeconds);
                for (unsigned c = 0; c < channels; ++c)
                    chunk[i * channels + c] = static_cast<float> (gains[c] * v);
            }
            if (timeStamp >= 0.0)
            {
                ebur128SetTimeStamp (state, timeStamp);
                timeStamp += static_cast<double> (n) / rate;
            }
            ebur128AddFrames (state, chunk.data(), n);
        }
    }

    /** Stereo tone at one level. */
    void feedStereo (double levelDb, double seconds, double frequency = 1000.0)
    {
        feed ({ levelDb, levelDb }, frequency, seconds);
    }

    double fadeInSeconds = 0.0; ///< raised-cosine fade at the start of every feed
    double timeStamp = -1.0; ///< when not negative, host time set before every chunk
    static constexpr long long chunkFrames = 4800;

private:
    Ebur128State* state;
    double rate;
};
} // namespace zv::loudness::test
