#include "platform/coreaudio/SimulatedHardware.h"

#include "platform/coreaudio/HardwareBackend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace zv::coreaudio::sim
{
namespace
{
// ---------------------------------------------------------------------------------------
// Clock

class SimClock
{
public:
    uint64_t enrol()
    {
        std::lock_guard<std::mutex> lock (mutex_);
        const uint64_t id = nextID_++;
        participants_[id] = Waiter {};
        return id;
    }

    void leave (uint64_t id)
    {
        std::lock_guard<std::mutex> lock (mutex_);
        participants_.erase (id);
        advanceLocked();
    }

    void sleepUntil (uint64_t id, double time, const std::atomic<bool>* cancel)
    {
        std::unique_lock<std::mutex> lock (mutex_);
        if (! virtual_)
        {
            const auto deadline = origin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (time));
            wake_.wait_until (lock, deadline, [cancel] { return cancel != nullptr && cancel->load(); });
            return;
        }
        auto it = participants_.find (id);
        if (it == participants_.end())
            return;
        Waiter& w = it->second;
        w.waiting = true;
        w.deadline = time;
        w.go = false;
        advanceLocked();
        wake_.wait (lock, [&] { return w.go || (cancel != nullptr && cancel->load()); });
        w.waiting = false;
        w.go = false;
        advanceLocked();   // a cancelled waiter may leave a runnable one behind
    }

    void kick()
    {
        std::lock_guard<std::mutex> lock (mutex_);
        wake_.notify_all();
    }

    void setVirtual (bool enable)
    {
        std::lock_guard<std::mutex> lock (mutex_);
        virtual_ = enable;
        if (enable)
            virtualNow_ = realNowLocked();
        wake_.notify_all();
    }

    bool isVirtual()
    {
        std::lock_guard<std::mutex> lock (mutex_);
        return virtual_;
    }

    double now()
    {
        std::lock_guard<std::mutex> lock (mutex_);
        return virtual_ ? virtualNow_ : realNowLocked();
    }

private:
    struct Waiter
    {
        bool waiting = false;
        bool go = false;
        double deadline = 0.0;
    };

    double realNowLocked() const
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - origin_).count();
    }

    void advanceLocked()
    {
        if (! virtual_ || participants_.empty())
            return;
        Waiter* next = nullptr;
        for (auto& [id, w] : participants_)
        {
            if (! w.waiting || w.go)
                return;   // someone runs, or is about to
            if (next == nullptr || w.deadline < next->deadline)
                next = &w;
        }
        if (next == nullptr)
            return;
        virtualNow_ = std::max (virtualNow_, next->deadline);
        next->go = true;
        wake_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uint64_t, Waiter> participants_;
    uint64_t nextID_ = 1;
    bool virtual_ = false;
    double virtualNow_ = 0.0;
    const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

SimClock& theClock()
{
    static SimClock c;
    return c;
}

// ---------------------------------------------------------------------------------------
// Devices

struct Device
{
    AudioObjectID id = 0;
    DeviceSpec spec;
    std::atomic<double> rate { 48000.0 };
    std::atomic<double> ppm { 0.0 };
    std::atomic<double> pendingStall { 0.0 };
    std::atomic<uint64_t> cycles { 0 };
    std::atomic<uint64_t> rateRequests { 0 };
    std::atomic<bool> stopIO { false };

    std::mutex mutex;                    // procs, inCall, rate behaviour, capture
    std::condition_variable callDone;
    std::vector<std::unique_ptr<OpaqueAudioDeviceIOProcID>> procs;
    const OpaqueAudioDeviceIOProcID* inCall = nullptr;
    RateChange rateChange = RateChange::immediate;
    std::chrono::milliseconds rateDelay { 200 };
    bool capture = false;
    std::vector<float> captured;

    std::thread io;
    std::atomic<std::thread::id> ioThreadID {};   // set by the I/O thread as it starts

    UInt32 totalChannels() const
    {
        UInt32 n = 0;
        for (UInt32 c : spec.outputBuffers)
            n += c;
        return n;
    }

    bool hasProcLocked (const OpaqueAudioDeviceIOProcID* proc) const
    {
        return std::any_of (procs.begin(), procs.end(), [proc] (const auto& p) { return p.get() == proc; });
    }

    bool anyStartedLocked() const
    {
        return std::any_of (procs.begin(), procs.end(), [] (const auto& p) { return p->started.load(); });
    }

    void runIO();
};

class Hardware
{
public:
    std::mutex mutex;
    std::map<AudioObjectID, std::shared_ptr<Device>> devices;
    AudioObjectID nextID = 100;
    ListenerRegistry listeners;

    std::shared_ptr<Device> find (AudioObjectID id)
    {
        std::lock_guard<std::mutex> lock (mutex);
        auto it = devices.find (id);
        return it == devices.end() ? nullptr : it->second;
    }

    void notify (AudioObjectID object, AudioObjectPropertySelector selector) { listeners.notify (object, selector); }

    void applyRate (const std::shared_ptr<Device>& d, double rate)
    {
        if (d->rate.exchange (rate) != rate)
            notify (d->id, kAudioDevicePropertyNominalSampleRate);
    }
};

Hardware& hw()
{
    static Hardware* h = new Hardware();   // lives to the end of the process: threads may still call in
    return *h;
}

void Device::runIO()
{
    pthread_setname_np (pthread_self(), "hal.device.io");
    SimClock& clock = theClock();
    const uint64_t me = clock.enrol();
    double t = clock.now();

    const UInt32 buffers = static_cast<UInt32> (spec.outputBuffers.size());
    std::vector<unsigned char> listMemory (AudioBufferListSize (buffers));
    auto* list = reinterpret_cast<AudioBufferList*> (listMemory.data());
    std::vector<std::vector<float>> data (buffers);

    while (! stopIO.load())
    {
        const double stallSeconds = pendingStall.exchange (0.0);
        if (stallSeconds > 0.0)
        {
            t += stallSeconds;
            clock.sleepUntil (me, t, &stopIO);
            continue;
        }

        const UInt32 frames = spec.bufferFrames;
        list->mNumberBuffers = buffers;
        for (UInt32 b = 0; b < buffers; ++b)
        {
            data[b].assign (size_t (frames) * spec.outputBuffers[b], 0.0f);
            list->mBuffers[b].mNumberChannels = spec.outputBuffers[b];
            list->mBuffers[b].mDataByteSize = static_cast<UInt32> (data[b].size() * sizeof (float));
            list->mBuffers[b].mData = data[b].data();
        }
        AudioTimeStamp stamp {};
        stamp.mSampleTime = double (cycles.load()) * frames;
        stamp.mFlags = kAudioTimeStampSampleTimeValid;

        for (size_t i = 0;; ++i)
        {
            AudioDeviceIOProc proc = nullptr;
            void* clientData = nullptr;
            {
                std::lock_guard<std::mutex> lock (mutex);
                while (i < procs.size() && ! procs[i]->started)
                    ++i;
                if (i >= procs.size())
                    break;
                inCall = procs[i].get();
                proc = procs[i]->proc;
                clientData = procs[i]->clientData;
            }
            proc (id, &stamp, nullptr, &stamp, list, &stamp, clientData);
            {
                std::lock_guard<std::mutex> lock (mutex);
                inCall = nullptr;
            }
            callDone.notify_all();
        }

        {
            std::lock_guard<std::mutex> lock (mutex);
            if (capture)
                for (UInt32 f = 0; f < frames; ++f)
                    for (UInt32 b = 0; b < buffers; ++b)
                        for (UInt32 c = 0; c < spec.outputBuffers[b]; ++c)
                            captured.push_back (data[b][size_t (f) * spec.outputBuffers[b] + c]);
        }
        cycles.fetch_add (1);

        const double clockRate = rate.load() * (1.0 + ppm.load() / 1e6);
        t += double (frames) / clockRate;
        clock.sleepUntil (me, t, &stopIO);
    }
    clock.leave (me);
}

void stopThreadIfIdle (const std::shared_ptr<Device>& d)
{
    std::unique_lock<std::mutex> lock (d->mutex);
    if (d->anyStartedLocked() || ! d->io.joinable())
        return;
    d->stopIO = true;
    lock.unlock();
    theClock().kick();
    if (std::this_thread::get_id() == d->ioThreadID)
    {
        d->io.detach();
        return;
    }
    d->io.join();
}

bool listedRate (const std::vector<AudioValueRange>& ranges, double rate)
{
    for (const auto& r : ranges)
        if (rate >= r.mMinimum - 0.5 && rate <= r.mMaximum + 0.5)
            return true;
    return false;
}

std::vector<unsigned char> streamConfiguration (const Device& d, AudioObjectPropertyScope scope)
{
    return bufferListBytes (scope == kAudioObjectPropertyScopeOutput ? d.spec.outputBuffers : std::vector<UInt32> {});
}
} // namespace

