// The virtual output device's I/O hook per cycle: 512 frames of mixed output reduced to the
// meter channels into the audio ring (a reader keeps the ring from filling up).
#include "driver/AudioRingWriter.h"
#include "driver/ConfigBlock.h"
#include "driver/ZelvorinIOHandler.h"
#include "platform/aspl/Stream.h"
#include "shared/ObjectNames.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{
// Sets up the ring, config block and stream once per channel count, runs one cycle untimed, then
// times a write followed by emptying the ring, and removes the named objects at the end.
void ioHookPerCycle (benchmark::State& state)
{
    const auto channels = static_cast<uint32_t> (state.range (0));
    constexpr uint32_t kFrames = 512;

    // The process id keeps this run's shared objects apart from those of another process. The
    // variable has to be set before the ring and config block are created, and the same suffix is
    // needed again for the unlinks below.
    const std::string suffix = "_bench" + std::to_string (getpid());
    setenv (zv::names::kTestSuffixVariable, suffix.c_str(), 1);
    Driver_ResetGlobals();
    gAudioRing = Driver_CreateAudioRing();
    gConfigBlock = Driver_OpenConfigBlock();
    if (gAudioRing == nullptr || gConfigBlock == nullptr)
    {
        state.SkipWithError ("no shared memory");
        return;
    }
    gConfigBlock->meterChannelCount = static_cast<uint8_t> (channels);   // every source channel metered
    // Raised only after the channel count is stored, so whoever sees the new generation also finds
    // the new count.
    gConfigBlock->generation.fetch_add (1);
    Driver_PollConfig (48000.0);

    aspl::StreamParameters params;
    params.Format = aspl::MakeFloatFormat (48000.0, channels);
    auto stream = std::make_shared<aspl::Stream> (std::make_shared<aspl::Context>(), nullptr, params);
    gStream = stream;
    ZelvorinIOHandler handler;

    std::vector<float> mix (size_t (kFrames) * channels);
    for (size_t i = 0; i < mix.size(); ++i)
        mix[i] = static_cast<float> (0.5 * std::sin (0.01 * double (i)));
    // The size is in bytes over all channels: 512 frames of 2 channels are 1024 floats, 4096
    // bytes.
    const auto bytes = static_cast<UInt32> (mix.size() * sizeof (float));

    auto& header = gAudioRing->header;
    handler.OnWriteMixedOutput (stream, 0, 0, mix.data(), bytes);   // the one-off first cycle
    for (auto _ : state)
    {
        handler.OnWriteMixedOutput (stream, 0, 0, mix.data(), bytes);
        // Moving the read index up to the write index empties the ring without copying samples, so
        // the timed loop adds only this load and store to the hook's cost.
        header.readIndex.store (header.writeIndex.load (std::memory_order_relaxed), std::memory_order_release);
    }
    // Items are frames, so the rate compares directly across channel counts.
    state.SetItemsProcessed (int64_t (state.iterations()) * kFrames);
    // Share of the cycle's real-time budget (512 frames at 48 kHz: 10.7 ms), in per cent.
    state.counters["realtime_share_%"] = benchmark::Counter (
        static_cast<double> (state.iterations()) * kFrames / 48000.0 / 100.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);

    Driver_ReleaseAudioRing (gAudioRing);
    Driver_CloseConfigBlock (gConfigBlock);
    Driver_ResetGlobals();
    // Unlinking removes the names, which would otherwise outlive the process.
    shm_unlink ((std::string (zv::ring::kAudioRingName) + suffix).c_str());
    shm_unlink ((std::string (zv::config::kDriverConfigName) + suffix).c_str());
    unlink ((std::string (zv::names::kSentinelPath) + suffix).c_str());
    unsetenv (zv::names::kTestSuffixVariable);
}
} // namespace

BENCHMARK (ioHookPerCycle)->ArgName ("channels")->Arg (2)->Arg (16)->Arg (32)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
