#pragma once

#include <string>
#include <string_view>

// The client's control messages and the meter's acknowledgements. A control message is JSON
// text recognised by substring search (never parsed): the network path matches command names
// anywhere in the text in a fixed order; the shared-memory path matches the names in double
// quotes and reads its fields with the stricter readers. Both turn a text into a request; the
// meter carries it out. Acknowledgements are compact JSON objects written by concatenation.
namespace zv::link
{
enum class ControlCommand
{
    none,               // no command name matched (or no "type" on the network path)
    loudnessReset,
    loudnessGatingMode,
    histoTarget,
    histoZone,
    loudness,
    dialAnchor,
    spectrumChannel,
    goniometerPair,
    gonioEnabled,
    spectrumEnabled,
    timecode,
    leqMode,
    leq,
    historyRequest,     // shared-memory path only
    syncSettings        // shared-memory path only
};

const char* controlCommandName (ControlCommand command) noexcept;

/** What one control message asks for, its fields read and limited as the path's table says. */
struct ControlRequest
{
    ControlCommand command = ControlCommand::none;
    bool enabled = false;     // switches
    int value = 0;            // mode, index, zone, channel or pair, already clamped where the table clamps
    long long read = 0;       // the integer as read, before clamping (for the diagnostics)
    bool valid = true;        // goniometer pair in 0..14; shared memory: a channel that is not negative
    bool customTarget = false;// histo_target: index 7 or more; lufs and label then hold the custom target
    double lufs = -24.0;
    std::string label;
};

/** A control message of the network path (control port P + 1). Needs "type" in quotes; the
    command is the first table name found anywhere in the text, unquoted. A spectrum channel is
    returned as read: whether the processor has it is the caller's test. */
ControlRequest parseNetworkControl (std::string_view text);

/** A command of the shared-memory path: the first table name found with its double quotes. */
ControlRequest parseShmemCommand (std::string_view text);

/** A control message of the capture application (UDP and command ring alike): the first name
    of its table found with its double quotes ("leq" only when "leq_mode" is not also there);
    integers by the strict reader with each command's default (mode 0, index 5, zone 2, channel
    2, pair 0), switches by the after-key reader ("enabled": loudness, dialogue anchor default
    on; timecode, goniometer, Leq, spectrum default off). Values are returned as read in `read`
    and limited in `value`: modes 0..2, histogram index 0..7, zone 1..3, channel 0..1023; a pair
    outside 0..30 is not valid. No command: ControlCommand::none. */
ControlRequest parseCaptureControl (std::string_view text);

/** The "label" of a custom target: the text between the first double quote found from eight
    characters after the key's opening quote and the next double quote; empty when either is
    missing. */
std::string readTargetLabel (std::string_view text);

//==============================================================================
// Acknowledgements
std::string loudnessResetAck();                                   // {"type":"loudness_reset_ack"}
std::string switchAck (std::string_view type, bool enabled);      // {"type":T,"enabled":V}
std::string modeAck (std::string_view type, int mode);            // {"type":T,"mode":N}
std::string histoTargetAck (int index, bool custom, double lufs, std::string_view label);
std::string histoZoneAck (int zone);
std::string spectrumChannelAck (int channel);
std::string goniometerPairAck (int pair);

namespace ack
{
inline constexpr const char* loudness = "loudness_ack";
inline constexpr const char* dialogueAnchor = "dialogue_anchor_ack";
inline constexpr const char* loudnessGatingMode = "loudness_gating_mode_ack";
inline constexpr const char* timecode = "timecode_ack";
inline constexpr const char* leq = "leq_ack";
inline constexpr const char* leqMode = "leq_mode_ack";
inline constexpr const char* gonioEnabled = "gonio_enabled_ack";
inline constexpr const char* spectrumEnabled = "spectrum_enabled_ack";
} // namespace ack
} // namespace zv::link