AudioObjectID addDevice (const DeviceSpec& spec)
{
    auto d = std::make_shared<Device>();
    d->spec = spec;
    d->rate = spec.nominalRate;
    d->ppm = spec.ppm;
    d->rateChange = spec.rateChange;
    d->rateDelay = spec.rateChangeDelay;
    {
        std::lock_guard<std::mutex> lock (hw().mutex);
        d->id = hw().nextID++;
        hw().devices[d->id] = d;
    }
    hw().notify (kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return d->id;
}

void removeDevice (AudioObjectID id)
{
    auto d = hw().find (id);
    if (! d)
        return;
    {
        std::lock_guard<std::mutex> lock (d->mutex);
        for (auto& p : d->procs)
            p->started = false;
    }
    stopThreadIfIdle (d);
    {
        std::lock_guard<std::mutex> lock (hw().mutex);
        hw().devices.erase (id);
    }
    hw().notify (kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

void removeAllDevices()
{
    std::vector<AudioObjectID> ids;
    {
        std::lock_guard<std::mutex> lock (hw().mutex);
        for (const auto& [id, d] : hw().devices)
            ids.push_back (id);
    }
    for (AudioObjectID id : ids)
        removeDevice (id);
}

void changeRateFromDevice (AudioObjectID id, double rate)
{
    if (auto d = hw().find (id))
        hw().applyRate (d, rate);
}

void setRateChange (AudioObjectID id, RateChange behaviour, std::chrono::milliseconds delay)
{
    if (auto d = hw().find (id))
    {
        std::lock_guard<std::mutex> lock (d->mutex);
        d->rateChange = behaviour;
        d->rateDelay = delay;
    }
}

void setClockDrift (AudioObjectID id, double ppm)
{
    if (auto d = hw().find (id))
        d->ppm = ppm;
}

double nominalRate (AudioObjectID id)
{
    auto d = hw().find (id);
    return d ? d->rate.load() : 0.0;
}

void stall (AudioObjectID id, double seconds)
{
    if (auto d = hw().find (id))
        d->pendingStall = seconds;
}

void captureOutput (AudioObjectID id, bool enable)
{
    if (auto d = hw().find (id))
    {
        std::lock_guard<std::mutex> lock (d->mutex);
        d->capture = enable;
    }
}

std::vector<float> capturedOutput (AudioObjectID id)
{
    auto d = hw().find (id);
    if (! d)
        return {};
    std::lock_guard<std::mutex> lock (d->mutex);
    return d->captured;
}

UInt32 outputChannels (AudioObjectID id)
{
    auto d = hw().find (id);
    return d ? d->totalChannels() : 0;
}

bool isRunning (AudioObjectID id)
{
    auto d = hw().find (id);
    if (! d)
        return false;
    std::lock_guard<std::mutex> lock (d->mutex);
    return d->anyStartedLocked();
}

size_t listenerCount (AudioObjectID id)
{
    return hw().listeners.count (id);
}

uint64_t rateRequests (AudioObjectID id)
{
    auto d = hw().find (id);
    return d ? d->rateRequests.load() : 0;
}

uint64_t ioCycles (AudioObjectID id)
{
    auto d = hw().find (id);
    return d ? d->cycles.load() : 0;
}

void useVirtualTime (bool enable) { theClock().setVirtual (enable); }
bool virtualTime() { return theClock().isVirtual(); }
double now() { return theClock().now(); }

Participant::Participant() : id_ (theClock().enrol()) {}
Participant::~Participant() { theClock().leave (id_); }
void Participant::sleepUntil (double time) { theClock().sleepUntil (id_, time, nullptr); }
} // namespace zv::coreaudio::sim

// ---------------------------------------------------------------------------------------
// The hardware calls, as the simulated hardware serves them.

namespace zv::coreaudio
{
namespace
{
using namespace sim;

class SimulatedBackend final : public HardwareBackend
{
public:
    OSStatus getPropertyDataSize (AudioObjectID objectID, const AudioObjectPropertyAddress& address, UInt32& outDataSize) override
    {
        if (objectID == kAudioObjectSystemObject)
        {
            switch (address.mSelector)
            {
                case kAudioHardwarePropertyDevices:
                {
                    std::lock_guard<std::mutex> lock (hw().mutex);
                    outDataSize = static_cast<UInt32> (hw().devices.size() * sizeof (AudioObjectID));
                    return kAudioHardwareNoError;
                }
                case kAudioHardwarePropertyDeviceForUID: outDataSize = sizeof (AudioValueTranslation); return kAudioHardwareNoError;
                default: return kAudioHardwareUnknownPropertyError;
            }
        }
        auto d = hw().find (objectID);
        if (! d)
            return kAudioHardwareBadObjectError;
        switch (address.mSelector)
        {
            case kAudioObjectPropertyName:
            case kAudioDevicePropertyDeviceUID: outDataSize = sizeof (CFStringRef); return kAudioHardwareNoError;
            case kAudioDevicePropertyNominalSampleRate: outDataSize = sizeof (Float64); return kAudioHardwareNoError;
            case kAudioDevicePropertyDeviceIsRunning: outDataSize = sizeof (UInt32); return kAudioHardwareNoError;
            case kAudioObjectPropertyClass: outDataSize = sizeof (AudioClassID); return kAudioHardwareNoError;
            case kAudioDevicePropertyAvailableNominalSampleRates:
                outDataSize = static_cast<UInt32> (d->spec.availableRates.size() * sizeof (AudioValueRange));
                return kAudioHardwareNoError;
            case kAudioDevicePropertyStreamConfiguration:
                outDataSize = static_cast<UInt32> (streamConfiguration (*d, address.mScope).size());
                return kAudioHardwareNoError;
            default: return kAudioHardwareUnknownPropertyError;
        }
    }

    OSStatus getPropertyData (AudioObjectID objectID, const AudioObjectPropertyAddress& address, UInt32& ioDataSize, void* outData) override
    {
        if (objectID == kAudioObjectSystemObject)
        {
            switch (address.mSelector)
            {
                case kAudioHardwarePropertyDevices:
                {
                    std::vector<AudioObjectID> ids;
                    {
                        std::lock_guard<std::mutex> lock (hw().mutex);
                        for (const auto& [id, d] : hw().devices)
                            ids.push_back (id);
                    }
                    return deliverArray (ids, ioDataSize, outData);
                }
                case kAudioHardwarePropertyDeviceForUID:
                    return translateUID (ioDataSize, outData, [] (const std::string& uid) {
                        AudioObjectID found = kAudioObjectUnknown;
                        std::lock_guard<std::mutex> lock (hw().mutex);
                        for (const auto& [id, d] : hw().devices)
                            if (d->spec.uid == uid)
                                found = id;
                        return found;
                    });
                default: return kAudioHardwareUnknownPropertyError;
            }
        }
        auto d = hw().find (objectID);
        if (! d)
            return kAudioHardwareBadObjectError;
        switch (address.mSelector)
        {
            case kAudioObjectPropertyName:
                return deliver (CFStringCreateWithCString (nullptr, d->spec.name.c_str(), kCFStringEncodingUTF8), ioDataSize, outData);
            case kAudioDevicePropertyDeviceUID:
                return deliver (CFStringCreateWithCString (nullptr, d->spec.uid.c_str(), kCFStringEncodingUTF8), ioDataSize, outData);
            case kAudioDevicePropertyNominalSampleRate: return deliver<Float64> (d->rate.load(), ioDataSize, outData);
            case kAudioDevicePropertyDeviceIsRunning: return deliver<UInt32> (isRunning (objectID) ? 1u : 0u, ioDataSize, outData);
            case kAudioObjectPropertyClass: return deliver<AudioClassID> (d->spec.classID, ioDataSize, outData);
            case kAudioDevicePropertyAvailableNominalSampleRates: return deliverArray (d->spec.availableRates, ioDataSize, outData);
            case kAudioDevicePropertyStreamConfiguration: return deliverBytes (streamConfiguration (*d, address.mScope), ioDataSize, outData);
            default: return kAudioHardwareUnknownPropertyError;
        }
    }

    OSStatus setPropertyData (AudioObjectID objectID, const AudioObjectPropertyAddress& address, UInt32 dataSize, const void* data) override
    {
        auto d = hw().find (objectID);
        if (! d)
            return kAudioHardwareBadObjectError;
        if (address.mSelector != kAudioDevicePropertyNominalSampleRate)
            return kAudioHardwareUnknownPropertyError;
        if (data == nullptr || dataSize < sizeof (Float64))
            return kAudioHardwareBadPropertySizeError;
        Float64 rate = 0.0;
        std::memcpy (&rate, data, sizeof rate);
        d->rateRequests.fetch_add (1);
        if (! listedRate (d->spec.availableRates, rate))
            return kAudioDeviceUnsupportedFormatError;

        RateChange behaviour;
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> lock (d->mutex);
            behaviour = d->rateChange;
            delay = d->rateDelay;
        }
        switch (behaviour)
        {
            case RateChange::immediate: hw().applyRate (d, rate); return kAudioHardwareNoError;
            case RateChange::delayed:
                hw().listeners.notifier().post ([d, rate] { hw().applyRate (d, rate); }, delay);
                return kAudioHardwareNoError;
            case RateChange::never: return kAudioHardwareNoError;
            case RateChange::refused: return kAudioHardwareIllegalOperationError;
        }
        return kAudioHardwareUnspecifiedError;
    }

    OSStatus addPropertyListener (AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerProc listener, void* clientData) override
    {
        if (objectID != kAudioObjectSystemObject && ! hw().find (objectID))
            return kAudioHardwareBadObjectError;
        return hw().listeners.add (objectID, address.mSelector, listener, clientData);
    }

    OSStatus removePropertyListener (AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                     AudioObjectPropertyListenerProc listener, void* clientData) override
    {
        return hw().listeners.remove (objectID, address.mSelector, listener, clientData);
    }

    OSStatus createIOProcID (AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID& outProcID) override
    {
        auto d = hw().find (device);
        if (! d)
            return kAudioHardwareBadDeviceError;
        std::lock_guard<std::mutex> lock (d->mutex);
        d->procs.push_back (std::make_unique<OpaqueAudioDeviceIOProcID>());
        d->procs.back()->proc = proc;
        d->procs.back()->clientData = clientData;
        d->procs.back()->device = device;
        outProcID = d->procs.back().get();
        return kAudioHardwareNoError;
    }

    OSStatus startDevice (AudioObjectID device, AudioDeviceIOProcID procID) override
    {
        auto d = hw().find (device);
        if (! d)
            return kAudioHardwareBadDeviceError;
        std::lock_guard<std::mutex> lock (d->mutex);
        if (! d->hasProcLocked (procID))
            return kAudioHardwareIllegalOperationError;
        procID->started = true;
        if (! d->io.joinable())
        {
            d->stopIO = false;
            d->io = std::thread ([d] {
                d->ioThreadID = std::this_thread::get_id();
                d->runIO();
            });
        }
        return kAudioHardwareNoError;
    }

    OSStatus stopDevice (AudioObjectID device, AudioDeviceIOProcID procID) override
    {
        auto d = hw().find (device);
        if (! d)
            return kAudioHardwareBadDeviceError;
        {
            std::unique_lock<std::mutex> lock (d->mutex);
            if (! d->hasProcLocked (procID))
                return kAudioHardwareIllegalOperationError;
            procID->started = false;
            if (std::this_thread::get_id() != d->ioThreadID)
                d->callDone.wait (lock, [&] { return d->inCall != procID; });
        }
        stopThreadIfIdle (d);
        return kAudioHardwareNoError;
    }

    OSStatus destroyIOProcID (AudioObjectID device, AudioDeviceIOProcID procID) override
    {
        auto d = hw().find (device);
        if (! d)
            return kAudioHardwareBadDeviceError;
        stopDevice (device, procID);
        std::lock_guard<std::mutex> lock (d->mutex);
        d->procs.erase (std::remove_if (d->procs.begin(), d->procs.end(), [procID] (const auto& p) { return p.get() == procID; }),
                        d->procs.end());
        return kAudioHardwareNoError;
    }
};
} // namespace

HardwareBackend& simulatedBackend()
{
    static SimulatedBackend* backend = new SimulatedBackend();   // threads may call in up to the end of the process
    return *backend;
}
} // namespace zv::coreaudio
