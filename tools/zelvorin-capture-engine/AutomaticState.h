#pragma once

#include "capture/engine/CaptureEngine.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

// The capture application's automatic state, as the headless engine applies it: the preset
// file "__default__.json" in the presets folder, read and applied at start when present.
namespace zv::captureapp
{
/** The 15 keys of a capture preset. */
struct CapturePreset
{
    std::string outputDeviceUID;
    std::vector<int> channelMap;
    int meterChannelCount = 12;
    int meterFormat = 12;
    bool loudnessEnabled = true;
    bool diEnabled = true;
    int gatingMode = 0;
    bool leqEnabled = false;
    int leqMode = 0;
    float rmsWindowMs = 100.0f;
    double updateRateHz = 30.0;
    std::string mtcDeviceName;
    bool mtcEnabled = false;
    std::string studioName;
    std::string pinnedNIC;
};

/** <home>/Library/Preferences/Halvexon/Presets */
juce::File presetsDirectory();

/** Decodes a preset; none when the text is no JSON object, a key is missing, or a value has the
    wrong type or is out of range. */
std::optional<CapturePreset> decodeCapturePreset (const juce::String& json);

/** Applies what the engine itself keeps (format, loudness and Leq settings with their
    acknowledgements, RMS window, update rate, MIDI source and timecode switch, studio name,
    pinned interface), in the application's order. The output device and channel map belong to
    the application's configuration block writer and are not applied here. Returns the update
    rate applied. */
double applyCapturePreset (capture::CaptureEngine& engine, const CapturePreset& preset);
} // namespace zv::captureapp
