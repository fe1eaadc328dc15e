// The capture loop: the cost of measuring one 512-frame ring block with every meter switched on
// (levels, loudness with dialogue and Leq, spectrum, goniometer) at 2, 16 and 32 channels and
// 48 and 96 kHz; and the engine itself, started as the application starts it, draining a ring
// that a producer fills at a multiple of real time with 10 minutes of 32-channel 96 kHz audio,
// counting the blocks the producer had to drop because the ring was full.
#include "capture/engine/CaptureEngine.h"
#include "shared/ObjectNames.h"
#include "tools/netns/IsolatedNetwork.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace zv::capture;
using Clock = std::chrono::steady_clock;

constexpr int blockFrames = 512;

std::vector<float> noise (int channels, int blocks)
{
    std::vector<float> v (static_cast<size_t> (channels * blockFrames * blocks));
    std::mt19937 random (5);
    std::uniform_real_distribution<float> value (-0.3f, 0.3f);
    for (auto& x : v)
        x = value (random);
    return v;
}

MeterFormat formatFor (int channels)
{
    return channels <= 2 ? MeterFormat::stereo : MeterFormat::atmos9_1_6;
}

void captureLoopPerBlock (benchmark::State& state)
{
    const int channels = static_cast<int> (state.range (0));
    const int rate = static_cast<int> (state.range (1));
    CaptureEngine engine ([] (const std::string&) {});
    engine.setMeterFormat (formatFor (channels));
    engine._metricsRef = levelMeterCreate();
    engine._loudnessRef = loudnessEngineCreate();
    engine._spectrumRef = spectrumCreate();
    loudnessEngineSetLeqEnabled (engine._loudnessRef, 1);
    spectrumSetEnabled (engine._spectrumRef, true);
    engine.gonioEnabled = true;

    constexpr int blocks = 32;
    const auto input = noise (channels, blocks);
    engine.measureBlock (input.data(), channels, blockFrames, rate);   // prepares
    int b = 0;
    double longest = 0.0;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        engine.measureBlock (input.data() + static_cast<size_t> (b * channels * blockFrames), channels, blockFrames, rate);
        longest = std::max (longest, std::chrono::duration<double, std::micro> (Clock::now() - t0).count());
        b = (b + 1) % blocks;
        if (engine.gonioWriteIndex >= 64)
            engine.gonioWriteIndex = 0;
    }
    // How many times faster than the audio arrives.
    state.counters["longest_us"] = longest;
    state.counters["realtime_x"] = benchmark::Counter (static_cast<double> (state.iterations()) * blockFrames / rate,
                                                      benchmark::Counter::kIsRate);
    levelMeterDestroy (engine._metricsRef);
    loudnessEngineDestroy (engine._loudnessRef);
    spectrumDestroy (engine._spectrumRef);
    engine._metricsRef = nullptr;
    engine._loudnessRef = nullptr;
    engine._spectrumRef = nullptr;
}

/** The audio ring of this run's own name, as the driver creates it. */
zv::ring::AudioShmRing* createRing (const std::string& name)
{
    ::shm_unlink (name.c_str());
    const int fd = ::shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || ::ftruncate (fd, static_cast<off_t> (zv::ring::kAudioRingSize)) != 0)
        return nullptr;
    void* p = ::mmap (nullptr, zv::ring::kAudioRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);
    if (p == MAP_FAILED)
        return nullptr;
    auto* ring = static_cast<zv::ring::AudioShmRing*> (p);
    ring->header.version = zv::ring::kAudioRingVersion;
    ring->header.sampleRate = 96000;
    ring->header.channelCount = 32;
    ring->header.magic = zv::ring::kAudioRingMagic;
    return ring;
}

