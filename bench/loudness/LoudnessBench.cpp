// Per-block cost of the loudness core at 48 kHz with 512-frame blocks. Items are samples per
// channel, so "items_per_second" reads as samples per second per channel.
#include "loudness/BlockMeters.h"
#include "loudness/Ebur128State.h"
#include "loudness/LeqEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
using namespace zv::loudness;

constexpr int blockFrames = 512;
constexpr double rate = 48000.0;

juce::AudioBuffer<float> noiseBlock (int channels)
{
    juce::AudioBuffer<float> b (channels, blockFrames);
    juce::Random r (1234);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < blockFrames; ++i)
            b.setSample (c, i, 0.25f * (r.nextFloat() * 2.0f - 1.0f));
    return b;
}

void meterState (benchmark::State& s)
{
    const auto channels = static_cast<unsigned> (s.range (0));
    auto* st = ebur128Init (channels, 48000, ebur128ModeAll);
    const auto block = noiseBlock (static_cast<int> (channels));
    std::vector<float> interleaved (channels * blockFrames);
    for (unsigned c = 0; c < channels; ++c)
        for (int i = 0; i < blockFrames; ++i)
            interleaved[static_cast<size_t> (i) * channels + c] = block.getSample (static_cast<int> (c), i);
    for (unsigned c = 0; c < channels; ++c)
        ebur128SetChannel (st, c, ebur128RoleLeft); // every channel measured
    for (auto _ : s)
        benchmark::DoNotOptimize (ebur128AddFrames (st, interleaved.data(), blockFrames));
    s.SetItemsProcessed (static_cast<int64_t> (s.iterations()) * blockFrames);
    ebur128Destroy (&st);
}
BENCHMARK (meterState)->Arg (2)->Arg (12)->Arg (16)->ArgName ("channels");

// Interleaved noise with a slow level change, long enough that a block never repeats within
// the 3 s window.
std::vector<float> interleavedNoise (unsigned channels, std::size_t frames)
{
    std::vector<float> x (frames * channels);
    juce::Random r (99);
    for (std::size_t i = 0; i < frames; ++i)
    {
        const float env = 0.1f + 0.2f * static_cast<float> (std::sin (static_cast<double> (i) * 2.0e-5) * 0.5 + 0.5);
        for (unsigned c = 0; c < channels; ++c)
            x[i * channels + c] = env * (r.nextFloat() * 2.0f - 1.0f);
    }
    return x;
}

// What the loudness thread does per block: add the frames (everything on, true peak
// included) and read the short-term loudness. Args: channels, frames per block.
void meterStatePerBlock (benchmark::State& s)
{
    const auto channels = static_cast<unsigned> (s.range (0));
    const auto frames = static_cast<std::size_t> (s.range (1));
    auto* st = ebur128Init (channels, 48000, ebur128ModeAll);
    for (unsigned c = 0; c < channels; ++c)
        ebur128SetChannel (st, c, ebur128RoleLeft); // every channel measured
    const std::size_t total = 48000 * 8;
    const auto signal = interleavedNoise (channels, total);
    std::size_t pos = 0;
    for (auto _ : s)
    {
        ebur128AddFrames (st, signal.data() + pos * channels, frames);
        double shortTerm = 0.0;
        ebur128ShortTermLoudness (st, &shortTerm);
        benchmark::DoNotOptimize (shortTerm);
        pos += frames;
        if (pos + frames > total)
            pos = 0;
    }
    s.SetItemsProcessed (static_cast<int64_t> (s.iterations()) * static_cast<int64_t> (frames));
    ebur128Destroy (&st);
}
BENCHMARK (meterStatePerBlock)
    ->ArgsProduct ({ { 2, 16 }, { 32, 512 } })
    ->ArgNames ({ "channels", "frames" })
    ->Unit (benchmark::kMicrosecond);

// A 10-minute 48 kHz stereo programme through a fresh state (everything on, true peak
// included) in 4096-frame chunks, reading the short-term loudness after every chunk and the
// integrated loudness and range at the end. The audio is 30 s of noise played 20 times.
void stereoTenMinuteProgramme (benchmark::State& s)
{
    constexpr std::size_t chunk = 4096;
    const std::size_t loopFrames = 48000 * 30;
    const auto signal = interleavedNoise (2, loopFrames);
    const std::size_t totalFrames = 48000 * 600;
    for (auto _ : s)
    {
        auto* st = ebur128Init (2, 48000, ebur128ModeAll);
        std::size_t done = 0;
        while (done < totalFrames)
        {
            const std::size_t at = done % loopFrames;
            const std::size_t n = std::min ({ chunk, loopFrames - at, totalFrames - done });
            ebur128AddFrames (st, signal.data() + at * 2, n);
            double shortTerm = 0.0;
            ebur128ShortTermLoudness (st, &shortTerm);
            benchmark::DoNotOptimize (shortTerm);
            done += n;
        }
        double range = 0.0;
        ebur128LoudnessRange (st, &range);
        benchmark::DoNotOptimize (ebur128GatedLoudness (st, ebur128GateG10));
        benchmark::DoNotOptimize (range);
        ebur128Destroy (&st);
    }
    s.SetLabel ("10 min stereo 48 kHz");
}
BENCHMARK (stereoTenMinuteProgramme)->Unit (benchmark::kMillisecond)->Iterations (3);

void blockMeters (benchmark::State& s)
{
    const int channels = static_cast<int> (s.range (0));
    const auto block = noiseBlock (channels);
    BlockMeterState state;
    prepareBlockMeters (state, 1.0, rate);
    for (auto _ : s)
    {
        computeBlockMeters (state, block, channels, CorrelationFamily::otherHosts);
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed (static_cast<int64_t> (s.iterations()) * blockFrames);
}
BENCHMARK (blockMeters)->Arg (2)->Arg (12)->Arg (16)->ArgName ("channels");

void leq (benchmark::State& s)
{
    const int channels = static_cast<int> (s.range (0));
    const auto weighting = static_cast<LeqWeighting> (s.range (1));
    const auto block = noiseBlock (channels);
    LeqEngine engine;
    engine.prepareLeqMeters (rate, channels, blockFrames);
    for (auto _ : s)
    {
        engine.processBlock (block, weighting);
        benchmark::DoNotOptimize (engine.leqValue);
    }
    s.SetItemsProcessed (static_cast<int64_t> (s.iterations()) * blockFrames);
}
BENCHMARK (leq)->ArgsProduct ({ { 2, 12 }, { 0, 1, 2 } })->ArgNames ({ "channels", "weighting" });
} // namespace

BENCHMARK_MAIN();
