/*
 * Implements a virtual audio device for the macOS audio server: it answers property reads, keeps
 * clients, streams and controls, and passes the samples of an I/O cycle to a handler. Changes to
 * streams, controls and rates travel as closures through RequestConfigurationChange, which runs
 * them at once when there is no host and otherwise gives them to the server, to come back through
 * PerformConfigurationChange or AbortConfigurationChange. Because streams_ changes inside such
 * closures, the I/O methods walk it without a lock. StartIO sets the anchor time from which
 * GetZeroTimeStamp derives the device clock.
 */
#include "platform/aspl/Device.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace aspl
{
namespace
{
// Gives monotonic time in nanoseconds, so setting the wall clock does not disturb the device
// clock. StartIO and GetZeroTimeStamp must both use it, since their values are subtracted.
UInt64 hostTimeNow() noexcept
{
    timespec ts {};
    clock_gettime (CLOCK_MONOTONIC, &ts);
    return UInt64 (ts.tv_sec) * 1000000000ull + UInt64 (ts.tv_nsec);
}

bool rateIsListed (Float64 rate, const std::vector<AudioValueRange>& ranges)
{
    for (const auto& r : ranges)
        if (rate >= r.mMinimum - 0.5 && rate <= r.mMaximum + 0.5)
            return true;
    return false;
}
} // namespace

// availableRates_ starts empty, which SetNominalSampleRateAsync takes as no restriction on the
// rate.
Device::Device (std::shared_ptr<const Context> context, const DeviceParameters& params)
    : Object (std::move (context), kAudioDeviceClassID, kAudioObjectClassID), params_ (params), sampleRate_ (params.SampleRate)
{
}

Device::~Device() = default;

// Passes the call to Object unchanged; the device's own rules for writes are in IsWritableProperty
// and WriteProperty.
OSStatus Device::SetPropertyData (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierDataSize, const void* qualifierData, UInt32 inDataSize, const void* inData)
{
    return Object::SetPropertyData (objectID, clientPID, address, qualifierDataSize, qualifierData, inDataSize, inData);
}

Float64 Device::GetNominalSampleRate() const
{
    // Relaxed order is enough because the rate is a single value and no other data is published
    // through it.
    return sampleRate_.load (std::memory_order_relaxed);
}

// Checks the rate against the list when asked, then leaves the switch to a configuration change,
// so the old rate may still be reported after this returns.
OSStatus Device::SetNominalSampleRateAsync (Float64 rate)
{
    {
        // The lock ends before the request, because without a host the change runs inside that
        // call.
        std::lock_guard<std::mutex> lock (objectMutex_);
        if (! availableRates_.empty() && ! rateIsListed (rate, availableRates_))
            return kAudioDeviceUnsupportedFormatError;
    }
    return RequestConfigurationChange ([this, rate] { SetNominalSampleRateImpl (rate); });
}

OSStatus Device::SetNominalSampleRateImpl (Float64 rate)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (! (rate > 0.0))
        return kAudioDeviceUnsupportedFormatError;
    // The rate is stored before the streams are told, so a stream that reports back through
    // OnStreamSampleRateChanged finds it unchanged and causes no second notification.
    sampleRate_.store (rate, std::memory_order_relaxed);
    for (const auto& stream : streams_)
        stream->SetSampleRateImpl (rate);
    NotifyPropertyChanged (kAudioDevicePropertyNominalSampleRate);
    return kAudioHardwareNoError;
}

// The exchange stores the new rate and yields the old one in a single step, so a report of the
// rate already in force stays silent.
void Device::OnStreamSampleRateChanged (Float64 rate)
{
    if (sampleRate_.exchange (rate, std::memory_order_relaxed) != rate)
        NotifyPropertyChanged (kAudioDevicePropertyNominalSampleRate);
}

// Returns a copy made under the lock, so the caller can walk it while a configuration change
// replaces the list.
std::vector<AudioValueRange> Device::GetAvailableSampleRates() const
{
    std::lock_guard<std::mutex> lock (objectMutex_);
    return availableRates_;
}

