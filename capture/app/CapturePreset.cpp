#include "capture/app/CapturePreset.h"
#include "link/UserFiles.h"
#include "link/Utf8.h"

#include "capture/engine/CaptureEngine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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
        (void) link::createUserFolder (folder);
    });
    return folder;
}

namespace
{
const char* const kKeys[] = { "outputDeviceUID", "channelMap", "meterChannelCount", "meterFormat", "loudnessEnabled",
                              "diEnabled", "gatingMode", "leqEnabled", "leqMode", "rmsWindowMs", "updateRateHz",
                              "mtcDeviceName", "mtcEnabled", "studioName", "pinnedNIC" };

/** How deeply arrays and objects nest in a JSON text, strings skipped as the framework's parser
    reads them (in double or single quotes, a backslash taking the next character along);
    counting stops once past the limit. The parser descends once per level on the stack. */
int nestingDepth (const char* text, size_t size, int limit) noexcept
{
    int depth = 0, deepest = 0;
    char quote = 0;
    for (size_t i = 0; i < size; ++i)
    {
        const char c = text[i];
        if (quote != 0)
        {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{')
        {
            deepest = std::max (deepest, ++depth);
            if (deepest > limit)
                break;
        }
        else if (c == ']' || c == '}')
            depth = std::max (depth - 1, 0);
    }
    return deepest;
}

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

/** Reads one UTF-8 sequence at s[i] strictly (shortest form, at most U+10FFFF); surrogates are
    returned as such for the caller to judge. -1 for a malformed sequence. */
long nextCodePoint (const std::string& text, size_t& i)
{
    const auto* s = reinterpret_cast<const unsigned char*> (text.data());
    const size_t n = text.size();
    const unsigned char c = s[i];
    size_t extra = 0;
    uint32_t cp = 0, lowest = 0;
    if (c < 0x80) { ++i; return c; }
    if ((c & 0xe0) == 0xc0) { extra = 1; cp = c & 0x1fu; lowest = 0x80; }
    else if ((c & 0xf0) == 0xe0) { extra = 2; cp = c & 0x0fu; lowest = 0x800; }
    else if ((c & 0xf8) == 0xf0) { extra = 3; cp = c & 0x07u; lowest = 0x10000; }
    else return -1;
    if (n - i <= extra)
        return -1;
    for (size_t k = 1; k <= extra; ++k)
    {
        if ((s[i + k] & 0xc0) != 0x80)
            return -1;
        cp = (cp << 6) | (s[i + k] & 0x3fu);
    }
    if (cp < lowest || cp > 0x10ffff)
        return -1;
    i += extra + 1;
    return static_cast<long> (cp);
}

bool isSurrogate (long cp) { return cp >= 0xd800 && cp <= 0xdfff; }

/** Well-formed UTF-8 only: shortest forms, no surrogates, nothing past U+10FFFF. A lenient
    decoder turns an overlong form such as C0 AF into '/', so such bytes would slip past the
    checks on the bytes themselves. */
bool isStrictUtf8 (const std::string& text)
{
    return link::isWellFormedUtf8 (text.data(), text.size());
}

/** A string value as well-formed UTF-8. The JSON parser leaves the escape pair of a character
    past U+FFFF as two surrogates, joined here; a lone surrogate or bytes that are no UTF-8
    refuse the value. */
bool readString (const juce::var& v, std::string& out)
{
    if (! v.isString())
        return false;
    const std::string raw = v.toString().toStdString();
    out.clear();
    for (size_t i = 0; i < raw.size();)
    {
        long cp = nextCodePoint (raw, i);
        if (cp >= 0xd800 && cp <= 0xdbff && i < raw.size())
        {
            size_t j = i;
            const long low = nextCodePoint (raw, j);
            if (low >= 0xdc00 && low <= 0xdfff)
            {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                i = j;
            }
        }
        if (cp < 0 || isSurrogate (cp))
            return false;
        link::appendUtf8 (out, static_cast<uint32_t> (cp));
    }
    return true;
}

// The shortest text that reads back as the same value (whole numbers without a fraction, very
// large or small ones with an exponent), whatever the locale. A float is written as a float,
// so a 32-bit field is not padded with the digits of its widening.
// Below 1 and from 1e15 on, the exponent form: the JSON parser reads at most 18 digits, leading
// zeros counted, and whole numbers without a point or an exponent as 64-bit integers.
template <typename Number>
juce::String jsonNumber (Number value)
{
    char text[64];
    const auto magnitude = std::abs (static_cast<double> (value));
    const bool plain = magnitude == 0.0 || (magnitude >= 1.0 && magnitude < 1e15);
    const auto result = plain ? std::to_chars (text, text + sizeof text, value)
                              : std::to_chars (text, text + sizeof text, value, std::chars_format::scientific);
    return juce::String (text, static_cast<size_t> (result.ptr - text));
}

// A JSON string in ASCII: quote, backslash and control characters escaped, everything past
// U+007E as \u escapes (an escape pair past U+FFFF); a byte that is no UTF-8 becomes U+FFFD.
juce::String jsonString (const std::string& text)
{
    std::string out = "\"";
    auto escape = [&out] (uint32_t unit) {
        static const char* const hex = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(unit >> shift) & 0xf];
    };
    for (size_t i = 0; i < text.size();)
    {
        long cp = nextCodePoint (text, i);
        if (cp < 0 || isSurrogate (cp))
        {
            if (cp < 0)
                ++i;
            cp = 0xfffd;
        }
        switch (cp)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (cp >= 0x20 && cp < 0x7f)
                    out += static_cast<char> (cp);
                else if (cp < 0x10000)
                    escape (static_cast<uint32_t> (cp));
                else
                {
                    escape (static_cast<uint32_t> (0xd800 + ((cp - 0x10000) >> 10)));
                    escape (static_cast<uint32_t> (0xdc00 + ((cp - 0x10000) & 0x3ff)));
                }
                break;
        }
    }
    out += '"';
    return juce::String (out.data(), out.size());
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
    // A preset nests two levels; a deeper text is refused before the parser recurses into it.
    if (nestingDepth (json.toRawUTF8(), json.getNumBytesAsUTF8(), kMaxPresetNesting) > kMaxPresetNesting)
        return fail ("nested more than " + std::to_string (kMaxPresetNesting) + " levels deep");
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
    // The largest float plus half its last step is the first value that rounds to no float.
    constexpr double floatLimit = static_cast<double> (std::numeric_limits<float>::max()) + 0x1p103;
    if (! readNumber (p["rmsWindowMs"], rms) || std::abs (rms) >= floatLimit)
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

std::optional<CapturePreset> decodeCapturePresetFile (const juce::MemoryBlock& bytes, std::string* error)
{
    // The text reader would take bytes that are no UTF-8 leniently, as other characters.
    if (! isStrictUtf8 (std::string (static_cast<const char*> (bytes.getData()), bytes.getSize())))
    {
        if (error != nullptr)
            *error = "not UTF-8 text";
        return std::nullopt;
    }
    return decodeCapturePreset (bytes.toString(), error);
}

std::optional<CapturePreset> readCapturePreset (const juce::File& file, std::string* error)
{
    juce::MemoryBlock bytes;
    std::string why;
    if (link::readSmallRegularFile (file, kMaxPresetBytes, bytes, &why) != link::FileReadFailure::none)
    {
        if (error != nullptr)
            *error = why;
        return std::nullopt;
    }
    return decodeCapturePresetFile (bytes, error);
}

AutomaticState readAutomaticState (const juce::File& folder)
{
    AutomaticState state;
    const juce::File file (juce::File::addTrailingSeparator (folder.getFullPathName()) + kAutomaticStateName + ".json");
    juce::MemoryBlock bytes;
    std::string why;
    const auto read = link::readSmallRegularFile (file, kMaxPresetBytes, bytes, &why);
    if (read == link::FileReadFailure::missing)
        return state;
    if (read == link::FileReadFailure::none)
        state.preset = decodeCapturePresetFile (bytes, &why);
    if (state.preset)
        return state;

    // The next change of a setting writes the automatic state again; the refused file is kept
    // for whoever wants to look at it, under a name that is never listed nor read.
    state.message = "Automatic state " + file.getFullPathName().toStdString() + " refused: " + why + "; defaults used";
    if (const auto aside = link::moveAside (file, ".refused"))
        state.message += ", the file kept as " + aside->getFileName().toStdString();
    else
        state.message += ", the file could not be moved aside (" + std::string (std::strerror (errno)) + ")";
    return state;
}

bool isSafePresetName (const std::string& name)
{
    if (name.empty() || name.size() > 200 || name == "." || name.find ("..") != std::string::npos)
        return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    return isStrictUtf8 (name);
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
