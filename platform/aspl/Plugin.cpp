/*
 * Keeps the driver's devices and answers the server's questions about them. A device sits in two
 * lists, the typed devices_ and the owned objects of Object, and AddDevice() and RemoveDevice()
 * update both before any notification goes out. Reads work on a copy of the list, so objectMutex_
 * is not held while devices are queried.
 */
#include "platform/aspl/Plugin.h"

#include <algorithm>

namespace aspl
{
// The explicit ID keeps Object from allocating one; the server addresses the plug-in by this
// constant.
Plugin::Plugin (std::shared_ptr<const Context> context, const PluginParameters& params)
    : Object (std::move (context), kAudioPlugInClassID, kAudioObjectClassID, kAudioObjectPlugInObject), params_ (params)
{
}

// Duplicates are not filtered: a device added twice is listed twice, and one RemoveDevice() drops
// both entries.
void Plugin::AddDevice (std::shared_ptr<Device> device)
{
    if (! device)
        return;
    {
        // The block ends before AddOwnedObject(), which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock (objectMutex_);
        devices_.push_back (device);
    }
    AddOwnedObject (device);
    NotifyPropertyChanged (kAudioPlugInPropertyDeviceList);
}

void Plugin::RemoveDevice (const std::shared_ptr<Device>& device)
{
    if (! device)
        return;
    {
        std::lock_guard<std::mutex> lock (objectMutex_);
        devices_.erase (std::remove (devices_.begin(), devices_.end(), device), devices_.end());
    }
    RemoveOwnedObject (device->GetID());
    NotifyPropertyChanged (kAudioPlugInPropertyDeviceList);
}

std::vector<std::shared_ptr<Device>> Plugin::GetDevices() const
{
    std::lock_guard<std::mutex> lock (objectMutex_);
    return devices_;
}

OSStatus Plugin::ReadProperty (const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize, const void* qualifierData,
                               PropertyWriter& out) const
{
    switch (address.mSelector)
    {
        case kAudioObjectPropertyManufacturer: return out.String (params_.Manufacturer);
        case kAudioPlugInPropertyResourceBundle: return out.String (params_.ResourceBundlePath);
        case kAudioPlugInPropertyDeviceList:
        {
            std::vector<AudioObjectID> ids;
            for (const auto& d : GetDevices())
                ids.push_back (d->GetID());
            return out.Array (ids);
        }
        case kAudioPlugInPropertyTranslateUIDToDevice:
        {
            // A UID that matches no device is still a successful read, with kAudioObjectUnknown as
            // its answer. The search does not stop at a match, so the last of several equal UIDs
            // wins.
            AudioObjectID found = kAudioObjectUnknown;
            CFStringRef uid = nullptr;
            if (qualifierData != nullptr && qualifierDataSize >= sizeof (CFStringRef))
                std::memcpy (&uid, qualifierData, sizeof uid);
            if (const char* text = CFStringGetCStringPtr (uid, kCFStringEncodingUTF8))
                for (const auto& d : GetDevices())
                    if (d->GetDeviceUID() == text)
                        found = d->GetID();
            return out.Value<AudioObjectID> (found);
        }
        default: return Object::ReadProperty (address, qualifierDataSize, qualifierData, out);
    }
}
} // namespace aspl
