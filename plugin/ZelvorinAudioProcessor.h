#pragma once

#include "loudness/BlockMeters.h"
#include "loudness/Ebur128State.h"
#include "loudness/LeqEngine.h"
#include "loudness/LoudnessFifo.h"
#include "loudness/LoudnessHistoryStore.h"
#include "loudness/LoudnessPacket.h"
#include "loudness/LoudnessPublisher.h"
#include "loudness/dialogue/DialogueAnchorMeter.h"
#include "loudness/dialogue/DialogueDetector.h"
#include "plugin/GoniometerTrace.h"
#include "plugin/HostDetection.h"
#include "plugin/MidiTimecodeReceiver.h"
#include "plugin/Parameters.h"
#include "plugin/TransportTracker.h"
#include "platform/net/UdpSocket.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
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
    /** Brings up the meter's network side once per instance, on the message thread (called
        from elsewhere it posts itself there). */
    void initNetwork();

    /** Reads the host (HostDetection) and sets the host flags and profile. */
    void detectHost();

    /** Carries out a datagram received on the announce port: a registration, a
        re-registration, a rejection or an unregistration (message thread). */
    void handleClientRegistration (std::string_view message, const std::string& senderIp, int senderPort);

    /** Sends the stream to address:port from now on (a registration or a manual connection);
        an empty address or a port of 0 or less clears the destination. */
    void setUDPDestination (const juce::String& address, int port);

    /** Drops the client; with sendAck a registered client is told with "disconnect_ack". */
    void disconnectClient (bool sendAck);

    /** Sends the four spectrum packets of the current bins (message thread). */
    void sendSpectrumPackets();

    /** The announce text for the current host, studio name, local address and port. */
    std::string buildAnnounceText (const std::string& localAddress) const;

    /** The beacon file of the currently claimed port under the user's home folder. */
    juce::File currentBeaconFile() const;

    /** The packet sender's period for the current update rate. */
    int udpSenderPeriodMs() const;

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
    zv::loudness::RunningAverage shortTermAverage; // of the published short-term values
    zv::loudness::RunningAverage anchorAverage;    // of the dialogue short-term values

    // The publisher's tick state (message thread)
    zv::loudness::SettlingCounters settling;       // postEventTicks, anchorSettleTicks
    std::atomic<bool> integratedFromHistory { false };
    zv::loudness::SilenceState silence;            // silenceTicks, silenceHold and the smoothers
    double lastTickTime = -1.0;
    double lastPlayedSeconds = 0.0;

    /** Receives every loudness packet the publisher builds (message thread). By default it sends
        the packet to the client (sendToClient); tests replace it to look at the packets. */
    std::function<void (const uint8_t* data, size_t size)> packetSink;

    /** Largest true or sample peak of the programme in dBTP; minus infinity for none. */
    double maxTruePeakDb();

    class LoudnessUpdater : public juce::Timer
    {
    public:
        explicit LoudnessUpdater (ZelvorinAudioProcessor& ownerToUse) : owner (&ownerToUse) {}
        void timerCallback() override;

    private:
        ZelvorinAudioProcessor* owner;
    };
    LoudnessUpdater loudnessUpdater { *this };

    //==============================================================================
    // Measuring objects
    std::atomic<zv::loudness::Ebur128State*> loudnessState { nullptr }; // main meter, guarded by meterMutex
    juce::CriticalSection meterMutex;
    std::unique_ptr<zv::dialogue::DialogueDetector> dialogueDetector;
    std::unique_ptr<zv::dialogue::DialogueAnchorMeter> dialogueAnchorMeter;
    zv::loudness::BlockMeterState blockMeters; // channelMeters and the RMS window
    zv::loudness::LeqEngine leq;               // Leq(A), Leq(C), Leq(M), leqValue, leqIntegratedValue

    // Hand-off to the loudness thread
    zv::loudness::LoudnessFifo loudnessFifo;
    class LoudnessProcessorThread;
    std::unique_ptr<LoudnessProcessorThread> loudnessThread;
    std::atomic<double> threadShortTermLoudness { noLoudness };
    std::atomic<double> lastMeasuredPosition { -1.0 };
    std::atomic<double> lastMeasuredDuration { 0.0 };
    std::vector<float> threadSpeechMask;

    // Per-second loudness histories (EBU short-term, dialogue anchor, momentary)
    zv::loudness::LoudnessHistoryStore ebuHistory, anchorHistory, momentaryHistory;

    // History blobs of a restored state, applied to the stores by the restore and by prepare.
    std::array<juce::MemoryBlock, 3> pendingHistoryBlobs;

    /** Loads the pending history blobs into the stores and derives the integrated values from
        them. The blobs stay pending until a prepare has applied them, so a state restored
        before the first prepare keeps its histories through it. */
    void applyPendingHistoryBlobs();

    /** True when the EBU history holds a record for the second of a host position. */
    bool ebuHistoryHasRecordAt (double position) const;

    //==============================================================================
    // Audio-callback state
    std::atomic<int64_t> lastProcessBlockTime { 0 };
    std::atomic<uint8_t> layoutMode { 2 };
    zv::TransportTracker transport;             // transport events, host timecode and position
    std::atomic<bool> transportPlaying { false };
    std::atomic<bool> liveSignalBlock { false };
    std::atomic<bool> inputSilent { false };
    int silentSampleRun = 0;
    int signalSampleRun = 0;

    /** Blocks the host played that the loudness meters could not measure (the loudness
        thread fell so far behind in a real-time run that the FIFO was full). Zero in a
        healthy run; shown in the loudness thread's diagnostic line. */
    uint64_t unmeasuredBlockCount() const noexcept { return unmeasuredBlocks.load(); }

    /** Blocks the loudness thread has measured and the time it spent on them, since the
        instance was made (for benchmarks and diagnostics). */
    std::atomic<uint64_t> measuredBlocks { 0 };
    std::atomic<uint64_t> measuringNanoseconds { 0 };

    /** Waits (up to timeoutMs) until the loudness thread has measured every block queued so
        far; true when it has. Never called on the audio thread of a real-time run. */
    bool waitUntilLoudnessMeasured (int timeoutMs);

    zv::GoniometerTrace goniometerPoints; // the callback adds, the packet sender takes
    std::atomic<int> goniometerPair { 0 };
    std::atomic<bool> goniometerEnabled { false };

    // Latency compensation: the ring holds the longest delay the parameter allows at the
    // prepared rate, so any delay the message thread sets is safe for the audio thread.
    juce::AudioBuffer<float> latencyDelayBuffer;
    std::atomic<int> latencyDelaySamples { 0 };
    int latencyDelayPos = 0;
    int latencyRingCapacity = 0;
    int appliedLatencySamples = 0;

    double preparedSampleRate = 0.0;
    int preparedBlockSize = 0;

    //==============================================================================
    // Spectrum
    static constexpr int spectrumOrder = 12;
    static constexpr int spectrumSize = 1 << spectrumOrder;

    std::atomic<bool> spectrumEnabled { false };
    std::atomic<int> spectrumChannel { 1 };
    juce::dsp::FFT spectrumFft { spectrumOrder };
    juce::dsp::WindowingFunction<float> spectrumWindow { static_cast<size_t> (spectrumSize),
                                                         juce::dsp::WindowingFunction<float>::hann, true };
    std::vector<float> fftWorkBuffer;
    std::vector<float> spectrumBins;
    std::vector<float> fftBuffer;
    std::vector<float> spectrumDb;
    juce::CriticalSection spectrumMutex;
    std::atomic<bool> spectrumReady { false };
    std::vector<float> spectrumCapture;
    int spectrumCapturePos = 0;
    std::atomic<bool> spectrumBlockReady { false };

    //==============================================================================
    // Meter link
    using UdpSocket = zv::platform::net::UdpSocket;
    UdpSocket meterSocket;      // sends every packet and reply to the client (ephemeral port, send-only)
    UdpSocket multicastSocket;  // sends the announce to the multicast group (ephemeral port, send-only)
    UdpSocket announceSocket;   // claimedPort: receives registrations
    std::unique_ptr<UdpSocket> controlSocket; // the client's P + 1: heartbeats and control messages from clientIP
    bool controlSocketBound = false;

    /** Sends one datagram to the client when a client address is set (message thread). With
        registeredOnly it also needs a registered client. */
    void sendToClient (const uint8_t* data, size_t size, bool registeredOnly = true);

    /** Builds and sends the meter, goniometer, spectrum and timecode packets of one tick. */
    class UDPSender : public juce::Timer
    {
    public:
        explicit UDPSender (ZelvorinAudioProcessor& ownerToUse) : owner (&ownerToUse) {}
        void timerCallback() override;

    private:
        ZelvorinAudioProcessor* owner;
    };

    /** Announces the meter by multicast while no client is registered and rewrites its beacon file. */
    class BeaconSender : public juce::Timer
    {
    public:
        explicit BeaconSender (ZelvorinAudioProcessor& ownerToUse) : owner (&ownerToUse) {}
        void timerCallback() override;

    private:
        ZelvorinAudioProcessor* owner;
    };

    /** Reads registrations and unregistrations from the announce port. */
    class ClientListener : public juce::Timer
    {
    public:
        explicit ClientListener (ZelvorinAudioProcessor& ownerToUse) : owner (&ownerToUse) {}
        void timerCallback() override;

    private:
        ZelvorinAudioProcessor* owner;
    };

    /** Reads the control port: heartbeats keep the client registered; a client silent for too
        long is dropped. */
    class ControlListener : public juce::Timer
    {
    public:
        explicit ControlListener (ZelvorinAudioProcessor& ownerToUse) : owner (&ownerToUse) {}
        void timerCallback() override;

    private:
        ZelvorinAudioProcessor* owner;
    };

    /** Keeps trying to claim an announce port while every one was busy. */
    class RetryTimer : public juce::Timer
    {
    public:
        explicit RetryTimer (ZelvorinAudioProcessor& ownerToUse) : owner (&ownerToUse) {}
        void timerCallback() override;

    private:
        ZelvorinAudioProcessor* owner;
    };

    UDPSender udpSender { *this };
    BeaconSender beaconSender { *this };
    ClientListener clientListener { *this };
    ControlListener controlListener { *this };
    std::unique_ptr<RetryTimer> retryTimer;
    std::string announceDeviceWord = "DAW"; // the host's word in the announce, set by initNetwork

    /** Binds the announce socket to the first free port of 5000..5015; false when all are busy. */
    bool claimAnnouncePort (bool retrying);

    /** Replaces the control socket with one bound to controlPort that takes datagrams from
        clientIP only. Opens exactly one socket and never waits. */
    void rebindControlSocket();

    /** Closes and deletes the control socket, if any. */
    void closeControlSocket();

    /** Reads what waits on the control socket (up to maxDatagramsPerTick), keeps heartbeats
        from the registered client, discards everything else unread, then drops a client whose
        heartbeats stopped. */
    void pollControlSocket();

    /** Most datagrams one listener tick takes from a socket; the rest wait for the next tick. */
    static constexpr int maxDatagramsPerTick = 512;

    /** Most "registration_rejected" replies a second, so that a flood of registrations cannot
        turn the meter into a sender at the flood's rate. */
    static constexpr int maxRejectionRepliesPerSecond = 10;
    int64_t rejectionWindowStartMs = 0;
    int rejectionRepliesInWindow = 0;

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

    /** The studio name shown to clients; read and written on any thread. */
    juce::String getStudioName() const;
    void setStudioName (const juce::String& name);
    std::atomic<uint8_t> hostProfile { 0 };
    std::atomic<bool> hostIsMediaComposer { false };
    std::atomic<bool> hostIsProTools { false };
    std::atomic<bool> hostIsResolve { false };
    std::atomic<bool> hostIsSteinberg { false };
    bool wasPlaying = true;
    std::atomic<bool> shmCtrlRunning { false };
    std::atomic<bool> networkReady { false };
    std::atomic<bool> initNetworkDone { false };

    //==============================================================================
    // Timecode: the host's, or MIDI timecode from the input the editor chose.
    std::atomic<bool> useMidiTimecode { false };
    MidiTimecodeReceiver mtcReceiver;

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

    /** Longest latency compensation the parameter allows, in milliseconds. */
    static constexpr double maxLatencyMs = 100.0;

    /** Latency compensation in samples for a delay in milliseconds at a rate. */
    static int latencySamplesFor (double milliseconds, double sampleRate) noexcept;

