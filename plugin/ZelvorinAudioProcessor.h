#pragma once

#include "plugin/HostDetection.h"
#include "plugin/Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

/** The meter plug-in's audio processor: passes audio through unchanged, measures it and owns
    every measuring object, socket, timer and thread of the meter. */
class ZelvorinAudioProcessor : public juce::AudioProcessor,
                               public juce::AudioProcessorValueTreeState::Listener
{
public:
    ZelvorinAudioProcessor();
    ~ZelvorinAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void getCurrentProgramStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    void setCurrentProgramStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void parameterChanged (const juce::String& parameterID, float newValue) override;

    //==============================================================================
    /** Reads the host (HostDetection) and sets the host flags and profile. */
    void detectHost();

    //==============================================================================
    // Parameter access
    juce::AudioProcessorValueTreeState parameters;
    std::atomic<float>* updateRateParam = nullptr;
    std::atomic<float>* rmsWindowParam = nullptr;
    std::atomic<float>* latencyCompensationParam = nullptr;
    std::atomic<float>* loudnessEnabledParam = nullptr;
    std::atomic<float>* leqEnabledParam = nullptr;
    std::atomic<float>* leqModeParam = nullptr;

    //==============================================================================
    // Published measurements and their parameter mirrors
    static constexpr double noLoudness = -std::numeric_limits<double>::infinity();

    std::atomic<bool> dialogueAnchorActive { true };
    std::atomic<int> gatingModeIndex { 0 };
    std::array<std::atomic<double>, 3> integratedLoudness { noLoudness, noLoudness, noLoudness }; // G10, G8, Ungated
    std::atomic<double> momentaryLoudness { noLoudness };
    std::atomic<double> publishedLoudness { noLoudness };
    std::atomic<double> loudnessRange { 0.0 };

    float leqValue = -120.0f;
    float leqIntegratedValue = -999.0f;

    //==============================================================================
    // Audio-callback state
    std::atomic<int64_t> lastProcessBlockTime { 0 };
    std::atomic<int> lastBlockSize { 512 };
    std::atomic<uint8_t> layoutMode { 2 };

    //==============================================================================
    // Spectrum
    static constexpr int spectrumOrder = 12;
    static constexpr int spectrumSize = 1 << spectrumOrder;

    std::atomic<bool> spectrumEnabled { false };
    int spectrumChannel = 1;
    juce::dsp::FFT spectrumFft { spectrumOrder };
    juce::dsp::WindowingFunction<float> spectrumWindow { static_cast<size_t> (spectrumSize),
                                                         juce::dsp::WindowingFunction<float>::hann, true };
    std::vector<float> fftWorkBuffer;
    std::vector<float> spectrumBins;
    std::vector<float> fftBuffer;
    std::vector<float> spectrumDb;
    juce::CriticalSection spectrumMutex;

    //==============================================================================
    // Meter link
    juce::String clientIP;
    int clientPort = 6000;
    int controlPort = 6001;
    bool clientRegistered = false;
    juce::String clientName;
    int64_t lastHeartbeatMs = 0;
    std::atomic<bool> historyRequestPending { false };
    std::atomic<uint16_t> historyBurstCounter { 0 };
    int claimedPort = 5000;
    juce::String pinnedNicAddress;
    std::atomic<uint8_t> hostProfile { 0 };
    std::atomic<bool> hostIsMediaComposer { false };
    std::atomic<bool> hostIsProTools { false };
    std::atomic<bool> hostIsResolve { false };
    std::atomic<bool> hostIsSteinberg { false };
    bool wasPlaying = true;
    std::atomic<bool> shmCtrlRunning { false };
    std::atomic<bool> networkReady { false };
    bool initNetworkDone = false;

    //==============================================================================
    // Timecode
    bool useMidiTimecode = false;
    std::atomic<bool> transmitTimecode { false };

    //==============================================================================
    // Dashboard state kept in the plug-in state
    std::atomic<int> activeView { 0 };
    std::atomic<bool> histogramVisible { false };
    std::atomic<int> histoTargetIdx { 5 };
    std::atomic<int> histoHalfSpan { 10 };
    std::atomic<int> histoZoneLU { 2 };
    std::atomic<int> ebuDrawMode { 2 };
    std::atomic<int> atscDrawMode { 1 };
    std::atomic<int> momDrawMode { 0 };
    std::atomic<int> histoWindowMode { 1 };
    std::atomic<int> ebuHistoMode { 1 };
    std::atomic<int> atscHistoMode { 1 };
    juce::CriticalSection customTargetMutex;
    juce::String customTargetLabel;
    double customTargetLUFS = 0.0;
    bool hasCustomTarget = false;

    // Installed by the dashboard; called on the message thread.
    std::function<void (int)> onRemoteTargetChanged;
    std::function<void (int)> onRemoteZoneChanged;
    std::function<void()> onUiStateRestored;

private:
    static BusesProperties mainBuses();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZelvorinAudioProcessor)
};
