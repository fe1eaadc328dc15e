#pragma once

#include "capture/engine/AudioRingReader.h"
#include "capture/engine/BeaconManager.h"
#include "capture/engine/LevelMeter.h"
#include "capture/engine/LoudnessEngine.h"
#include "capture/engine/MTCReceiver.h"
#include "capture/engine/MeterFormats.h"
#include "capture/engine/SpectrumAnalyzer.h"
#include "capture/engine/UDPSender.h"
#include "link/ShmemTransport.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/net/UdpSocket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The capture application's measuring and serving core, one per process: the three meter
// objects, the mapping of the audio ring, the capture thread that drains the ring into the
// meters, the send timers that turn the meter state into packets, the client connections, the
// registration port with the shared-memory transport on it, and the MIDI timecode receiver.
//
// Threads: the main thread (the application's message loop) starts and stops the engine, runs
// every timer and changes every piece of client state; the capture thread "ZelvorinCapture" is
// the only one that prepares and feeds the meters; the command-ring reader only hands commands
// to the main queue. Work handed to the main queue or to a timer holds the engine weakly: once
// the engine is gone, none of it runs.
namespace zv::capture
{
/** A lock held only while a few values are copied (no system call while it is free). The
    capture thread only tries it: it never waits for the main thread. */
class SpinLock
{
public:
    void lock() noexcept
    {
        while (flag.test_and_set (std::memory_order_acquire))
            std::this_thread::yield();
    }
    bool try_lock() noexcept { return ! flag.test_and_set (std::memory_order_acquire); }
    void unlock() noexcept { flag.clear (std::memory_order_release); }

private:
    std::atomic_flag flag = ATOMIC_FLAG_INIT;
};

/** How the shown loudness falls while the input is silent. */
struct SilenceDecayState
{
    bool initialized = false;
    bool fullyDecayed = false;
    double currentLUFS = -70.0;
    double absGateLUFS = -70.0;
};

/** One silent loudness tick of dt seconds: the shown value falls toward -70 with a time
    constant of 0.3 s and is minus infinity once within 1 LU of it (or when there is nothing to
    decay). */
double decayShownLoudness (SilenceDecayState& state, double value, double dt) noexcept;

/** The 4-byte TimecodePacket of a time. */
std::array<uint8_t, 4> timecodePacket (const SMPTETime& time) noexcept;

/** The level tick's interval for an update rate: 1 / max(hz, 10) below 60 Hz, else 1/60 s. */
double levelTickInterval (double hz) noexcept;

class CaptureEngine
{
public:
    using Clock = std::chrono::steady_clock;
    using TextCallback = std::function<void (const std::string&)>;

    static constexpr int kFormatSettleTicks = 3;
    static constexpr int kAnchorSilenceDelayTicks = 5;
    static constexpr size_t kSampleBufferSize = size_t (ring::kMaxFrames) * ring::kMaxChannels;   // 131,072

    /** Creates the beacon manager, the timecode receiver and the sender; maps nothing, binds
        nothing, starts no thread. */
    explicit CaptureEngine (TextCallback statusCallback);

    /** Stops the engine when it still runs. Main thread. */
    ~CaptureEngine();

    CaptureEngine (const CaptureEngine&) = delete;
    CaptureEngine& operator= (const CaptureEngine&) = delete;

    // Lifecycle (main thread).
    void start();
    void stop();
    bool isRunning() const noexcept { return running.load(); }

    /** Main thread: the metered format; the meters are prepared again at the next block and the
        next three level ticks send nothing. */
    void setMeterFormat (MeterFormat format);
    MeterFormat currentMeterFormat() const noexcept { return static_cast<MeterFormat> (meterFormat.load()); }

    /** Main thread: about 5 s of filler blocks into the ring (after a change of chained device). */
    void primeAudioRing();

    /** Main thread: replaces the level timer (1 / max(hz, 10) below 60 Hz, else 1/60 s). */
    void setUpdateRate (double hz);

    /** Main thread: switches the timecode tick on or off and acknowledges the state. */
    void setTimecodeEnabled (bool enabled);

    /** Main thread: connects the sender to an address typed by the user (a client that is not
        registered). False for a port outside 1..65533. */
    bool connectManually (const std::string& address, int port);

    /** Hands a status line to the main queue, where onStatusChange receives it. */
    void postStatus (const std::string& text);

    // The send ticks (main thread).
    void sendLevels();
    void sendLoudness();
    void sendLoudnessNow();
    void sendSpectrum();
    void sendTimecode();
    void sendGoniometer();

    /** Capture thread: measures one interleaved ring block (C channels, N frames, rate R, 0 for
        unknown) with the current meters, preparing them first when rate, channel count or
        metered channel count changed. Allocates nothing unless it prepares. */
    void measureBlock (const float* block, int channels, int frames, int rate);

    /** The heartbeat watchdog's tick (main thread): drops a registered client whose last
        heartbeat (or registration) is more than heartbeatTimeoutSeconds old. */
    void checkHeartbeat();