// Replaces the whole list; the current nominal rate is not checked against it or altered.
OSStatus Device::SetAvailableSampleRatesAsync (std::vector<AudioValueRange> rates)
{
    return RequestConfigurationChange ([this, rates = std::move (rates)] {
        {
            // Released before the notification: the mutex is not recursive, and a reader reacting
            // on this thread would lock it again in GetAvailableSampleRates.
            std::lock_guard<std::mutex> lock (objectMutex_);
            availableRates_ = rates;
        }
        NotifyPropertyChanged (kAudioDevicePropertyAvailableNominalSampleRates);
    });
}

// Needs a device already owned by a shared_ptr, because shared_from_this throws otherwise; it
// therefore cannot be called from a constructor. With a host, the returned stream joins the device
// later, when the change is performed.
std::shared_ptr<Stream> Device::AddStreamAsync (const StreamParameters& params)
{
    auto stream = std::make_shared<Stream> (GetContext(), std::static_pointer_cast<Device> (shared_from_this()), params);
    AddStreamAsync (stream);
    return stream;
}

OSStatus Device::AddStreamAsync (std::shared_ptr<Stream> stream)
{
    // A null stream is refused here, before the closure that dereferences it is queued.
    if (! stream)
        return kAudioHardwareIllegalOperationError;
    // The closure holds its own shared_ptr, which keeps the stream alive until the change has run
    // or been dropped.
    return RequestConfigurationChange ([this, stream] {
        {
            std::lock_guard<std::mutex> lock (objectMutex_);
            streams_.push_back (stream);
        }
        // Both registrations are needed: I/O finds the stream in streams_, while the streams
        // property is answered from the owned objects. The inherited mutex is released before
        // Object's method is called.
        AddOwnedObject (stream, stream->GetDirection());
        NotifyPropertyChanged (kAudioDevicePropertyStreams);
    });
}

// Works like AddStreamAsync: the control is returned at once, but enters controls_ and the owned
// objects when the change runs.
std::shared_ptr<MuteControl> Device::AddMuteControlAsync (AudioObjectPropertyScope scope)
{
    auto control = std::make_shared<MuteControl> (GetContext(), scope);
    RequestConfigurationChange ([this, control] {
        {
            std::lock_guard<std::mutex> lock (objectMutex_);
            controls_.push_back (control);
        }
        AddOwnedObject (control, control->GetScope());
        NotifyPropertyChanged (kAudioObjectPropertyControlList);
    });
    return control;
}

// The index counts streams of one direction, not positions in streams_. It returns null when there
// are too few.
std::shared_ptr<Stream> Device::GetStreamByIndex (AudioObjectPropertyScope direction, UInt32 index) const
{
    std::lock_guard<std::mutex> lock (objectMutex_);
    // The counter advances just for a matching direction, as && stops early. With output, input,
    // output and index 1, the first output compares 0 and raises n to 1, the input is skipped, and
    // the second output matches.
    UInt32 n = 0;
    for (const auto& s : streams_)
        if (s->GetDirection() == direction && n++ == index)
            return s;
    return nullptr;
}

std::shared_ptr<Stream> Device::GetStreamByID (AudioObjectID id) const
{
    std::lock_guard<std::mutex> lock (objectMutex_);
    for (const auto& s : streams_)
        if (s->GetID() == id)
            return s;
    return nullptr;
}

// Passing null removes the handler, and DoIOOperation then skips its callbacks.
void Device::SetIOHandler (std::shared_ptr<IORequestHandler> handler)
{
    ioHandler_ = std::move (handler);
    // The release store pairs with the acquire load in GetIOHandler, so a thread that sees the
    // pointer also sees the handler's earlier initialisation. The raw pointer does not own the
    // handler; ioHandler_ does.
    ioHandlerRaw_.store (ioHandler_.get(), std::memory_order_release);
}

