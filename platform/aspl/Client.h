#pragma once

#include "platform/coreaudio/AudioServerPlugIn.h"

#include <string>

namespace aspl
{
/** A process of the audio server's that uses a device. */
struct Client
{
    UInt32 ClientID = 0;
    SInt32 ProcessID = 0;
    bool IsNativeEndian = true;
    std::string BundleID;
};
} // namespace aspl