    /** Main thread: a JSON control message (from the control port or the command ring). */
    void handleControlMessage (const std::string& text);

    /** Acknowledgement into the shared-memory ring and to the client's acknowledgement port. */
    void sendAck (const std::string& text);

    // Acknowledgements of the window's switches and of a preset (main thread).
    void sendLoudnessAck (bool enabled);
    void sendDialogueAnchorAck (bool enabled);
    void sendGatingModeAck (int mode);
    void sendLeqAck (bool enabled);
    void sendLeqModeAck (int mode);
    void sendHistoTargetAcks();

    /** Selects the spectrum's channel and acknowledges the channel the analyser took. */
    void setSpectrumChannel (int channel);
    /** A pair of 0..30 is taken (collected points dropped) and acknowledged; others ignored. */
    void setGoniometerPair (int pair);

    // The settings sync: every state acknowledgement and a loudness packet; after a
    // registration three times (0.5, 0.58 and 0.66 s later).
    void sendToggleSync();
    void scheduleSyncSettings();

    /** "disconnect_ack", then the client is dropped 0.1 s later (the window's button). */
    void requestDisconnect();

    /** Main thread: a registration datagram from sender (numeric IPv4 and port). */
    void handleRegistrationDatagram (const std::string& text, const std::string& senderIp, int senderPort);
    /** Main thread: a control datagram (heartbeat or control message) from sender. */
    void handleControlDatagram (const std::vector<uint8_t>& bytes, uint32_t senderAddress);
    /** Main thread: drops the client and serves the next one (listeners bound again, beacon). */
    void disconnectClient();

    /** The pinned interface of the engine and the beacon; the announce is rebuilt. */
    void setPinnedNIC (const std::string& address);

    /** True for a sender on this machine: 127.0.0.0/8 or an address of one of its interfaces. */
    bool isLocalSender (uint32_t address) const;

    BeaconManager beacon;
    double heartbeatTimeoutSeconds = 30.0;   // the Parts' 30 s; tests may shorten it
    double watchdogIntervalSeconds = 5.0;    // and the 5 s watchdog

    // Callbacks, invoked on the main thread.
    TextCallback onStatusChange;
    TextCallback onControlMessage = [] (const std::string&) {};
    std::function<void()> onSettingsChanged = [] {};
    /** The meter channel count of a new format, for the driver's configuration block. */
    std::function<void (int)> onMeterChannelCount;
    /** One line per step of start and stop, in order, and one per preparation of the meters
        (diagnostics and tests). Called on the thread that takes the step: the main thread, the
        capture thread (preparations) or the ring's retry. */
    std::function<void (const std::string&)> onTrace;

    /** Replaces the clock of every date the engine keeps (tests run it in virtual time). */
    void setClock (std::function<Clock::time_point()> clock) { now = std::move (clock); }

    // State (read by the application and by tests on the main thread).
    UDPSender udpSender;
    std::string pinnedNIC;
    bool clientRegistered = false;

    LevelMeterRef _metricsRef = nullptr;
    LoudnessEngineRef _loudnessRef = nullptr;
    SpectrumRef _spectrumRef = nullptr;
    std::atomic<AudioRingHandle> shmPtr { nullptr };
    std::unique_ptr<link::ShmemTransport> shmTransport;
    std::thread shmCtrlThread;
    std::atomic<bool> shmCtrlRunning { false };
    std::thread captureThread;

    std::unique_ptr<dispatch::MainTimer> senderTimer, loudnessTimer, spectrumTimer, watchdogTimer, timecodeTimer;
    std::unique_ptr<dispatch::MainTimer> lossTimer;   // the lost-block log line, once a second at most

    int registrationSocket = -1;
    int controlSocket = -1;
    std::thread registrationThread, controlThread;
    int announcePort = 5000;   // the registration port; moves up while ports are taken (= beacon.announcePort)
    int controlPort = 0;       // the port controlSocket is bound to

    std::string clientIP;
    uint16_t clientPort = 0;
    std::optional<Clock::time_point> lastHeartbeatDate;

    std::atomic<int32_t> lastSampleRate { 0 };
    std::atomic<int32_t> lastNumChannels { 0 };
    std::atomic<int32_t> lastFmtCh { 0 };
    bool wasPlaying = false;
    std::optional<Clock::time_point> stoppedSince;

    std::vector<float> sampleBuf;
    std::vector<float> loudnessBuf;
    std::array<CUDPPacket, 16> packetBuf {};
    std::array<uint8_t, 4112> spectrumBuf {};
    std::array<int32_t, 4> spectrumSizes {};
    int histoTargetIdx = 5;
    int histoZoneLU = 2;
    Clock::time_point lastLoudnessTick;
    MTCReceiver mtc;
    bool timecodeEnabled = false;
    std::atomic<uint8_t> meterFormat { rawValue (initialMeterFormat) };
    int formatSettleTicks = 0;

    std::array<int16_t, 128> gonioSamples {};
    int gonioWriteIndex = 0;
    float gonioCorrelation = 0.0f;
    std::atomic<int> gonioPairIndex { 0 };
    SpinLock gonioLock;
    std::atomic<bool> gonioEnabled { false };

