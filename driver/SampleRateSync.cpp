/*
 * Brings the chained hardware, the virtual stream and the chain between them to one requested
 * rate, in that order. A job copies the latest request, tries the hardware first, then moves the
 * stream, and last opens, retunes or closes the chain. Between these stages it compares its
 * generation with the current one and gives up when a newer request has arrived, leaving the rest
 * to that request's own job. The confirming waits sleep, so this work belongs on the serial queue,
 * while the timer handler reports events and polls the configuration.
 */
#include "driver/SampleRateSync.h"

#include "driver/AudioRingWriter.h"
#include "driver/ConfigBlock.h"
#include "driver/DeviceChainer.h"
#include "driver/ZelvorinDevice.h"
#include "platform/aspl/Stream.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

// The factory builds the stream formats from this set but spells out the device's initial rates
// separately, so a change here has to be made there too.
const std::vector<double> gFullRateSet { 44100.0, 48000.0, 88200.0, 96000.0 };
std::unique_ptr<zv::dispatch::SerialQueue> gSrSyncQueue;
std::unique_ptr<zv::dispatch::Timer> gConfigPollTimer;
// Driver_ResetGlobals does not touch this flag; the factory's teardown clears it after stopping
// the timer that uses it.
bool gIOWasActive = false;

namespace
{
constexpr double kTolerance = 0.5;
// A pause follows each read that misses, so a wait gives up after 61 × 25 ms = 1525 ms.
constexpr int kConfirmReads = 61;
constexpr auto kConfirmPause = std::chrono::milliseconds (25);

const AudioObjectPropertyAddress kNominalRate { kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain };

bool sameRate (double a, double b) { return std::fabs (a - b) < kTolerance; }

double streamRateOr (double fallback)
{
    // The local shared_ptr keeps the stream alive through the call even if the global is reset
    // meanwhile.
    auto stream = gStream;
    return stream ? stream->GetPhysicalFormat().mSampleRate : fallback;
}

bool readNominalRate (AudioObjectID device, double& rate)
{
    Float64 value = 0.0;
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData (device, &kNominalRate, 0, nullptr, &size, &value) != kAudioHardwareNoError)
        return false;
    rate = value;
    return true;
}

void writeStatus (uint8_t mismatch, double chainedRate)
{
    if (auto* block = gConfigBlock)
    {
        // The mismatch flag goes first and the rate is stored with release order, so a reader that
        // loads the new rate with acquire order also sees the flag that belongs to it. An unknown
        // rate is published as 0.
        block->srMismatch.store (mismatch, std::memory_order_relaxed);
        block->chainedSR.store (chainedRate > 0.0 ? static_cast<uint32_t> (chainedRate) : 0u, std::memory_order_release);
    }
}

bool superseded (uint64_t generation)
{
    std::lock_guard<std::mutex> lock (gSyncMutex);
    return gSyncRequest.requestGeneration != generation;
}

/** The chain's recoveries since the last tick, logged here, off the audio threads. */
void reportChainEvents()
{
    // The totals last reported. They are static because the chainer also outlives a driver
    // teardown, and need no lock while the timer handler is the caller.
    static DeviceChainer::Counters reported;
    DeviceChainer* chainer = gChainer;
    if (chainer == nullptr)
        return;
    const DeviceChainer::Counters now = chainer->counters();
    if (now.reprimes != reported.reprimes)
        CHAINER_LOG ("[DeviceChainer] ring ran dry (the virtual device was idle) — cushion laid again (%llu times)",
                     static_cast<unsigned long long> (now.reprimes - reported.reprimes));
    // Reprimes are taken out of the hard resets so that one event is not logged twice. If hard
    // resets go from 3 to 5 and reprimes from 1 to 2, the line above reports 1 and this one (5 -
    // 2) - (3 - 1) = 1.
    if (now.hardResets - now.reprimes != reported.hardResets - reported.reprimes)
        CHAINER_LOG ("[DeviceChainer] fill far off target — drift state reset (%llu times)",
                     static_cast<unsigned long long> ((now.hardResets - now.reprimes) - (reported.hardResets - reported.reprimes)));
    if (now.resyncs != reported.resyncs)
        CHAINER_LOG ("[DeviceChainer] ring overrun, resynced — fill far above target, skipped back to it (%llu times)",
                     static_cast<unsigned long long> (now.resyncs - reported.resyncs));
    if (now.overflows != reported.overflows)
        CHAINER_LOG ("[DeviceChainer] ring full (the chained device stalled) — %llu frames not chained",
                     static_cast<unsigned long long> (now.overflows - reported.overflows));
    reported = now;
}

