/*
 * Declares the root object and the texts it reports. Devices are added and removed at run time,
 * while the parameters are copied at construction and stay fixed.
 */
#pragma once

#include "platform/aspl/Device.h"
#include "platform/aspl/Object.h"

#include <memory>
#include <string>
#include <vector>

namespace aspl
{
struct PluginParameters
{
    std::string Manufacturer;
    // Reported to the server as a string exactly as given; the plug-in does not check that the
    // path exists.
    std::string ResourceBundlePath;
};

/** The plug-in object (ID 1): the root of a driver's objects, owner of its devices. */
class Plugin : public Object
{
public:
    explicit Plugin (std::shared_ptr<const Context> context, const PluginParameters& params = {});

    void AddDevice (std::shared_ptr<Device> device);
    void RemoveDevice (const std::shared_ptr<Device>& device);
    // Returns a copy whose references keep the devices alive even if they are removed meanwhile.
    std::vector<std::shared_ptr<Device>> GetDevices() const;

protected:
    OSStatus ReadProperty (const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize, const void* qualifierData,
                           PropertyWriter& out) const override;

private:
    const PluginParameters params_;
    std::vector<std::shared_ptr<Device>> devices_;   // objectMutex_
};
} // namespace aspl