OSStatus Device::AddClient (const AudioServerPlugInClientInfo* info)
{
    if (info == nullptr)
        return kAudioHardwareIllegalOperationError;
    auto client = std::make_shared<Client>();
    client->ClientID = info->mClientID;
    client->ProcessID = info->mProcessID;
    client->IsNativeEndian = info->mIsNativeEndian != 0;
    // The bundle ID may be absent, and CFStringGetCStringPtr may return null for a string it
    // cannot expose directly; the client is added in either case with BundleID left at its
    // default.
    if (info->mBundleID != nullptr)
        if (const char* text = CFStringGetCStringPtr (info->mBundleID, kCFStringEncodingUTF8))
            client->BundleID = text;
    // Taken after the client is built, to keep the hold short: FindClient gives up rather than
    // wait for this mutex.
    std::lock_guard<std::mutex> lock (clientMutex_);
    clients_.push_back (std::move (client));
    return kAudioHardwareNoError;
}

// Removes the entries with this client ID. An unknown ID changes nothing and still succeeds.
OSStatus Device::RemoveClient (const AudioServerPlugInClientInfo* info)
{
    if (info == nullptr)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock (clientMutex_);
    clients_.erase (std::remove_if (clients_.begin(), clients_.end(),
                                    [info] (const auto& c) { return c->ClientID == info->mClientID; }),
                    clients_.end());
    return kAudioHardwareNoError;
}

// Looks up a client without blocking the I/O thread. Null means either an unknown ID or a mutex
// held elsewhere at that moment, so handlers must accept a null client.
std::shared_ptr<Client> Device::FindClient (UInt32 clientID) const noexcept
{
    std::unique_lock<std::mutex> lock (clientMutex_, std::try_to_lock);
    if (! lock.owns_lock())
        return nullptr;
    for (const auto& c : clients_)
        if (c->ClientID == clientID)
            return c;
    return nullptr;
}

// Counts starts without tracking which client made them, so starts and stops must balance.
OSStatus Device::StartIO (UInt32)
{
    // fetch_add returns the count before the call, so zero marks the first start. Later starts
    // keep the anchor, and the clock of the running device does not jump.
    if (ioClients_.fetch_add (1) == 0)
    {
        anchorHostTime_.store (hostTimeNow());
        NotifyPropertyChanged (kAudioDevicePropertyDeviceIsRunning);
    }
    return kAudioHardwareNoError;
}

// Takes one start back and refuses to go below zero. From a count of 2, the first stop leaves 1
// silently, the second leaves 0 and notifies, and a third returns kAudioHardwareNotRunningError.
OSStatus Device::StopIO (UInt32)
{
    int running = ioClients_.load();
    // A failed exchange reloads running, so the test against zero is repeated on the fresh count.
    // On success running keeps the value before the decrement.
    while (running > 0 && ! ioClients_.compare_exchange_weak (running, running - 1))
    {
    }
    if (running <= 0)
        return kAudioHardwareNotRunningError;
    if (running == 1)
        NotifyPropertyChanged (kAudioDevicePropertyDeviceIsRunning);
    return kAudioHardwareNoError;
}

// Reports the latest period boundary that has passed, not the present moment. At 48000 Hz with a
// period of 48000 frames and 2.5 seconds since the anchor, 120000 frames have elapsed, which is 2
// whole periods: sample time 96000, host time anchor plus 2000000000.
OSStatus Device::GetZeroTimeStamp (UInt32, Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed)
{
    if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr)
        return kAudioHardwareIllegalOperationError;
    // The getter is virtual, so a rate that is not positive is replaced before it is used as a
    // divisor.
    const Float64 rate = GetNominalSampleRate() > 0.0 ? GetNominalSampleRate() : 48000.0;
    // This fallback must agree with the kAudioDevicePropertyZeroTimeStampPeriod case in
    // ReadProperty, since the server expects time stamps spaced by the period it was told.
    const Float64 period = params_.ZeroTimeStampPeriod != 0 ? Float64 (params_.ZeroTimeStampPeriod) : std::floor (rate);
    const UInt64 anchor = anchorHostTime_.load (std::memory_order_relaxed);
    const Float64 elapsedFrames = Float64 (hostTimeNow() - anchor) * rate / 1e9;
    const Float64 periods = std::floor (elapsedFrames / period);
    *outSampleTime = periods * period;
    *outHostTime = anchor + UInt64 (periods * period / rate * 1e9);
    *outSeed = 1;
    return kAudioHardwareNoError;
}

