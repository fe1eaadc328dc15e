#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// How --param ID=VALUE finds a parameter of a hosted plug-in and turns VALUE into the
// normalised value the host sets.
namespace zv::host
{
/** The parameter's ID as the host sees it: HostedAudioProcessorParameter::getParameterID()
    for a hosted plug-in, the JUCE parameter ID for a processor's own parameters. */
juce::String hostedParameterId (const juce::AudioProcessorParameter& parameter);

/** True if a parameter with this host-side ID is the plug-in's parameter `pluginId`.
    Hosts see the plug-in's IDs differently per format:
      - VST3: the number JUCE's VST3 wrapper derives from the ID (its 31-bit string hash);
      - LV2: the control port's symbol, "sym:<ID>" (or, for a plug-in that describes its
        parameters as patch properties, the property URI "<plug-in URI>:<URL-escaped ID>");
      - the plain ID where the format keeps it. */
bool parameterIdMatches (const juce::String& hostedId, const juce::String& pluginId);

/** The parameter of `parameters` whose ID is `pluginId`, or nullptr. */
juce::AudioProcessorParameter* findParameter (const juce::Array<juce::AudioProcessorParameter*>& parameters,
                                              const juce::String& pluginId);

/** The normalised value (0..1) for `text` in the parameter's plain units. Throws HostError
    when the parameter cannot take the value.

    - A parameter with a few named steps (a choice or a switch): the step whose text matches
      (case-insensitive), or the step index (0, 1, 2...), or for a two-step parameter
      on/off, true/false, yes/no.
    - Any other parameter (a ranged one): a number, alone or followed by the parameter's unit
      (its label), read by the plug-in's own text parser (getValueForText), exactly as when a
      user types the value into a DAW's parameter field; any other text is refused (a parser
      reads it as 0). The number is then checked against what the parameter reads back
      (getText) to display precision, so a value outside the range, which the parameter would
      clamp, is refused instead. */
float normalisedValueFor (const juce::AudioProcessorParameter& parameter, const juce::String& text);

/** The values --param takes for the parameter, as --list-params shows them: its step names
    ("Fast 70ms | Normal 100ms | Slow 130ms", a switch "Off | On"), or its range with its unit
    ("10 to 60", "0 to 100 ms"), then its default ("default 30"). */
juce::String valuesText (const juce::AudioProcessorParameter& parameter);

/** The plug-in's own parameter IDs in its saved state (the "id" of every PARAM element of
    its parameter XML, in a bare binary XML block or in the meter's container), in order. */
juce::StringArray parameterIdsInState (const juce::MemoryBlock& pluginState);
} // namespace zv::host