    SilenceDecayState ebuSilenceDecay, anchorSilenceDecay;
    int anchorSilenceDelayTicks = 0;
    bool lastSilenceState = false;

    /** Blocks the capture thread has read and re-preparations it made (diagnostics, tests). */
    std::atomic<uint64_t> blocksRead { 0 };
    std::atomic<uint64_t> preparations { 0 };
    /** Blocks whose measuring the capture thread has finished. */
    std::atomic<uint64_t> blocksMeasured { 0 };
    /** Times the ring was looked for (the first look and every retry). */
    std::atomic<uint64_t> ringOpenAttempts { 0 };
    /** Times a replaced ring was mapped again. */
    std::atomic<uint64_t> ringRemaps { 0 };

    /** Blocks of audio the meters never saw since start: `lostBlocks` the driver dropped
        because the ring was full (found by the jump of the block sequence), `invalidBlocks`
        with counts or a rate out of range, skipped. Each gap restarts the streaming state of
        the loudness meters (filters, true-peak interpolator, dialogue staging). */
    std::atomic<uint64_t> lostBlocks { 0 };
    std::atomic<uint64_t> invalidBlocks { 0 };
    uint64_t unmeasuredBlocks() const noexcept { return lostBlocks.load() + invalidBlocks.load(); }

    /** The capture thread's scheduling as it took it: "real-time (SCHED_FIFO, priority N)" or
        "normal (...why...)"; empty before the thread ran. */
    std::string captureScheduling() const;

    /** One line for the log: the capture thread's scheduling, lost blocks (at most one line a
        second), a replaced ring mapped again. Called on the main thread. */
    std::function<void (const std::string&)> onLog;

    /** Client ready: the data connection to the client is ready. */
    bool clientReady() const noexcept { return udpSender.isConnected(); }
    /** Transport active: the shared-memory transport exists and is open. */
    bool transportActive() const noexcept { return shmTransport != nullptr && shmTransport->isActive(); }

    /** Seconds of the ring retry (2 s; tests may shorten it). */
    double ringRetrySeconds = 2.0;

private:
    void trace (const std::string& step);
    Clock::time_point currentTime() const { return now ? now() : Clock::now(); }

    void openAudioRing();
    void scheduleRingLook();
    static void skipBacklog (AudioRingHandle ring) noexcept;
    void captureLoop();
    void takeCaptureThreadPriority();
    void noteSequence (uint32_t sequence) noexcept;
    void reportLosses();
    void log (const std::string& line);
    void accumulateGoniometer (const float* samples, int channels, int frames) noexcept;

    void deliver (const uint8_t* bytes, size_t length);
    void startRegistrationListener (int port);
    void startControlListener (int port);
    void closeRegistrationSocket();
    void closeControlSocket();
    void registrationLoop (int fd);
    void controlLoop (int fd);
    void handleClientRegistration (const std::string& text, const std::string& senderIp, int senderPort);
    void sendRejection (const std::string& reply, const std::string& ip, int port);
    bool rejectionAllowed();
    void refreshLocalAddresses();
    void startShmemTransport (int port);
    void startShmemCommandThread();
    void shmemCommandLoop();
    void deliverShmemCommand (const std::string& text);

    /** Runs work on the main queue if the engine still exists then. */
    void onMain (std::function<void()> work);

    std::function<Clock::time_point()> now;
    // The registered client's address (host order) for the control reader's filter; 0: none.
    std::atomic<uint32_t> controlClientAddress { 0 };
    std::shared_ptr<const std::vector<uint32_t>> localAddresses = std::make_shared<std::vector<uint32_t>>();
    mutable std::mutex localAddressesMutex;
    platform::net::UdpSocket replySocket;   // registration rejections
    Clock::time_point rejectionWindowStart {};
    int rejectionsInWindow = 0;
    std::atomic<bool> running { false };
    std::mutex ringMutex;   // openAudioRing (retry thread) against stop and priming
    AudioRingIdentity ringIdentity;                      // the mapped ring's object (under ringMutex)
    std::atomic<AudioRingHandle> pendingRing { nullptr };  // a new mapping for the capture thread to take
    std::atomic<AudioRingHandle> retiredRing { nullptr };  // the mapping it gave up, unmapped off its thread
    // Capture thread: the next driver block's sequence, and a gap to restart the meters after.
    uint32_t expectedSequence = 0;
    bool haveSequence = false;
    bool streamGap = false;
    uint64_t reportedLosses = 0;                         // main thread
    mutable std::mutex schedulingMutex;
    std::string schedulingNote;
    dispatch::Lifetime life;
};

/** True when the bytes are well-formed UTF-8. */
bool isValidUtf8 (const void* data, size_t size) noexcept;

/** A UDP socket for IPv4 bound to 0.0.0.0:port, or -1. Bound exclusively: a port that any
    other socket holds is busy, so two engines (or an engine and a plug-in) never share one
    port, nor the shared-memory objects named after it. */
int bindUdpSocket (int port);
} // namespace zv::capture
