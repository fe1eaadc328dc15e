#include "loudness/ChannelRoles.h"
#include "tests/loudness/ToneFeeder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zv::loudness
{
namespace
{
using Set = juce::AudioChannelSet;

std::vector<int> rolesOf (const Set& layout)
{
    std::vector<int> roles (static_cast<size_t> (layout.size()));
    channelRolesForLayout (layout, roles.data(), static_cast<unsigned> (roles.size()));
    return roles;
}

TEST (ChannelRoles, SevenChannelLayoutsMeasureEverySurroundAndSkipTheLfe)
{
    // 7.0: L R C Lss Rss Lrs Rrs; 7.1: L R C LFE Lss Rss Lrs Rrs.
    EXPECT_EQ (rolesOf (Set::create7point0()), (std::vector<int> { 1, 2, 3, 4, 5, 4, 5 }));
    EXPECT_EQ (rolesOf (Set::create7point1()), (std::vector<int> { 1, 2, 3, 0, 4, 5, 4, 5 }));
    // The roles a state gets by channel count alone agree for these orders.
    for (unsigned n : { 7u, 8u })
    {
        const auto layout = n == 7 ? Set::create7point0() : Set::create7point1();
        const auto roles = rolesOf (layout);
        for (unsigned c = 0; c < n; ++c)
            EXPECT_EQ (ebur128DefaultRole (n, c), roles[c]) << n << " channels, channel " << c;
    }
}

TEST (ChannelRoles, FollowTheLayoutsOwnChannelOrder)
{
    // In 7.1.4 the four heights come before the rear surrounds: heights are not measured.
    const auto layout = Set::create7point1point4();
    const auto roles = rolesOf (layout);
    for (int c = 0; c < layout.size(); ++c)
    {
        const auto type = layout.getTypeOfChannel (c);
        const bool height = type == Set::topFrontLeft || type == Set::topFrontRight || type == Set::topRearLeft
                            || type == Set::topRearRight;
        const bool surround = type == Set::leftSurroundSide || type == Set::rightSurroundSide
                              || type == Set::leftSurroundRear || type == Set::rightSurroundRear;
        if (height || type == Set::LFE)
            EXPECT_EQ (roles[static_cast<size_t> (c)], ebur128RoleUnused) << c;
        else if (surround)
            EXPECT_EQ (ebur128RoleWeight (roles[static_cast<size_t> (c)]), 1.41) << c;
        else
            EXPECT_EQ (ebur128RoleWeight (roles[static_cast<size_t> (c)]), 1.0) << c;
    }
    // A discrete layout keeps the roles of its channel count.
    EXPECT_EQ (rolesOf (Set::discreteChannels (2)), (std::vector<int> { 1, 2 }));
    EXPECT_EQ (rolesOf (Set::mono()), (std::vector<int> { 3 }));
}

// One 997 Hz tone per channel at its own level: a full-scale tone on a front channel reads
// -3.01 LKFS, so the momentary loudness is -3.01 + 10 log10(sum of weight x amplitude^2).
TEST (ChannelRoles, SevenChannelLoudnessIsTheWeightedSumByHand)
{
    struct Case
    {
        Set layout;
        std::vector<double> levels;  // dBFS per channel
        std::vector<double> weights; // by hand: fronts 1, surrounds 1.41, LFE 0
    };
    const Case cases[] = {
        { Set::create7point0(), { -20, -22, -24, -26, -28, -30, -32 }, { 1, 1, 1, 1.41, 1.41, 1.41, 1.41 } },
        { Set::create7point1(), { -20, -22, -24, -10, -26, -28, -30, -32 }, { 1, 1, 1, 0, 1.41, 1.41, 1.41, 1.41 } },
    };
    for (const auto& c : cases)
    {
        const auto n = static_cast<unsigned> (c.layout.size());
        auto* st = ebur128Init (n, 48000, ebur128ModeAll);
        ASSERT_NE (st, nullptr);
        ASSERT_EQ (ebur128ApplyLayoutRoles (st, c.layout), ebur128Success);
        test::ToneFeeder (st, 48000.0).feed (c.levels, 997.0, 2.0);

        double sum = 0.0;
        for (size_t i = 0; i < n; ++i)
            sum += c.weights[i] * std::pow (10.0, c.levels[i] / 10.0);
        EXPECT_NEAR (ebur128MomentaryLoudness (st), -3.0103 + 10.0 * std::log10 (sum), 0.02) << n << " channels";
        ebur128Destroy (&st);
    }
}
} // namespace
} // namespace zv::loudness
