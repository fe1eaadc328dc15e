// Cost of the plug-in's audio callback per block, on the two loudness paths: live (transport
// stopped, measured on the audio thread) and playing (handed to the loudness thread).
#include "plugin/ZelvorinAudioProcessor.h"
#include "tools/netns/IsolatedNetwork.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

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

void runCallback (benchmark::State& state, bool playing, const juce::AudioChannelSet& layout, bool leq)
{
    juce::ScopedJuceInitialiser_GUI juce;
    auto processor = std::make_unique<ZelvorinAudioProcessor>();
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (layout);
    buses.outputBuses.add (layout);
    processor->setBusesLayout (buses);
    if (leq)
        if (auto* p = processor->parameters.getParameter ("leqEnabled"))
            p->setValueNotifyingHost (1.0f);
    BenchPlayHead playHead;
    playHead.playing = playing;
    processor->setPlayHead (&playHead);
    processor->setRateAndBufferSizeDetails (48000.0, 512);
    processor->prepareToPlay (48000.0, 512);

    const int channels = layout.size();
    juce::AudioBuffer<float> buffer (channels, 512);
    juce::MidiBuffer midi;
    double phase = 0.0;
    for (auto _ : state)
    {
        for (int i = 0; i < 512; ++i, phase += 0.1309)
            for (int c = 0; c < channels; ++c)
                buffer.setSample (c, i, 0.1f * static_cast<float> (std::sin (phase + c)));
        processor->processBlock (buffer, midi);
        playHead.samples += 512;
    }
    state.SetItemsProcessed (state.iterations() * 512);
    processor.reset();
}

void liveStereo (benchmark::State& s) { runCallback (s, false, juce::AudioChannelSet::stereo(), false); }
void playingStereo (benchmark::State& s) { runCallback (s, true, juce::AudioChannelSet::stereo(), false); }
void playingStereoLeqM (benchmark::State& s) { runCallback (s, true, juce::AudioChannelSet::stereo(), true); }
void live714 (benchmark::State& s) { runCallback (s, false, juce::AudioChannelSet::create7point1point4(), false); }
void playing714 (benchmark::State& s) { runCallback (s, true, juce::AudioChannelSet::create7point1point4(), false); }
} // namespace

BENCHMARK (liveStereo)->Unit (benchmark::kMicrosecond);
BENCHMARK (playingStereo)->Unit (benchmark::kMicrosecond);
BENCHMARK (playingStereoLeqM)->Unit (benchmark::kMicrosecond);
BENCHMARK (live714)->Unit (benchmark::kMicrosecond);
BENCHMARK (playing714)->Unit (benchmark::kMicrosecond);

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
