#include "driver/DeviceChainer.h"

#include "driver/DriverGlobals.h"
#include "driver/SampleRateSync.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
std::atomic<uint64_t> gDriftLogCounter { 0 };

const AudioObjectPropertyAddress kNominalRateAddress { kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                                       kAudioObjectPropertyElementMain };
} // namespace

DeviceChainer::DeviceChainer()
{
    std::memset (ring_, 0, sizeof ring_);
}

DeviceChainer::~DeviceChainer()
{
    close();
}

AudioObjectID DeviceChainer::uidToDeviceID (const std::string& uid)
{
    CFStringRef text = CFStringCreateWithCString (nullptr, uid.c_str(), kCFStringEncodingUTF8);
    if (text == nullptr)
        return 0;
    AudioObjectID device = kAudioObjectUnknown;
    AudioValueTranslation translation { &text, sizeof text, &device, sizeof device };
    UInt32 size = sizeof translation;
    const AudioObjectPropertyAddress address { kAudioHardwarePropertyDeviceForUID, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain };
    const OSStatus status = AudioObjectGetPropertyData (kAudioObjectSystemObject, &address, 0, nullptr, &size, &translation);
    CFRelease (text);
    return status == kAudioHardwareNoError ? device : 0;
}

bool DeviceChainer::inspectFormat (AudioObjectID device)
{
    bufferChannels_.clear();
    physChannels_ = 0;
    const AudioObjectPropertyAddress address { kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput,
                                               kAudioObjectPropertyElementMain };
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize (device, &address, 0, nullptr, &size) != kAudioHardwareNoError || size == 0)
        return false;
    std::vector<unsigned char> bytes (std::max<size_t> (size, sizeof (AudioBufferList)), 0);
    if (AudioObjectGetPropertyData (device, &address, 0, nullptr, &size, bytes.data()) != kAudioHardwareNoError)
        return false;
    const auto* list = reinterpret_cast<const AudioBufferList*> (bytes.data());
    uint32_t total = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
    {
        bufferChannels_.emplace_back (total, list->mBuffers[i].mNumberChannels);
        total += list->mBuffers[i].mNumberChannels;
    }
    physChannels_ = total;
    CHAINER_LOG ("[DeviceChainer] Physical device: %u streams, %u total output channels", list->mNumberBuffers, total);
    return total != 0;
}

void DeviceChainer::releaseDeviceLocked()
{
    isOpen_.store (false, std::memory_order_release);
    if (ioProcID_ != nullptr)
    {
        AudioDeviceStop (deviceID_, ioProcID_);
        AudioDeviceDestroyIOProcID (deviceID_, ioProcID_);
        ioProcID_ = nullptr;
    }
    AudioObjectRemovePropertyListener (deviceID_, &kNominalRateAddress, &DeviceChainer::sampleRateListener, this);
    deviceID_ = 0;
}

