// The processor's whole chain per host block: the audio callback on the calling thread and,
// for every block it hands over, the loudness thread's measurement (meter state with true
// peak, dialogue detector and anchor meter), on the live path (transport stopped) and the
// playing path. The input is made before the timed loop. The processor is told it renders
// offline, so the callback waits for the loudness thread rather than dropping a block, and
// each iteration ends with every block it played measured.
//
// Counters: callback_us and loudness_us are the per-block times of the audio callback and of
// the loudness thread; their sum is the CPU a block costs (the two threads run side by side);
// budget_% is the larger of the two as a share of the block's real-time length.
// loudness_us is wall time on the loudness thread, which includes the time the thread is
// preempted on a busy machine; loudness_cpu_us is the CPU time the thread used per block
// (its waits included), which does not grow with the machine's load.
#include "plugin/LoudnessProcessorThread.h"
#include "plugin/ZelvorinAudioProcessor.h"
#include "tools/netns/IsolatedNetwork.h"

#include <pthread.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

namespace
{
class BenchPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (samples);
        info.setTimeInSeconds (static_cast<double> (samples) / 48000.0);
        info.setIsPlaying (playing);
        return info;
    }
    bool playing = false;
    int64_t samples = 0;
};

juce::AudioChannelSet layoutFor (int channels)
{
    return channels == 2 ? juce::AudioChannelSet::stereo()
         : channels == 12 ? juce::AudioChannelSet::create7point1point4()
         : channels == 16 ? juce::AudioChannelSet::create9point1point6()
                          : juce::AudioChannelSet::discreteChannels (channels);
}

// CPU time the processor's loudness thread has used so far, in seconds (0 when unknown).
double loudnessThreadSeconds (ZelvorinAudioProcessor& processor)
{
    if (processor.loudnessThread == nullptr)
        return 0.0;
    clockid_t clock {};
    const auto id = reinterpret_cast<pthread_t> (processor.loudnessThread->getThreadId());
    timespec t {};
    if (pthread_getcpuclockid (id, &clock) != 0 || clock_gettime (clock, &t) != 0)
        return 0.0;
    return static_cast<double> (t.tv_sec) + 1.0e-9 * static_cast<double> (t.tv_nsec);
}

void runChain (benchmark::State& state, bool playing, bool leq, bool dialogue)
{
    const int channels = static_cast<int> (state.range (0));
    const int frames = static_cast<int> (state.range (1));
    constexpr int blocksPerIteration = 64;

    juce::ScopedJuceInitialiser_GUI juce;
    auto processor = std::make_unique<ZelvorinAudioProcessor>();
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (layoutFor (channels));
    buses.outputBuses.add (layoutFor (channels));
    processor->setBusesLayout (buses);
    const auto set = [&processor] (const char* id, float plain) {
        if (auto* p = processor->parameters.getParameter (id))
            p->setValueNotifyingHost (p->convertTo0to1 (plain));
    };
    set ("leqEnabled", leq ? 1.0f : 0.0f);
    set ("dialogueAnchorEnabled", dialogue ? 1.0f : 0.0f);
    BenchPlayHead playHead;
    playHead.playing = playing;
    processor->setPlayHead (&playHead);
    processor->setNonRealtime (true);
    processor->setRateAndBufferSizeDetails (48000.0, frames);
    processor->prepareToPlay (48000.0, frames);

    // Noise, a different stretch in every block and channel, made up front.
    std::mt19937 random (3);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    std::vector<float> pool (1 << 18);
    for (auto& v : pool)
        v = noise (random);
    juce::AudioBuffer<float> buffer (channels, frames);
    juce::MidiBuffer midi;
    size_t offset = 0;
    const auto fill = [&] {
        for (int c = 0; c < channels; ++c)
        {
            offset = (offset + 7919) % (pool.size() - static_cast<size_t> (frames));
            buffer.copyFrom (c, 0, pool.data() + offset, frames);
        }
    };

    using Clock = std::chrono::steady_clock;
    double callbackSeconds = 0.0;
    const auto measuredBefore = processor->measuredBlocks.load();
    const auto nanosBefore = processor->measuringNanoseconds.load();
    const auto cpuBefore = loudnessThreadSeconds (*processor);
    for (auto _ : state)
    {
        for (int b = 0; b < blocksPerIteration; ++b)
        {
            state.PauseTiming();
            fill();
            state.ResumeTiming();
            const auto started = Clock::now();
            processor->processBlock (buffer, midi);
            callbackSeconds += std::chrono::duration<double> (Clock::now() - started).count();
            playHead.samples += frames;
        }
        processor->waitUntilLoudnessMeasured (60000);
    }

    const auto blocks = static_cast<double> (state.iterations()) * blocksPerIteration;
    const auto measured = static_cast<double> (processor->measuredBlocks.load() - measuredBefore);
    const auto loudnessUs = measured > 0 ? static_cast<double> (processor->measuringNanoseconds.load() - nanosBefore) * 1.0e-3 / measured : 0.0;
    const auto callbackUs = callbackSeconds * 1.0e6 / blocks;
    const auto budgetUs = frames * 1.0e6 / 48000.0;
    state.counters["callback_us"] = callbackUs;
    state.counters["loudness_us"] = loudnessUs;
    state.counters["loudness_cpu_us"] = measured > 0 ? (loudnessThreadSeconds (*processor) - cpuBefore) * 1.0e6 / measured : 0.0;
    state.counters["budget_%"] = 100.0 * std::max (callbackUs, loudnessUs) / budgetUs;
    state.SetItemsProcessed (static_cast<int64_t> (blocks) * frames);
    processor.reset();
}

void playingChain (benchmark::State& s) { runChain (s, true, false, true); }
void liveChain (benchmark::State& s) { runChain (s, false, false, true); }
void playingLoudnessOnly (benchmark::State& s) { runChain (s, true, false, false); }
void playingChainLeqM (benchmark::State& s) { runChain (s, true, true, true); }

// With repetitions, the least of them beside mean, median and spread: on a shared machine
// the other jobs only ever add time, so the least is the steadiest figure of what a block
// costs, and the median what it costs while the machine is as busy as it was.
double least (const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element (v.begin(), v.end()); }

void shapes (benchmark::internal::Benchmark* b)
{
    b->ComputeStatistics ("min", least);
    b->ArgNames ({ "channels", "frames" });
    for (const int channels : { 2, 16 })
        for (const int frames : { 32, 512 })
            b->Args ({ channels, frames });
    b->Unit (benchmark::kMicrosecond);
}
} // namespace

BENCHMARK (playingChain)->Apply (shapes);
BENCHMARK (liveChain)->Apply (shapes);
BENCHMARK (playingLoudnessOnly)->Apply (shapes);
BENCHMARK (playingChainLeqM)->ComputeStatistics ("min", least)->Args ({ 2, 512 })->Args ({ 12, 512 })->ArgNames ({ "channels", "frames" })->Unit (benchmark::kMicrosecond);

int main (int argc, char** argv)
{
    // Preparing the processor opens its network side: measure inside a namespace of our own.
    zv::netns::ensureIsolatedNetwork (argc, argv, HALVEXON_RUN_ISOLATED);
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