// Tells the server which steps of a cycle to send to DoIOOperation. With mixing disabled, both mix
// steps are declined and output reaches the handler through the per-client ProcessOutput step.
OSStatus Device::WillDoIOOperation (UInt32, UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace)
{
    bool hasInput = false, hasOutput = false;
    // The conditional picks which flag to set; a direction other than input counts as output.
    for (const auto& s : streams_)
        (s->GetDirection() == kAudioObjectPropertyScopeInput ? hasInput : hasOutput) = true;

    bool willDo = false;
    switch (operationID)
    {
        case kAudioServerPlugInIOOperationReadInput:
        case kAudioServerPlugInIOOperationProcessInput: willDo = hasInput; break;
        case kAudioServerPlugInIOOperationProcessOutput: willDo = hasOutput; break;
        case kAudioServerPlugInIOOperationProcessMix:
        case kAudioServerPlugInIOOperationWriteMix: willDo = hasOutput && params_.EnableMixing; break;
        default: break;
    }
    if (outWillDo != nullptr)
        *outWillDo = willDo;
    // Processing uses the main buffer alone, which is why DoIOOperation ignores its secondary
    // buffer.
    if (outWillDoInPlace != nullptr)
        *outWillDoInPlace = true;
    return kAudioHardwareNoError;
}

// No work is needed around an operation, but the server's call must still succeed; a subclass can
// override this and EndIOOperation.
OSStatus Device::BeginIOOperation (UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*)
{
    return kAudioHardwareNoError;
}

OSStatus Device::EndIOOperation (UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*)
{
    return kAudioHardwareNoError;
}

OSStatus Device::DoIOOperation (AudioObjectID streamID, UInt32 clientID, UInt32 operationID, UInt32 frames,
                                const AudioServerPlugInIOCycleInfo* info, void* mainBuffer, void*)
{
    // Points at the entry in streams_ instead of copying the shared_ptr, which avoids reference
    // counting on the I/O thread. It stays valid because streams_ is not changed during a cycle.
    const std::shared_ptr<Stream>* stream = nullptr;
    for (const auto& s : streams_)
        if (s->GetID() == streamID)
            stream = &s;
    if (stream == nullptr)
        return kAudioHardwareBadStreamError;

    IORequestHandler* handler = GetIOHandler();
    const AudioStreamBasicDescription format = (*stream)->GetPhysicalFormat();
    const UInt32 channels = format.mChannelsPerFrame;
    // For example, 512 frames of stereo Float32 at 8 bytes a frame give 4096 bytes.
    const UInt32 bytes = frames * format.mBytesPerFrame;
    const Float64 zero = info != nullptr ? info->mCurrentTime.mSampleTime : 0.0;
    // Input steps are stamped with the cycle's input time and the others with its output time;
    // without cycle information both times are zero.
    const Float64 timestamp = info != nullptr
        ? (operationID == kAudioServerPlugInIOOperationReadInput || operationID == kAudioServerPlugInIOOperationProcessInput
               ? info->mInputTime.mSampleTime
               : info->mOutputTime.mSampleTime)
        : 0.0;
    // The process steps treat the buffer as Float32 samples, while ReadInput and WriteMix hand it
    // over as raw bytes sized by the physical format.
    auto* floats = static_cast<Float32*> (mainBuffer);

    switch (operationID)
    {
        case kAudioServerPlugInIOOperationReadInput:
            if (handler != nullptr)
                handler->OnReadClientInput (FindClient (clientID), *stream, zero, timestamp, mainBuffer, bytes);
            break;
        case kAudioServerPlugInIOOperationProcessInput:
            if (handler != nullptr)
                handler->OnProcessClientInput (FindClient (clientID), *stream, zero, timestamp, floats, frames, channels);
            break;
        case kAudioServerPlugInIOOperationProcessOutput:
            if (handler != nullptr)
                handler->OnProcessClientOutput (FindClient (clientID), *stream, zero, timestamp, floats, frames, channels);
            break;
        // The stream's own processing comes first and runs even without a handler, so the handler
        // receives samples that already include it. Mixed steps have no single client, hence no
        // FindClient.
        case kAudioServerPlugInIOOperationProcessMix:
            (*stream)->ApplyProcessing (floats, frames, channels);
            if (handler != nullptr)
                handler->OnProcessMixedOutput (*stream, zero, timestamp, floats, frames, channels);
            break;
        case kAudioServerPlugInIOOperationWriteMix:
            if (handler != nullptr)
                handler->OnWriteMixedOutput (*stream, zero, timestamp, mainBuffer, bytes);
            break;
        default: break;
    }
    return kAudioHardwareNoError;
}

