#pragma once

#include "capture/engine/CaptureDialogue.h"
#include "capture/engine/CaptureLeq.h"
#include "capture/engine/GatedLoudnessTracker.h"
#include "loudness/Ebur128State.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

// The capture application's loudness meter: the main BS.1770 meter state (momentary,
// short-term, integrated in all three gating modes at once, loudness range, true peak), the
// dialogue detector and sliding anchor meter, and the three Leq meters, measured on the
// capture thread block by block under the engine's mutex and published as atomics for the
// main thread. No worker thread, no FIFO, no time stamps, no history.
//
// The integrated values and the range are kept current block by block by a tracker fed from
// the meter state's block sink, so the cost of a block does not grow with the length of the
// run; the queues, the tracker and the anchor's lists take their storage for a 24-hour
// history when the state is made, so the capture thread never allocates while it measures.
namespace zv::capture
{
class LoudnessEngine
{
public:
    static constexpr double historySeconds = 24.0 * 3600.0;

    LoudnessEngine();
    ~LoudnessEngine();
    LoudnessEngine (const LoudnessEngine&) = delete;
    LoudnessEngine& operator= (const LoudnessEngine&) = delete;

    /** Capture thread, on every change of rate or channel count. Allocates. The channels take
        the roles of the meter format with `layoutChannels` channels (captureChannelRole). */
    void prepare (int channels, double sampleRate, int layoutChannels = 0);

    /** Capture thread, after a gap in the audio (blocks lost or skipped): the filters, the
        true-peak interpolator and the dialogue anchor's streaming state start again at the
        next block processed, so that the two sides of the gap are never joined; the
        measurements so far stay, marked as missing audio until the next prepare or reset. */
    void restartStream() noexcept;
    bool isAudioMissing() const noexcept { return audioMissing; }

    /** Capture thread, for each block with signal: interleaved frames of the prepared count. */
    void process (const float* samples, int channels, int frames) noexcept;

    /** Main thread: restarts every measurement at the same format. */
    void reset();

    void setLoudnessEnabled (bool on) noexcept { loudnessEnabled = on; }
    void setDialogueEnabled (bool on) noexcept;
    void setGatingMode (int mode) noexcept;
    void setSignalPresent (bool present) noexcept { signalPresent = present; }
    void setLeqEnabled (bool on) noexcept { leqEnabled = on; }
    void setLeqMode (int mode);

    bool isLoudnessEnabled() const noexcept { return loudnessEnabled; }
    bool isDialogueEnabled() const noexcept { return dialogueEnabled; }
    bool isLeqEnabled() const noexcept { return leqEnabled; }
    bool isSignalPresent() const noexcept { return signalPresent; }
    int gatingMode() const noexcept { return gating; }
    int leqMode() const noexcept { return leqModeValue; }

    /** The integrated value of the current gating mode. */
    double integrated() const noexcept { return integratedLoudness[static_cast<std::size_t> (gating.load())].load(); }

    /** The largest true (or sample) peak of all channels in dBTP as of the last block measured;
        -inf without one. Takes no lock. */
    double maxTruePeakDb();

    /** Main thread: the dialogue loudness range in LU (-1 none), computed on request. */
    double dialogueLoudnessRange() const { return anchor.dialogueLoudnessRange(); }

    // Published values.
    std::atomic<double> momentaryLoudness { -std::numeric_limits<double>::infinity() };
    std::atomic<double> shortTermLoudness { -std::numeric_limits<double>::infinity() };
    std::array<std::atomic<double>, 3> integratedLoudness;
    std::atomic<double> loudnessRange { 0.0 };
    std::atomic<double> truePeakDb { -std::numeric_limits<double>::infinity() };
    std::atomic<double> dialogueIntegrated { -std::numeric_limits<double>::infinity() };
    std::atomic<double> dialogueMomentary { -1.0 };
    std::atomic<float> speechPercent { -1.0f };

    float leqValue() const noexcept { return leq.leqValue.load(); }
    float leqIntegratedValue() const noexcept { return leq.leqIntegratedValue.load(); }

    // For tests and diagnostics.
    const loudness::Ebur128State* meterState() const noexcept { return loudnessState; }
    const GatedLoudnessTracker& tracker() const noexcept { return gates; }
    const CaptureDialogueDetector& detector() const noexcept { return dialogueDetector; }
    const SlidingDialogueAnchor& anchorMeter() const noexcept { return anchor; }
    double sampleRate() const noexcept { return rate.load (std::memory_order_relaxed); }
    int channelCount() const noexcept { return channels.load (std::memory_order_relaxed); }

private:
    void createMeterState();
    void restartStreamAt (const float* samples, int frames) noexcept;
    void readValues() noexcept;
    void publishNoLoudness() noexcept;

