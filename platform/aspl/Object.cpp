/*
 * Implements the property protocol shared by the audio objects. A read runs ReadProperty() into a
 * temporary PropertyWriter, which then reports its size or delivers its bytes; a write passes the
 * existence and writability checks before it reaches WriteProperty(). Subclasses override the
 * three protected hooks and pass unknown selectors on to their base. The owned list is guarded by
 * objectMutex_, which is released before the host is notified.
 */
#include "platform/aspl/Object.h"

#include <algorithm>

namespace aspl
{
// Size queries and HasProperty() probes build a value without delivering it, as does a failed
// Deliver(); the reference they created is released here.
PropertyWriter::~PropertyWriter()
{
    if (object_ != nullptr)
        CFRelease (object_);
}

// The property's value is the reference itself, so Value() stores the pointer's bytes, 8 on a
// 64-bit system, not the text. object_ remembers the created reference and has room for one, so a
// writer takes a single String() or Url() call.
OSStatus PropertyWriter::String (const std::string& text)
{
    CFStringRef s = CFStringCreateWithCString (nullptr, text.c_str(), kCFStringEncodingUTF8);
    Value (s);
    object_ = s;
    return kAudioHardwareNoError;
}

OSStatus PropertyWriter::Url (const std::string& text)
{
    CFStringRef s = CFStringCreateWithCString (nullptr, text.c_str(), kCFStringEncodingUTF8);
    CFURLRef u = CFURLCreateWithString (nullptr, s, nullptr);
    // The string was needed only to build the URL; the URL is what the reader receives.
    CFRelease (s);
    Value (u);
    object_ = u;
    return kAudioHardwareNoError;
}

// With isArray_ off, Deliver() hands the structure over whole or not at all, since a truncated one
// would be unusable.
OSStatus PropertyWriter::Bytes (std::vector<UInt8> bytes)
{
    bytes_ = std::move (bytes);
    elementSize_ = 1;
    isArray_ = false;
    return kAudioHardwareNoError;
}

OSStatus PropertyWriter::Deliver (UInt32 inDataSize, UInt32* outDataSize, void* outData)
{
    // Refused before object_ is cleared, so the writer still owns and releases its object.
    if (outData == nullptr)
        return kAudioHardwareIllegalOperationError;
    size_t n = bytes_.size();
    // Integer division drops a partial element: three 4-byte IDs make 12 bytes, and with room for
    // 10 the reader gets 10 / 4 * 4 = 8, that is two IDs. This also covers a list that grew after
    // its size was asked for.
    if (isArray_)
        n = std::min (n, static_cast<size_t> (inDataSize) / elementSize_ * elementSize_);
    else if (inDataSize < n)
        return kAudioHardwareBadPropertySizeError;
    if (n > 0)
        std::memcpy (outData, bytes_.data(), n);
    if (outDataSize != nullptr)
        *outDataSize = static_cast<UInt32> (n);
    object_ = nullptr;   // the reader owns it now
    return kAudioHardwareNoError;
}

// A null context is replaced by a fresh one. The initialisers run in declaration order, so
// context_ is set before id_ may call AllocateID() on it; the parameter has been moved from by
// then, hence the use of the member.
Object::Object (std::shared_ptr<const Context> context, AudioClassID classID, AudioClassID baseClassID, AudioObjectID objectID)
    : context_ (context ? std::move (context) : std::make_shared<Context>()),
      class_ (classID),
      baseClass_ (baseClassID),
      id_ (objectID != kAudioObjectUnknown ? objectID : context_->AllocateID())
{
    context_->Register (id_, this);
}

Object::~Object()
{
    context_->Unregister (id_, this);
}

void Object::AddOwnedObject (std::shared_ptr<Object> object, AudioObjectPropertyScope scope)
{
    if (! object)
        return;
    // The owner is set before the object enters the list, so whoever finds it there also finds its
    // owner.
    object->SetOwnerID (id_);
    {
        std::lock_guard<std::mutex> lock (objectMutex_);
        owned_.push_back ({ scope, std::move (object) });
    }
    // Sent after the lock is gone: a host that reads the list back on this thread takes
    // objectMutex_ again, and std::mutex is not recursive.
    NotifyPropertyChanged (kAudioObjectPropertyOwnedObjects);
}

// Drops this object's reference to each entry with the ID. An ID that is not in the list changes
// nothing but still sends the notification.
void Object::RemoveOwnedObject (AudioObjectID id)
{
    {
        std::lock_guard<std::mutex> lock (objectMutex_);
        owned_.erase (std::remove_if (owned_.begin(), owned_.end(), [id] (const Owned& o) { return o.object->GetID() == id; }),
                      owned_.end());
    }
    NotifyPropertyChanged (kAudioObjectPropertyOwnedObjects);
}

// Wildcard and global scope select every entry; another scope must equal the one given to
// AddOwnedObject(). An entry added for output is thus found by output and global queries but not
// by an input query. Class 0 means no filter; otherwise the class or its direct base must match,
// so a MuteControl is found as a mute or a boolean control.
std::vector<AudioObjectID> Object::GetOwnedObjectIDs (AudioObjectPropertyScope scope, AudioClassID classID) const
{
    std::vector<AudioObjectID> ids;
    std::lock_guard<std::mutex> lock (objectMutex_);
    for (const Owned& o : owned_)
    {
        const bool scopeMatches = scope == kAudioObjectPropertyScopeWildcard || scope == kAudioObjectPropertyScopeGlobal
                               || o.scope == scope;
        const bool classMatches = classID == 0 || o.object->GetClass() == classID || o.object->GetBaseClass() == classID;
        if (scopeMatches && classMatches)
            ids.push_back (o.object->GetID());
    }
    return ids;
}

// There is no separate list of properties: one exists if ReadProperty() succeeds for it. The read
// gets no qualifier, so ReadProperty() has to cope with a null one.
Boolean Object::HasProperty (AudioObjectID, SInt32, const AudioObjectPropertyAddress* address) const
{
    if (address == nullptr)
        return false;
    PropertyWriter probe;
    return ReadProperty (*address, 0, nullptr, probe) == kAudioHardwareNoError;
}

OSStatus Object::IsPropertySettable (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address,
                                     Boolean* outIsSettable) const
{
    if (address == nullptr || outIsSettable == nullptr)
        return kAudioHardwareIllegalOperationError;
    // Checked first so that a missing property is reported as unknown rather than as read-only.
    if (! HasProperty (objectID, clientPID, address))
        return kAudioHardwareUnknownPropertyError;
    *outIsSettable = IsWritableProperty (*address);
    return kAudioHardwareNoError;
}

OSStatus Object::GetPropertyDataSize (AudioObjectID, SInt32, const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32* outDataSize) const
{
    if (address == nullptr || outDataSize == nullptr)
        return kAudioHardwareIllegalOperationError;
    // Measures by building the whole value and discarding it, which keeps the size in step with
    // what GetPropertyData() produces.
    PropertyWriter value;
    const OSStatus status = ReadProperty (*address, qualifierDataSize, qualifierData, value);
    if (status == kAudioHardwareNoError)
        *outDataSize = value.Size();
    return status;
}

OSStatus Object::GetPropertyData (AudioObjectID, SInt32, const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                  const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData) const
{
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    PropertyWriter value;
    const OSStatus status = ReadProperty (*address, qualifierDataSize, qualifierData, value);
    if (status != kAudioHardwareNoError)
        return status;
    return value.Deliver (inDataSize, outDataSize, outData);
}

OSStatus Object::SetPropertyData (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32, const void*, UInt32 inDataSize, const void* inData)
{
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    if (! HasProperty (objectID, clientPID, address))
        return kAudioHardwareUnknownPropertyError;
    if (! IsWritableProperty (*address))
        return kAudioHardwareUnsupportedOperationError;
    return WriteProperty (*address, inDataSize, inData);
}

// Does nothing for an empty list or while the context has no host, so objects can be set up before
// the driver is connected.
void Object::NotifyPropertiesChanged (const std::vector<AudioObjectPropertyAddress>& addresses) const
{
    if (addresses.empty())
        return;
    if (AudioServerPlugInHostRef host = context_->GetHost(); host != nullptr && host->PropertiesChanged != nullptr)
        host->PropertiesChanged (host, id_, static_cast<UInt32> (addresses.size()), addresses.data());
}

void Object::NotifyPropertyChanged (AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                                    AudioObjectPropertyElement element) const
{
    NotifyPropertiesChanged ({ AudioObjectPropertyAddress { selector, scope, element } });
}

OSStatus Object::ReadProperty (const AudioObjectPropertyAddress& address, UInt32, const void*, PropertyWriter& out) const
{
    switch (address.mSelector)
    {
        case kAudioObjectPropertyBaseClass: return out.Value<AudioClassID> (baseClass_);
        case kAudioObjectPropertyClass: return out.Value<AudioClassID> (class_);
        case kAudioObjectPropertyOwner: return out.Value<AudioObjectID> (owner_);
        case kAudioObjectPropertyOwnedObjects: return out.Array (GetOwnedObjectIDs (address.mScope));
        default: return kAudioHardwareUnknownPropertyError;
    }
}

bool Object::IsWritableProperty (const AudioObjectPropertyAddress&) const
{
    return false;
}

OSStatus Object::WriteProperty (const AudioObjectPropertyAddress&, UInt32, const void*)
{
    return kAudioHardwareUnsupportedOperationError;
}
} // namespace aspl
