/*
 * Turns a host's channel layout into the per-channel roles that decide how much each channel
 * weighs in the loudness sum. ebur128ApplyLayoutRoles has channelRolesForLayout fill a local
 * array, then hands each entry to ebur128SetChannel. The array comes from the speaker types if the
 * whole layout is named, otherwise from the channel count alone. The two sources are not mixed
 * within one layout.
 */
#include "loudness/ChannelRoles.h"

namespace zv::loudness
{
int ebur128CountRole (unsigned channels, unsigned index) noexcept
{
    if (index >= channels)
        return ebur128RoleUnused;
    if (channels <= 8 || index < 4)
        return ebur128DefaultRole (channels, index);
    // With 12 channels, indices 4 to 7 are surrounds and 8 to 11 go unused; with 13, indices 4 to
    // 9 are surrounds.
    const unsigned surroundChannels = channels >= 13 ? 6u : 4u;
    if (index < 4 + surroundChannels)
        return (index - 4) % 2 == 0 ? ebur128RoleLeftSurround : ebur128RoleRightSurround;
    return ebur128RoleUnused;
}

int channelRoleForType (juce::AudioChannelSet::ChannelType type) noexcept
{
    using T = juce::AudioChannelSet;
    switch (type)
    {
        case T::left: return ebur128RoleLeft;
        case T::right: return ebur128RoleRight;
        case T::centre: return ebur128RoleCentre;

        case T::leftSurround:
        case T::leftSurroundSide:
        case T::leftSurroundRear: return ebur128RoleLeftSurround;
        case T::rightSurround:
        case T::rightSurroundSide:
        case T::rightSurroundRear: return ebur128RoleRightSurround;

        case T::wideLeft: return ebur128RoleSideLeft60;
        case T::wideRight: return ebur128RoleSideRight60;

        // None of these three is among the 1.41 roles in ebur128RoleWeight, so a centre surround
        // does not get the surround pairs' weight.
        case T::leftCentre: return ebur128RoleOtherLeft;
        case T::rightCentre: return ebur128RoleOtherRight;
        case T::centreSurround: return ebur128RoleOther;

        default: return ebur128RoleUnused; // LFE, heights, anything else
    }
}

void channelRolesForLayout (const juce::AudioChannelSet& layout, int* roles, unsigned count) noexcept
{
    if (roles == nullptr)
        return;

    const auto size = static_cast<unsigned> (juce::jmax (0, layout.size()));
    // Speaker types only: a discrete or ambisonic layout (or one with an unknown or
    // ambisonic channel in it) has none.
    bool named = ! layout.isDiscreteLayout() && layout.getAmbisonicOrder() < 0 && size > 0;
    for (unsigned i = 0; named && i < size; ++i)
    {
        const auto type = layout.getTypeOfChannel (static_cast<int> (i));
        // Two ranges, because JUCE's enum places other speaker types between ACN3 and ACN4.
        const bool ambisonic = (type >= juce::AudioChannelSet::ambisonicACN0 && type <= juce::AudioChannelSet::ambisonicACN3)
                               || (type >= juce::AudioChannelSet::ambisonicACN4 && type <= juce::AudioChannelSet::ambisonicACN35);
        if (type == juce::AudioChannelSet::unknown || type >= juce::AudioChannelSet::discreteChannel0 || ambisonic)
            named = false;
    }

    for (unsigned i = 0; i < count; ++i)
    {
        // Uses the state's count, not the layout's size, so an empty layout still yields roles.
        if (! named)
            roles[i] = ebur128CountRole (count, i);
        else if (i < size)
            roles[i] = channelRoleForType (layout.getTypeOfChannel (static_cast<int> (i)));
        else
            roles[i] = ebur128RoleUnused;
    }
}

int ebur128ApplyLayoutRoles (Ebur128State* state, const juce::AudioChannelSet& layout) noexcept
{
    if (state == nullptr || state->internal == nullptr)
        return ebur128ErrorInvalidArgument;

    int roles[ebur128MaxChannels] {};
    channelRolesForLayout (layout, roles, state->channels);
    // Going from unused to a measured role wipes that channel's stored energy; reapplying an
    // unchanged layout keeps it.
    for (unsigned c = 0; c < state->channels; ++c)
        ebur128SetChannel (state, c, roles[c]);
    return ebur128Success;
}
} // namespace zv::loudness