    // Written by prepare on the capture thread; atomic so that other threads may read them.
    std::atomic<double> rate { 48000.0 };
    std::atomic<int> channels { 2 };
    int layout = 0;
    std::atomic<bool> audioMissing { false };
    bool restartPending = false;   // capture thread: restart the streams at the next block
    loudness::Ebur128State* loudnessState = nullptr;   // under engineMutex
    std::atomic<bool> stateReady { false };             // loudnessState is not null (read without the mutex)
    GatedLoudnessTracker gates;
    bool trackerReady = false;   // storage taken (once, at the first prepare)
    CaptureDialogueDetector dialogueDetector;
    SlidingDialogueAnchor anchor;
    std::vector<float> speechMask;
    CaptureLeq leq;

    std::atomic<bool> loudnessEnabled { true };
    std::atomic<bool> dialogueEnabled { true };
    std::atomic<int> gating { 0 };
    std::atomic<bool> signalPresent { false };
    std::atomic<bool> leqEnabled { false };
    std::atomic<int> leqModeValue { 0 };

    std::mutex engineMutex;
};

/** The role of metered channel `index` of `channels` under the meter format with
    `layoutChannels` channels: the role the plug-in gives the speaker that the format's default
    map puts there (loudness/ChannelRoles: L, R, C 1.0; side and rear surrounds and wides 1.41;
    LFE and heights none). A count that is no meter format takes the roles of its channel count
    alone (ebur128CountRole). */
int captureChannelRole (int layoutChannels, int channels, int index) noexcept;

//==============================================================================
// The handle-based interface of the rest of the application.
using LoudnessEngineRef = struct LoudnessEngineCell*;

LoudnessEngineRef loudnessEngineCreate();
void loudnessEngineDestroy (LoudnessEngineRef engine);
void loudnessEnginePrepare (LoudnessEngineRef engine, int32_t channels, double sampleRate, int32_t layoutChannels = 0);
void loudnessEngineRestartStream (LoudnessEngineRef engine) noexcept;
void loudnessEngineProcess (LoudnessEngineRef engine, const float* samples, int32_t channels, int32_t frames) noexcept;
void loudnessEngineReset (LoudnessEngineRef engine);
void loudnessEngineSetLoudnessEnabled (LoudnessEngineRef engine, int32_t on) noexcept;
int32_t loudnessEngineLoudnessEnabled (LoudnessEngineRef engine) noexcept;
int32_t loudnessEngineAnyEnabled (LoudnessEngineRef engine) noexcept;
void loudnessEngineSetDialogueEnabled (LoudnessEngineRef engine, int32_t on) noexcept;
int32_t loudnessEngineDialogueEnabled (LoudnessEngineRef engine) noexcept;
void loudnessEngineSetGatingMode (LoudnessEngineRef engine, int32_t mode) noexcept;
int32_t loudnessEngineGatingMode (LoudnessEngineRef engine) noexcept;
double loudnessEngineMomentary (LoudnessEngineRef engine) noexcept;
double loudnessEngineShortTerm (LoudnessEngineRef engine) noexcept;
double loudnessEngineIntegrated (LoudnessEngineRef engine) noexcept;
double loudnessEngineLoudnessRange (LoudnessEngineRef engine) noexcept;
double loudnessEngineTruePeak (LoudnessEngineRef engine);
double loudnessEngineDialogueIntegrated (LoudnessEngineRef engine) noexcept;
float loudnessEngineDialoguePercent (LoudnessEngineRef engine) noexcept;
double loudnessEngineDialogueMomentary (LoudnessEngineRef engine) noexcept;
void loudnessEngineSetSignalPresent (LoudnessEngineRef engine, int32_t present) noexcept;
void loudnessEngineSetLeqEnabled (LoudnessEngineRef engine, int32_t on) noexcept;
int32_t loudnessEngineLeqEnabled (LoudnessEngineRef engine) noexcept;
void loudnessEngineSetLeqMode (LoudnessEngineRef engine, int32_t mode);
int32_t loudnessEngineLeqMode (LoudnessEngineRef engine) noexcept;
double loudnessEngineLeqMomentary (LoudnessEngineRef engine) noexcept;
double loudnessEngineLeqIntegrated (LoudnessEngineRef engine) noexcept;

/** Writes one 46-byte LoudnessPacket; returns 46, or 0 (buffer untouched) for a null handle
    or when loudness, dialogue and Leq are all off. */
int32_t loudnessEngineFillPacket (LoudnessEngineRef engine, uint8_t* out, int32_t timecodeRunning, float timecodeSeconds,
                                  float shortTermShown, float dialogueShown);

/** The engine behind a handle (tests). */
LoudnessEngine* loudnessEngineOf (LoudnessEngineRef engine) noexcept;
} // namespace zv::capture
