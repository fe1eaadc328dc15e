/*
 * Filters property writes so that a nominal-rate change is checked before anything acts on it,
 * while other writes go to the base class. An accepted rate is not applied here: it is posted as a
 * sync request, and the getter reads the rate back from that shared request state under its mutex.
 */
#include "driver/ZelvorinDevice.h"

#include "driver/DeviceChainer.h"
#include "driver/DriverGlobals.h"
#include "driver/SampleRateSync.h"
#include "platform/aspl/Stream.h"

#include <cstring>

namespace
{
std::string selectorText (AudioObjectPropertySelector selector)
{
    // The selector's high byte comes first, so 0x6E737274 prints as "nsrt".
    char text[5] = { char (selector >> 24), char (selector >> 16), char (selector >> 8), char (selector), 0 };
    return text;
}
} // namespace

OSStatus ZelvorinDevice::SetPropertyData (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address,
                                          UInt32 qualifierDataSize, const void* qualifierData, UInt32 inDataSize,
                                          const void* inData)
{
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    const auto stream = gStream;
    DRIVER_LOG ("[ZelvorinDriver] SetPropertyData: objectID=%u (deviceID=%u, streamID=%u) sel='%s' scope=0x%x size=%u", objectID,
                GetID(), stream ? stream->GetID() : 0u, selectorText (address->mSelector).c_str(), address->mScope, inDataSize);

    // A rate write for another object, or with fewer than eight bytes, falls through to the base
    // class.
    if (address->mSelector == kAudioDevicePropertyNominalSampleRate && objectID == GetID() && inDataSize >= sizeof (Float64)
        && inData != nullptr)
    {
        Float64 rate = 0.0;
        std::memcpy (&rate, inData, sizeof rate);
        DRIVER_LOG ("[ZelvorinDriver] ZelvorinDevice: DAW requested SR %.0f", rate);

        if (! Driver_IsOfferedRate (rate))
        {
            DRIVER_LOG ("[ZelvorinDriver] ZelvorinDevice: SR %.0f is not a rate the device offers — rejecting request", rate);
            return kAudioDeviceUnsupportedFormatError;
        }
        const ConfigMirror live = gLiveMirror.Load();
        // An empty UID, or one that resolves to device 0, skips this test, so an absent chained
        // device does not block a rate change.
        if (live.outputDeviceUID[0] != '\0')
            if (const AudioObjectID chained = DeviceChainer::uidToDeviceID (live.outputDeviceUID);
                chained != 0 && ! Driver_DeviceSupportsRate (chained, rate))
            {
                DRIVER_LOG ("[ZelvorinDriver] ZelvorinDevice: chained device does not support SR %.0f — rejecting request", rate);
                return kAudioDeviceUnsupportedFormatError;
            }
        // Success tells the client that the request was posted, not that the rate has already
        // changed.
        postSyncRequest (rate);
        return kAudioHardwareNoError;
    }
    return aspl::Device::SetPropertyData (objectID, clientPID, address, qualifierDataSize, qualifierData, inDataSize, inData);
}

// Locks gSyncMutex, which is not recursive, so a caller must not already hold it.
Float64 ZelvorinDevice::GetNominalSampleRate() const
{
    std::lock_guard<std::mutex> lock (gSyncMutex);
    return gSyncRequest.driverRate;
}

// The checks in SetPropertyData are not repeated here.
OSStatus ZelvorinDevice::SetNominalSampleRateImpl (Float64 rate)
{
    return aspl::Device::SetNominalSampleRateImpl (rate);
}
