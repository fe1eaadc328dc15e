// What the processor does between being made and measuring its first block, step by step, as a
// host that measures a file sees it: making the processor (what a VST3 host's scan does once
// more), the network side, the dialogue chain's preparation, the whole prepareToPlay with the
// network side already up (as under a plug-in format, whose message thread starts it on its
// own), and the first block measured. Each step is timed alone (manual time); what it needs
// first is done outside the timing. Part of processor_bench (its main enters the namespace).
#include "plugin/LoudnessProcessorThread.h"
#include "plugin/ZelvorinAudioProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

std::unique_ptr<ZelvorinAudioProcessor> made (int channels)
{
    auto processor = std::make_unique<ZelvorinAudioProcessor>();
    juce::AudioProcessor::BusesLayout buses;
    const auto set = channels == 2 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::create9point1point6();
    buses.inputBuses.add (set);
    buses.outputBuses.add (set);
    processor->setBusesLayout (buses);
    processor->setNonRealtime (true);
    processor->setRateAndBufferSizeDetails (48000.0, 512);
    return processor;
}

enum class Step
{
    make,
    network,
    dialogueTables,
    prepare,
    firstBlock
};

void startup (benchmark::State& state, Step step)
{
    const int channels = static_cast<int> (state.range (0));
    juce::ScopedJuceInitialiser_GUI juce;
    juce::AudioBuffer<float> block (channels, 512);
    juce::MidiBuffer midi;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < 512; ++i)
            block.setSample (c, i, 0.1f * static_cast<float> ((i * 7 + c) % 13 - 6) / 6.0f);

    for (auto _ : state)
    {
        double seconds = 0.0;
        auto started = Clock::now();
        auto processor = made (channels);
        if (step == Step::make)
            seconds = secondsSince (started);

        if (step == Step::network)
        {
            started = Clock::now();
            processor->initNetwork();
            seconds = secondsSince (started);
        }
        else if (step == Step::dialogueTables)
        {
            started = Clock::now();
            processor->dialogueDetector->prepare (48000.0, channels);
            processor->dialogueAnchorMeter->prepare (channels, 48000.0);
            seconds = secondsSince (started);
        }
        else if (step == Step::prepare || step == Step::firstBlock)
        {
            processor->initNetwork();
            started = Clock::now();
            processor->prepareToPlay (48000.0, 512);
            if (step == Step::prepare)
                seconds = secondsSince (started);
        }

        if (step == Step::firstBlock)
        {
            started = Clock::now();
            processor->processBlock (block, midi);
            processor->waitUntilLoudnessMeasured (60000);
            seconds = secondsSince (started);
        }

        // Taking it down is not part of the start-up.
        processor.reset();
        state.SetIterationTime (seconds);
    }
}

double least (const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element (v.begin(), v.end()); }

void shapes (benchmark::internal::Benchmark* b)
{
    b->ComputeStatistics ("min", least);
    b->ArgNames ({ "channels" });
    b->Args ({ 2 })->Args ({ 16 });
    b->UseManualTime();
    b->Unit (benchmark::kMillisecond);
}

void makeProcessor (benchmark::State& s) { startup (s, Step::make); }
void networkSide (benchmark::State& s) { startup (s, Step::network); }
void dialogueTables (benchmark::State& s) { startup (s, Step::dialogueTables); }
void prepareWithNetworkUp (benchmark::State& s) { startup (s, Step::prepare); }
void firstBlockMeasured (benchmark::State& s) { startup (s, Step::firstBlock); }
} // namespace

BENCHMARK (makeProcessor)->Apply (shapes);
BENCHMARK (networkSide)->Apply (shapes);
BENCHMARK (dialogueTables)->Apply (shapes);
BENCHMARK (prepareWithNetworkUp)->Apply (shapes);
BENCHMARK (firstBlockMeasured)->Apply (shapes);
