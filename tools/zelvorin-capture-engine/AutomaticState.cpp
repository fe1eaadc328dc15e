/*
 * Turns the JSON text of a capture preset into a CapturePreset and hands its settings to the
 * engine. Decoding is all or nothing: small typed readers check the values, and a missing key, a
 * wrong type or a number out of range gives no preset at all. Applying sets the engine's parts one
 * after another, acknowledges the loudness and Leq switches and modes, and passes over a meter
 * that is absent or a MIDI source that is not listed.
 */
#include "AutomaticState.h"

#include "link/ControlMessages.h"

#include <algorithm>
#include <cmath>

namespace zv::captureapp
{
juce::File presetsDirectory()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Preferences/Halvexon/Presets");
}

namespace
{
// Strict on type: a 1 or the text "true" is refused, not converted.
bool readBool (const juce::var& v, bool& out)
{
    if (! v.isBool())
        return false;
    out = static_cast<bool> (v);
    return true;
}

// Takes a whole number in any numeric form, so 12.0 gives 12 while 12.5 is refused. The range is
// checked as a double before the cast, because casting a double that does not fit an int is
// undefined. The bounds must themselves fit an int.
bool readInt (const juce::var& v, long long low, long long high, int& out)
{
    if (! (v.isInt() || v.isInt64() || v.isDouble()))
        return false;
    const double d = static_cast<double> (v);
    if (! std::isfinite (d) || d != std::floor (d) || d < static_cast<double> (low) || d > static_cast<double> (high))
        return false;
    out = static_cast<int> (d);
    return true;
}

// Writes out before the finite check, so out means nothing when this returns false.
bool readNumber (const juce::var& v, double& out)
{
    if (! (v.isInt() || v.isInt64() || v.isDouble()))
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
} // namespace

std::optional<CapturePreset> decodeCapturePreset (const juce::String& json)
{
    juce::var root;
    if (juce::JSON::parse (json, root).failed() || ! root.isObject())
        return std::nullopt;
    auto* object = root.getDynamicObject();
    if (object == nullptr)
        return std::nullopt;
    const auto& p = object->getProperties();
    // All of these must be present, even those with a default in CapturePreset; further keys are
    // ignored.
    static const char* keys[] = { "outputDeviceUID", "channelMap", "meterChannelCount", "meterFormat", "loudnessEnabled",
                                  "diEnabled", "gatingMode", "leqEnabled", "leqMode", "rmsWindowMs", "updateRateHz",
                                  "mtcDeviceName", "mtcEnabled", "studioName", "pinnedNIC" };
    for (const char* key : keys)
        if (! p.contains (key))
            return std::nullopt;

    CapturePreset preset;
    // readNumber fills a double, so the window passes through here before it is narrowed to float.
    double rms = 0.0;
    if (! readString (p["outputDeviceUID"], preset.outputDeviceUID) || ! p["channelMap"].isArray()
        || ! readInt (p["meterChannelCount"], 0, 255, preset.meterChannelCount) || ! readInt (p["meterFormat"], 0, 255, preset.meterFormat)
        || ! readBool (p["loudnessEnabled"], preset.loudnessEnabled) || ! readBool (p["diEnabled"], preset.diEnabled)
        || ! readInt (p["gatingMode"], INT32_MIN, INT32_MAX, preset.gatingMode) || ! readBool (p["leqEnabled"], preset.leqEnabled)
        || ! readInt (p["leqMode"], INT32_MIN, INT32_MAX, preset.leqMode) || ! readNumber (p["rmsWindowMs"], rms)
        || ! readNumber (p["updateRateHz"], preset.updateRateHz) || ! readString (p["mtcDeviceName"], preset.mtcDeviceName)
        || ! readBool (p["mtcEnabled"], preset.mtcEnabled) || ! readString (p["studioName"], preset.studioName)
        || ! readString (p["pinnedNIC"], preset.pinnedNIC))
        return std::nullopt;
    preset.rmsWindowMs = static_cast<float> (rms);
    // getArray is not null here, since isArray was checked above. One bad entry drops the whole
    // preset; an empty array gives an empty map.
    for (const auto& entry : *p["channelMap"].getArray())
    {
        int value = 0;
        if (! readInt (entry, -128, 127, value))
            return std::nullopt;
        preset.channelMap.push_back (value);
    }
    return preset;
}

double applyCapturePreset (capture::CaptureEngine& engine, const CapturePreset& p)
{
    // An unknown format number leaves the engine's present format in place.
    if (const auto format = capture::meterFormatFromRaw (p.meterFormat))
        engine.setMeterFormat (*format);

    if (auto* loudness = engine._loudnessRef)
    {
        capture::loudnessEngineSetLoudnessEnabled (loudness, p.loudnessEnabled ? 1 : 0);
        capture::loudnessEngineSetDialogueEnabled (loudness, p.diEnabled ? 1 : 0);
        capture::loudnessEngineSetGatingMode (loudness, p.gatingMode);
    }
    // Outside the null check: the acknowledgements go out with the preset's values even without a
    // loudness engine.
    engine.sendAck (link::switchAck (link::ack::loudness, p.loudnessEnabled));
    engine.sendAck (link::switchAck (link::ack::dialogueAnchor, p.diEnabled));
    engine.sendAck (link::modeAck (link::ack::loudnessGatingMode, p.gatingMode));

    if (auto* loudness = engine._loudnessRef)
    {
        capture::loudnessEngineSetLeqEnabled (loudness, p.leqEnabled ? 1 : 0);
        capture::loudnessEngineSetLeqMode (loudness, p.leqMode);
    }
    engine.sendAck (link::switchAck (link::ack::leq, p.leqEnabled));
    engine.sendAck (link::modeAck (link::ack::leqMode, p.leqMode));

    if (engine._metricsRef != nullptr)
        capture::levelMeterSetRmsWindow (engine._metricsRef, p.rmsWindowMs);

    // Clamps to 10..60 Hz: 5 becomes 10, 120 becomes 60, 30 stays.
    const double rate = std::max (std::min (p.updateRateHz, 60.0), 10.0);
    engine.setUpdateRate (rate);

    if (! p.mtcDeviceName.empty())
    {
        const auto names = capture::MTCReceiver::sourceNames();
        // A source that is already open under this name is left running instead of being opened
        // again.
        if (std::find (names.begin(), names.end(), p.mtcDeviceName) != names.end() && engine.mtc.openDeviceName != p.mtcDeviceName)
            engine.mtc.open (p.mtcDeviceName);
    }
    // Also applies to a source opened before this call, not just to the one named in the preset.
    if (engine.mtc.isOpen())
        engine.setTimecodeEnabled (p.mtcEnabled);

    engine.beacon.studioName = p.studioName;
    engine.beacon.buildAnnounceJSON();
    engine.setPinnedNIC (p.pinnedNIC);
    // The clamped rate, which may differ from the preset's own.
    return rate;
}
} // namespace zv::captureapp
