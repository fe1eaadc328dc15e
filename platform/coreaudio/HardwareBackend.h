#pragma once

#include "platform/coreaudio/AudioHardware.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Inside the hardware calls: one kind of audio hardware (the simulated one, a JACK server)
// serves them, chosen once per process; the parts every kind shares live here.

/** An I/O procedure registered on a device. */
struct OpaqueAudioDeviceIOProcID
{
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    AudioObjectID device = 0;
    std::atomic<bool> started { false };
};

namespace zv::coreaudio
{
/** The hardware calls of AudioHardware.h, as one kind of hardware serves them. Pointers are
    checked by the calls before they reach it. */
class HardwareBackend
{
public:
    virtual ~HardwareBackend() = default;

    virtual OSStatus getPropertyDataSize (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size) = 0;
    virtual OSStatus getPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size, void* data) = 0;
    virtual OSStatus setPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data) = 0;
    virtual OSStatus addPropertyListener (AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerProc listener, void* clientData) = 0;
    virtual OSStatus removePropertyListener (AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerProc listener, void* clientData) = 0;
    virtual OSStatus createIOProcID (AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID& out) = 0;
    virtual OSStatus destroyIOProcID (AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual OSStatus startDevice (AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual OSStatus stopDevice (AudioObjectID device, AudioDeviceIOProcID proc) = 0;
};

/** The simulated hardware (SimulatedHardware.h): what the calls reach unless a process chose
    another kind. */
HardwareBackend& simulatedBackend();

/** Makes the calls reach this kind of hardware from now on (it lives to the end of the
    process). */
void useBackend (HardwareBackend& backend);

// Property values handed out the way the calls hand them out.

template <typename T>
OSStatus deliver (const T& value, UInt32& ioSize, void* out)
{
    if (ioSize < sizeof (T))
        return kAudioHardwareBadPropertySizeError;
    std::memcpy (out, &value, sizeof (T));
    ioSize = sizeof (T);
    return kAudioHardwareNoError;
}

/** As many whole values as fit. */
template <typename T>
OSStatus deliverArray (const std::vector<T>& values, UInt32& ioSize, void* out)
{
    const size_t n = std::min (values.size(), size_t (ioSize) / sizeof (T));
    if (n > 0)
        std::memcpy (out, values.data(), n * sizeof (T));
    ioSize = static_cast<UInt32> (n * sizeof (T));
    return kAudioHardwareNoError;
}

/** All of the bytes, or a size error. */
inline OSStatus deliverBytes (const std::vector<unsigned char>& bytes, UInt32& ioSize, void* out)
{
    if (ioSize < bytes.size())
        return kAudioHardwareBadPropertySizeError;
    std::memcpy (out, bytes.data(), bytes.size());
    ioSize = static_cast<UInt32> (bytes.size());
    return kAudioHardwareNoError;
}

/** A stream configuration: a buffer list with these channels per buffer (none: the count
    alone). */
inline std::vector<unsigned char> bufferListBytes (const std::vector<UInt32>& channelsPerBuffer)
{
    const auto n = static_cast<UInt32> (channelsPerBuffer.size());
    std::vector<unsigned char> bytes (AudioBufferListSize (n), 0);
    auto* list = reinterpret_cast<AudioBufferList*> (bytes.data());
    list->mNumberBuffers = n;
    for (UInt32 i = 0; i < n; ++i)
        list->mBuffers[i].mNumberChannels = channelsPerBuffer[i];
    if (n == 0)
        bytes.resize (sizeof (UInt32));
    return bytes;
}

/** The system object's UID translation: the CFString in the translation's input, looked up,
    the device (or kAudioObjectUnknown) in its output. */
inline OSStatus translateUID (UInt32& ioSize, void* data, const std::function<AudioObjectID (const std::string&)>& lookup)
{
    if (ioSize < sizeof (AudioValueTranslation))
        return kAudioHardwareBadPropertySizeError;
    auto* t = static_cast<AudioValueTranslation*> (data);
    if (t->mInputData == nullptr || t->mInputDataSize < sizeof (CFStringRef) || t->mOutputData == nullptr
        || t->mOutputDataSize < sizeof (AudioObjectID))
        return kAudioHardwareBadPropertySizeError;
    CFStringRef uid = *static_cast<CFStringRef*> (t->mInputData);
    const char* text = uid != nullptr ? CFStringGetCStringPtr (uid, kCFStringEncodingUTF8) : nullptr;
    *static_cast<AudioObjectID*> (t->mOutputData) = text != nullptr ? lookup (text) : kAudioObjectUnknown;
    return kAudioHardwareNoError;
}

/** Jobs run one after another on a thread of their own ("hal.notify", started with the first
    job), each at its time. */
class Notifier
{
public:
    Notifier();
    ~Notifier();
    Notifier (const Notifier&) = delete;
    Notifier& operator= (const Notifier&) = delete;

    void post (std::function<void()> job, std::chrono::steady_clock::duration delay = {});
    /** Starts the thread now (it inherits the calling thread's signal mask). */
    void start();

private:
    struct Job
    {
        std::chrono::steady_clock::time_point due;
        std::function<void()> work;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

/** Property listeners and their calls: a change is told on the notification thread to every
    listener of the object's property (or of every property) still registered when its turn
    comes. Removing a listener does not wait for a call of it that is under way. */
class ListenerRegistry
{
public:
    OSStatus add (AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyListenerProc proc, void* clientData);
    OSStatus remove (AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyListenerProc proc, void* clientData);
    size_t count (AudioObjectID object) const;
    void notify (AudioObjectID object, AudioObjectPropertySelector selector);
    Notifier& notifier() noexcept { return notifier_; }

private:
    struct Listener
    {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyListenerProc proc;
        void* clientData;
    };
    bool registered (const Listener& l) const;

    mutable std::mutex mutex_;
    std::vector<Listener> listeners_;
    Notifier notifier_;
};
} // namespace zv::coreaudio
