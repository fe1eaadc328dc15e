#pragma once

// Names of the JSON messages that the meter and the display client exchange: every message is
// one JSON object with a "type"; keys are snake_case. Acknowledgements are the command's name
// followed by "_ack", except that "dial_anchor" is answered by "dialogue_anchor_ack".
namespace zv::msg
{
// Message types.
constexpr const char* kAnnounce = "announce";
constexpr const char* kRegisterClient = "register_client";
constexpr const char* kUnregisterClient = "unregister_client";
constexpr const char* kRegistrationRejected = "registration_rejected";
constexpr const char* kDisconnectAck = "disconnect_ack";

// Keys.
constexpr const char* kType = "type";
constexpr const char* kDevice = "device";
constexpr const char* kIp = "ip";
constexpr const char* kPort = "port";
constexpr const char* kShmem = "shmem";
constexpr const char* kClientIp = "client_ip";
constexpr const char* kClientPort = "client_port";
constexpr const char* kName = "name";
constexpr const char* kReason = "reason";
constexpr const char* kEnabled = "enabled";
constexpr const char* kMode = "mode";
constexpr const char* kIndex = "index";
constexpr const char* kZone = "zone";
constexpr const char* kChannel = "channel";
constexpr const char* kPair = "pair";
constexpr const char* kLufs = "lufs";
constexpr const char* kLabel = "label";

// Reasons of a "registration_rejected".
constexpr const char* kReasonBusy = "busy";
constexpr const char* kReasonAddressMismatch = "address_mismatch";
constexpr const char* kReasonInvalid = "invalid";

// Control commands.
constexpr const char* kLoudnessReset = "loudness_reset";
constexpr const char* kLoudnessGatingMode = "loudness_gating_mode";
constexpr const char* kHistoTarget = "histo_target";
constexpr const char* kHistoZone = "histo_zone";
constexpr const char* kLoudness = "loudness";
constexpr const char* kDialAnchor = "dial_anchor";
constexpr const char* kSpectrumChannel = "spectrum_channel";
constexpr const char* kGoniometerPair = "goniometer_pair";
constexpr const char* kGonioEnabled = "gonio_enabled";
constexpr const char* kSpectrumEnabled = "spectrum_enabled";
constexpr const char* kTimecode = "timecode";
constexpr const char* kLeqMode = "leq_mode";
constexpr const char* kLeq = "leq";
constexpr const char* kSyncSettings = "sync_settings";

// Acknowledgement types.
constexpr const char* kAckSuffix = "_ack";
constexpr const char* kDialogueAnchorAck = "dialogue_anchor_ack";

// Beacon file: <home>/Library/Preferences/Halvexon/zelvorin_beacon_<port>.json
constexpr const char* kBeaconFolder = "Library/Preferences/Halvexon";
constexpr const char* kBeaconFilePrefix = "zelvorin_beacon_";
constexpr const char* kBeaconFileSuffix = ".json";
} // namespace zv::msg
