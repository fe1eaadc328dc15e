#pragma once

#include "loudness/Ebur128State.h"

#include <juce_audio_basics/juce_audio_basics.h>

// Loudness channel roles derived from a host channel layout, by the type of each channel
// (so the layout's real channel order is followed): front left / right / centre weigh 1.0,
// every surround channel (side, rear or plain surround, left and right) is a surround role
// weighing 1.41, wide fronts at +/-60 degrees weigh 1.41, LFE and height channels are not
// measured. Discrete or unnamed layouts keep the roles ebur128Init gives for the count.
namespace zv::loudness
{
/** Role of one speaker type. */
int channelRoleForType (juce::AudioChannelSet::ChannelType type) noexcept;

/** Fills roles[0..count) for a state of `count` channels fed in the order of `layout`.
    Channels beyond the layout's size get no role. */
void channelRolesForLayout (const juce::AudioChannelSet& layout, int* roles, unsigned count) noexcept;

/** Applies channelRolesForLayout to every channel of the state. */
int ebur128ApplyLayoutRoles (Ebur128State* state, const juce::AudioChannelSet& layout) noexcept;
} // namespace zv::loudness