private:
    static BusesProperties mainBuses();

    void restoreState (const void* data, int sizeInBytes);

    juce::CriticalSection studioNameMutex;
    juce::String studioName;
    bool preparedOnce = false;

    /** Keeps the loudness thread away from the FIFO and the measuring objects while they are
        rebuilt (prepare, loudness reset). Waits for the thread to reach a safe point. */
    class LoudnessThreadHold
    {
    public:
        explicit LoudnessThreadHold (ZelvorinAudioProcessor& owner);
        ~LoudnessThreadHold();

    private:
        ZelvorinAudioProcessor& owner;
    };

    std::atomic<bool> loudnessThreadHoldRequested { false };
    std::atomic<bool> loudnessThreadHeld { false };

    // Hand-off to the loudness thread. In a real-time run the audio thread never waits: a
    // block that finds the FIFO full is counted as unmeasured. When the host renders offline
    // it waits for room instead, and wakes the thread so that no time is lost.
    std::atomic<uint64_t> unmeasuredBlocks { 0 };
    std::atomic<bool> producerWaiting { false };
    juce::WaitableEvent loudnessWorkEvent; // the audio thread queued blocks (offline renders only)
    juce::WaitableEvent loudnessRoomEvent; // the loudness thread freed room or emptied the FIFO

    void handOffLoudness (const juce::AudioBuffer<float>& buffer, int32_t consumedEvent, bool live, bool hasSignal) noexcept;
    bool queueLoudnessBlock (const float* const* channels, int numChannels, int frames,
                             const zv::loudness::FifoBlock& descriptor, bool offline) noexcept;
    void captureGoniometer (const juce::AudioBuffer<float>& buffer) noexcept;
    void updateSilence (bool hasSignal, int frames, double rate) noexcept;
    void applyLatencyCompensation (juce::AudioBuffer<float>& buffer) noexcept;
    void captureSpectrum (const juce::AudioBuffer<float>& buffer) noexcept;
    void applyWideLayoutRoles (zv::loudness::Ebur128State* state, int channels);

    friend class LoudnessProcessorThread;
    JUCE_DECLARE_WEAK_REFERENCEABLE (ZelvorinAudioProcessor)

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZelvorinAudioProcessor)
};
