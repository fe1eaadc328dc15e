/*
 * Publishes one atomic flag as a boolean control of the audio server. Code in the driver and the
 * server both change it through SetIsMuted(), the server by way of WriteProperty(), so both paths
 * announce a change alike. Selectors not handled here fall through to Object.
 */
#include "platform/aspl/MuteControl.h"

namespace aspl
{
MuteControl::MuteControl (std::shared_ptr<const Context> context, AudioObjectPropertyScope scope)
    : Object (std::move (context), kAudioMuteControlClassID, kAudioBooleanControlClassID), scope_ (scope)
{
}

void MuteControl::SetIsMuted (bool muted)
{
    // The exchange returns the old value in the same atomic step, so switching on twice, even from
    // two threads, notifies once.
    if (muted_.exchange (muted) != muted)
        NotifyPropertyChanged (kAudioBooleanControlPropertyValue);
}

OSStatus MuteControl::ReadProperty (const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                    const void* qualifierData, PropertyWriter& out) const
{
    switch (address.mSelector)
    {
        case kAudioControlPropertyScope: return out.Value<AudioObjectPropertyScope> (scope_);
        case kAudioControlPropertyElement: return out.Value<AudioObjectPropertyElement> (kAudioObjectPropertyElementMain);
        case kAudioBooleanControlPropertyValue: return out.Value<UInt32> (GetIsMuted() ? 1u : 0u);
        default: return Object::ReadProperty (address, qualifierDataSize, qualifierData, out);
    }
}

bool MuteControl::IsWritableProperty (const AudioObjectPropertyAddress& address) const
{
    return address.mSelector == kAudioBooleanControlPropertyValue;
}

OSStatus MuteControl::WriteProperty (const AudioObjectPropertyAddress& address, UInt32 inDataSize, const void* inData)
{
    UInt32 value = 0;
    if (address.mSelector != kAudioBooleanControlPropertyValue)
        return kAudioHardwareUnknownPropertyError;
    if (! ReadPayload (inDataSize, inData, value))
        return kAudioHardwareBadPropertySizeError;
    // Any non-zero number means on: a written 2 is read back as 1.
    SetIsMuted (value != 0);
    return kAudioHardwareNoError;
}
} // namespace aspl
