#pragma once

#include <optional>
#include <string>
#include <vector>

// The physical output devices the virtual output device can pass its audio on to.
namespace zv::capture
{
class CaptureEngine;
}
namespace zv::captureapp
{
class AppDelegate;
class DeviceConfigManager;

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

/** The listed devices one a line, as the command lines print them: UID, a tab, the name. */
std::string outputDeviceListing();

/** The UID a command line names: "none" (or empty) for no chaining, else a listed device's
    UID; nothing when no listed device has it. */
std::optional<std::string> outputDeviceChoice (const std::string& uid);

/** Chains to the device (an empty UID: none) as choosing it in the window's picker does. */
void chooseOutputDevice (AppDelegate& app, const std::string& uid);

/** The same without a window: the UID into the configuration block (one generation
    increment), and the low-level filler into the audio ring for the change-over. */
void chooseOutputDevice (DeviceConfigManager& config, capture::CaptureEngine& engine, const std::string& uid);
} // namespace zv::captureapp
