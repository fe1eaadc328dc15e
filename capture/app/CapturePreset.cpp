#include "capture/app/CapturePreset.h"

#include "capture/engine/CaptureEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace zv::captureapp
{
std::vector<int> CapturePreset::defaultMapEntries()
{
    std::vector<int> map (32);
    for (int i = 0; i < 32; ++i)
        map[static_cast<size_t> (i)] = i;
    return map;
}

bool CapturePreset::operator== (const CapturePreset& o) const
{
    return outputDeviceUID == o.outputDeviceUID && channelMap == o.channelMap && meterChannelCount == o.meterChannelCount
           && meterFormat == o.meterFormat && loudnessEnabled == o.loudnessEnabled && diEnabled == o.diEnabled
           && gatingMode == o.gatingMode && leqEnabled == o.leqEnabled && leqMode == o.leqMode && rmsWindowMs == o.rmsWindowMs
           && updateRateHz == o.updateRateHz && mtcDeviceName == o.mtcDeviceName && mtcEnabled == o.mtcEnabled
           && studioName == o.studioName && pinnedNIC == o.pinnedNIC;
}

juce::File presetsDirectory()
{
    static std::once_flag once;
    static juce::File folder;
    std::call_once (once, [] {
        folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Preferences/Halvexon/Presets");
        (void) folder.createDirectory();
    });
    return folder;
}

namespace
{
const char* const kKeys[] = { "outputDeviceUID", "channelMap", "meterChannelCount", "meterFormat", "loudnessEnabled",
                              "diEnabled", "gatingMode", "leqEnabled", "leqMode", "rmsWindowMs", "updateRateHz",
                              "mtcDeviceName", "mtcEnabled", "studioName", "pinnedNIC" };

bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }

bool readBool (const juce::var& v, bool& out)
{
    if (! v.isBool())
        return false;
    out = static_cast<bool> (v);
    return true;
}

bool readInt (const juce::var& v, long long low, long long high, int& out)
{
    if (! isNumber (v))
        return false;
    const double d = static_cast<double> (v);
    if (! std::isfinite (d) || d != std::floor (d) || d < static_cast<double> (low) || d > static_cast<double> (high))
        return false;
    out = static_cast<int> (d);
    return true;
}

bool readNumber (const juce::var& v, double& out)
{
    if (! isNumber (v))
        return false;
    out = static_cast<double> (v);
    return std::isfinite (out);
}

bool readString (const juce::var& v, std::string& out)
{
    if (! v.isString())
        return false;
    out = v.toString().toStdString();
    return true;
}

juce::String jsonNumber (double value)
{
    // Whole numbers without a fraction; others with enough digits to read back the same value.
    if (std::isfinite (value) && value == std::floor (value) && std::abs (value) < 1e15)
        return juce::String (static_cast<long long> (value));
    return juce::String (value, 9, false).trimCharactersAtEnd ("0");
}

juce::String jsonString (const std::string& text)
{
    return juce::JSON::toString (juce::var (juce::String::fromUTF8 (text.c_str())), true);
}
} // namespace

juce::String encodeCapturePreset (const CapturePreset& p)
{
    juce::String map = "[";
    for (size_t i = 0; i < p.channelMap.size(); ++i)
        map << (i == 0 ? "" : ",") << p.channelMap[i];
    map << "]";
    auto flag = [] (bool b) { return juce::String (b ? "true" : "false"); };
    juce::String out;
    out << "{\"outputDeviceUID\":" << jsonString (p.outputDeviceUID) << ",\"channelMap\":" << map
        << ",\"meterChannelCount\":" << p.meterChannelCount << ",\"meterFormat\":" << p.meterFormat
        << ",\"loudnessEnabled\":" << flag (p.loudnessEnabled) << ",\"diEnabled\":" << flag (p.diEnabled)
        << ",\"gatingMode\":" << p.gatingMode << ",\"leqEnabled\":" << flag (p.leqEnabled) << ",\"leqMode\":" << p.leqMode
        << ",\"rmsWindowMs\":" << jsonNumber (p.rmsWindowMs) << ",\"updateRateHz\":" << jsonNumber (p.updateRateHz)
        << ",\"mtcDeviceName\":" << jsonString (p.mtcDeviceName) << ",\"mtcEnabled\":" << flag (p.mtcEnabled)
        << ",\"studioName\":" << jsonString (p.studioName) << ",\"pinnedNIC\":" << jsonString (p.pinnedNIC) << "}";
    return out;
}

