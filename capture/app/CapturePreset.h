#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::capture
{
class CaptureEngine;
}

// A capture preset: every setting of the capture application in one value, stored as one
// compact JSON object with 15 keys in a file of the presets folder. "__default__.json" there is
// the automatic state, applied at start.
namespace zv::captureapp
{
struct CapturePreset
{
    std::string outputDeviceUID;
    std::vector<int> channelMap { defaultMapEntries() };   // normally 32 entries, each -128..127
    int meterChannelCount = 12;                            // 0..255
    int meterFormat = 12;                                  // 0..255, the raw value of a MeterFormat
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

    /** Equal when all 15 fields are (the floats compared as numbers). */
    bool operator== (const CapturePreset& other) const;
    bool operator!= (const CapturePreset& other) const { return ! (*this == other); }

    static std::vector<int> defaultMapEntries();
};

/** The name of the automatic state's preset. */
inline constexpr const char* kAutomaticStateName = "__default__";

/** Preset files are small: anything larger is refused unread. */
inline constexpr size_t kMaxPresetBytes = size_t { 1 } << 20;

/** A preset nests two levels (the object and the channel map); deeper texts are refused
    before they are parsed. */
inline constexpr int kMaxPresetNesting = 32;

/** <home>/Library/Preferences/Halvexon/Presets, created (with its parents, each owner-only) on
    first use. The home folder is read once per process. */
juce::File presetsDirectory();

/** The compact JSON text of a preset, keys in field order. */
juce::String encodeCapturePreset (const CapturePreset& preset);

/** Decodes a preset; none when the text nests deeper than kMaxPresetNesting, is no JSON object, a key is missing, or a value has the
    wrong type or is out of range (a channel map entry outside -128..127, a meter channel count
    or format outside 0..255). The reason goes into *error when given. */
std::optional<CapturePreset> decodeCapturePreset (const juce::String& json, std::string* error = nullptr);

/** Decodes a preset file's bytes, which must be well-formed UTF-8. */
std::optional<CapturePreset> decodeCapturePresetFile (const juce::MemoryBlock& bytes, std::string* error = nullptr);

/** Reads and decodes a preset file: a regular file of at most kMaxPresetBytes, not a symbolic
    link (see link::readSmallRegularFile); the reason of a failure goes into *error when given. */
std::optional<CapturePreset> readCapturePreset (const juce::File& file, std::string* error = nullptr);

/** The automatic state as a start reads it. */
struct AutomaticState
{
    std::optional<CapturePreset> preset;   // none: start with the defaults
    std::string message;                   // why a file there was refused, and where it went
};

/** Reads "__default__.json" in the folder. A missing file gives no preset and no message. A
    file that is refused (not a regular file, too large, unreadable, not a preset) is moved
    aside to "__default__.refused.json" (or "-2", "-3", ... when taken), so that the defaults
    written at the next change of a setting do not replace what the user had; the message
    says why and where it went. */
AutomaticState readAutomaticState (const juce::File& folder);

/** True for a name that may become a preset file's name: not empty, at most 200 bytes, no path
    separator, no control character, not "." or "..", no "..". */
bool isSafePresetName (const std::string& name);

/** What applying a preset did to the engine, for the window's controls. */
struct EngineApplyResult
{
    bool formatApplied = false;   // the preset's format is a MeterFormat and the engine took it
    double updateRateHz = 30.0;   // the rate applied (10..60)
    bool mtcSourceListed = false; // the preset's MIDI source is among the current sources
};

/** Applies what the engine itself keeps, in the application's order: format, loudness and Leq
    settings with their five acknowledgements, RMS window, update rate, MIDI source and timecode
    switch, studio name (announce rebuilt), pinned interface. The output device and channel map
    belong to the configuration block writer and are not applied here. */
EngineApplyResult applyPresetToEngine (capture::CaptureEngine& engine, const CapturePreset& preset);
} // namespace zv::captureapp
