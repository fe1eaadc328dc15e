#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace zv
{
/** Parameter IDs of the plug-in, in the order in which they are added to the tree. */
namespace ParamID
{
inline constexpr const char* updateRate = "updateRate";
inline constexpr const char* rmsWindow = "rmsWindow";
inline constexpr const char* loudnessEnabled = "loudnessEnabled";
inline constexpr const char* latencyCompensation = "latencyCompensation";
inline constexpr const char* dialogueAnchorEnabled = "dialogueAnchorEnabled";
inline constexpr const char* loudnessGatingMode = "loudnessGatingMode";
inline constexpr const char* timecodeEnabled = "timecodeEnabled";
inline constexpr const char* leqEnabled = "leqEnabled";
inline constexpr const char* leqMode = "leqMode";
} // namespace ParamID

/** A float parameter that hosts must not offer an automation lane for. */
class NonAutomatableFloatParameter : public juce::AudioParameterFloat
{
public:
    using juce::AudioParameterFloat::AudioParameterFloat;

    bool isAutomatable() const override { return false; }
};

/** The nine parameters of the plug-in, in layout order. */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

/** A boolean parameter's raw value is "on" above 0.5. */
inline bool isOn (float rawValue) noexcept { return rawValue > 0.5f; }

/** A choice parameter's raw value rounded to the nearest index and clamped to [0, count). */
int choiceIndex (float rawValue, int count) noexcept;
} // namespace zv
