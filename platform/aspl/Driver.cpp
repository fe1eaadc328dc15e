/*
 * Bridges the C function table that the audio server calls to the C++ objects behind it. The
 * server holds a pointer to the driver's reference_, which starts with the table's address. An
 * entry that does real work turns that pointer back into a Driver through FromReference, looks up
 * the target by ID in the driver's context where one is needed, and forwards the call. A lookup
 * that fails becomes an error status or false, so the objects themselves are not called. The
 * reference count is kept here too, and its last release runs the release handler.
 */
#include "platform/aspl/Driver.h"

#include <cstring>

namespace aspl
{
namespace
{
constexpr UInt32 kReferenceTag = 0x41535044;   // marks a live reference

// The first argument holds raw bytes and the second is a CFUUID object, so the object is converted
// to bytes before the two are compared.
bool sameUUID (const CFUUIDBytes& a, CFUUIDRef b)
{
    const CFUUIDBytes bb = CFUUIDGetUUIDBytes (b);
    return std::memcmp (&a, &bb, sizeof a) == 0;
}
} // namespace

// Holds the table's entries as static functions, since the C interface has no place for a this
// pointer; the driver comes from the first argument.
struct DriverCalls
{
    static Driver* self (const void* ref) { return Driver::FromReference (ref); }

    // Yields null for an unrecognised reference as well as for a failed lookup, so the callers
    // need a single check.
    static Object* find (AudioServerPlugInDriverRef ref, AudioObjectID id)
    {
        Driver* d = self (ref);
        return d != nullptr ? d->context_->Find (id) : nullptr;
    }

    // The cast gives null for a null object and also for an ID that belongs to another kind of
    // object, such as a stream. A device call with such an ID ends in
    // kAudioHardwareBadDeviceError.
    static Device* device (AudioServerPlugInDriverRef ref, AudioObjectID id)
    {
        return dynamic_cast<Device*> (find (ref, id));
    }