void engineKeepsUp (benchmark::State& state)
{
    const int channels = 32;
    const uint32_t rate = 96000;
    const double speed = static_cast<double> (state.range (0));
    const double audioSeconds = static_cast<double> (state.range (1));
    const auto totalBlocks = static_cast<uint64_t> (audioSeconds * rate / blockFrames);

    ::setenv (zv::names::kTestSuffixVariable, ("_bench_" + std::to_string (::getpid())).c_str(), 1);
    const auto name = zv::names::withTestSuffix (zv::ring::kAudioRingName);
    auto* ring = createRing (name);
    if (ring == nullptr)
    {
        state.SkipWithError ("cannot create the audio ring");
        return;
    }
    const auto input = noise (channels, 16);

    for (auto _ : state)
    {
        CaptureEngine engine ([] (const std::string&) {});
        engine.setMeterFormat (MeterFormat::atmos9_1_6);
        engine.start();
        loudnessEngineSetLeqEnabled (engine._loudnessRef, 1);
        spectrumSetEnabled (engine._spectrumRef, true);
        engine.gonioEnabled = true;

        uint64_t written = 0, dropped = 0;
        uint32_t mostUnread = 0;
        auto& h = ring->header;

        // The first block prepares the meters (their storage for a day of history is taken
        // then): timed on its own, before the paced run.
        const auto prepareStart = Clock::now();
        {
            const uint32_t w = h.writeIndex.load();
            auto& block = ring->blocks[w & zv::ring::kIndexMask];
            block.frames = blockFrames;
            block.channels = channels;
            block.sampleRate = rate;
            std::copy (input.begin(), input.begin() + channels * blockFrames, block.samples);
            h.writeIndex.store (w + 1, std::memory_order_release);
            while (engine.blocksMeasured.load() < 1)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        const double prepareSeconds = std::chrono::duration<double> (Clock::now() - prepareStart).count();
        const auto begin = Clock::now();
        while (written + dropped < totalBlocks)
        {
            // Blocks due by now at `speed` times real time.
            const double elapsed = std::chrono::duration<double> (Clock::now() - begin).count();
            const auto due = std::min (totalBlocks, static_cast<uint64_t> (elapsed * speed * rate / blockFrames));
            while (written + dropped < due)
            {
                const uint32_t w = h.writeIndex.load (std::memory_order_acquire);
                const uint32_t r = h.readIndex.load (std::memory_order_acquire);
                mostUnread = std::max (mostUnread, w - r);
                if (zv::ring::ringFull (w, r))
                {
                    ++dropped;
                    continue;
                }
                auto& block = ring->blocks[w & zv::ring::kIndexMask];
                block.frames = blockFrames;
                block.channels = channels;
                block.sampleRate = rate;
                block.sequence = w;
                const auto b = (written % 16) * static_cast<size_t> (channels * blockFrames);
                std::copy (input.begin() + static_cast<long> (b), input.begin() + static_cast<long> (b + channels * blockFrames),
                           block.samples);
                h.writeIndex.store (w + 1, std::memory_order_release);
                ++written;
            }
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
        while (engine.blocksMeasured.load() < written)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        const double wall = std::chrono::duration<double> (Clock::now() - begin).count();
        engine.stop();

        state.counters["audio_s"] = audioSeconds;
        state.counters["wall_s"] = wall;
        state.counters["overruns"] = static_cast<double> (dropped);
        state.counters["most_unread_blocks"] = mostUnread;
        state.counters["blocks"] = static_cast<double> (written);
        state.counters["prepare_s"] = prepareSeconds;
    }
    ::munmap (ring, zv::ring::kAudioRingSize);
    ::shm_unlink (name.c_str());
}
} // namespace

BENCHMARK (captureLoopPerBlock)
    ->ArgsProduct ({ { 2, 16, 32 }, { 48000, 96000 } })
    ->ArgNames ({ "channels", "rate" })
    ->Unit (benchmark::kMicrosecond);

// 10 minutes of audio at twice real time (300 s) and in real time (600 s); the second argument
// is the audio's length.
BENCHMARK (engineKeepsUp)->Args ({ 2, 600 })->Args ({ 1, 600 })->ArgNames ({ "speed", "audio_s" })->Iterations (1)->UseRealTime()->Unit (benchmark::kSecond);

int main (int argc, char** argv)
{
    // The engine claims an announce port and makes shared-memory objects: a namespace of our own.
    zv::netns::ensureIsolatedNetwork (argc, argv, HALVEXON_RUN_ISOLATED);
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