void offerRates (const std::vector<AudioValueRange>& ranges)
{
    if (auto device = gDevice)
        device->SetAvailableSampleRatesAsync (ranges);
}
} // namespace

bool Driver_IsOfferedRate (double rate)
{
    for (double r : gFullRateSet)
        if (sameRate (r, rate))
            return true;
    return false;
}

bool Driver_DeviceSupportsRate (AudioObjectID device, double rate)
{
    const AudioObjectPropertyAddress address { kAudioDevicePropertyAvailableNominalSampleRates, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain };
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize (device, &address, 0, nullptr, &size) != kAudioHardwareNoError || size == 0)
        return false;
    std::vector<AudioValueRange> ranges (size / sizeof (AudioValueRange));
    if (ranges.empty() || AudioObjectGetPropertyData (device, &address, 0, nullptr, &size, ranges.data()) != kAudioHardwareNoError)
        return false;
    // The second call writes back the size it really filled, so entries are dropped if the list
    // shrank between the two calls.
    ranges.resize (size / sizeof (AudioValueRange));
    for (const auto& r : ranges)
        if (r.mMinimum - kTolerance <= rate && rate <= r.mMaximum + kTolerance)
            return true;
    return false;
}

// True means the stream accepted the change or already had the rate, not that the change is
// finished. It may still be pending, so Synchronize follows with Driver_ConfirmStreamRate before
// it relies on the new rate.
bool Driver_SetSampleRate (double rate)
{
    auto stream = gStream;
    if (! stream)
        return false;
    AudioStreamBasicDescription format = stream->GetPhysicalFormat();
    if (format.mSampleRate == rate)
        return true;
    DRIVER_LOG ("[ZelvorinDriver] Driver switching SR → %.0f", rate);
    // The stream keeps the channel count it has now: a client may have set it before any I/O
    // cycle has run (the count the I/O thread last saw would undo that change).
    format.mSampleRate = rate;
    if (const OSStatus status = stream->SetPhysicalFormatAsync (format); status != kAudioHardwareNoError)
    {
        DRIVER_LOG ("[ZelvorinDriver] Driver SR %.0f refused by the stream (err=%d)", rate, static_cast<int> (status));
        return false;
    }
    if (stream->GetPhysicalFormat().mSampleRate == rate)   // applied at once (no audio server between)
    {
        {
            std::lock_guard<std::mutex> lock (gSyncMutex);
            gSyncRequest.driverRate = rate;
        }
        if (auto* ring = gAudioRing)
            Driver_SetRingRate (*ring, static_cast<uint32_t> (rate));
    }
    return true;
}

bool Driver_ConfirmStreamRate (double rate)
{
    auto stream = gStream;
    if (! stream)
        return false;
    // The first read comes before any pause, so a change already applied returns at once.
    // Otherwise the calling thread is blocked while it waits, and a timeout leaves the driver's
    // rate and the ring header as they were.
    for (int attempt = 0; attempt < kConfirmReads; ++attempt)
    {
        if (sameRate (stream->GetPhysicalFormat().mSampleRate, rate))
        {
            {
                std::lock_guard<std::mutex> lock (gSyncMutex);
                gSyncRequest.driverRate = rate;
            }
            if (auto* ring = gAudioRing)
                Driver_SetRingRate (*ring, static_cast<uint32_t> (rate));
            return true;
        }
        std::this_thread::sleep_for (kConfirmPause);
    }
    return false;
}

