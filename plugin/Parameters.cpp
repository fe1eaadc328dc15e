/*
 * Builds the parameter layout handed to the value tree and turns raw choice values back into list
 * indices. Readers see a choice only as its index, so the order of the labels below carries
 * meaning.
 */
#include "plugin/Parameters.h"

#include <cmath>

namespace zv
{
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    using juce::AudioParameterBool;
    using juce::AudioParameterChoice;
    using juce::NormalisableRange;
    using juce::ParameterID;

    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    // The range reads minimum, maximum, step and skew: 10 to 60 in whole steps, linear, starting
    // at 30.
    layout.add (std::make_unique<NonAutomatableFloatParameter> (
        ParameterID { ParamID::updateRate, 0 }, "Update Rate",
        NormalisableRange<float> (10.0f, 60.0f, 1.0f, 1.0f), 30.0f));

    // The last argument is the default index, here "Normal 100ms".
    layout.add (std::make_unique<AudioParameterChoice> (
        ParameterID { ParamID::rmsWindow, 0 }, "RMS Window",
        juce::StringArray { "Fast 70ms", "Normal 100ms", "Slow 130ms" }, 1));

    layout.add (std::make_unique<AudioParameterBool> (
        ParameterID { ParamID::loudnessEnabled, 0 }, "Loudness", true));

    layout.add (std::make_unique<NonAutomatableFloatParameter> (
        ParameterID { ParamID::latencyCompensation, 0 }, "Latency Adjust",
        NormalisableRange<float> (0.0f, 100.0f, 1.0f, 1.0f), 0.0f));

    layout.add (std::make_unique<AudioParameterBool> (
        ParameterID { ParamID::dialogueAnchorEnabled, 0 }, "Dialogue Anchor A85", true));

    layout.add (std::make_unique<AudioParameterChoice> (
        ParameterID { ParamID::loudnessGatingMode, 0 }, "Loudness Gating Mode",
        juce::StringArray { "G10", "G8", "Ungated" }, 0));

    layout.add (std::make_unique<AudioParameterBool> (
        ParameterID { ParamID::timecodeEnabled, 0 }, "Transmit Timecode", false));

    layout.add (std::make_unique<AudioParameterBool> (
        ParameterID { ParamID::leqEnabled, 0 }, "Leq Engine", false));

    // Index 2, "Leq(M)", is the default.
    layout.add (std::make_unique<AudioParameterChoice> (
        ParameterID { ParamID::leqMode, 0 }, "Leq Weighting",
        juce::StringArray { "Leq(A)", "Leq(C)", "Leq(M)" }, 2));

    return layout;
}

int choiceIndex (float rawValue, int count) noexcept
{
    // An empty list would give the clamp an upper bound of -1, and converting NaN or infinity to
    // int is undefined, so both end as index 0.
    if (count <= 0 || ! std::isfinite (rawValue))
        return 0;
    // Round half to even, then clamp.
    const auto rounded = static_cast<int> (std::nearbyint (rawValue));
    // With three choices, 1.5 rounds to 2, 0.5 to 0, and 3.0 is clamped to 2.
    return juce::jlimit (0, count - 1, rounded);
}
} // namespace zv
