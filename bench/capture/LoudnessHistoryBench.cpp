// The capture loudness engine's cost per 512-frame block (48 kHz stereo, loudness on) after a
// given length of programme: the meter state's queues and the tracker are first filled with
// the blocks that many hours of programme leave (levels drawn at random), then blocks are
// measured. `engineBlockAfterHours` is the engine as built; `fullPassAfterHours` adds what a
// block cost when the three integrated values and the range were recomputed over the queues
// on every block, for comparison.
#include "capture/engine/LoudnessEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using namespace zv::capture;
using namespace zv::loudness;

/** Stores the blocks of `hours` of programme in the engine's meter state, telling its sink. */
void fillHistory (LoudnessEngine& engine, double hours)
{
    auto* internal = engine.meterState()->internal;
    std::mt19937 random (17);
    std::uniform_real_distribution<double> level (-40.0, -10.0);
    const auto gating = static_cast<long long> (hours * 36000.0);
    for (long long i = 0; i < gating; ++i)
    {
        const double e = std::pow (10.0, (level (random) + 0.691) / 10.0);
        auto& q = internal->blockQueue;
        const bool drops = q.size() > 0 && q.size() >= q.maxEntries();
        const double dropped = drops ? q[0].energy : 0.0;
        q.append (e, -1.0);
        internal->blockSink->gatingBlockStored (e, drops, dropped);
        if (i % 10 == 9)
        {
            auto& s = internal->shortTermQueue;
            const bool sDrops = s.size() > 0 && s.size() >= s.maxEntries();
            const double sDropped = sDrops ? s[0].energy : 0.0;
            s.append (e, -1.0);
            internal->blockSink->shortTermBlockStored (e, sDrops, sDropped);
        }
    }
}

std::vector<float> noise()
{
    std::vector<float> v (2 * 512 * 64);
    std::mt19937 random (3);
    std::normal_distribution<float> value (0.0f, 0.1f);
    for (auto& x : v)
        x = value (random);
    return v;
}

void run (benchmark::State& state, bool fullPass)
{
    const double hours = static_cast<double> (state.range (0));
    auto* ref = loudnessEngineCreate();
    loudnessEngineSetDialogueEnabled (ref, 0);
    loudnessEnginePrepare (ref, 2, 48000.0);
    auto& engine = *loudnessEngineOf (ref);
    fillHistory (engine, hours);
    const auto input = noise();
    auto* meterState = const_cast<Ebur128State*> (engine.meterState());
    int b = 0;
    for (auto _ : state)
    {
        loudnessEngineProcess (ref, input.data() + static_cast<size_t> (b * 1024), 2, 512);
        if (fullPass)
        {
            benchmark::DoNotOptimize (ebur128GatedLoudness (meterState, ebur128GateG10));
            benchmark::DoNotOptimize (ebur128GatedLoudness (meterState, ebur128GateG8));
            benchmark::DoNotOptimize (ebur128GatedLoudness (meterState, ebur128GateUngated));
            double range = 0.0;
            benchmark::DoNotOptimize (ebur128LoudnessRange (meterState, &range));
        }
        b = (b + 1) % 64;
    }
    state.counters["gating_blocks"] = static_cast<double> (engine.tracker().gatingBlocks());
    state.counters["integrated"] = loudnessEngineIntegrated (ref);
    loudnessEngineDestroy (ref);
}

void engineBlockAfterHours (benchmark::State& state) { run (state, false); }
void fullPassAfterHours (benchmark::State& state) { run (state, true); }
} // namespace

BENCHMARK (engineBlockAfterHours)->Arg (0)->Arg (1)->Arg (24)->Unit (benchmark::kMicrosecond);
BENCHMARK (fullPassAfterHours)->Arg (1)->Arg (24)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
