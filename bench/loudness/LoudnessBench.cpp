// Per-block cost of the loudness core at 48 kHz with 512-frame blocks. Items are samples per
// channel, so "items_per_second" reads as samples per second per channel.
#include "loudness/BlockMeters.h"
#include "loudness/Ebur128State.h"
#include "loudness/LeqEngine.h"

#include <benchmark/benchmark.h>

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