std::optional<CapturePreset> decodeCapturePreset (const juce::String& json, std::string* error)
{
    auto fail = [error] (const std::string& why) -> std::optional<CapturePreset> {
        if (error != nullptr)
            *error = why;
        return std::nullopt;
    };
    juce::var root;
    const auto parsed = juce::JSON::parse (json, root);
    if (parsed.failed())
        return fail ("not JSON (" + parsed.getErrorMessage().toStdString() + ")");
    auto* object = root.getDynamicObject();
    if (! root.isObject() || object == nullptr)
        return fail ("not a JSON object");
    const auto& p = object->getProperties();
    for (const char* key : kKeys)
        if (! p.contains (key))
            return fail (std::string ("key \"") + key + "\" missing");

    CapturePreset preset;
    auto bad = [&fail] (const char* key) { return fail (std::string ("\"") + key + "\" has the wrong type or is out of range"); };
    double rms = 0.0;
    if (! readString (p["outputDeviceUID"], preset.outputDeviceUID))
        return bad ("outputDeviceUID");
    if (! readInt (p["meterChannelCount"], 0, 255, preset.meterChannelCount))
        return bad ("meterChannelCount");
    if (! readInt (p["meterFormat"], 0, 255, preset.meterFormat))
        return bad ("meterFormat");
    if (! readBool (p["loudnessEnabled"], preset.loudnessEnabled))
        return bad ("loudnessEnabled");
    if (! readBool (p["diEnabled"], preset.diEnabled))
        return bad ("diEnabled");
    if (! readInt (p["gatingMode"], INT32_MIN, INT32_MAX, preset.gatingMode))
        return bad ("gatingMode");
    if (! readBool (p["leqEnabled"], preset.leqEnabled))
        return bad ("leqEnabled");
    if (! readInt (p["leqMode"], INT32_MIN, INT32_MAX, preset.leqMode))
        return bad ("leqMode");
    if (! readNumber (p["rmsWindowMs"], rms) || std::abs (rms) > 3.4e38)
        return bad ("rmsWindowMs");
    if (! readNumber (p["updateRateHz"], preset.updateRateHz))
        return bad ("updateRateHz");
    if (! readString (p["mtcDeviceName"], preset.mtcDeviceName))
        return bad ("mtcDeviceName");
    if (! readBool (p["mtcEnabled"], preset.mtcEnabled))
        return bad ("mtcEnabled");
    if (! readString (p["studioName"], preset.studioName))
        return bad ("studioName");
    if (! readString (p["pinnedNIC"], preset.pinnedNIC))
        return bad ("pinnedNIC");
    preset.rmsWindowMs = static_cast<float> (rms);

    const auto* entries = p["channelMap"].getArray();
    if (entries == nullptr)
        return bad ("channelMap");
    preset.channelMap.clear();
    for (const auto& entry : *entries)
    {
        int value = 0;
        if (! readInt (entry, -128, 127, value))
            return bad ("channelMap");
        preset.channelMap.push_back (value);
    }
    return preset;
}

std::optional<CapturePreset> readCapturePreset (const juce::File& file, std::string* error)
{
    if (! file.existsAsFile())
    {
        if (error != nullptr)
            *error = "no such file";
        return std::nullopt;
    }
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
    {
        if (error != nullptr)
            *error = "unreadable";
        return std::nullopt;
    }
    // A preset is a small file; anything much larger is not one.
    if (bytes.getSize() > (1u << 20))
    {
        if (error != nullptr)
            *error = "larger than 1 MiB";
        return std::nullopt;
    }
    return decodeCapturePreset (bytes.toString(), error);
}

bool isSafePresetName (const std::string& name)
{
    if (name.empty() || name.size() > 200 || name == "." || name.find ("..") != std::string::npos)
        return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    return juce::CharPointer_UTF8::isValidString (name.c_str(), static_cast<int> (name.size()));
}

EngineApplyResult applyPresetToEngine (capture::CaptureEngine& engine, const CapturePreset& p)
{
    EngineApplyResult result;
    if (const auto format = capture::meterFormatFromRaw (p.meterFormat))
    {
        engine.setMeterFormat (*format);
        result.formatApplied = true;
    }

    if (auto* loudness = engine._loudnessRef)
    {
        capture::loudnessEngineSetLoudnessEnabled (loudness, p.loudnessEnabled ? 1 : 0);
        capture::loudnessEngineSetDialogueEnabled (loudness, p.diEnabled ? 1 : 0);
        capture::loudnessEngineSetGatingMode (loudness, p.gatingMode);
    }
    engine.sendLoudnessAck (p.loudnessEnabled);
    engine.sendDialogueAnchorAck (p.diEnabled);
    engine.sendGatingModeAck (p.gatingMode);

    if (auto* loudness = engine._loudnessRef)
    {
        capture::loudnessEngineSetLeqEnabled (loudness, p.leqEnabled ? 1 : 0);
        capture::loudnessEngineSetLeqMode (loudness, p.leqMode);
    }
    engine.sendLeqAck (p.leqEnabled);
    engine.sendLeqModeAck (p.leqMode);

    if (engine._metricsRef != nullptr)
        capture::levelMeterSetRmsWindow (engine._metricsRef, p.rmsWindowMs);

    // NaN compares false both ways and would pass the limits unchanged; it counts as the lower.
    result.updateRateHz = std::isnan (p.updateRateHz) ? 10.0 : std::max (std::min (p.updateRateHz, 60.0), 10.0);
    engine.setUpdateRate (result.updateRateHz);

    if (! p.mtcDeviceName.empty())
    {
        const auto names = capture::MTCReceiver::sourceNames();
        result.mtcSourceListed = std::find (names.begin(), names.end(), p.mtcDeviceName) != names.end();
        if (result.mtcSourceListed && engine.mtc.openDeviceName != p.mtcDeviceName)
            engine.mtc.open (p.mtcDeviceName);
    }
    if (engine.mtc.isOpen())
        engine.setTimecodeEnabled (p.mtcEnabled);

    engine.beacon.studioName = p.studioName;
    engine.beacon.buildAnnounceJSON();
    engine.setPinnedNIC (p.pinnedNIC);
    return result;
}
} // namespace zv::captureapp
