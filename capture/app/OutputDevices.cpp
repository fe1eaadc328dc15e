/*
 * Lists the audio devices that can play sound and carries the user's choice into the configuration
 * block. Each listing asks the audio system afresh; nothing is cached. The picker shows titles but
 * holds each device's UID, and the UID is what lookups and the configuration use, with an empty
 * one meaning no device. A choice made through the window goes by way of the picker, while the
 * overload taking the configuration and engine writes directly.
 */
#include "capture/app/OutputDevices.h"

#include "capture/app/AppDelegate.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/CoreFoundation.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace zv::captureapp
{
namespace
{
std::optional<std::string> readText (AudioObjectID object, AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress address { selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
    CFStringRef text = nullptr;
    UInt32 size = sizeof (text);
    if (AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &text) != kAudioHardwareNoError || text == nullptr)
        return std::nullopt;
    std::optional<std::string> result;
    // The direct pointer may be null even for a valid string, so the fallback copies the text.
    // Four bytes per UTF-16 unit plus the NUL is ample: 10 units get 41 bytes.
    if (const char* utf8 = CFStringGetCStringPtr (text, kCFStringEncodingUTF8))
        result = std::string (utf8);
    else
    {
        std::vector<char> buffer (static_cast<size_t> (CFStringGetLength (text)) * 4 + 1);
        if (CFStringGetCString (text, buffer.data(), static_cast<CFIndex> (buffer.size()), kCFStringEncodingUTF8))
            result = std::string (buffer.data());
    }
    // The property call hands over a reference that must be released here. This has to follow the
    // copy, since utf8 points into the string.
    CFRelease (text);
    return result;
}

/** Output channels over all output streams; 0 when the configuration cannot be read. */
int outputChannels (AudioObjectID device)
{
    const AudioObjectPropertyAddress address { kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0 };
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize (device, &address, 0, nullptr, &size) != kAudioHardwareNoError || size < sizeof (UInt32))
        return 0;
    // At least one whole AudioBufferList, zero-filled, so reading mNumberBuffers stays inside the
    // buffer even after a short answer.
    std::vector<unsigned char> bytes (std::max<size_t> (size, sizeof (AudioBufferList)), 0);
    if (AudioObjectGetPropertyData (device, &address, 0, nullptr, &size, bytes.data()) != kAudioHardwareNoError)
        return 0;
    const auto* list = reinterpret_cast<const AudioBufferList*> (bytes.data());
    // Never read past what was delivered, whatever the buffer count claims.
    const size_t fits = size >= offsetof (AudioBufferList, mBuffers) ? (size - offsetof (AudioBufferList, mBuffers)) / sizeof (AudioBuffer) : 0;
    // With 64-bit pointers the header takes 8 bytes and each buffer 16, so 40 delivered bytes hold
    // 2 buffers, even if the list claims 5.
    const size_t n = std::min<size_t> (list->mNumberBuffers, fits);
    long long channels = 0;
    for (size_t i = 0; i < n; ++i)
        channels += list->mBuffers[i].mNumberChannels;
    // The sum is kept in a wider type and capped at 1048576, so the conversion to int cannot
    // overflow.
    return static_cast<int> (std::min<long long> (channels, 1 << 20));
}

bool isAggregate (AudioObjectID device)
{
    const AudioObjectPropertyAddress address { kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
    AudioClassID classID = 0;
    UInt32 size = sizeof (classID);
    // A class that cannot be read counts as not aggregate, which leaves the device in the list.
    return AudioObjectGetPropertyData (device, &address, 0, nullptr, &size, &classID) == kAudioHardwareNoError
           && classID == kAudioAggregateDeviceClassID;
}
} // namespace

std::vector<HALOutputDevice> listOutputDevices()
{
    std::vector<HALOutputDevice> devices;
    const AudioObjectPropertyAddress listAddress { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize (kAudioObjectSystemObject, &listAddress, 0, nullptr, &size) != kAudioHardwareNoError || size == 0)
        return devices;
    std::vector<AudioObjectID> ids (size / sizeof (AudioObjectID));
    if (ids.empty() || AudioObjectGetPropertyData (kAudioObjectSystemObject, &listAddress, 0, nullptr, &size, ids.data()) != kAudioHardwareNoError)
        return devices;
    // The device count can drop between the two calls. The second call sets size to what it
    // delivered, and the resize removes the unused zero entries.
    ids.resize (size / sizeof (AudioObjectID));

    for (const AudioObjectID id : ids)
    {
        const auto name = readText (id, kAudioObjectPropertyName);
        if (! name)
            continue;
        const auto uid = readText (id, kAudioDevicePropertyDeviceUID);
        if (! uid)
            continue;
        const int channels = outputChannels (id);
        // Drops input-only devices along with those whose configuration could not be read.
        if (channels <= 0)
            continue;
        // Matches the text anywhere in the UID, not just at its start.
        if (uid->find ("com.zelvorin") != std::string::npos)
            continue;
        if (isAggregate (id))
            continue;
        devices.push_back ({ *name, *uid, channels });
    }
    // Names compare byte by byte, so "Zeta" comes before "alpha". Devices with equal names keep
    // the system's order.
    std::stable_sort (devices.begin(), devices.end(), [] (const HALOutputDevice& a, const HALOutputDevice& b) { return a.name < b.name; });
    return devices;
}

std::string outputDeviceTitle (const HALOutputDevice& device)
{
    return device.name + "  [" + std::to_string (device.numOutputChannels) + "ch]";
}

std::string outputDeviceListing()
{
    std::string lines;
    for (const auto& device : listOutputDevices())
        lines += device.uid + "\t" + device.name + "\n";
    return lines;
}

std::optional<std::string> outputDeviceChoice (const std::string& uid)
{
    // An empty string is a valid answer meaning no device, whereas nullopt means the UID is not
    // listed; callers must tell the two apart.
    if (uid.empty() || uid == "none")
        return std::string();
    for (const auto& device : listOutputDevices())
        if (device.uid == uid)
            return uid;
    return std::nullopt;
}

void chooseOutputDevice (AppDelegate& app, const std::string& uid)
{
    // Refreshing first lets the search below find a device that has only just been connected.
    app.refreshOutputDevices();
    if (app.outputDevicePicker == nullptr)
        return;
    const auto wanted = juce::String::fromUTF8 (uid.c_str());
    // Item 0 is the "None" entry, so an empty UID needs no search.
    const int index = uid.empty() ? 0 : app.outputDevicePicker->indexOfItemMatching ([&wanted] (const juce::var& v) {
        return v.isString() && v.toString() == wanted;
    });
    // An unlisted UID ends here, before the change handler is called.
    if (index < 0)
        return;
    app.outputDevicePicker->selectItemAtIndex (index);
    app.outputDeviceChanged();
}

void chooseOutputDevice (DeviceConfigManager& config, capture::CaptureEngine& engine, const std::string& uid)
{
    config.outputDeviceUID = uid;
    config.setOutputDeviceUID();
    // setOutputDeviceUID does not raise the generation itself. The increment comes after the
    // write, so a reader that sees the new number also sees the new UID.
    config.bumpGeneration();
    engine.primeAudioRing();
}

void AppDelegate::refreshOutputDevices()
{
    if (outputDevicePicker == nullptr)
        return;
    const auto devices = listOutputDevices();
    outputDevicePicker->removeAllItems();
    // Added without a UID, so the string tests in the searches pass over it.
    outputDevicePicker->addItemWithTitle (juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x94 None (meter only) \xe2\x80\x94")));
    for (const auto& device : devices)
        outputDevicePicker->addItemWithTitle (juce::String::fromUTF8 (outputDeviceTitle (device).c_str()),
                                              juce::var (juce::String::fromUTF8 (device.uid.c_str())));
    // A configured device that is currently absent shows as "None", but its UID stays in
    // deviceConfig, and a later refresh selects it again once it is back.
    int selected = 0;
    if (deviceConfig != nullptr && ! deviceConfig->outputDeviceUID.empty())
    {
        const auto uid = juce::String::fromUTF8 (deviceConfig->outputDeviceUID.c_str());
        const int found = outputDevicePicker->indexOfItemMatching ([&uid] (const juce::var& v) { return v.isString() && v.toString() == uid; });
        if (found >= 0)
            selected = found;
    }
    outputDevicePicker->selectItemAtIndex (selected);
}

std::string AppDelegate::outputDeviceUIDOfItem (int index) const
{
    if (outputDevicePicker == nullptr)
        return {};
    const auto v = outputDevicePicker->representedObjectOfItem (index);
    // Items that carry no string, such as "None", give the empty UID that stands for no device.
    return v.isString() ? v.toString().toStdString() : std::string();
}
} // namespace zv::captureapp