    // Accepts the base COM interface and the audio driver interface. Both are served by the same
    // reference, because the table begins with the COM functions.
    static HRESULT QueryInterface (void* ref, REFIID uuid, LPVOID* out)
    {
        Driver* d = self (ref);
        if (d == nullptr || out == nullptr)
            return E_NOINTERFACE;
        if (sameUUID (uuid, IUnknownUUID) || sameUUID (uuid, kAudioServerPlugInDriverInterfaceUUID))
        {
            // The caller receives a counted reference and must balance it with Release.
            d->refCount_.fetch_add (1);
            *out = &d->reference_;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    // fetch_add returns the old count, so one is added to report the new one.
    static ULONG AddRef (void* ref)
    {
        Driver* d = self (ref);
        return d != nullptr ? d->refCount_.fetch_add (1) + 1 : 0;
    }

    // Gives back one reference without letting the unsigned count wrap below zero. From 2 it
    // returns 1; from 1 it runs the handler and returns 0; at 0 it returns 0 and runs nothing.
    static ULONG Release (void* ref)
    {
        Driver* d = self (ref);
        if (d == nullptr)
            return 0;
        ULONG count = d->refCount_.load();
        // A failed exchange reloads count. After success it still holds the value before the
        // decrement, so 1 identifies the last release.
        while (count > 0 && ! d->refCount_.compare_exchange_weak (count, count - 1))
        {
        }
        if (count == 1 && d->releaseHandler_)
        {
            // Moved to a local first, because destroying the driver would otherwise destroy the
            // function while it runs. After the call d must not be used; the result comes from the
            // local count.
            auto handler = std::move (d->releaseHandler_);
            handler();   // may destroy the driver
        }
        return count > 0 ? count - 1 : 0;
    }

    // Stores the host in the context. Devices that share the context then send configuration
    // changes through the server, whereas with a null host they apply them at once.
    static OSStatus Initialize (AudioServerPlugInDriverRef ref, AudioServerPlugInHostRef host)
    {
        Driver* d = self (ref);
        if (d == nullptr)
            return kAudioHardwareBadObjectError;
        d->context_->Tracer->Message ("Initialize");
        d->context_->SetHost (host);
        return kAudioHardwareNoError;
    }

    // The server cannot create or destroy devices through this driver, so both calls are refused
    // without looking at their arguments.
    static OSStatus CreateDevice (AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*, AudioObjectID*)
    {
        return kAudioHardwareUnsupportedOperationError;
    }

    static OSStatus DestroyDevice (AudioServerPlugInDriverRef, AudioObjectID)
    {
        return kAudioHardwareUnsupportedOperationError;
    }

    static OSStatus AddDeviceClient (AudioServerPlugInDriverRef ref, AudioObjectID id, const AudioServerPlugInClientInfo* info)
    {
        Device* dev = device (ref, id);
        return dev != nullptr ? dev->AddClient (info) : kAudioHardwareBadDeviceError;
    }

    static OSStatus RemoveDeviceClient (AudioServerPlugInDriverRef ref, AudioObjectID id, const AudioServerPlugInClientInfo* info)
    {
        Device* dev = device (ref, id);
        return dev != nullptr ? dev->RemoveClient (info) : kAudioHardwareBadDeviceError;
    }

    // The info pointer is the heap closure allocated by Device::RequestConfigurationChange, and
    // this call takes over its ownership.
    static OSStatus PerformDeviceConfigurationChange (AudioServerPlugInDriverRef ref, AudioObjectID id, UInt64 action, void* info)
    {
        Device* dev = device (ref, id);
        if (dev == nullptr)
        {
            // The device is gone: the change has nothing to apply to, but its record is freed.
            delete static_cast<std::function<void()>*> (info);
            return kAudioHardwareBadDeviceError;
        }
        return dev->PerformConfigurationChange (action, info);
    }

    static OSStatus AbortDeviceConfigurationChange (AudioServerPlugInDriverRef ref, AudioObjectID id, UInt64 action, void* info)
    {
        Device* dev = device (ref, id);
        if (dev == nullptr)
        {
            // The type must match the allocation in Device::RequestConfigurationChange. With no
            // device left to free the closure, skipping this would leak it.
            delete static_cast<std::function<void()>*> (info);
            return kAudioHardwareBadDeviceError;
        }
        return dev->AbortConfigurationChange (action, info);
    }

    // There is no status to return here, so an object that is not found simply has no properties.
    static Boolean HasProperty (AudioServerPlugInDriverRef ref, AudioObjectID id, SInt32 pid, const AudioObjectPropertyAddress* a)
    {
        Object* o = find (ref, id);
        return o != nullptr && o->HasProperty (id, pid, a);
    }

    // The property calls look up a general Object, so they serve streams and controls as well as
    // devices. The ID is passed on along with the rest.
    static OSStatus IsPropertySettable (AudioServerPlugInDriverRef ref, AudioObjectID id, SInt32 pid,
                                        const AudioObjectPropertyAddress* a, Boolean* out)
    {
        Object* o = find (ref, id);
        return o != nullptr ? o->IsPropertySettable (id, pid, a, out) : kAudioHardwareBadObjectError;
    }

    static OSStatus GetPropertyDataSize (AudioServerPlugInDriverRef ref, AudioObjectID id, SInt32 pid,
                                         const AudioObjectPropertyAddress* a, UInt32 qs, const void* q, UInt32* out)
    {
        Object* o = find (ref, id);
        return o != nullptr ? o->GetPropertyDataSize (id, pid, a, qs, q, out) : kAudioHardwareBadObjectError;
    }

    static OSStatus GetPropertyData (AudioServerPlugInDriverRef ref, AudioObjectID id, SInt32 pid,
                                     const AudioObjectPropertyAddress* a, UInt32 qs, const void* q, UInt32 size,
                                     UInt32* outSize, void* out)
    {
        Object* o = find (ref, id);
        return o != nullptr ? o->GetPropertyData (id, pid, a, qs, q, size, outSize, out) : kAudioHardwareBadObjectError;
    }

    static OSStatus SetPropertyData (AudioServerPlugInDriverRef ref, AudioObjectID id, SInt32 pid,
                                     const AudioObjectPropertyAddress* a, UInt32 qs, const void* q, UInt32 size, const void* in)
    {
        Object* o = find (ref, id);
        return o != nullptr ? o->SetPropertyData (id, pid, a, qs, q, size, in) : kAudioHardwareBadObjectError;
    }

    static OSStatus StartIO (AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32 client)
    {
        Device* dev = device (ref, id);
        return dev != nullptr ? dev->StartIO (client) : kAudioHardwareBadDeviceError;
    }

    static OSStatus StopIO (AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32 client)
    {
        Device* dev = device (ref, id);
        return dev != nullptr ? dev->StopIO (client) : kAudioHardwareBadDeviceError;
    }

    // When the device is not found the three outputs are left unwritten, so the status must be
    // checked before they are read.
    static OSStatus GetZeroTimeStamp (AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32 client, Float64* st, UInt64* ht,
                                      UInt64* seed)
    {
        Device* dev = device (ref, id);
        return dev != nullptr ? dev->GetZeroTimeStamp (client, st, ht, seed) : kAudioHardwareBadDeviceError;
    }

    static OSStatus WillDoIOOperation (AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32 client, UInt32 op, Boolean* willDo,
                                       Boolean* inPlace)
    {
        Device* dev = device (ref, id);
        return dev != nullptr ? dev->WillDoIOOperation (client, op, willDo, inPlace) : kAudioHardwareBadDeviceError;
    }

    static OSStatus BeginIOOperation (AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32 client, UInt32 op, UInt32 frames,
                                      const AudioServerPlugInIOCycleInfo* info)
    {
        Device* dev = device (ref, id);
        return dev != nullptr ? dev->BeginIOOperation (client, op, frames, info) : kAudioHardwareBadDeviceError;
    }

    // Two lookups take place: the device is found here, and Device::DoIOOperation then finds the
    // stream among its own.
    static OSStatus DoIOOperation (AudioServerPlugInDriverRef ref, AudioObjectID id, AudioObjectID stream, UInt32 client, UInt32 op,
                                   UInt32 frames, const AudioServerPlugInIOCycleInfo* info, void* main, void* secondary)
    {
        Device* dev = device (ref, id);
        return dev != nullptr ? dev->DoIOOperation (stream, client, op, frames, info, main, secondary) : kAudioHardwareBadDeviceError;
    }

    static OSStatus EndIOOperation (AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32 client, UInt32 op, UInt32 frames,
                                    const AudioServerPlugInIOCycleInfo* info)
    {
        Device* dev = device (ref, id);
        return dev != nullptr ? dev->EndIOOperation (client, op, frames, info) : kAudioHardwareBadDeviceError;
    }

    static const AudioServerPlugInDriverInterface table;
};

// The entries are matched by position, so their order must follow AudioServerPlugInDriverInterface
// exactly; the leading null is its reserved slot. The table's address also serves FromReference as
// an identity check.
const AudioServerPlugInDriverInterface DriverCalls::table = {
    nullptr,
    &DriverCalls::QueryInterface,
    &DriverCalls::AddRef,
    &DriverCalls::Release,
    &DriverCalls::Initialize,
    &DriverCalls::CreateDevice,
    &DriverCalls::DestroyDevice,
    &DriverCalls::AddDeviceClient,
    &DriverCalls::RemoveDeviceClient,
    &DriverCalls::PerformDeviceConfigurationChange,
    &DriverCalls::AbortDeviceConfigurationChange,
    &DriverCalls::HasProperty,
    &DriverCalls::IsPropertySettable,
    &DriverCalls::GetPropertyDataSize,
    &DriverCalls::GetPropertyData,
    &DriverCalls::SetPropertyData,
    &DriverCalls::StartIO,
    &DriverCalls::StopIO,
    &DriverCalls::GetZeroTimeStamp,
    &DriverCalls::WillDoIOOperation,
    &DriverCalls::BeginIOOperation,
    &DriverCalls::DoIOOperation,
    &DriverCalls::EndIOOperation,
};

// A null context or plug-in is replaced by a new default one. The default plug-in is built from
// context_, and members initialise in declaration order, so context_ must be declared before
// plugin_.
Driver::Driver (std::shared_ptr<Context> context, std::shared_ptr<Plugin> plugin)
    : context_ (context ? std::move (context) : std::make_shared<Context>()),
      plugin_ (plugin ? std::move (plugin) : std::make_shared<Plugin> (context_)),
      reference_ { &DriverCalls::table, this, kReferenceTag }
{
}

Driver::~Driver()
{
    // Breaks the tag match that FromReference requires.
    reference_.tag = 0;
}

// The server expects a pointer to a pointer to the table. The cast works because the table pointer
// is the first member of reference_. The reference count is not raised.
AudioServerPlugInDriverRef Driver::GetReference() noexcept
{
    return reinterpret_cast<AudioServerPlugInDriverRef> (&reference_);
}

// The reverse of GetReference: the pointer is accepted if it leads to this file's table and
// carries the live tag, and gives null otherwise.
Driver* Driver::FromReference (const void* ref) noexcept
{
    if (ref == nullptr)
        return nullptr;
    auto* r = static_cast<const Reference*> (ref);
    return r->table == &DriverCalls::table && r->tag == kReferenceTag ? r->self : nullptr;
}
} // namespace aspl
