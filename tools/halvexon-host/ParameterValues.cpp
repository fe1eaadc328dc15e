/*
 * Matches the parameter IDs a user types to those a hosted plug-in exposes, and converts typed
 * values to the normalised range and back to text. findParameter compares IDs across the plug-in
 * formats; normalisedValueFor and valuesText then both rely on stepNames to tell a parameter with
 * named steps from a numeric one, so the listing and the accepted input agree. Values that cannot
 * be taken raise HostError with the parameter's name in the message. parameterIdsInState stands
 * apart and reads IDs from saved state bytes.
 */
#include "tools/halvexon-host/ParameterValues.h"

#include "tools/halvexon-host/HostOptions.h"

#include "plugin/PluginState.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

namespace zv::host
{
namespace
{
[[noreturn]] void fail (const juce::String& message)
{
    throw HostError (message.toStdString());
}

constexpr int maxNamedSteps = 1024;
constexpr int textLength = 1024;

/** The texts of a discrete parameter's steps, or nothing if any step reads as a number
    (then it is a ranged parameter with a step size, not a set of names). */
juce::StringArray stepNames (const juce::AudioProcessorParameter& parameter)
{
    const auto steps = parameter.getNumSteps();
    // At least two steps are needed because the step index is divided by steps - 1. The upper
    // limit bounds the number of texts requested, and JUCE's default step count marks a parameter
    // that declares no steps of its own.
    if (steps < 2 || steps > maxNamedSteps || steps == juce::AudioProcessor::getDefaultNumParameterSteps())
        return {};

    juce::StringArray names;
    for (int i = 0; i < steps; ++i)
    {
        // Steps are spread evenly over 0..1: three steps are asked for at 0, 0.5 and 1.
        const auto name = parameter.getText (static_cast<float> (i) / static_cast<float> (steps - 1), textLength).trim();
        if (parseNumber (name))
            return {};
        names.add (name);
    }
    return names;
}

float stepValue (int index, int steps)
{
    return static_cast<float> (index) / static_cast<float> (steps - 1);
}

/** Number of digits after the decimal point of the number that starts a text ("45.50 Hz": 2). */
int decimalsShown (const juce::String& text)
{
    // Counting stops at the first non-digit, so a unit after the number adds nothing; "45 Hz" has
    // no point and gives 0.
    const auto afterPoint = text.fromFirstOccurrenceOf (".", false, false);
    if (! text.containsChar ('.'))
        return 0;
    return afterPoint.initialSectionContainingOnly ("0123456789").length();
}
} // namespace

juce::String hostedParameterId (const juce::AudioProcessorParameter& parameter)
{
    if (const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*> (&parameter))
        return hosted->getParameterID();
    if (const auto* withId = dynamic_cast<const juce::AudioProcessorParameterWithID*> (&parameter))
        return withId->paramID;
    return {};
}

bool parameterIdMatches (const juce::String& hostedId, const juce::String& pluginId)
{
    // An empty plug-in ID would otherwise reduce the suffix test at the end to ":", and two
    // missing IDs would compare equal.
    if (hostedId.isEmpty() || pluginId.isEmpty())
        return false;
    if (hostedId == pluginId)
        return true;

    // JUCE's VST3 wrapper: the ID's string hash with the top bit cleared.
    const auto vst3Id = static_cast<uint32_t> (pluginId.hashCode()) & 0x7fffffffu;
    // The hosted ID is the number written in decimal: "ab" hashes to 97 * 31 + 98 = 3105, so it
    // matches "3105". Clearing the top bit keeps the number non-negative.
    if (hostedId == juce::String (vst3Id))
        return true;

    // LV2 as JUCE's hosting names it: "sym:" and the control port's symbol (the ID), or a
    // patch property's URI (the plug-in URI, ':', the URL-escaped ID).
    return hostedId.endsWith (":" + juce::URL::addEscapeChars (pluginId, true));
}

juce::AudioProcessorParameter* findParameter (const juce::Array<juce::AudioProcessorParameter*>& parameters,
                                              const juce::String& pluginId)
{
    for (auto* parameter : parameters)
        if (parameterIdMatches (hostedParameterId (*parameter), pluginId))
            return parameter;
    return nullptr;
}

float normalisedValueFor (const juce::AudioProcessorParameter& parameter, const juce::String& text)
{
    const auto value = text.trim();
    const auto name = parameter.getName (textLength);

    if (const auto names = stepNames (parameter); ! names.isEmpty())
    {
        const auto steps = names.size();
        // Names are tried before indices. The two cannot clash, since stepNames returns nothing as
        // soon as one step's text parses as a number.
        if (const auto index = names.indexOf (value, true); index >= 0)
            return stepValue (index, steps);

        // Only whole numbers count as an index. With three steps, "2" gives 1.0, while "3" and
        // "1.5" both fall through to the failure below.
        if (const auto number = parseNumber (value); number && *number == std::floor (*number))
        {
            if (*number >= 0 && *number < steps)
                return stepValue (static_cast<int> (*number), steps);
        }
        else if (steps == 2)
        {
            // These words work whatever the two steps are called; the second step is taken as on
            // and the first as off.
            for (const auto* on : { "on", "true", "yes" })
                if (value.equalsIgnoreCase (on))
                    return 1.0f;
            for (const auto* off : { "off", "false", "no" })
                if (value.equalsIgnoreCase (off))
                    return 0.0f;
        }

        fail ("parameter '" + name + "' has no value '" + text + "' (values: " + names.joinIntoString (", ")
              + ", or an index 0-" + juce::String (steps - 1) + ")");
    }

    // A number, or a number and the parameter's unit: a text parser reads anything else as 0.
    const auto numeric = value.initialSectionContainingOnly ("+-.0123456789eE");
    const auto unit = value.substring (numeric.length()).trim();
    const auto label = parameter.getLabel().trim();
    const auto number = parseNumber (numeric);
    if (! number || (unit.isNotEmpty() && (label.isEmpty() || ! unit.equalsIgnoreCase (label))))
        fail ("parameter '" + name + "' takes a number" + (label.isEmpty() ? juce::String() : " (in " + label + ")")
              + ", not '" + text + "'");

    // The parameter clamps what is outside its range: refuse that instead.
    const auto normalised = parameter.getValueForText (numeric);
    const auto shown = parameter.getText (normalised, textLength).trim();
    // Half a unit of the last digit shown is allowed: if the text reads back as "45.50" the
    // tolerance is 0.005, so 45.503 passes. If 70 is clamped and reads back as "60", the
    // difference of 10 exceeds 0.5 and is refused. The small relative term absorbs floating-point
    // rounding at the boundary.
    const auto tolerance = 0.5 * std::pow (10.0, -decimalsShown (shown)) + 1.0e-9 * std::abs (*number);
    if (std::abs (shown.getDoubleValue() - *number) > tolerance)
        fail ("parameter '" + name + "' cannot take " + text + " (it reads back as " + shown + ")");
    return juce::jlimit (0.0f, 1.0f, normalised);
}

juce::String valuesText (const juce::AudioProcessorParameter& parameter)
{
    const auto label = parameter.getLabel().trim();
    const auto withUnit = [&label] (const juce::String& text) { return label.isEmpty() ? text : text + " " + label; };
    const auto shown = [&parameter] (float normalised) { return parameter.getText (normalised, textLength).trim(); };

    const auto names = stepNames (parameter);
    const auto defaultValue = parameter.getDefaultValue();
    if (! names.isEmpty())
        return names.joinIntoString (" | ") + " (default " + shown (defaultValue) + ")";
    // The unit follows the whole range once rather than each end, and is repeated after the
    // default.
    return withUnit (shown (0.0f) + " to " + shown (1.0f)) + " (default " + withUnit (shown (defaultValue)) + ")";
}

juce::StringArray parameterIdsInState (const juce::MemoryBlock& pluginState)
{
    const auto* bytes = static_cast<const uint8_t*> (pluginState.getData());
    auto size = pluginState.getSize();
    // The meter's container: magic, version, the length of the XML block, the block.
    if (size >= zv::state::containerHeaderSize
        && std::memcmp (bytes, zv::state::containerMagic, sizeof zv::state::containerMagic) == 0)
    {
        // The XML length is a little-endian 32-bit value at byte 12 of the header.
        const auto xmlLength = static_cast<size_t> (juce::ByteOrder::littleEndianInt (bytes + 12));
        bytes += zv::state::containerHeaderSize;
        // The stored length is capped at the bytes that follow the header, so a truncated
        // container is not read past its end. The subtraction cannot wrap because the size was
        // checked above.
        size = std::min (xmlLength, size - zv::state::containerHeaderSize);
    }

    juce::StringArray ids;
    const auto xml = zv::state::xmlFromBinaryBlock (bytes, size);
    // A block that does not parse as XML gives an empty list, not an error.
    if (xml == nullptr)
        return ids;
    // A std::function is used because the lambda calls itself by name. It visits an element before
    // its children, which yields document order.
    std::function<void (const juce::XmlElement&)> collect = [&] (const juce::XmlElement& element) {
        if (element.hasTagName ("PARAM") && element.hasAttribute ("id"))
            ids.add (element.getStringAttribute ("id"));
        for (const auto* child : element.getChildIterator())
            collect (*child);
    };
    collect (*xml);
    return ids;
}
} // namespace zv::host