bool DeviceChainer::open (const std::string& uid, uint32_t sourceChannels, double sampleRate)
{
    std::lock_guard<std::mutex> lock (mutex_);
    if (isOpen_.load())
        releaseDeviceLocked();
    srcChannels_ = sourceChannels;
    sampleRate_ = sampleRate;
    if (uid.empty())
        return false;
    if (uid == kZelvorinDeviceUID)
    {
        CHAINER_LOG ("[DeviceChainer] Refusing to chain to the virtual device itself: %s", uid.c_str());
        return false;
    }

    const AudioObjectID device = uidToDeviceID (uid);
    if (device == 0)
    {
        CHAINER_LOG ("[DeviceChainer] UID not found: %s", uid.c_str());
        return false;
    }
    if (! inspectFormat (device))
    {
        CHAINER_LOG ("[DeviceChainer] inspectFormat failed for %s", uid.c_str());
        return false;
    }

    AudioObjectAddPropertyListener (device, &kNominalRateAddress, &DeviceChainer::sampleRateListener, this);
    clearRingLocked();
    srcChannelsForIO_.store (sourceChannels, std::memory_order_relaxed);
    bufferChannelsForIO_.store (bufferChannels_.data(), std::memory_order_relaxed);
    bufferCountForIO_.store (static_cast<uint32_t> (bufferChannels_.size()), std::memory_order_relaxed);

    AudioDeviceIOProcID procID = nullptr;
    if (const OSStatus e = AudioDeviceCreateIOProcID (device, &DeviceChainer::ioProcStatic, this, &procID); e != kAudioHardwareNoError)
    {
        CHAINER_LOG ("[DeviceChainer] CreateIOProcID err=%d", static_cast<int> (e));
        AudioObjectRemovePropertyListener (device, &kNominalRateAddress, &DeviceChainer::sampleRateListener, this);
        return false;
    }
    ioProcID_ = procID;
    deviceID_ = device;
    uid_ = uid;
    isOpen_.store (true, std::memory_order_release);   // before the start: the first call already plays
    if (const OSStatus e = AudioDeviceStart (device, procID); e != kAudioHardwareNoError)
    {
        CHAINER_LOG ("[DeviceChainer] DeviceStart err=%d", static_cast<int> (e));
        isOpen_.store (false, std::memory_order_release);
        AudioDeviceDestroyIOProcID (device, procID);
        ioProcID_ = nullptr;
        deviceID_ = 0;
        uid_.clear();
        AudioObjectRemovePropertyListener (device, &kNominalRateAddress, &DeviceChainer::sampleRateListener, this);
        return false;
    }
    CHAINER_LOG ("[DeviceChainer] Opened uid=%s srcCh=%u physCh=%u sr=%.0f", uid.c_str(), sourceChannels, physChannels_, sampleRate);
    return true;
}

void DeviceChainer::close()
{
    std::lock_guard<std::mutex> lock (mutex_);
    if (! isOpen_.load())
        return;
    releaseDeviceLocked();
    uid_.clear();
    bufferCountForIO_.store (0, std::memory_order_relaxed);
    bufferChannels_.clear();
    physChannels_ = 0;
    CHAINER_LOG ("[DeviceChainer] Closed");
}

void DeviceChainer::clearRingLocked() noexcept
{
    // Waits for a push and an I/O call under way; the next ones find the ring cleared.
    std::scoped_lock paths (producerLock_, consumerLock_);
    std::memset (ring_, 0, sizeof ring_);
    ringWrite_.store (kTargetFill, std::memory_order_release);
    ringRead_.store (0, std::memory_order_release);
    ratio_ = 1.0;
    phase_ = 0.0;
    std::memset (prevFrame_, 0, sizeof prevFrame_);
    occupancyAverage_ = double (kTargetFill);
    correcting_ = false;
    consumerFresh_ = true;
    awaitingConsumer_ = true;
    cushionsSeen_ = cushionsLaid_.load (std::memory_order_relaxed);
    highFrames_ = 0;
    resyncsDone_ = resyncRequests_.load (std::memory_order_relaxed);
    ratioSeen_.store (1.0, std::memory_order_relaxed);
    correctingSeen_.store (false, std::memory_order_relaxed);
}

void DeviceChainer::clearRing() noexcept
{
    std::lock_guard<std::mutex> lock (mutex_);
    clearRingLocked();
}

void DeviceChainer::retune (double sampleRate)
{
    std::lock_guard<std::mutex> lock (mutex_);
    if (isOpen_.load() && sampleRate_ != sampleRate)
    {
        sampleRate_ = sampleRate;
        clearRingLocked();
    }
}

std::string DeviceChainer::currentUID() const
{
    std::lock_guard<std::mutex> lock (mutex_);
    return uid_;
}

uint32_t DeviceChainer::sourceChannels() const
{
    std::lock_guard<std::mutex> lock (mutex_);
    return srcChannels_;
}

double DeviceChainer::currentSampleRate() const
{
    std::lock_guard<std::mutex> lock (mutex_);
    return sampleRate_;
}

int32_t DeviceChainer::occupancy() const noexcept
{
    return static_cast<int32_t> (ringWrite_.load (std::memory_order_acquire) - ringRead_.load (std::memory_order_acquire));
}

