// Cost of the speech classifier per 512 ms of input, and of the dialogue detector plus the
// anchor meter per 512-frame host block at 48 kHz.
#include "loudness/Ebur128State.h"
#include "loudness/dialogue/DialogueAnchorMeter.h"
#include "loudness/dialogue/DialogueDetector.h"
#include "loudness/dialogue/SpeechClassifier.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace
{
using namespace zv::dialogue;

// A noisy, amplitude-modulated tone: enough structure that every measure does real work.
std::vector<float> testSignal (std::size_t n, double rate)
{
    std::vector<float> x (n);
    std::mt19937 rng (1);
    std::normal_distribution<float> noise (0.0f, 0.05f);
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        const double env = 0.5 + 0.5 * std::sin (2.0 * 3.141592653589793 * 4.0 * t);
        x[i] = static_cast<float> (0.3 * env * std::sin (2.0 * 3.141592653589793 * 220.0 * t)) + noise (rng);
    }
    return x;
}

void classifierPer512ms (benchmark::State& state)
{
    const int rate = static_cast<int> (state.range (0));
    const std::size_t bytes = di_get_memory_size (rate, 8192);
    std::unique_ptr<void, decltype (&std::free)> memory (std::calloc (1, bytes), &std::free);
    DIInstance* instance = di_init (memory.get(), bytes, rate, 8192);

    // 512 ms of input in 128-sample calls (a whole number of calls, about 512 ms).
    const int calls = static_cast<int> (std::lround (0.512 * rate / kClassifierSubBlock));
    const auto signal = testSignal (static_cast<std::size_t> (calls * kClassifierSubBlock), rate);
    // Run past the first decision so that every iteration includes one.
    for (int k = 0; k < 5; ++k)
        for (int c = 0; c < calls; ++c)
            di_process (instance, signal.data() + c * kClassifierSubBlock);

    for (auto _ : state)
        for (int c = 0; c < calls; ++c)
            benchmark::DoNotOptimize (di_process (instance, signal.data() + c * kClassifierSubBlock));
    state.SetLabel ("per 512 ms of input");
}
BENCHMARK (classifierPer512ms)->Arg (48000)->Arg (44100)->Arg (32000)->Unit (benchmark::kMicrosecond);

void detectorAndAnchorPerBlock (benchmark::State& state)
{
    const int channels = static_cast<int> (state.range (0));
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    const auto signal = testSignal (static_cast<std::size_t> (rate * 4), rate);

    DialogueDetector detector;
    DialogueAnchorMeter meter;
    detector.prepare (rate, channels);
    meter.prepare (channels, rate);
    std::vector<float> mask (block);
    std::vector<const float*> pointers (static_cast<std::size_t> (channels));

    std::size_t pos = 0;
    for (auto _ : state)
    {
        for (auto& p : pointers)
            p = signal.data() + pos;
        detector.process (pointers.data(), channels, block, mask.data());
        const auto& flags = detector.instanceSpeechFlags();
        const bool f[3] = { flags[0], flags[1], flags[2] };
        meter.process (pointers.data(), channels, block, mask.data(), block, f);
        pos += block;
        if (pos + block > signal.size())
            pos = 0;
    }
    state.SetLabel ("per 512-frame block at 48 kHz");
}
BENCHMARK (detectorAndAnchorPerBlock)->Arg (2)->Arg (6)->Unit (benchmark::kMicrosecond);

// The whole measuring chain of the loudness thread for one host block, as it runs there:
// the main meter state (everything on, true peak included) with the short-term read after
// the block, then the dialogue detector and the anchor meter on the interleaved frames.
// Args: channels, frames per block; 48 kHz. Every channel carries its own phase of the test
// signal.
void measuringChainPerBlock (benchmark::State& state)
{
    const int channels = static_cast<int> (state.range (0));
    const int block = static_cast<int> (state.range (1));
    constexpr double rate = 48000.0;
    const auto signal = testSignal (static_cast<std::size_t> (rate * 8), rate);
    const std::size_t frames = signal.size() - static_cast<std::size_t> (channels) * 997;
    std::vector<float> interleaved (frames * static_cast<std::size_t> (channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            interleaved[i * static_cast<std::size_t> (channels) + static_cast<std::size_t> (c)] =
                signal[i + static_cast<std::size_t> (c) * 997];

    using namespace zv::loudness;
    auto* meterState = ebur128Init (static_cast<unsigned> (channels), 48000, ebur128ModeAll);
    for (int c = 0; c < channels; ++c)
        ebur128SetChannel (meterState, static_cast<unsigned> (c), c == 3 ? ebur128RoleUnused : ebur128RoleLeft);
    DialogueDetector detector;
    DialogueAnchorMeter meter;
    detector.prepare (rate, channels);
    meter.prepare (channels, rate);
    std::vector<float> mask (static_cast<std::size_t> (block));
    std::vector<const float*> starts (static_cast<std::size_t> (channels));

    std::size_t pos = 0;
    double time = 0.0;
    for (auto _ : state)
    {
        const float* in = interleaved.data() + pos * static_cast<std::size_t> (channels);
        ebur128SetTimeStamp (meterState, time);
        ebur128AddFrames (meterState, in, static_cast<std::size_t> (block));
        double shortTerm = 0.0;
        ebur128ShortTermLoudness (meterState, &shortTerm);
        benchmark::DoNotOptimize (shortTerm);

        // As the loudness thread does: both read the interleaved frames in place.
        for (int c = 0; c < channels; ++c)
            starts[static_cast<std::size_t> (c)] = in + c;
        detector.process (starts.data(), channels, block, mask.data(), channels);
        meter.process (starts.data(), channels, block, mask.data(), block, detector.instanceSpeechFlags().data(), time,
                       channels);

        time += block / rate;
        pos += static_cast<std::size_t> (block);
        if (pos + static_cast<std::size_t> (block) > frames)
            pos = 0;
    }
    ebur128Destroy (&meterState);
    state.counters["realtime_share_%"] = benchmark::Counter (
        static_cast<double> (state.iterations()) * block / rate / 100.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK (measuringChainPerBlock)
    ->ArgsProduct ({ { 2, 16 }, { 32, 512 } })
    ->ArgNames ({ "channels", "frames" })
    ->Unit (benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