// Callers must not hold objectMutex_, because the change may run inside this call and several
// changes lock it.
OSStatus Device::RequestConfigurationChange (std::function<void()> change)
{
    AudioServerPlugInHostRef host = GetContext()->GetHost();
    if (host == nullptr || host->RequestDeviceConfigurationChange == nullptr)
    {
        change();
        return kAudioHardwareNoError;
    }
    // The host carries the closure as a plain pointer, so it lives on the heap. Once the request
    // is accepted, Perform or Abort frees it; if it is refused, neither follows and it is freed
    // here.
    auto* job = new std::function<void()> (std::move (change));
    const OSStatus status = host->RequestDeviceConfigurationChange (host, GetID(), 0, job);
    if (status != kAudioHardwareNoError)
        delete job;
    return status;
}

// Runs the closure made by RequestConfigurationChange and then frees it, so the same pointer must
// not be passed twice.
OSStatus Device::PerformConfigurationChange (UInt64, void* changeInfo)
{
    auto* job = static_cast<std::function<void()>*> (changeInfo);
    if (job == nullptr)
        return kAudioHardwareIllegalOperationError;
    (*job)();
    delete job;
    return kAudioHardwareNoError;
}

// Drops the change without running it; deleting a null pointer does nothing.
OSStatus Device::AbortConfigurationChange (UInt64, void* changeInfo)
{
    delete static_cast<std::function<void()>*> (changeInfo);
    return kAudioHardwareNoError;
}

// Builds an AudioBufferList with one buffer per stream of the scope: two stereo outputs give two
// buffers of 2 channels each.
std::vector<UInt8> Device::StreamConfiguration (AudioObjectPropertyScope scope) const
{
    // The streams are copied under the lock and asked for their formats after it is released, so
    // no stream code runs while the mutex is held.
    std::vector<std::shared_ptr<Stream>> matching;
    {
        std::lock_guard<std::mutex> lock (objectMutex_);
        for (const auto& s : streams_)
            if (s->GetDirection() == scope)
                matching.push_back (s);
    }
    // The zero fill leaves the data pointers null and the byte sizes zero, as the list describes a
    // layout and carries no audio.
    std::vector<UInt8> bytes (AudioBufferListSize (UInt32 (matching.size())), 0);
    auto* list = reinterpret_cast<AudioBufferList*> (bytes.data());
    list->mNumberBuffers = UInt32 (matching.size());
    for (size_t i = 0; i < matching.size(); ++i)
        list->mBuffers[i].mNumberChannels = matching[i]->GetPhysicalFormat().mChannelsPerFrame;
    return bytes;
}