void Driver_UpdateAvailableRatesForLinkedSR (double rate)
{
    if (! gDevice)
        return;
    // A rate outside the set, such as 192000, would leave the device offering only something it
    // cannot run at, so the list is kept.
    if (! Driver_IsOfferedRate (rate))
    {
        DRIVER_LOG ("[ZelvorinDriver] Available SRs left as they are: %.0f is not a rate the device runs at", rate);
        return;
    }
    offerRates ({ { rate, rate } });
    DRIVER_LOG ("[ZelvorinDriver] Available SR updated to hw SR %.0f (mid-session linked change)", rate);
}

void Synchronize()
{
    uint64_t generation;
    double rate;
    std::string uid;
    {
        // The three fields are copied under one lock so that rate, UID and generation come from
        // the same request. The lock is not held during the slow device calls, which lets new
        // requests be posted meanwhile.
        std::lock_guard<std::mutex> lock (gSyncMutex);
        generation = gSyncRequest.requestGeneration;
        rate = gSyncRequest.pendingRate;
        uid = gSyncRequest.pendingUID;
    }

    auto unchain = [] {
        if (gChainer != nullptr)
            gChainer->close();
    };

    // Becomes true only when the chained device has been read back at the requested rate; anything
    // else ends with the chain closed.
    bool linked = false;
    if (uid.empty())
    {
        // Not chained: the status fields keep their last values.
    }
    else if (uid == kZelvorinDeviceUID)
    {
        DRIVER_LOG ("[ZelvorinDriver] Synchronize: %s is the virtual device itself — unchaining", uid.c_str());
        writeStatus (1, 0.0);
        unchain();
    }
    else if (const AudioObjectID device = DeviceChainer::uidToDeviceID (uid); device == 0)
    {
        DRIVER_LOG ("[ZelvorinDriver] Synchronize: UID not found: %s — unchaining", uid.c_str());
        writeStatus (1, 0.0);
        unchain();
    }
    else
    {
        double hw = 0.0;
        // A failed read counts as 0, which matches no real rate, so the job goes on to the support
        // check and tries to set the rate.
        if (! readNominalRate (device, hw))
            hw = 0.0;
        {
            std::lock_guard<std::mutex> lock (gSyncMutex);
            gSyncRequest.hardwareRate = hw;
        }

        if (sameRate (hw, rate))
        {
            linked = true;
            writeStatus (0, hw);
        }
        else if (! Driver_DeviceSupportsRate (device, rate))
        {
            DRIVER_LOG ("[ZelvorinDriver] Synchronize: chained device %s %.0f — unchaining", "does not support", rate);
            unchain();
            writeStatus (1, hw);
        }
        else
        {
            const Float64 wanted = rate;
            const OSStatus setStatus = AudioObjectSetPropertyData (device, &kNominalRate, 0, nullptr, sizeof wanted, &wanted);
            bool confirmed = false;
            double seen = 0.0;
            if (setStatus == kAudioHardwareNoError)
            {
                // A successful set call is not taken as proof: the device is read until it reports
                // the rate.
                for (int attempt = 0; attempt < kConfirmReads && ! confirmed; ++attempt)
                {
                    double v = 0.0;
                    if (readNominalRate (device, v) && v > 0.0 && sameRate (v, rate))
                    {
                        confirmed = true;
                        seen = v;
                    }
                    else
                        std::this_thread::sleep_for (kConfirmPause);
                }
            }
            // The wait may have lasted a second and a half. Checking before the verdict keeps an
            // outdated job from closing the chain or publishing a status for a request that no
            // longer counts.
            if (superseded (generation))
            {
                DRIVER_LOG ("[ZelvorinDriver] Synchronize: aborting — superseded during physical SR sync");
                return;
            }
            if (! confirmed)
            {
                DRIVER_LOG ("[ZelvorinDriver] Synchronize: chained device %s %.0f — unchaining",
                            setStatus == kAudioHardwareNoError ? "never confirmed" : "refused", rate);
                unchain();
                writeStatus (1, hw);
            }
            else
            {
                {
                    std::lock_guard<std::mutex> lock (gSyncMutex);
                    gSyncRequest.hardwareRate = seen;
                }
                linked = true;
                writeStatus (0, seen);
            }
        }
    }

    if (superseded (generation))
    {
        DRIVER_LOG ("[ZelvorinDriver] Synchronize: aborting — superseded before driver SR sync");
        return;
    }

    // With no stream the requested rate stands in, so the switch below is skipped.
    double streamRate = streamRateOr (rate);
    if (! sameRate (streamRate, rate))
    {
        if (gDevice)
        {
            // The offered rates change before the stream is switched, because the stream refuses a
            // rate that is not on offer. Linked, the list holds just the rate read from the
            // hardware; standalone, it is the full set again.
            if (linked)
            {
                double h = 48000.0;
                const AudioObjectID device = DeviceChainer::uidToDeviceID (uid);
                if (device == 0 || ! readNominalRate (device, h))
                    h = 48000.0;
                DRIVER_LOG ("[ZelvorinDriver] Available SRs locked to hw SR %.0f while linked", h);
                offerRates ({ { h, h } });
            }
            else
            {
                DRIVER_LOG ("[ZelvorinDriver] Available SRs restored to full set (standalone)");
                std::vector<AudioValueRange> all;
                for (double r : gFullRateSet)
                    all.push_back ({ r, r });
                offerRates (all);
            }
        }
        if (Driver_SetSampleRate (rate))
        {
            // The last log argument in the else branch also assigns streamRate, so that log call
            // must stay: it makes the code below record the rate the stream really has after a
            // failed switch.
            if (Driver_ConfirmStreamRate (rate))
                streamRate = rate;
            else
                DRIVER_LOG ("[ZelvorinDriver] Synchronize: the stream did not take %.0f — driver SR stays %.0f", rate,
                            streamRate = streamRateOr (streamRate));
        }
    }
    {
        std::lock_guard<std::mutex> lock (gSyncMutex);
        gSyncRequest.driverRate = streamRate;
    }
    if (auto* ring = gAudioRing; ring != nullptr && streamRate > 0.0)
        Driver_SetRingRate (*ring, static_cast<uint32_t> (streamRate));

    // Last check before the chain is touched, since a newer request may name another device or
    // none.
    if (superseded (generation))
    {
        DRIVER_LOG ("[ZelvorinDriver] Synchronize: aborting — superseded before chain open/close");
        return;
    }

    if (gChainer == nullptr)
        return;
    if (! linked)
    {
        unchain();
        return;
    }

    // Used only without a stream; 32 is the widest format the factory offers.
    uint32_t channels = 32;
    if (auto stream = gStream)
        channels = stream->GetPhysicalFormat().mChannelsPerFrame;

    // Same device and channel count: the open chain is kept and at most retuned, for example from
    // 44100 to 48000. Going from 2 to 8 channels fails this test and reopens it.
    if (gChainer->isOpen() && gChainer->currentUID() == uid && gChainer->sourceChannels() == channels)
    {
        if (! sameRate (gChainer->currentSampleRate(), rate))
            gChainer->retune (rate);
        return;
    }
    // Closed, open on another device, or open with another channel count: (re)open.
    if (! gChainer->open (uid, channels, rate))
        DRIVER_LOG ("[ZelvorinDriver] Synchronize: chain open failed for uid=%s at %.0f", uid.c_str(), rate);
}

void Driver_OnConfigPollTimer()
{
    const double rate = streamRateOr (48000.0);

    // The flag tells whether a cycle with audio ran since the last tick. When audio stops, the
    // next tick can still find it set and the one after logs the idle state, so the message comes
    // up to about 200 ms late.
    const bool active = gIOActive.load();
    if (! active && gIOWasActive)
        DRIVER_LOG ("[ZelvorinDriver] Driver I/O went idle — gIOActive cleared");
    gIOWasActive = active;
    gIOActive.store (false);

    // Faults the I/O thread met and recovered from, reported here, off the I/O thread.
    if (const uint32_t n = gRingRecoveries.exchange (0); n != 0)
        DRIVER_LOG ("[ZelvorinDriver] Audio ring: read index ahead of write index — reset to empty (%u times)", n);
    // Reading and clearing in one step means a takeover counted in between is kept for the next
    // tick.
    if (gRingClaimTakeovers.exchange (0) != 0)
        DRIVER_LOG ("[ZelvorinDriver] Audio ring: producer claim held for a second by the filler — taken over");
    Driver_RingTimerTick (active);
    reportChainEvents();

    Driver_PollConfig (rate);
}
