/*
 * Turns control message text into a ControlRequest on three paths and builds the JSON replies.
 * Each parser works in two steps: it picks a command by searching for names in a fixed priority,
 * then a switch on that command reads the fields it needs and limits them. The parsers differ in
 * how names match, which readers they use and what a missing field becomes, so a change to one
 * path does not carry over to the others. Nothing is kept between calls.
 */
#include "link/ControlMessages.h"

#include "link/JsonText.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace zv::link
{
namespace
{
// One row of a match table. Row order is the priority, so with unquoted matching a longer name has
// to stand before a name it contains: loudness_reset before loudness, leq_mode before leq.
struct NamedCommand
{
    const char* name;
    ControlCommand command;
};

// The network path's table, in match order.
constexpr std::array<NamedCommand, 13> networkTable { {
    { "loudness_reset", ControlCommand::loudnessReset },
    { "loudness_gating_mode", ControlCommand::loudnessGatingMode },
    { "histo_target", ControlCommand::histoTarget },
    { "histo_zone", ControlCommand::histoZone },
    { "loudness", ControlCommand::loudness },
    { "dial_anchor", ControlCommand::dialAnchor },
    { "spectrum_channel", ControlCommand::spectrumChannel },
    { "goniometer_pair", ControlCommand::goniometerPair },
    { "gonio_enabled", ControlCommand::gonioEnabled },
    { "spectrum_enabled", ControlCommand::spectrumEnabled },
    { "timecode", ControlCommand::timecode },
    { "leq_mode", ControlCommand::leqMode },
    { "leq", ControlCommand::leq },
} };

bool contains (std::string_view text, std::string_view what) noexcept
{
    return text.find (what) != std::string_view::npos;
}

long long clampTo (long long v, long long low, long long high) noexcept
{
    // Works on the wide integer, so callers cast to int only after the value is within limits. In
    // 0..2, 9 gives 2 and -1 gives 0.
    return std::min (std::max (v, low), high);
}

/** The network path's integer: the command's default when the value cannot be read. */
long long networkInt (std::string_view text, std::string_view key, long long defaultValue)
{
    return readJsonInt (text, key, IntRule::delimited).value_or (defaultValue);
}

/** The shared-memory path's integer: -1 when the key or its colon is missing. */
long long shmemInt (std::string_view text, std::string_view key)
{
    return readJsonInt (text, key, IntRule::leading).value_or (-1);
}

void readCustomTarget (std::string_view text, ControlRequest& request)
{
    // Callers come here only for an index of 7 or more. An unreadable lufs becomes -24.0 and a
    // missing label stays empty; neither rejects the request.
    request.customTarget = true;
    request.lufs = readJsonNumber (text, "lufs").value_or (-24.0);
    request.label = readTargetLabel (text);
}
} // namespace

const char* controlCommandName (ControlCommand command) noexcept
{
    // The network table doubles as the name list, and the switch below adds the two commands it
    // lacks. The results are string literals, so the pointer stays valid for the whole run.
    for (const auto& entry : networkTable)
        if (entry.command == command)
            return entry.name;
    switch (command)
    {
        case ControlCommand::historyRequest: return "history_request";
        case ControlCommand::syncSettings: return "sync_settings";
        default: return "none";
    }
}

std::string readTargetLabel (std::string_view text)
{
    const auto key = text.find ("\"label\"");
    // The quoted key is 7 characters long, so key + 8 also steps over the colon of compact text.
    // With "label":"Film" at position 0, the search starts at 8, open is 8, close is 13, and 4
    // characters are copied.
    if (key == std::string_view::npos || key + 8 > text.size())
        return {};
    const auto open = text.find ('"', key + 8);
    if (open == std::string_view::npos)
        return {};
    const auto close = text.find ('"', open + 1);
    if (close == std::string_view::npos)
        return {};
    return std::string (text.substr (open + 1, close - open - 1));
}

ControlRequest parseNetworkControl (std::string_view text)
{
    ControlRequest request;
    // Only the presence of the key is tested. Its value is not compared, and the command search
    // below covers the whole text.
    if (! contains (text, "\"type\""))
        return request;

    // Table order decides, not the position in the text. The name loudness_gating_mode also
    // contains loudness; its earlier row, together with the break, keeps the shorter name from
    // taking the message.
    for (const auto& entry : networkTable)
        if (contains (text, entry.name))
        {
            request.command = entry.command;
            break;
        }

    switch (request.command)
    {
        case ControlCommand::loudnessGatingMode:
        case ControlCommand::leqMode:
            // A missing mode counts as 0. Mode 5 leaves read at 5 and sets value to 2.
            request.read = networkInt (text, "mode", 0);
            request.value = static_cast<int> (clampTo (request.read, 0, 2));
            break;

        case ControlCommand::histoTarget:
            request.read = networkInt (text, "index", 0);
            request.value = static_cast<int> (clampTo (request.read, 0, 7));
            // Index 9 gives value 7 with a custom target, while index 6 stays a plain index and
            // leaves lufs and label at their defaults.
            if (request.read >= 7)
                readCustomTarget (text, request);
            break;

        case ControlCommand::histoZone:
            request.read = networkInt (text, "zone", 1);
            request.value = static_cast<int> (clampTo (request.read, 1, 3));
            break;

        case ControlCommand::spectrumChannel:
            request.read = networkInt (text, "channel", 0);
            // Negative numbers collapse to -1 and the upper limit is 1048576. The valid flag stays
            // true on this path, unlike in parseShmemCommand.
            request.value = static_cast<int> (clampTo (request.read, -1, 1 << 20));
            break;

        case ControlCommand::goniometerPair:
            request.read = networkInt (text, "pair", 0);
            // A pair out of range is refused, because clamping would select a different pair: 15
            // gives valid false and value -1. A missing pair reads as 0 and is valid.
            request.valid = request.read >= 0 && request.read <= 14;
            request.value = request.valid ? static_cast<int> (request.read) : -1;
            break;

        case ControlCommand::loudness:
        case ControlCommand::dialAnchor:
        case ControlCommand::timecode:
        case ControlCommand::leq:
            // Switches on this path fall back to on, here and in the group below; only the reading
            // rule differs.
            request.enabled = readJsonFlag (text, "enabled", FlagRule::trueThenFalse, true);
            break;

        case ControlCommand::gonioEnabled:
        case ControlCommand::spectrumEnabled:
            request.enabled = readJsonFlag (text, "enabled", FlagRule::falseOnly, true);
            break;

        default:
            break;
    }
    return request;
}

ControlRequest parseShmemCommand (std::string_view text)
{
    ControlRequest request;
    auto quoted = [text] (const char* name) { return containsQuoted (text, name); };

    // Quoted matching keeps leq from matching leq_mode, so the order matters only when a text
    // holds several of these names in quotes; then the first matching branch wins. A loudness text
    // that also holds "gating" or "reset" in quotes passes over its branch and ends as none unless
    // a later name matches.
    if (quoted ("loudness_reset"))
        request.command = ControlCommand::loudnessReset;
    else if (quoted ("history_request"))
        request.command = ControlCommand::historyRequest;
    else if (quoted ("loudness") && ! contains (text, "\"gating\"") && ! contains (text, "\"reset\""))
        request.command = ControlCommand::loudness;
    else if (quoted ("dial_anchor"))
        request.command = ControlCommand::dialAnchor;
    else if (quoted ("loudness_gating_mode"))
        request.command = ControlCommand::loudnessGatingMode;
    else if (quoted ("histo_target"))
        request.command = ControlCommand::histoTarget;
    else if (quoted ("histo_zone"))
        request.command = ControlCommand::histoZone;
    else if (quoted ("timecode"))
        request.command = ControlCommand::timecode;
    else if (quoted ("leq_mode"))
        request.command = ControlCommand::leqMode;
    else if (quoted ("leq"))
        request.command = ControlCommand::leq;
    else if (quoted ("spectrum_enabled"))
        request.command = ControlCommand::spectrumEnabled;
    else if (quoted ("spectrum_channel"))
        request.command = ControlCommand::spectrumChannel;
    else if (quoted ("gonio_enabled"))
        request.command = ControlCommand::gonioEnabled;
    else if (quoted ("goniometer_pair"))
        request.command = ControlCommand::goniometerPair;
    else if (quoted ("sync_settings"))
        request.command = ControlCommand::syncSettings;

    switch (request.command)
    {
        case ControlCommand::loudness:
        case ControlCommand::dialAnchor:
        case ControlCommand::timecode:
        case ControlCommand::leq:
        case ControlCommand::spectrumEnabled:
        case ControlCommand::gonioEnabled:
            request.enabled = readJsonBool (text, "enabled");
            break;

        case ControlCommand::loudnessGatingMode:
        case ControlCommand::leqMode:
            // A missing field reads as -1 on this path. The mode then clamps to 0, and the zone
            // further down to 1.
            request.read = shmemInt (text, "mode");
            request.value = static_cast<int> (clampTo (request.read, 0, 2));
            break;

        case ControlCommand::histoTarget:
            request.read = shmemInt (text, "index");
            request.value = static_cast<int> (clampTo (request.read, 0, 7));
            // A missing index is -1, so it gives index 0 and no custom target.
            if (request.read >= 7)
                readCustomTarget (text, request);
            break;

        case ControlCommand::histoZone:
            request.read = shmemInt (text, "zone");
            request.value = static_cast<int> (clampTo (request.read, 1, 3));
            break;

        case ControlCommand::spectrumChannel:
            request.read = shmemInt (text, "channel");
            // The -1 of a missing channel fails this test, so an absent field cannot select
            // channel 0. The network path would read it as 0.
            request.valid = request.read >= 0;
            request.value = static_cast<int> (clampTo (request.read, -1, 1 << 20));
            break;

        case ControlCommand::goniometerPair:
            request.read = shmemInt (text, "pair");
            // A missing pair is refused here, where the network path takes pair 0.
            request.valid = request.read >= 0 && request.read <= 14;
            request.value = request.valid ? static_cast<int> (request.read) : -1;
            break;

        default:
            break;
    }
    return request;
}

ControlRequest parseCaptureControl (std::string_view text)
{
    // The capture application's table, in match order.
    static constexpr std::array<NamedCommand, 14> captureTable { {
        { "loudness_reset", ControlCommand::loudnessReset },
        { "loudness_gating_mode", ControlCommand::loudnessGatingMode },
        { "loudness", ControlCommand::loudness },
        { "dial_anchor", ControlCommand::dialAnchor },
        { "timecode", ControlCommand::timecode },
        { "histo_target", ControlCommand::histoTarget },
        { "histo_zone", ControlCommand::histoZone },
        { "spectrum_channel", ControlCommand::spectrumChannel },
        { "gonio_enabled", ControlCommand::gonioEnabled },
        { "goniometer_pair", ControlCommand::goniometerPair },
        { "leq", ControlCommand::leq },
        { "leq_mode", ControlCommand::leqMode },
        { "spectrum_enabled", ControlCommand::spectrumEnabled },
        { "sync_settings", ControlCommand::syncSettings },
    } };

    ControlRequest request;
    for (const auto& entry : captureTable)
    {
        if (! containsQuoted (text, entry.name))
            continue;
        // The leq row stands before leq_mode, so without this skip a text holding both names in
        // quotes would be taken as leq. Skipping lets the loop go on to the leq_mode row.
        if (entry.command == ControlCommand::leq && containsQuoted (text, "leq_mode"))
            continue;
        request.command = entry.command;
        break;
    }

    auto integer = [text] (const char* key, long long defaultValue) {
        return readJsonInt (text, key, IntRule::strict).value_or (defaultValue);
    };
    auto flag = [text] (bool defaultValue) { return readJsonFlag (text, "enabled", FlagRule::afterKeyAnyCase, defaultValue); };

    switch (request.command)
    {
        case ControlCommand::loudnessGatingMode:
        case ControlCommand::leqMode:
            request.read = integer ("mode", 0);
            request.value = static_cast<int> (clampTo (request.read, 0, 2));
            break;
        case ControlCommand::histoTarget:
            request.read = integer ("index", 5);
            // Index 7 or more gives value 7, but customTarget stays false on this path and neither
            // lufs nor label is read.
            request.value = static_cast<int> (clampTo (request.read, 0, 7));
            break;
        case ControlCommand::histoZone:
            request.read = integer ("zone", 2);
            request.value = static_cast<int> (clampTo (request.read, 1, 3));
            break;
        case ControlCommand::spectrumChannel:
            request.read = integer ("channel", 2);
            // The range starts at 0, so -3 becomes channel 0 here, while the other two parsers
            // turn it into -1.
            request.value = static_cast<int> (clampTo (request.read, 0, 1023));
            break;
        case ControlCommand::goniometerPair:
            request.read = integer ("pair", 0);
            // The pair range reaches 30 here, against 14 in the other two parsers; 31 gives valid
            // false and value -1.
            request.valid = request.read >= 0 && request.read <= 30;
            request.value = request.valid ? static_cast<int> (request.read) : -1;
            break;
        case ControlCommand::loudness:
        case ControlCommand::dialAnchor:
            request.enabled = flag (true);
            break;
        case ControlCommand::timecode:
        case ControlCommand::gonioEnabled:
        case ControlCommand::leq:
        case ControlCommand::spectrumEnabled:
            // The fallback for these four is off, while the network path falls back to on for the
            // same commands.
            request.enabled = flag (false);
            break;
        default:
            break;
    }
    return request;
}

//==============================================================================
std::string loudnessResetAck()
{
    return "{\"type\":\"loudness_reset_ack\"}";
}

std::string switchAck (std::string_view type, bool enabled)
{
    // The type is the whole acknowledgement name, so passing ack::leq and true gives
    // {"type":"leq_ack","enabled":true}.
    return JsonObjectWriter().add ("type", type).add ("enabled", enabled).str();
}

std::string modeAck (std::string_view type, int mode)
{
    return JsonObjectWriter().add ("type", type).add ("mode", mode).str();
}

std::string histoTargetAck (int index, bool custom, double lufs, std::string_view label)
{
    JsonObjectWriter w;
    w.add ("type", "histo_target_ack").add ("index", index);
    // The target's level and label are sent only for a custom target. Index 3 without one gives
    // {"type":"histo_target_ack","index":3}.
    if (custom)
        w.add ("lufs", lufs, 2).add ("label", label);
    return w.str();
}

std::string histoZoneAck (int zone)
{
    // The number builders here apply no limits of their own, so a caller that wants to report the
    // applied setting passes value, not read.
    return JsonObjectWriter().add ("type", "histo_zone_ack").add ("zone", zone).str();
}

std::string spectrumChannelAck (int channel)
{
    return JsonObjectWriter().add ("type", "spectrum_channel_ack").add ("channel", channel).str();
}

std::string goniometerPairAck (int pair)
{
    return JsonObjectWriter().add ("type", "goniometer_pair_ack").add ("pair", pair).str();
}
} // namespace zv::link
