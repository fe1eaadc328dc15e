#pragma once

#include "platform/coreaudio/AudioHardware.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

/** Passes the virtual device's audio on to a physical output device (the chained device):
    the virtual device's I/O thread pushes each cycle into a private ring of 16,384 frames of
    32 channels, resampling by linear interpolation at a ratio near 1 that a slow control
    loop steers to keep the ring half full; an I/O procedure on the chained device adds the
    ring's frames into its output. One per driver. The two audio paths never wait: each only
    try-locks a lock of its own, which a clear of the ring holds; the producer never writes a
    row the consumer may still read (a full ring takes no more until the consumer resyncs). */
class alignas (64) DeviceChainer
{
public:
    static constexpr uint32_t kRingFrames = 16384;
    static constexpr uint32_t kRingMask = kRingFrames - 1;
    static constexpr uint32_t kChannels = 32;
    static constexpr uint32_t kTargetFill = 8192;

    DeviceChainer();
    ~DeviceChainer();

    DeviceChainer (const DeviceChainer&) = delete;
    DeviceChainer& operator= (const DeviceChainer&) = delete;

    /** Chains to the device with this UID (releasing a device chained before). False when the
        UID is empty or unknown, the device has no output, it is the virtual device itself,
        or its I/O could not start; nothing is left behind on the device then. */
    bool open (const std::string& uid, uint32_t sourceChannels, double sampleRate);
    void close();

    /** Virtual device's I/O thread. */
    void push (const float* samples, uint32_t frames, uint32_t channels) noexcept;

    /** The chained device's I/O procedure. */
    static OSStatus ioProcStatic (AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* inputData,
                                  const AudioTimeStamp* inputTime, AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                                  void* clientData);
    OSStatus ioProc (AudioBufferList* outputData) noexcept;

    /** Listener for the chained device's nominal rate. */
    static OSStatus sampleRateListener (AudioObjectID device, UInt32 addressCount, const AudioObjectPropertyAddress* addresses,
                                        void* clientData);

    bool inspectFormat (AudioObjectID device);
    static AudioObjectID uidToDeviceID (const std::string& uid);
    void clearRing() noexcept;

    /** Retunes an open chain to a new rate (ring cleared) without reopening it. */
    void retune (double sampleRate);

    // State as the synchroniser and diagnostics see it.
    bool isOpen() const noexcept { return isOpen_.load (std::memory_order_acquire); }
    std::string currentUID() const;
    uint32_t sourceChannels() const;
    double currentSampleRate() const;
    /** The drift loop's state after the last push. */
    double ratio() const noexcept { return ratioSeen_.load (std::memory_order_relaxed); }
    bool correcting() const noexcept { return correctingSeen_.load (std::memory_order_relaxed); }
    int32_t occupancy() const noexcept;

    /** Events counted since creation. */
    struct Counters
    {
        uint64_t hardResets = 0;   // drift state reset because the fill was far off target
        uint64_t reprimes = 0;     // the cushion restored after the ring ran dry (idle, then active)
        uint64_t resyncs = 0;      // the consumer skipped back to the target (ring full, or fill far above it for long)
        uint64_t skipped = 0;      // pushes and I/O calls passed over while the ring was cleared, and frames
                                   // a full ring could not take before the chained device's first call
        uint64_t overflows = 0;    // frames not written because the ring was full
    };
    Counters counters() const noexcept;

private:
    void releaseDeviceLocked();
    void clearRingLocked() noexcept;
    void pushLocked (const float* samples, uint32_t frames, uint32_t channels) noexcept;
    void steerLocked (int32_t occupancy, uint32_t& write, uint32_t read, uint32_t frames) noexcept;
    void ioProcLocked (AudioBufferList* outputData) noexcept;

    mutable std::mutex mutex_;
    AudioObjectID deviceID_ = 0;
    AudioDeviceIOProcID ioProcID_ = nullptr;
    std::string uid_;
    uint32_t srcChannels_ = 0;
    uint32_t physChannels_ = 0;
    double sampleRate_ = 48000.0;
    std::vector<std::pair<uint32_t, uint32_t>> bufferChannels_;
    std::atomic<bool> isOpen_ { false };
    std::atomic<uint32_t> srcChannelsForIO_ { 0 };
    std::atomic<const std::pair<uint32_t, uint32_t>*> bufferChannelsForIO_ { nullptr };
    std::atomic<uint32_t> bufferCountForIO_ { 0 };

    float ring_[kRingFrames][kChannels];
    alignas (64) std::atomic<uint32_t> ringWrite_ { 0 };
    alignas (64) std::atomic<uint32_t> ringRead_ { 0 };

    alignas (64) double ratio_ = 1.0;
    double phase_ = 0.0;
    float prevFrame_[kChannels] = {};
    double occupancyAverage_ = double (kTargetFill);
    bool correcting_ = false;
    // The consumer lays the cushion (at its first call after a clear, and when it resyncs);
    // the producer then starts its drift state afresh, so that the time the chained device
    // takes to start, or a stall, is not taken for clock drift.
    bool consumerFresh_ = false;                 // consumer: its next call is the first
    std::atomic<uint32_t> cushionsLaid_ { 0 };   // counted by the consumer
    uint32_t cushionsSeen_ = 0;                  // producer
    bool awaitingConsumer_ = false;              // producer: cleared, the consumer's first call still to come
    uint32_t highFrames_ = 0;                    // producer: frames pushed while the fill was far above the target
    std::atomic<uint32_t> resyncRequests_ { 0 }; // by the producer
    uint32_t resyncsDone_ = 0;                   // consumer
    std::atomic<double> ratioSeen_ { 1.0 };
    std::atomic<bool> correctingSeen_ { false };

    // Each audio path holds its own lock for the whole of a call, taken with a try-lock (a
    // call that finds it taken passes, leaving its output as it is); a clear of the ring takes
    // both, so that it never meets a running push or I/O procedure.
    alignas (64) std::mutex producerLock_;
    alignas (64) std::mutex consumerLock_;

    std::atomic<uint64_t> hardResets_ { 0 }, reprimes_ { 0 }, resyncs_ { 0 }, skipped_ { 0 }, overflows_ { 0 };
};

/** The virtual device's own UID: the chain never opens on it (it would feed its output back
    into itself). */
constexpr const char* kZelvorinDeviceUID = "com.zelvorin.output";