// Answers the device's own selectors and leaves the rest to Object.
OSStatus Device::ReadProperty (const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize, const void* qualifierData,
                               PropertyWriter& out) const
{
    switch (address.mSelector)
    {
        case kAudioObjectPropertyName: return out.String (params_.Name);
        case kAudioObjectPropertyManufacturer: return out.String (params_.Manufacturer);
        case kAudioDevicePropertyDeviceUID: return out.String (params_.DeviceUID);
        case kAudioDevicePropertyModelUID: return out.String (params_.ModelUID);
        case kAudioObjectPropertySerialNumber: return out.String (params_.SerialNumber);
        case kAudioObjectPropertyFirmwareVersion: return out.String (params_.FirmwareVersion);
        case kAudioDevicePropertyIcon:
            // Without an icon the property is reported as unknown instead of returning a URL made
            // from nothing.
            if (params_.IconURL.empty())
                return kAudioHardwareUnknownPropertyError;
            return out.Url (params_.IconURL);
        case kAudioDevicePropertyConfigurationApplication: return out.String (params_.ConfigurationApplicationBundleID);
        case kAudioDevicePropertyTransportType: return out.Value<UInt32> (kAudioDeviceTransportTypeVirtual);
        case kAudioDevicePropertyRelatedDevices: return out.Array (std::vector<AudioObjectID> { GetID() });
        case kAudioDevicePropertyClockDomain: return out.Value<UInt32> (params_.ClockDomain);
        case kAudioDevicePropertyDeviceIsAlive: return out.Value<UInt32> (1);
        case kAudioDevicePropertyDeviceIsRunning: return out.Value<UInt32> (IsRunning() ? 1u : 0u);
        case kAudioDevicePropertyDeviceCanBeDefaultDevice: return out.Value<UInt32> (params_.CanBeDefault ? 1u : 0u);
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
            return out.Value<UInt32> (params_.CanBeDefaultForSystemSounds ? 1u : 0u);
        case kAudioDevicePropertyLatency: return out.Value<UInt32> (params_.Latency);
        case kAudioDevicePropertySafetyOffset: return out.Value<UInt32> (params_.SafetyOffset);
        case kAudioDevicePropertyStreams: return out.Array (GetOwnedObjectIDs (address.mScope, kAudioStreamClassID));
        case kAudioObjectPropertyControlList:
        {
            std::vector<AudioObjectID> ids;
            std::lock_guard<std::mutex> lock (objectMutex_);
            // Global and wildcard scopes match the whole list; another scope matches controls of
            // that scope.
            for (const auto& c : controls_)
                if (address.mScope == kAudioObjectPropertyScopeGlobal || address.mScope == kAudioObjectPropertyScopeWildcard
                    || c->GetScope() == address.mScope)
                    ids.push_back (c->GetID());
            return out.Array (ids);
        }
        case kAudioDevicePropertyNominalSampleRate: return out.Value<Float64> (GetNominalSampleRate());
        case kAudioDevicePropertyAvailableNominalSampleRates: return out.Array (GetAvailableSampleRates());
        case kAudioDevicePropertyIsHidden: return out.Value<UInt32> (0);
        case kAudioDevicePropertyZeroTimeStampPeriod:
            return out.Value<UInt32> (params_.ZeroTimeStampPeriod != 0 ? params_.ZeroTimeStampPeriod
                                                                       : UInt32 (GetNominalSampleRate()));
        case kAudioDevicePropertyClockIsStable: return out.Value<UInt32> (params_.ClockIsStable ? 1u : 0u);
        case kAudioDevicePropertyClockAlgorithm: return out.Value<UInt32> (params_.ClockAlgorithm);
        case kAudioDevicePropertyStreamConfiguration:
            // A buffer list needs a direction, so scopes other than input, global included, are
            // answered for output.
            return out.Bytes (StreamConfiguration (address.mScope == kAudioObjectPropertyScopeInput ? kAudioObjectPropertyScopeInput
                                                                                                     : kAudioObjectPropertyScopeOutput));
        default: return Object::ReadProperty (address, qualifierDataSize, qualifierData, out);
    }
}

// Must name the same selectors that WriteProperty handles.
bool Device::IsWritableProperty (const AudioObjectPropertyAddress& address) const
{
    return address.mSelector == kAudioDevicePropertyNominalSampleRate;
}

OSStatus Device::WriteProperty (const AudioObjectPropertyAddress& address, UInt32 inDataSize, const void* inData)
{
    if (address.mSelector != kAudioDevicePropertyNominalSampleRate)
        return kAudioHardwareUnknownPropertyError;
    Float64 rate = 0.0;
    if (! ReadPayload (inDataSize, inData, rate))
        return kAudioHardwareBadPropertySizeError;
    // The write takes the same path as a direct call, including the check against the available
    // rates.
    return SetNominalSampleRateAsync (rate);
}
} // namespace aspl
