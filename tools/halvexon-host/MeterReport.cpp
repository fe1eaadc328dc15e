/*
 * Turns the meter's saved state into one line of JSON. meterReadingsInState unpacks the state,
 * looks for the readings blob and decodes its packet; reportJson takes that optional packet and
 * writes the values its flags mark as present. An unreadable state or a damaged packet ends in
 * HostError, while a state without a readings blob gives an empty optional, which becomes a line
 * of nulls.
 */
#include "tools/halvexon-host/MeterReport.h"

#include "tools/halvexon-host/HostOptions.h"

#include "link/JsonText.h"
#include "plugin/PluginState.h"

#include <cmath>
#include <cstdio>

namespace zv::host
{
namespace
{
[[noreturn]] void fail (const juce::String& message)
{
    throw HostError (message.toStdString());
}
} // namespace

std::optional<link::DecodedLoudness> meterReadingsInState (const juce::MemoryBlock& pluginState)
{
    const auto state = zv::state::readState (pluginState.getData(), static_cast<int> (pluginState.getSize()), "Zelvorin");
    if (! state.ok)
        fail ("--report: the meter's state cannot be read (" + juce::String (state.bailLine) + ")");
    if (! state.newFormat)
        fail ("--report: the meter's state is of an earlier form and holds no readings");

    // The first blob with the readings key decides: its packet is returned or the call throws, so
    // later blobs are not looked at.
    for (const auto& blob : state.blobs)
    {
        if (blob.key != zv::state::readingsBlobKey)
            continue;
        const auto packet = link::decodePacket (static_cast<const uint8_t*> (blob.data.getData()), blob.data.getSize());
        if (packet.kind != link::PacketKind::loudness)
            fail ("--report: the readings in the meter's state are damaged ("
                  + juce::String (packet.error != nullptr ? packet.error : "not a loudness packet") + ")");
        return packet.loudness;
    }
    return std::nullopt;
}

std::string reportJson (const std::optional<link::DecodedLoudness>& packet)
{
    const auto l = packet.value_or (link::DecodedLoudness {});
    const bool loudnessOn = packet && (l.flags & 0x01) != 0;
    const bool dialogueOn = packet && (l.flags & 0x02) != 0;
    // One of the bits 0x04, 0x08 and 0x10 is enough to enable both Leq values.
    const bool leqOn = packet && (l.flags & 0x1c) != 0;

    link::JsonObjectWriter w;
    const auto value = [&w] (const char* key, bool on, float v, bool leq = false) {
        // JSON has no NaN or infinity, so those become null; the Leq values also treat -999 and
        // below as no reading.
        if (! on || ! std::isfinite (v) || (leq && v <= -999.0f))
        {
            w.addRaw (key, "null");
            return;
        }
        char text[32];
        std::snprintf (text, sizeof (text), "%.4f", static_cast<double> (v));
        w.addRaw (key, text);
    };
    value ("integrated", loudnessOn, l.integrated);
    value ("short_term", loudnessOn, l.loudness);
    value ("lra", loudnessOn, l.range);
    value ("true_peak", loudnessOn, l.truePeak);
    value ("dialogue_integrated", dialogueOn, l.anchorIntegrated);
    value ("dialogue_short_term", dialogueOn, l.anchorShortTerm);
    value ("speech_percent", dialogueOn, l.speechPercent);
    value ("leq", leqOn, l.leq, true);
    value ("leq_integrated", leqOn, l.leqIntegrated, true);
    return w.str();
}
} // namespace zv::host
