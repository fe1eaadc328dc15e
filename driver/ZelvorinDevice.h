#pragma once

#include "platform/aspl/Device.h"

/** The device "Zelvorin": the kit's device, except that a client's request for a nominal
    rate goes through the synchroniser (refused when the device or the chained device cannot
    run at it), and the nominal rate reported is the synchronised one. */
class ZelvorinDevice : public aspl::Device
{
public:
    using aspl::Device::Device;

    OSStatus SetPropertyData (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address,
                              UInt32 qualifierDataSize, const void* qualifierData, UInt32 inDataSize,
                              const void* inData) override;
    Float64 GetNominalSampleRate() const override;

protected:
    OSStatus SetNominalSampleRateImpl (Float64 rate) override;
};