DeviceChainer::Counters DeviceChainer::counters() const noexcept
{
    return { hardResets_.load(), reprimes_.load(), resyncs_.load(), skipped_.load(), overflows_.load() };
}

OSStatus DeviceChainer::sampleRateListener (AudioObjectID device, UInt32, const AudioObjectPropertyAddress*, void* clientData)
{
    auto* self = static_cast<DeviceChainer*> (clientData);
    Float64 rate = 0.0;
    UInt32 size = sizeof rate;
    if (AudioObjectGetPropertyData (device, &kNominalRateAddress, 0, nullptr, &size, &rate) != kAudioHardwareNoError)
        return 0;
    CHAINER_LOG ("[DeviceChainer] Physical device SR changed → %.0f", rate);

    if (! Driver_IsOfferedRate (rate))
    {
        // The virtual device cannot run at that rate: the synchroniser brings the chained device
        // back to the driver's rate or unchains with the mismatch reported.
        double driverRate;
        {
            std::lock_guard<std::mutex> lock (gSyncMutex);
            driverRate = gSyncRequest.driverRate;
        }
        CHAINER_LOG ("[DeviceChainer] %.0f is not a rate the virtual device runs at — resynchronising at %.0f", rate, driverRate);
        postSyncRequest (driverRate);
        return 0;
    }

    {
        std::lock_guard<std::mutex> lock (self->mutex_);
        if (self->isOpen_.load() && self->sampleRate_ != rate)
        {
            self->sampleRate_ = rate;
            self->clearRingLocked();
        }
    }
    Driver_SetSampleRate (rate);
    Driver_UpdateAvailableRatesForLinkedSR (rate);
    // Confirms the switch once the stream has taken it and reports the chain's state.
    postSyncRequest (rate);
    return 0;
}

