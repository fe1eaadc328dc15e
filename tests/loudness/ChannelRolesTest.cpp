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
// Every layout the plug-in's bus rules accept (1, 2 or 4 to 16 channels): JUCE's layouts of
// each count (discrete and ambisonic ones included) and the immersive layouts hosts deliver.
std::vector<Set> acceptedLayouts()
{
    std::vector<Set> layouts;
    for (int n : { 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 })
        for (const auto& set : Set::channelSetsWithNumberOfChannels (n))
            layouts.push_back (set);
    // 5.0.4 and 9.1.4 as a VST3 host hands them over (no JUCE preset for them).
    layouts.push_back (Set::channelSetWithChannels ({ Set::left, Set::right, Set::centre, Set::leftSurround, Set::rightSurround,
                                                      Set::topFrontLeft, Set::topFrontRight, Set::topRearLeft, Set::topRearRight }));
    layouts.push_back (Set::channelSetWithChannels ({ Set::left, Set::right, Set::centre, Set::LFE, Set::leftSurroundSide,
                                                      Set::rightSurroundSide, Set::leftSurroundRear, Set::rightSurroundRear,
                                                      Set::wideLeft, Set::wideRight, Set::topFrontLeft, Set::topFrontRight,
                                                      Set::topRearLeft, Set::topRearRight }));
    return layouts;
}

// The weights by hand. By speaker type: fronts 1.0; side, rear, plain and wide surrounds
// 1.41; front-centre pairs and the rear centre 1.0; LFE and every height 0.
double weightOfType (Set::ChannelType t)
{
    switch (t)
    {
        case Set::left: case Set::right: case Set::centre:
        case Set::leftCentre: case Set::rightCentre: case Set::centreSurround: return 1.0;
        case Set::leftSurround: case Set::rightSurround: case Set::leftSurroundSide: case Set::rightSurroundSide:
        case Set::leftSurroundRear: case Set::rightSurroundRear: case Set::wideLeft: case Set::wideRight: return 1.41;
        default: return 0.0;
    }
}

// By channel count, for layouts without speaker types.
std::vector<double> weightsByCount (int n)
{
    const double s = 1.41;
    switch (n)
    {
        case 1: return { 1 };
        case 2: return { 1, 1 };
        case 4: return { 1, 1, s, s };
        case 5: return { 1, 1, 1, s, s };
        case 6: return { 1, 1, 1, 0, s, s };
        case 7: return { 1, 1, 1, s, s, s, s };
        case 8: return { 1, 1, 1, 0, s, s, s, s };
        default: break;
    }
    std::vector<double> w { 1, 1, 1, 0, s, s, s, s };
    if (n >= 13)
        w.insert (w.end(), { s, s });
    w.resize (static_cast<size_t> (n), 0.0);
    return w;
}

bool hasSpeakerTypes (const Set& layout)
{
    return ! layout.isDiscreteLayout() && layout.getAmbisonicOrder() < 0;
}

// Each channel carries its own 997 Hz tone level; the momentary loudness must be the BS.1770
// sum with the hand weights: -3.01 + 10 log10 (sum of weight x 10^(level / 10)).
TEST (ChannelRoles, EveryAcceptedLayoutReadsItsWeightedSumByHand)
{
    int typed = 0, byCount = 0;
    for (const auto& layout : acceptedLayouts())
    {
        const int n = layout.size();
        SCOPED_TRACE (layout.getDescription().toStdString() + " (" + layout.getSpeakerArrangementAsString().toStdString() + ")");
        std::vector<double> weights;
        if (hasSpeakerTypes (layout))
        {
            ++typed;
            for (int c = 0; c < n; ++c)
                weights.push_back (weightOfType (layout.getTypeOfChannel (c)));
        }
        else
        {
            ++byCount;
            weights = weightsByCount (n);
        }

        std::vector<double> levels;
        double sum = 0.0;
        for (int c = 0; c < n; ++c)
        {
            levels.push_back (-18.0 - 1.5 * c);
            sum += weights[static_cast<size_t> (c)] * std::pow (10.0, levels.back() / 10.0);
        }

        auto* st = ebur128Init (static_cast<unsigned> (n), 48000, ebur128ModeAll);
        ASSERT_NE (st, nullptr);
        ASSERT_EQ (ebur128ApplyLayoutRoles (st, layout), ebur128Success);
        test::ToneFeeder (st, 48000.0).feed (levels, 997.0, 1.0);
        EXPECT_NEAR (ebur128MomentaryLoudness (st), -3.0103 + 10.0 * std::log10 (sum), 0.02);
        ebur128Destroy (&st);
    }
    EXPECT_GT (typed, 20);
    EXPECT_GT (byCount, 15);
}

TEST (ChannelRoles, SevenOneFourInTheHostsOrderMeasuresTheRearSurroundsNotTheHeights)
{
    // JUCE (and the VST3 / LV2 wrappers, which hand the plug-in JUCE's order) orders 7.1.4 as
    // L R C LFE Lss Rss Ltf Rtf Ltr Rtr Lrs Rrs: the heights sit before the rear surrounds.
    const auto layout = Set::create7point1point4();
    const std::vector<Set::ChannelType> order { Set::left, Set::right, Set::centre, Set::LFE,
                                                Set::leftSurroundSide, Set::rightSurroundSide,
                                                Set::topFrontLeft, Set::topFrontRight, Set::topRearLeft, Set::topRearRight,
                                                Set::leftSurroundRear, Set::rightSurroundRear };
    const auto types = layout.getChannelTypes();
    ASSERT_EQ (std::vector<Set::ChannelType> (types.begin(), types.end()), order);
    EXPECT_EQ (rolesOf (layout), (std::vector<int> { 1, 2, 3, 0, 4, 5, 0, 0, 0, 0, 4, 5 }));
    // 9.1.6: L R C LFE Lss Rss Ltf Rtf Ltr Rtr Lrs Rrs Lw Rw Ltm Rtm.
    EXPECT_EQ (rolesOf (Set::create9point1point6()),
               (std::vector<int> { 1, 2, 3, 0, 4, 5, 0, 0, 0, 0, 4, 5, 9, 10, 0, 0 }));
    // Without speaker types, 12 channels keep the rule by count.
    EXPECT_EQ (rolesOf (Set::discreteChannels (12)), (std::vector<int> { 1, 2, 3, 0, 4, 5, 4, 5, 0, 0, 0, 0 }));
}
} // namespace
} // namespace zv::loudness
