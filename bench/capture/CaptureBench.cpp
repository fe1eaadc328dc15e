// Per-block cost of the capture engine's meters at 48 kHz with 512-frame ring blocks, at 2, 16
// and 32 channels: the level meter's push (capture thread), the spectrum's collection plus its
// analysis whenever a block is waiting (one FFT every 4096 samples, main thread), and the
// level packets of one send tick.
#include "capture/engine/LevelMeter.h"
#include "capture/engine/PacketBuilders.h"
#include "capture/engine/SpectrumAnalyzer.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
using namespace zv::capture;

constexpr int blockFrames = 512;

// Interleaved noise for `blocks` ring blocks; 32 channels and 16 blocks make 32 * 512 * 16 =
// 262144 floats. The fixed seed gives repeated runs the same input, so their timings can be
// compared.
std::vector<float> noise (int channels, int blocks)
{
    std::vector<float> v (static_cast<size_t> (channels * blockFrames * blocks));
    std::mt19937 random (11);
    std::uniform_real_distribution<float> value (-0.25f, 0.25f);
    for (auto& x : v)
        x = value (random);
    return v;
}

void levelMeterPerBlock (benchmark::State& state)
{
    const int channels = static_cast<int> (state.range (0));
    auto* meter = levelMeterCreate();
    levelMeterPrepare (meter, channels, 48000.0);
    // The layout is capped at 16 channels, so the 32-channel run pushes 32 channels with a layout
    // of 16.
    levelMeterSetLayoutChannels (meter, static_cast<uint8_t> (std::min (channels, 16)));
    constexpr int blocks = 16;
    const auto input = noise (channels, blocks);
    int b = 0;
    for (auto _ : state)
    {
        // Steps through 16 different blocks and wraps; at 16 channels, block 3 starts at float 3 *
        // 16 * 512 = 24576.
        levelMeterPush (meter, input.data() + static_cast<size_t> (b * channels * blockFrames), channels, blockFrames);
        b = (b + 1) % blocks;
    }
    benchmark::DoNotOptimize (levelMeterChannelLevel (meter, 0));
    // Items are frames, not samples, so items per second divided by 48000 is the speed relative to
    // real time at any channel count.
    state.SetItemsProcessed (state.iterations() * blockFrames);
    levelMeterDestroy (meter);
}

void levelPacketsPerTick (benchmark::State& state)
{
    const int channels = static_cast<int> (state.range (0));
    auto* meter = levelMeterCreate();
    levelMeterPrepare (meter, channels, 48000.0);
    const auto input = noise (channels, 10);
    // Ten blocks are 5120 frames, about 107 ms at 48 kHz, so the packets are built from a meter
    // that has seen signal. No push happens in the timed loop.
    for (int b = 0; b < 10; ++b)
        levelMeterPush (meter, input.data() + static_cast<size_t> (b * channels * blockFrames), channels, blockFrames);
    CUDPPacket packets[16];
    for (auto _ : state)
        benchmark::DoNotOptimize (buildLevelPackets (meter, packets, 16));
    levelMeterDestroy (meter);
}

void spectrumPerBlock (benchmark::State& state)
{
    const int channels = static_cast<int> (state.range (0));
    auto* spectrum = spectrumCreate();
    spectrumSetEnabled (spectrum, true);
    // Selects the last channel of the interleaved block.
    spectrumSetChannel (spectrum, channels - 1);
    constexpr int blocks = 16;
    const auto input = noise (channels, blocks);
    int b = 0;
    for (auto _ : state)
    {
        spectrumPush (spectrum, input.data() + static_cast<size_t> (b * channels * blockFrames), channels, blockFrames);
        // Called after every push, but with 512-frame blocks an FFT falls due only every 4096 /
        // 512 = 8 iterations, so the reported time is an average over both cases.
        spectrumCompute (spectrum);
        b = (b + 1) % blocks;
    }
    state.SetItemsProcessed (state.iterations() * blockFrames);
    spectrumDestroy (spectrum);
}

void spectrumAnalysis (benchmark::State& state)
{
    auto* spectrum = spectrumCreate();
    spectrumSetEnabled (spectrum, true);
    // One channel of 8 blocks is exactly the 4096 samples pushed below, enough for one FFT in each
    // iteration.
    const auto input = noise (1, 8);
    for (auto _ : state)
    {
        spectrumPush (spectrum, input.data(), 1, 4096);
        spectrumCompute (spectrum);
    }
    spectrumDestroy (spectrum);
}
} // namespace

// The arguments are the channel counts that the benchmarks read with state.range (0).
BENCHMARK (levelMeterPerBlock)->Arg (2)->Arg (16)->Arg (32);
BENCHMARK (levelPacketsPerTick)->Arg (2)->Arg (16)->Arg (32);
BENCHMARK (spectrumPerBlock)->Arg (2)->Arg (16)->Arg (32);
BENCHMARK (spectrumAnalysis);

