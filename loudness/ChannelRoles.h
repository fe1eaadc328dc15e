#pragma once

#include "loudness/Ebur128State.h"

#include <juce_audio_basics/juce_audio_basics.h>

// Loudness channel roles derived from a host channel layout, by the type of each channel
// (so the layout's real channel order is followed): front left / right / centre weigh 1.0,
// every surround channel (side, rear or plain surround, left and right) is a surround role
// weighing 1.41, wide fronts at +/-60 degrees weigh 1.41, LFE and height channels are not
// measured. Discrete, ambisonic or unnamed layouts take their roles from the channel count
// alone (ebur128CountRole).
namespace zv::loudness
{
/** Role of channel `index` of a layout known only by its channel count: up to 8 channels
    the roles ebur128Init gives; 9 to 12 channels L R C, none, then channels 5 to 8 as left,
    right, left, right surround and the rest not measured; 13 or more channels the same with
    three surround pairs on channels 5 to 10. */
int ebur128CountRole (unsigned channels, unsigned index) noexcept;

/** Role of one speaker type. */
int channelRoleForType (juce::AudioChannelSet::ChannelType type) noexcept;

/** Fills roles[0..count) for a state of `count` channels fed in the order of `layout`.
    Channels beyond the layout's size get no role. */
void channelRolesForLayout (const juce::AudioChannelSet& layout, int* roles, unsigned count) noexcept;

/** Applies channelRolesForLayout to every channel of the state. */
int ebur128ApplyLayoutRoles (Ebur128State* state, const juce::AudioChannelSet& layout) noexcept;
} // namespace zv::loudness
