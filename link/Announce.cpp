/*
 * Builds and reads the announce text, and picks the device word that goes into it. When sending,
 * buildAnnounceMessage takes the word and studio name from AnnounceFields and joins them through
 * announceDeviceName. When receiving, parseAnnounceMessage checks type and port before it fills
 * the result. The functions share no state, so they can be called in any order.
 */
#include "link/Announce.h"

#include "link/JsonText.h"
#include "shared/MeterMessages.h"
#include "shared/MeterProtocol.h"

namespace zv::link
{
std::string announceDeviceName (const AnnounceFields& fields)
{
    if (fields.studioName.empty())
        return fields.deviceWord;
    if (fields.style == DeviceNameStyle::spaced)
        return fields.deviceWord + " " + fields.studioName;
    return fields.deviceWord + " [" + fields.studioName + "]";
}

std::string buildAnnounceMessage (const AnnounceFields& fields)
{
    JsonObjectWriter writer;
    writer.add (msg::kType, msg::kAnnounce)
        .add (msg::kDevice, announceDeviceName (fields))
        .add (msg::kIp, fields.ip)
        .add (msg::kPort, fields.port);
    if (fields.shmem)
        writer.add (msg::kShmem, true);
    return writer.str();
}

bool parseAnnounceMessage (std::string_view text, AnnounceInfo& out)
{
    // Keys are taken only as member names: a studio name in the device text may hold anything,
    // "shmem" or "port" in quotes included, without being read as a key.
    const auto type = readJsonMemberString (text, msg::kType);
    if (! type || *type != msg::kAnnounce)
        return false;
    const auto port = readJsonMemberInt (text, msg::kPort, IntRule::delimited);
    // The range test comes before the cast to int below: 65535 passes, 0 and 65536 are refused.
    if (! port || *port < 1 || *port > 65535)
        return false;

    // Reached only after type and port have passed, so a false return leaves out untouched. A
    // missing device or address gives an empty string, not a failure.
    out.device = readJsonMemberString (text, msg::kDevice).value_or ("");
    out.ip = readJsonMemberString (text, msg::kIp).value_or ("");
    out.port = static_cast<int> (*port);
    out.shmem = readJsonMemberBool (text, msg::kShmem);
    return true;
}

std::string deviceWordForHost (juce::PluginHostType::HostType type, const juce::String& description,
                               bool hostIsProTools, bool hostIsMediaComposer)
{
    using H = juce::PluginHostType;

    if (hostIsProTools)
        return "ProTools";
    if (hostIsMediaComposer)
        return "MediaComposer";
    // Relies on JUCE declaring the Live versions consecutively, as do the Cubase and Nuendo ranges
    // below.
    if (type >= H::AbletonLive6 && type <= H::AbletonLiveGeneric)
        return "Ableton";
    if (type == H::AppleGarageBand)
        return "GarageBand";
    if (type == H::AppleLogic)
        return "Logic";
    if (type == H::BitwigStudio)
        return "Bitwig";
    if (type == H::FinalCut)
        return "FinalCut";
    if (type == H::Reaper)
        return "Reaper";
    if (type >= H::SteinbergCubase4 && type <= H::SteinbergCubaseGeneric)
        return "Cubase";
    if (type >= H::SteinbergNuendo3 && type <= H::SteinbergNuendoGeneric)
        return "Nuendo";
    if (type == H::StudioOne)
        return "StudioOne";
    // Text matches come after the enum tests, so a recognised type wins over whatever the
    // description says.
    if (description.contains ("DaVinci") || description.contains ("Resolve"))
        return "Resolve";
    if (description.contains ("Premiere"))
        return "Premiere";
    if (description.contains ("Waveform"))
        return "Waveform";
    return "DAW";
}
} // namespace zv::link
