#pragma once

#include <string>
#include <vector>

// The physical output devices the virtual output device can pass its audio on to.
namespace zv::captureapp
{
struct HALOutputDevice
{
    std::string name;
    std::string uid;            // written into the configuration block to chain to the device
    int numOutputChannels = 0;  // over all output streams, always above 0
};

/** Asks the audio hardware each time: devices with a name, a UID and output channels, without
    the virtual device itself and aggregate devices, sorted by name (code point order; equal
    names keep their order). */
std::vector<HALOutputDevice> listOutputDevices();

/** The picker's title of a device: name, two spaces, "[" channels "ch]". */
std::string outputDeviceTitle (const HALOutputDevice& device);
} // namespace zv::captureapp
