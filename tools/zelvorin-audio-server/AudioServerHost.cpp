/*
 * Loads a plug-in library, brings up its driver through the plug-in's COM-style interface and then
 * plays the host: reading properties, running output cycles and applying configuration changes.
 * start must succeed before the property, format or I/O methods are used, since they call through
 * driver_ unchecked. Requests from the driver go from the host callback into changes_, and the
 * configuration thread takes them out one by one. Two mutexes divide the work: changeMutex_ guards
 * the queue, the observer and the stop flag, while cycleMutex_ keeps a cycle, a change and the
 * stopping of I/O apart.
 */
#include "tools/zelvorin-audio-server/AudioServerHost.h"

#include <cstring>
#include <dlfcn.h>

namespace zv::audioserver
{
namespace
{
AudioObjectPropertyAddress address (AudioObjectPropertySelector selector, AudioObjectPropertyScope scope)
{
    return { selector, scope, kAudioObjectPropertyElementMain };
}
} // namespace

AudioServerHost::Factory AudioServerHost::loadFactory (const std::string& libraryPath, std::string& error)
{
    // RTLD_NOW makes unresolved symbols fail here, with a message, instead of at some later call
    // into the driver.
    void* library = dlopen (libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        // dlerror may return null, which must not be appended to a string.
        const char* why = dlerror();
        error = "cannot load " + libraryPath + ": " + (why != nullptr ? why : "unknown error");
        return nullptr;
    }
    auto factory = reinterpret_cast<Factory> (dlsym (library, "ZelvorinDriverCreate"));
    if (factory == nullptr)
        error = libraryPath + " exports no ZelvorinDriverCreate";
    return factory;
}

AudioServerHost::AudioServerHost (Factory factory) : factory_ (factory)
{
    host_.table.PropertiesChanged = &hostPropertiesChanged;
    host_.table.CopyFromStorage = &hostCopyFromStorage;
    host_.table.WriteToStorage = &hostWriteToStorage;
    host_.table.DeleteFromStorage = &hostDeleteFromStorage;
    host_.table.RequestDeviceConfigurationChange = &hostRequestConfigurationChange;
    // The driver is handed only a pointer to host_. As table is the first member, that same
    // address leads back to self in hostRequestConfigurationChange.
    host_.self = this;
    // Started last, once the host table is filled. The thread sleeps until a request arrives or
    // the destructor sets stopping_.
    changeThread_ = std::thread ([this] { configurationThread(); });
}

AudioServerHost::~AudioServerHost()
{
    stopIO();
    if (driver_ != nullptr && device_ != 0)
        (*driver_)->RemoveDeviceClient (driver_, device_, &client_);
    {
        // Setting the flag under the mutex means the thread cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> lock (changeMutex_);
        stopping_ = true;
    }
    changeWake_.notify_all();
    // After the join changes_ has no other reader, and stopping_ makes further requests fail, so
    // the loop below can walk the queue without the lock.
    changeThread_.join();
    // Changes the driver asked for and nobody carried out are aborted (their records freed).
    for (auto& [action, info] : changes_)
        if (driver_ != nullptr)
            (*driver_)->AbortDeviceConfigurationChange (driver_, device_, action, info);
    if (driver_ != nullptr)
        (*driver_)->Release (driver_);
}

bool AudioServerHost::start (std::string& error)
{
    if (factory_ == nullptr)
    {
        error = "no factory";
        return false;
    }
    void* created = factory_ (nullptr, kAudioServerPlugInTypeUUID);
    if (created == nullptr)
    {
        error = "the factory returned no driver";
        return false;
    }
    auto* unknown = static_cast<AudioServerPlugInDriverRef> (created);
    void* driverInterface = nullptr;
    if ((*unknown)->QueryInterface (unknown, CFUUIDGetUUIDBytes (kAudioServerPlugInDriverInterfaceUUID), &driverInterface) != S_OK
        || driverInterface == nullptr)
    {
        (*unknown)->Release (unknown);
        error = "the driver has no audio-server driver interface";
        return false;
    }
    (*unknown)->Release (unknown);   // the query's reference stays
    // Stored before Initialize, so that when a later step fails the destructor still releases the
    // driver.
    driver_ = static_cast<AudioServerPlugInDriverRef> (driverInterface);

    if (const OSStatus status = (*driver_)->Initialize (driver_, reinterpret_cast<AudioServerPlugInHostRef> (&host_));
        status != kAudioHardwareNoError)
    {
        error = "Initialize failed: " + std::to_string (status);
        return false;
    }

    const auto devices = getArray<AudioObjectID> (kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList);
    if (devices.empty())
    {
        error = "the plug-in publishes no device";
        return false;
    }
    device_ = devices.front();
    const auto streams = getArray<AudioObjectID> (device_, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
    if (streams.empty())
    {
        error = "the device has no output stream";
        return false;
    }
    stream_ = streams.front();

    client_.mClientID = 1;
    client_.mProcessID = 0;
    client_.mIsNativeEndian = true;
    client_.mBundleID = nullptr;
    (*driver_)->AddDeviceClient (driver_, device_, &client_);
    // Gives streamFormat a value from the start; otherwise it would be filled only after the first
    // configuration change.
    refreshFormat();
    return true;
}

// Asks for the size first, then for the data, and trims the buffer to what was written: a size of
// 16 with 8 bytes delivered leaves 8 in out. If the size query fails, out is left as it was.
OSStatus AudioServerHost::getData (AudioObjectID object, AudioObjectPropertySelector selector, std::vector<unsigned char>& out,
                                   AudioObjectPropertyScope scope, UInt32 qualifierSize, const void* qualifier) const
{
    const auto a = address (selector, scope);
    UInt32 size = 0;
    OSStatus status = (*driver_)->GetPropertyDataSize (driver_, object, 0, &a, qualifierSize, qualifier, &size);
    if (status != kAudioHardwareNoError)
        return status;
    out.assign (size, 0);
    UInt32 got = size;
    status = (*driver_)->GetPropertyData (driver_, object, 0, &a, qualifierSize, qualifier, size, &got, out.data());
    out.resize (got);
    return status;
}

std::string AudioServerHost::getText (AudioObjectID object, AudioObjectPropertySelector selector) const
{
    // The property's bytes are the object reference itself. This method owns that reference and
    // releases it at the end.
    CFTypeRef value = nullptr;
    if (! get (object, selector, value) || value == nullptr)
        return {};
    std::string text;
    if (selector == kAudioDevicePropertyIcon)
    {
        // The icon is a URL, so its string is a second object with a release of its own.
        CFStringRef s = CFURLCopyString (static_cast<CFURLRef> (value));
        text = CFStringGetCStringPtr (s, kCFStringEncodingUTF8);
        CFRelease (s);
    }
    else if (const char* p = CFStringGetCStringPtr (static_cast<CFStringRef> (value), kCFStringEncodingUTF8))
    {
        text = p;
    }
    CFRelease (value);
    return text;
}

OSStatus AudioServerHost::set (AudioObjectID object, AudioObjectPropertySelector selector, const void* data, UInt32 size,
                               AudioObjectPropertyScope scope)
{
    const auto a = address (selector, scope);
    return (*driver_)->SetPropertyData (driver_, object, 0, &a, 0, nullptr, size, data);
}

void AudioServerHost::refreshFormat()
{
    AudioStreamBasicDescription f {};
    // A failed read keeps the last known format.
    if (get (stream_, kAudioStreamPropertyPhysicalFormat, f))
        format_.Store (f);
}

// Polls every 5 ms. The test comes before the deadline check, so it runs at least once even with a
// zero timeout, and a format that arrives during the last sleep still counts.
bool AudioServerHost::waitForFormat (const std::function<bool (const AudioStreamBasicDescription&)>& test,
                                     std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! test (streamFormat()))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

void AudioServerHost::onConfigurationChanged (std::function<void (const AudioStreamBasicDescription&)> observer)
{
    // Replacing the observer does not wait for a call in progress: the thread works on a copy, so
    // the old one may still be running when this returns.
    std::lock_guard<std::mutex> lock (changeMutex_);
    observer_ = std::move (observer);
}

bool AudioServerHost::startIO()
{
    if (ioRunning_)
        return true;
    ioRunning_ = (*driver_)->StartIO (driver_, device_, client_.mClientID) == kAudioHardwareNoError;
    return ioRunning_;
}

void AudioServerHost::stopIO()
{
    if (! ioRunning_)
        return;
    // Waits for a running cycle to end, so StopIO never falls between its operations.
    std::lock_guard<std::mutex> lock (cycleMutex_);
    (*driver_)->StopIO (driver_, device_, client_.mClientID);
    ioRunning_ = false;
}

// The caller must hold cycleMutex_, which also guards the counter and the sample time.
void AudioServerHost::cycleLocked (float* mix, UInt32 frames)
{
    AudioServerPlugInIOCycleInfo info {};
    info.mIOCycleCounter = ++cycleCounter_;
    info.mNominalIOBufferFrameSize = frames;
    info.mCurrentTime.mSampleTime = sampleTime_;
    info.mOutputTime.mSampleTime = sampleTime_;
    // The time advances by the frames handled: two cycles of 512 carry counters 1 and 2 and sample
    // times 0 and 512.
    sampleTime_ += frames;

    // The order matters: both operations get the same buffer, so the write sees what the
    // processing left there.
    for (UInt32 operation : { UInt32 (kAudioServerPlugInIOOperationProcessMix), UInt32 (kAudioServerPlugInIOOperationWriteMix) })
    {
        Boolean willDo = false, inPlace = true;
        (*driver_)->WillDoIOOperation (driver_, device_, client_.mClientID, operation, &willDo, &inPlace);
        if (! willDo)
            continue;
        (*driver_)->BeginIOOperation (driver_, device_, client_.mClientID, operation, frames, &info);
        (*driver_)->DoIOOperation (driver_, device_, stream_, client_.mClientID, operation, frames, &info, mix, nullptr);
        (*driver_)->EndIOOperation (driver_, device_, client_.mClientID, operation, frames, &info);
    }
}

void AudioServerHost::runCycle (float* mix, UInt32 frames)
{
    std::lock_guard<std::mutex> lock (cycleMutex_);
    cycleLocked (mix, frames);
}

bool AudioServerHost::tryRunCycle (float* mix, UInt32 frames)
{
    // Fails as well while another cycle or stopIO holds the mutex. A skipped cycle advances
    // neither the counter nor the sample time.
    std::unique_lock<std::mutex> lock (cycleMutex_, std::try_to_lock);
    if (! lock.owns_lock())
        return false;
    cycleLocked (mix, frames);
    return true;
}

void AudioServerHost::configurationThread()
{
    std::unique_lock<std::mutex> lock (changeMutex_);
    for (;;)
    {
        changeWake_.wait (lock, [this] { return stopping_ || ! changes_.empty(); });
        // Tested before the queue, so requests still waiting at shutdown are left for the
        // destructor to abort.
        if (stopping_)
            return;
        const auto [action, info] = changes_.front();
        changes_.pop_front();
        // Released during the change, so the driver can queue another request from inside it
        // without deadlock.
        lock.unlock();
        {
            std::lock_guard<std::mutex> cycle (cycleMutex_);   // between two I/O cycles
            (*driver_)->PerformDeviceConfigurationChange (driver_, device_, action, info);
            // Still under cycleMutex_, so no cycle runs between the change and the update of the
            // stored format.
            refreshFormat();
        }
        lock.lock();
        if (observer_)
        {
            // Copied so that it can be called with no lock held; the observer may then replace
            // itself or run a cycle.
            auto observer = observer_;
            const auto format = streamFormat();
            lock.unlock();
            observer (format);
            lock.lock();
        }
    }
}

OSStatus AudioServerHost::hostPropertiesChanged (AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*)
{
    return kAudioHardwareNoError;
}

OSStatus AudioServerHost::hostCopyFromStorage (AudioServerPlugInHostRef, CFStringRef, CFTypeRef* outData)
{
    // Reports every key as absent, with the output cleared so the driver finds no stale pointer.
    if (outData != nullptr)
        *outData = nullptr;
    return kAudioHardwareUnknownPropertyError;
}

OSStatus AudioServerHost::hostWriteToStorage (AudioServerPlugInHostRef, CFStringRef, CFTypeRef)
{
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus AudioServerHost::hostDeleteFromStorage (AudioServerPlugInHostRef, CFStringRef)
{
    return kAudioHardwareUnsupportedOperationError;
}

// Only queues the request and returns, so success means accepted, not carried out.
OSStatus AudioServerHost::hostRequestConfigurationChange (AudioServerPlugInHostRef host, AudioObjectID, UInt64 action, void* info)
{
    auto* self = reinterpret_cast<const HostTable*> (host)->self;
    {
        std::lock_guard<std::mutex> lock (self->changeMutex_);
        if (self->stopping_)
            return kAudioHardwareNotRunningError;
        self->changes_.emplace_back (action, info);
    }
    self->changeWake_.notify_all();
    return kAudioHardwareNoError;
}
} // namespace zv::audioserver
