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
#include "plugin/MessageThreadHold.h"
#include "plugin/HostDetection.h"
#include "plugin/MidiTimecodeReceiver.h"
#include "plugin/Parameters.h"
#include "plugin/TransportTracker.h"
#include "link/ShmemTransport.h"
#include "platform/net/UdpSocket.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::link
{
struct ControlRequest;
}

/** The meter plug-in's audio processor: passes audio through unchanged, measures it and owns
    every measuring object, socket, timer and thread of the meter. */
class ZelvorinAudioProcessor : public juce::AudioProcessor,
                               public juce::AudioProcessorValueTreeState::Listener
{
    // First, so that it is built first and goes last: held while the constructor runs, and
    // from the destructor's first timer stop on.
    zv::MessageThreadHold messageThreadHold { true };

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

    //==============================================================================
    // Control messages and acknowledgements (message thread)

    /** Carries out one control message of the network path (from the registered client). */
    void handleControlMessage (std::string_view text);

    /** Carries out one command taken from the shared-memory command ring. */
    void dispatchShmemCommand (const juce::String& text);
    void applyHistoTarget (const zv::link::ControlRequest& request);
    void applyHistoZone (const zv::link::ControlRequest& request);

    /** Writes an acknowledgement into the shared-memory ring and sends it to the client's
        acknowledgement port P + 2. */
    void sendAck (const juce::String& json);
    void sendAck (const char* json);

    /** {"type":"loudness_reset_ack"} to the client and into the ring. */
    void sendLoudnessResetAck();

    /** The state of every switch and mode, as nine acknowledgements. */
    void sendToggleSync();

    /** The target and zone acknowledgements of the toggle sync. */
    void sendHistoTargetAcks();

    void setCustomTarget (const juce::String& label, double lufs);
    bool getCustomTarget (double& lufs, juce::String& label);

    /** Starts the loudness measurement again: the histories and readouts at once, the
        measuring state through the audio and loudness threads (see below). */
    void resetLoudnessMeasurements();

    /** Pins the multicast interface to an address (empty: automatic choice). */
    void pinMulticastInterface (const juce::String& address);

    /** Sends the whole loudness history to the client and into the ring. At most one burst
        per minHistoryBurstIntervalMs: a burst asked for sooner follows when that has passed. */
    void sendHistoryBurst();

    /** A burst from any thread: sent by the next control-listener tick. */
    void requestHistoryBurst() noexcept { historyRequestPending = true; }

    static constexpr int minHistoryBurstIntervalMs = 250;

    //==============================================================================
    // Shared-memory transport
    std::unique_ptr<zv::link::ShmemTransport> shmTransport;
    bool shmActive() const noexcept { return shmTransport != nullptr && shmTransport->isActive(); }
    void writeToDataRing (const uint8_t* data, size_t size) noexcept;
    void signalDataRing() noexcept;

    /** Starts the command thread that takes commands from the ring. */
    void startShmemControlThread();

    /** The goniometer points collected so far are dropped (a new pair or switch). */
    void discardGoniometerPoints() noexcept;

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

    /** What the loudness thread got from the scheduler (a zv::platform::ThreadPriorityResult::Kind:
        0 real-time, 1 raised nice value, 2 normal); -1 before it started. */
    std::atomic<int> loudnessThreadPriority { -1 };

    /** Waits (up to timeoutMs) until the loudness thread has measured every block queued so
        far; true when it has. Never called on the audio thread of a real-time run. */
    bool waitUntilLoudnessMeasured (int timeoutMs);

    /** The meter's values at the end of what the host has played: waits (up to timeoutMs) until
        every block handed over so far is measured, then publishes the integrated values, the
        range and the last short-term value for the editor and returns the loudness packet the
        publisher would send for them. Any thread but the audio thread of a real-time run. The
        saved state carries them (readingsBlobKey) once anything was measured. */
    zv::loudness::LoudnessPacketBytes finalReadings (int timeoutMs);
    static constexpr int stateReadingsWaitMs = 2000;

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
    std::atomic<bool> preparedForAudio { false }; // set at the end of the first prepareToPlay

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

    /** Lets the held levels fall (-2 dB a tick) after the transport stopped. */
    class GainEnvelopeTimer : public juce::Timer
    {
    public:
        explicit GainEnvelopeTimer (ZelvorinAudioProcessor& ownerToUse) : owner (&ownerToUse) {}
        void timerCallback() override;

        /** The factor of one tick at a sample rate (the same at every positive rate). */
        static float factorFor (int sampleRate) noexcept;

        std::atomic<int> sampleRate { 0 };

    private:
        ZelvorinAudioProcessor* owner;
    };

    /** Tells a new client the state of every switch three times (500, 580 and 660 ms). */
    class SyncTimer : public juce::Timer
    {
    public:
        explicit SyncTimer (ZelvorinAudioProcessor& ownerToUse) : owner (&ownerToUse) {}
        void timerCallback() override;

        /** Send count 0 and the first send in 500 ms. */
        void restart();

        int sendCount = 0;

    private:
        ZelvorinAudioProcessor* owner;
        double lastSentMs = 0.0;   // when the last sync had gone out (millisecond counter)
    };

    /** Turns the captured spectrum channel into 2048 dB bins every 20 ms. */
    class SpectrumFeeder : public juce::Timer
    {
    public:
        explicit SpectrumFeeder (ZelvorinAudioProcessor& ownerToUse) : owner (&ownerToUse) {}
        void timerCallback() override;

    private:
        ZelvorinAudioProcessor* owner;
    };

    /** Carries out on the message thread what a parameter change made on another thread (the
        host's audio thread) asked for: the sender's period, the latency, the acknowledgements. */
    class ParameterFollower : public juce::Timer
    {
    public:
        explicit ParameterFollower (ZelvorinAudioProcessor& ownerToUse) : owner (&ownerToUse) {}
        void timerCallback() override;

    private:
        ZelvorinAudioProcessor* owner;
    };

    UDPSender udpSender { *this };
    BeaconSender beaconSender { *this };
    ClientListener clientListener { *this };
    ControlListener controlListener { *this };
    GainEnvelopeTimer gainEnvelopeTimer { *this };
    SyncTimer syncTimer { *this };
    SpectrumFeeder spectrumFeeder { *this };
    ParameterFollower parameterFollower { *this };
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

    //==============================================================================
    // Parameter changes. parameterChanged may run on the host's audio thread: there it only
    // sets atomics; what needs the message thread is marked here and done by the
    // ParameterFollower, what belongs to the audio thread is requested of it.
    enum ParameterWork : uint32_t
    {
        workUpdateRate = 1u << 0,
        workLatency = 1u << 1,
        workLatencyIgnored = 1u << 2,
        workAckLoudness = 1u << 3,
        workAckDialogueAnchor = 1u << 4,
        workAckGatingMode = 1u << 5,
        workAckTimecode = 1u << 6,
        workAckLeq = 1u << 7,
        workAckLeqMode = 1u << 8,
        workAcks = workAckLoudness | workAckDialogueAnchor | workAckGatingMode | workAckTimecode | workAckLeq | workAckLeqMode
    };
    std::atomic<uint32_t> pendingParameterWork { 0 };
    std::atomic<bool> leqResetRequested { false };        // the audio thread resets the three Leq meters
    std::atomic<int> requestedRmsWindowSamples { -1 };   // the audio thread takes it (-1: none)
    std::atomic<bool> spectrumCaptureRestart { false };  // the audio thread restarts the capture

    /** Carries out the marked work (message thread). */
    void carryOutParameterWork (uint32_t work);

    /** The acknowledgement of a parameter, with its current value (message thread). */
    void sendParameterAck (uint32_t work);

    /** True, once the network side has started, on the thread that runs JUCE's messages now. */
    bool onMessageThread() const noexcept;

    //==============================================================================
    // Loudness reset, passed to the FIFO's owners: the audio thread queues a marker, the
    // loudness thread starts the measurement again at it. With no audio callback for a while
    // the loudness thread does it on its own when nothing can be queued before it.
    std::atomic<uint32_t> loudnessResetRequested { 0 };
    std::atomic<uint32_t> loudnessResetHandled { 0 };
    bool loudnessResetPending() const noexcept { return loudnessResetRequested.load() != loudnessResetHandled.load(); }

    /** Loudness thread: rebuilds the main state and resets the dialogue chain. */
    void performLoudnessReset (uint32_t generation);

    static constexpr int idleAudioResetMs = 200;

private:
    static BusesProperties mainBuses();

    void restoreState (const void* data, int sizeInBytes);

    // Audio thread: reset requests already carried out or queued.
    uint32_t trackerResetSeen = 0;
    uint32_t markerQueuedFor = 0;
    std::atomic<bool> audioInCallback { false };
    void takeAudioThreadRequests() noexcept;

    // The message thread's id, recorded when the network side starts.
    std::atomic<juce::Thread::ThreadID> messageThreadId { nullptr };

    // Deferred calls (posted messages, delayed bursts, the command thread's posts) run only
    // while the processor lives: each holds the token and runs under its lock.
    struct LifeToken
    {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<LifeToken> lifeToken = std::make_shared<LifeToken>();
    void callAfterDelayWhileAlive (int milliseconds, std::function<void()> call);

    // The shared-memory command thread.
    std::thread shmCtrlThread;
    void runCommandThread();
    void stopShmemTransport();
    void setUpShmemTransport();

    int64_t lastHistoryBurstMs = 0;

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
    // The wake-ups are edge-triggered, each one a system call (and in a VM an interrupt to
    // another core): the audio thread wakes the loudness thread only while it sleeps, and the
    // loudness thread wakes a waiting producer once per wait, when the FIFO is half empty
    // (producerWaiting) or empty (drainWaiting). Each flag is raised before its condition is
    // checked and cleared by whoever sends the wake-up; the waits time out, so a wake-up lost
    // to a race costs only a few milliseconds.
    std::atomic<uint64_t> unmeasuredBlocks { 0 };
    std::atomic<bool> producerWaiting { false };
    std::atomic<bool> drainWaiting { false };
    std::atomic<bool> loudnessThreadIdle { false };
    juce::WaitableEvent loudnessWorkEvent; // the audio thread queued blocks (offline renders only)
    juce::WaitableEvent loudnessRoomEvent; // the loudness thread freed room or emptied the FIFO

    void handOffLoudness (const juce::AudioBuffer<float>& buffer, int32_t consumedEvent, bool live, bool hasSignal) noexcept;
    bool queueLoudnessBlock (const float* const* channels, int numChannels, int frames,
                             const zv::loudness::FifoBlock& descriptor, bool offline) noexcept;
    void wakeLoudnessThread() noexcept;
    void captureGoniometer (const juce::AudioBuffer<float>& buffer) noexcept;
    void updateSilence (bool hasSignal, int frames, double rate) noexcept;
    void applyLatencyCompensation (juce::AudioBuffer<float>& buffer) noexcept;
    void captureSpectrum (const juce::AudioBuffer<float>& buffer) noexcept;
    void applyWideLayoutRoles (zv::loudness::Ebur128State* state, int channels);

    friend class LoudnessProcessorThread;
    JUCE_DECLARE_WEAK_REFERENCEABLE (ZelvorinAudioProcessor)

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZelvorinAudioProcessor)
};
