#pragma once

#include "analyzer/AnalyzerDialogueDetector.h"
#include "capture/engine/CaptureDialogue.h"
#include "capture/engine/CaptureLeq.h"
#include "loudness/Ebur128State.h"
#include "loudness/LeqMeter.h"
#include "plugin/MessageThreadHold.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

/** The offline loudness analyzer: measures BS.1770 loudness (integrated in the three gating
    modes, range, true peak), dialogue-gated loudness and Leq of the audio its host renders
    through it, and publishes the results its editor shows. It never changes the audio.

    Only what the host renders offline is measured (VST3's offline processing mode, LV2's
    free-wheeling, the way hosts export): a block played in real time changes nothing.

    Threads: prepare and the state calls come from host threads, processBlock from the host's
    render thread, the editor and the result computation from the message thread. meterMutex
    guards the loudness state and both dialogue objects; the offline render waits for it. The
    Leq meters are touched only by the render thread (and by prepare); a clear asked for
    elsewhere is carried out by the next block. */
class LoudnessAnalyzerAudioProcessor : public juce::AudioProcessor,
                                       public juce::AudioProcessorValueTreeState::Listener,
                                       private juce::AsyncUpdater
{
    // First, so that it is built first and goes last: held while the constructor runs, and
    // through the whole destructor.
    zv::MessageThreadHold messageThreadHold { true };

public:
    static constexpr float noValue = -999.0f;
    static constexpr int maxMeasuredChannels = 16;

    LoudnessAnalyzerAudioProcessor();
    ~LoudnessAnalyzerAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void setNonRealtime (bool isNonRealtime) noexcept override;
    void parameterChanged (const juce::String& parameterID, float newValue) override;

    //==========================================================================
    // Measuring objects and results. The editor and the tests use them directly.

    /** Replaces loudnessState with a new meter state for `channels` at `sampleRate` (true
        peak measured when truePeakEnabled is on). The caller holds meterMutex. Allocates. */
    void initLoudnessState (unsigned channels, double sampleRate);

    /** Restarts every measurement (the editor's "Reset All"). Message thread. */
    void resetMeasurements();

    /** Turns the accumulated meter states into the published results: the integrated loudness
        of the three gates, the range and the true peak (under meterMutex), then the dialogue
        results. Not for the audio thread. */
    void computeResults();

    /** computeResults() when the rendered audio fell silent or a render pass ended since the
        last computation. Returns whether it computed. Not for the audio thread. */
    bool updateResultsIfDue();
    bool resultsDue() const noexcept { return resultsPending.load(); }

    /** computeResults() when anything was measured since the last computation, or results are
        due: the state and a newly opened editor show the results of all audio measured. */
    bool updateResultsIfMeasured();

    /** The channel count and rate the measurements are made for (prepare's, or 1 / 48 kHz
        before the first one), as Reset All and the true-peak switch use them. */
    unsigned measuredChannels() const noexcept;
    double measuredRate() const noexcept;

    bool isOn (const std::atomic<float>* value, bool missing) const noexcept
    {
        return value == nullptr ? missing : value->load() > 0.5f;
    }

    juce::AudioProcessorValueTreeState parameters;

    zv::loudness::Ebur128State* loudnessState = nullptr;
    std::array<std::atomic<double>, 3> integratedLoudness { -999.0, -999.0, -999.0 };
    std::atomic<double> loudnessRange { 0.0 };
    std::atomic<float> truePeakDb { noValue };
    std::atomic<int> gatingModeIndex { 0 };
    juce::CriticalSection meterMutex;

    zv::loudness::LeqMeter leqMeterA, leqMeterC, leqMeterM;
    std::atomic<float> leqValue { noValue };
    std::atomic<float> leqIntegratedValue { noValue };
    std::unique_ptr<juce::dsp::Oversampling<float>> leqOversampler;

    std::unique_ptr<zv::analyzer::AnalyzerDialogueDetector> dialogueDetector;
    std::unique_ptr<zv::capture::SlidingDialogueAnchor> dialogueAnchorMeter;
    std::vector<float> speechMask;
    std::vector<float> interleavedBlock;

    std::atomic<float>* loudnessEnabledValue = nullptr;
    std::atomic<float>* dialogueAnchorEnabledValue = nullptr;
    std::atomic<float>* truePeakEnabledValue = nullptr;
    std::atomic<float>* leqEnabledValue = nullptr;
    std::atomic<float>* leqModeValue = nullptr;

    std::atomic<bool> enginePrepared { false };
    std::atomic<bool> signalPresent { false };

    /** Rendered blocks that could not be measured (longer than prepared for, and no memory
        to measure them), since the last prepare or reset. */
    std::atomic<uint64_t> unmeasuredBlocks { 0 };

    /** Blocks measured (loudness or dialogue fed) since the last prepare or reset. */
    std::atomic<uint64_t> measuredBlocks { 0 };

    /** The name of the results element that getStateInformation adds to the saved state. */
    static constexpr const char* resultsTag = "RESULTS";

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    void handleAsyncUpdate() override;
    void clearLeqMeters() noexcept;
    void rebuildLoudnessState();
    void leqStep (const juce::AudioBuffer<float>& buffer, int m) noexcept;
    void loudnessStep (const juce::AudioBuffer<float>& buffer, int m, bool loudnessOn, bool dialogueOn) noexcept;
    std::unique_ptr<juce::XmlElement> resultsElement();

    std::atomic<bool> leqClearRequested { false };
    std::atomic<bool> loudnessStateRebuildRequested { false };
    std::atomic<bool> resultsPending { false };
    std::atomic<bool> measuredSinceResults { false };
    std::atomic<double> preparedRate { 0.0 };
    std::atomic<int> preparedMaxBlock { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessAnalyzerAudioProcessor)
};