void DeviceChainer::push (const float* samples, uint32_t frames, uint32_t channels) noexcept
{
    if (frames == 0 || samples == nullptr || ! isOpen_.load (std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> lock (producerLock_, std::try_to_lock);
    if (! lock.owns_lock())
    {
        skipped_.fetch_add (1, std::memory_order_relaxed);   // the ring is being cleared: this block is not chained
        return;
    }
    pushLocked (samples, frames, channels);
}

void DeviceChainer::steerLocked (int32_t occ, uint32_t& w, uint32_t r, uint32_t frames) noexcept
{
    // A fill far above the target for as many frames as the ring holds asks the consumer to
    // skip back to it (the hard reset below alone would leave it there, the drift loop reset at
    // every push).
    if (occ > int32_t (kTargetFill + kTargetFill / 2))
    {
        highFrames_ += frames;
        if (highFrames_ >= kRingFrames)
        {
            highFrames_ = 0;
            resyncRequests_.fetch_add (1, std::memory_order_release);
        }
    }
    else
        highFrames_ = 0;

    if (std::abs (occ - int32_t (kTargetFill)) > int32_t (kTargetFill / 2))
    {
        if (occ < int32_t (kTargetFill / 2))
        {
            // The ring ran (nearly) dry: the virtual device was idle while the chained device
            // went on reading. Lay the cushion of silence again, or the fill stays near empty
            // and the drift loop, reset at every push, never steers again.
            const uint32_t target = r + kTargetFill;
            const uint32_t missing = static_cast<int32_t> (target - w) > 0 ? target - w : 0;
            for (uint32_t k = 0; k < std::min (missing, kRingFrames); ++k)
                std::memset (ring_[(w + k) & kRingMask], 0, sizeof ring_[0]);
            w += missing;
            ringWrite_.store (w, std::memory_order_release);
            phase_ = 0.0;
            std::memset (prevFrame_, 0, sizeof prevFrame_);
            occupancyAverage_ = double (kTargetFill);
            reprimes_.fetch_add (1, std::memory_order_relaxed);
        }
        else
        {
            occupancyAverage_ = occ;
        }
        ratio_ = 1.0;
        correcting_ = false;
        hardResets_.fetch_add (1, std::memory_order_relaxed);
    }
    else
    {
        occupancyAverage_ += (occ - occupancyAverage_) * 0.0005;
        const double err = (occupancyAverage_ - double (kTargetFill)) / double (kRingFrames);
        const double thr = err > 0 ? 0.03 : 0.07;
        correcting_ = correcting_ ? std::fabs (err) > thr * 0.5 : std::fabs (err) > thr;
        double target = 1.0;
        if (correcting_)
        {
            const double sign = err > 0 ? 1.0 : (err < 0 ? -1.0 : 0.0);
            target = 1.0 + std::clamp ((err - thr * sign) * 0.001, -0.0005, 0.0005);
        }
        ratio_ += (target - ratio_) * 0.0002;
        const double ppm = (ratio_ - 1.0) * 1000000.0;
        if (std::fabs (ppm) > 1.0 && gDriftLogCounter.fetch_add (1, std::memory_order_relaxed) % 5000 == 4999)
            CHAINER_LOG ("[DeviceChainer] occ=%d occEma=%.0f target=%d ratio=%.6f (%.0f ppm)", occ, occupancyAverage_,
                         int (kTargetFill), ratio_, ppm);
    }
}

void DeviceChainer::pushLocked (const float* samples, uint32_t frames, uint32_t channels) noexcept
{
    if (const uint32_t laid = cushionsLaid_.load (std::memory_order_acquire); laid != cushionsSeen_)
    {
        // The consumer has (re)laid the cushion: the fill is at the target from there, and what
        // this side averaged before (while the chained device was starting, or stalled) says
        // nothing of the two clocks.
        cushionsSeen_ = laid;
        awaitingConsumer_ = false;
        occupancyAverage_ = double (kTargetFill);
        ratio_ = 1.0;
        correcting_ = false;
    }
    const uint32_t chans = std::min (channels, kChannels);

    uint32_t w = ringWrite_.load (std::memory_order_relaxed);
    const uint32_t r = ringRead_.load (std::memory_order_acquire);
    const int32_t occ = std::clamp (static_cast<int32_t> (w - r), 0, int32_t (kRingFrames));

    // Until the chained device's first call after a clear, the frames only wait in the ring
    // (its first call keeps the latest of them): there is no fill to steer by yet.
    if (! awaitingConsumer_)
        steerLocked (occ, w, r, frames);
    ratioSeen_.store (ratio_, std::memory_order_relaxed);
    correctingSeen_.store (correcting_, std::memory_order_relaxed);
    if (frames < 2)
        return;

    // Rows the consumer may still read are never written: a ring that fills up (the chained
    // device stalled) takes no more frames until the consumer has resynchronised.
    const uint32_t room = kRingFrames - std::min<uint32_t> (w - r, kRingFrames);
    uint32_t k = 0;
    uint32_t dropped = 0;
    while (phase_ < double (frames))
    {
        if (k == room)
        {
            ++dropped;
            phase_ += ratio_;
            continue;
        }
        const auto i = static_cast<uint32_t> (phase_);
        const double fraction = phase_ - double (i);
        const float* previous = i == 0 ? prevFrame_ : samples + size_t (i - 1) * channels;
        const float* current = samples + size_t (i) * channels;
        float* row = ring_[(w + k) & kRingMask];
        uint32_t c = 0;
        for (; c < chans; ++c)
            row[c] = static_cast<float> (double (previous[c]) + double (current[c] - previous[c]) * fraction);
        for (; c < kChannels; ++c)
            row[c] = 0.0f;
        ++k;
        phase_ += ratio_;
    }
    phase_ -= double (frames);
    std::memcpy (prevFrame_, samples + size_t (frames - 1) * channels, chans * sizeof (float));
    ringWrite_.store (w + k, std::memory_order_release);
    if (dropped != 0)
        (awaitingConsumer_ ? skipped_ : overflows_).fetch_add (dropped, std::memory_order_relaxed);
}

OSStatus DeviceChainer::ioProcStatic (AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                      AudioBufferList* outputData, const AudioTimeStamp*, void* clientData)
{
    static_cast<DeviceChainer*> (clientData)->ioProc (outputData);
    return 0;
}

OSStatus DeviceChainer::ioProc (AudioBufferList* outputData) noexcept
{
    if (outputData == nullptr || outputData->mNumberBuffers == 0 || ! isOpen_.load (std::memory_order_acquire))
        return 0;
    std::unique_lock<std::mutex> lock (consumerLock_, std::try_to_lock);
    if (! lock.owns_lock())
    {
        skipped_.fetch_add (1, std::memory_order_relaxed);   // the ring is being cleared: nothing to play yet
        return 0;
    }
    ioProcLocked (outputData);
    return 0;
}

void DeviceChainer::ioProcLocked (AudioBufferList* outputData) noexcept
{
    uint32_t frames = 0;
    for (UInt32 b = 0; b < outputData->mNumberBuffers && frames == 0; ++b)
    {
        const AudioBuffer& buffer = outputData->mBuffers[b];
        if (buffer.mData != nullptr && buffer.mNumberChannels > 0 && buffer.mDataByteSize >= 4 * buffer.mNumberChannels)
            frames = buffer.mDataByteSize / (4 * buffer.mNumberChannels);
    }
    if (frames == 0)
        return;

    const uint32_t w = ringWrite_.load (std::memory_order_acquire);
    uint32_t r = ringRead_.load (std::memory_order_relaxed);
    uint32_t avail = w - r;
    if (consumerFresh_)
    {
        // The first call after a clear: the cushion counts from here. What the producer wrote
        // while this device was starting is more than the cushion: skip to the target behind it.
        consumerFresh_ = false;
        if (avail > kTargetFill && avail <= kRingFrames)
        {
            r = w - kTargetFill;
            ringRead_.store (r, std::memory_order_release);
            avail = kTargetFill;
        }
        cushionsLaid_.fetch_add (1, std::memory_order_release);
    }
    if (avail >= kRingFrames || resyncRequests_.load (std::memory_order_acquire) != resyncsDone_)
    {
        // Full (the producer takes no more), or far above the target for a while (a stall of
        // this device that no catching up made good; a passing burst of either side is left to
        // settle): skip to the target behind the producer, as the producer lays the cushion
        // again when the fill is far below it. Logged off this thread.
        resyncsDone_ = resyncRequests_.load (std::memory_order_relaxed);
        r = w - kTargetFill;
        ringRead_.store (r, std::memory_order_release);
        avail = kTargetFill;
        resyncs_.fetch_add (1, std::memory_order_relaxed);
        cushionsLaid_.fetch_add (1, std::memory_order_release);
    }
    else if (avail == 0)
    {
        return;
    }

    const uint32_t n = std::min (avail, frames);
    const uint32_t src = srcChannelsForIO_.load (std::memory_order_relaxed);
    const auto* layout = bufferChannelsForIO_.load (std::memory_order_relaxed);
    const uint32_t layoutCount = bufferCountForIO_.load (std::memory_order_relaxed);
    for (UInt32 b = 0; b < outputData->mNumberBuffers; ++b)
    {
        AudioBuffer& buffer = outputData->mBuffers[b];
        if (buffer.mData == nullptr || buffer.mNumberChannels == 0)
            continue;
        const uint32_t first = (layout != nullptr && b < layoutCount) ? layout[b].first : 0;
        const uint32_t chans = buffer.mNumberChannels;
        const uint32_t room = buffer.mDataByteSize / (4 * chans);
        auto* out = static_cast<float*> (buffer.mData);
        for (uint32_t f = 0; f < std::min (n, room); ++f)
        {
            const float* row = ring_[(r + f) & kRingMask];
            for (uint32_t c = 0; c < chans; ++c)
                if (first + c < src && first + c < kChannels)
                    out[size_t (f) * chans + c] += row[first + c];
        }
    }
    ringRead_.store (r + n, std::memory_order_release);
}
