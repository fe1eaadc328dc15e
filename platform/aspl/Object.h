#pragma once

#include "platform/aspl/Context.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace aspl
{
/** Collects the value of one property read: plain values, arrays of them, or one Core
    Foundation object whose ownership passes to the reader when the value is delivered. */
class PropertyWriter
{
public:
    PropertyWriter() = default;
    ~PropertyWriter();
    PropertyWriter (const PropertyWriter&) = delete;
    PropertyWriter& operator= (const PropertyWriter&) = delete;

    template <typename T>
    OSStatus Value (const T& value)
    {
        static_assert (std::is_trivially_copyable_v<T>);
        elementSize_ = sizeof (T);
        isArray_ = false;
        bytes_.resize (sizeof (T));
        std::memcpy (bytes_.data(), &value, sizeof (T));
        return kAudioHardwareNoError;
    }

    template <typename T>
    OSStatus Array (const std::vector<T>& values)
    {
        static_assert (std::is_trivially_copyable_v<T>);
        elementSize_ = sizeof (T);
        isArray_ = true;
        bytes_.resize (values.size() * sizeof (T));
        if (! values.empty())
            std::memcpy (bytes_.data(), values.data(), values.size() * sizeof (T));
        return kAudioHardwareNoError;
    }

    /** A CFString holding the text. */
    OSStatus String (const std::string& text);
    /** A CFURL holding the text. */
    OSStatus Url (const std::string& text);
    /** Raw bytes of a variable-length structure (a buffer list). */
    OSStatus Bytes (std::vector<UInt8> bytes);

    UInt32 Size() const noexcept { return static_cast<UInt32> (bytes_.size()); }

    /** Copies the value out: scalars need room for the whole value, arrays deliver the
        whole elements that fit. */
    OSStatus Deliver (UInt32 inDataSize, UInt32* outDataSize, void* outData);

private:
    std::vector<UInt8> bytes_;
    size_t elementSize_ = 1;
    bool isArray_ = false;
    CFTypeRef object_ = nullptr;   // released unless delivered
};

/** Base of every audio object: identity, owner, owned objects and property dispatch. */
class Object : public std::enable_shared_from_this<Object>
{
public:
    explicit Object (std::shared_ptr<const Context> context,
                     AudioClassID classID = kAudioObjectClassID,
                     AudioClassID baseClassID = kAudioObjectClassID,
                     AudioObjectID objectID = kAudioObjectUnknown);
    virtual ~Object();

    Object (const Object&) = delete;
    Object& operator= (const Object&) = delete;

    AudioObjectID GetID() const noexcept { return id_; }
    AudioClassID GetClass() const noexcept { return class_; }
    AudioClassID GetBaseClass() const noexcept { return baseClass_; }
    AudioObjectID GetOwnerID() const noexcept { return owner_; }
    void SetOwnerID (AudioObjectID owner) noexcept { owner_ = owner; }
    const std::shared_ptr<const Context>& GetContext() const noexcept { return context_; }

    void AddOwnedObject (std::shared_ptr<Object> object, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    void RemoveOwnedObject (AudioObjectID id);
    std::vector<AudioObjectID> GetOwnedObjectIDs (AudioObjectPropertyScope scope = kAudioObjectPropertyScopeWildcard,
                                                  AudioClassID classID = 0) const;

    virtual Boolean HasProperty (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address) const;
    virtual OSStatus IsPropertySettable (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address,
                                         Boolean* outIsSettable) const;
    virtual OSStatus GetPropertyDataSize (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address,
                                          UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize) const;
    virtual OSStatus GetPropertyData (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierDataSize, const void* qualifierData, UInt32 inDataSize,
                                      UInt32* outDataSize, void* outData) const;
    virtual OSStatus SetPropertyData (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierDataSize, const void* qualifierData, UInt32 inDataSize,
                                      const void* inData);

    /** Tells the audio server that properties of this object changed. */
    void NotifyPropertiesChanged (const std::vector<AudioObjectPropertyAddress>& addresses) const;
    void NotifyPropertyChanged (AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) const;

protected:
    /** The value of one of this class's properties; kAudioHardwareUnknownPropertyError for
        properties it does not have (subclasses ask their base for those). */
    virtual OSStatus ReadProperty (const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                   const void* qualifierData, PropertyWriter& out) const;
    virtual bool IsWritableProperty (const AudioObjectPropertyAddress& address) const;
    virtual OSStatus WriteProperty (const AudioObjectPropertyAddress& address, UInt32 inDataSize, const void* inData);

    mutable std::mutex objectMutex_;

private:
    struct Owned
    {
        AudioObjectPropertyScope scope;
        std::shared_ptr<Object> object;
    };

    const std::shared_ptr<const Context> context_;
    const AudioClassID class_;
    const AudioClassID baseClass_;
    const AudioObjectID id_;
    AudioObjectID owner_ = kAudioObjectUnknown;
    std::vector<Owned> owned_;
};

/** Reads a scalar property value from a SetPropertyData payload. */
template <typename T>
inline bool ReadPayload (UInt32 size, const void* data, T& out)
{
    if (data == nullptr || size < sizeof (T))
        return false;
    std::memcpy (&out, data, sizeof (T));
    return true;
}
} // namespace aspl
