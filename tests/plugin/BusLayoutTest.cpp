/*
 * Checks which pairs of input and output channel sets the processor accepts, by asking it about
 * layouts with one bus each way and comparing the answer with a table. The first test uses a
 * plainly constructed processor and covers the general rules. The second builds processors as if a
 * given plugin format had loaded them and sets the Media Composer flag by hand. Its last checks
 * drop one of the two conditions at a time, because the short list applies only when AAX and the
 * flag come together.
 */
#include "plugin/ZelvorinAudioProcessor.h"

#include <gtest/gtest.h>

namespace
{
using Set = juce::AudioChannelSet;

juce::AudioProcessor::BusesLayout layoutOf (const Set& in, const Set& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    return layout;
}

struct LayoutCase
{
    const char* name;
    Set in, out;
    bool supported;
};

class ProcessorUnderWrapper
{
public:
    explicit ProcessorUnderWrapper (juce::AudioProcessor::WrapperType type, bool mediaComposer)
    {
        // JUCE gives this type to the next processor constructed on the same thread, so it must be
        // set before make_unique. Set afterwards, it would not reach this processor.
        juce::AudioProcessor::setTypeOfNextNewPlugin (type);
        processor = std::make_unique<ZelvorinAudioProcessor>();
        // Back to the default, so that a processor constructed later on this thread does not
        // inherit the type.
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        // Assigned after construction so that it replaces whatever value the constructor left in
        // the flag.
        processor->hostIsMediaComposer = mediaComposer;
    }
    std::unique_ptr<ZelvorinAudioProcessor> processor;
};
} // namespace

TEST (BusLayout, GeneralRulesAcceptOneTwoAndFourToSixteenMatchingChannels)
{
    // Equal channel counts are not enough: 5.1 and discrete 6 both have six channels but are
    // different sets, so the pair is refused. Three channels are refused both as LCR and as
    // discrete 3.
    const std::vector<LayoutCase> cases {
        { "stereo/stereo", Set::stereo(), Set::stereo(), true },
        { "mono/mono", Set::mono(), Set::mono(), true },
        { "stereo/mono", Set::stereo(), Set::mono(), false },
        { "5.1/stereo", Set::create5point1(), Set::stereo(), false },
        { "LCR", Set::createLCR(), Set::createLCR(), false },
        { "quad", Set::quadraphonic(), Set::quadraphonic(), true },
        { "5.0", Set::create5point0(), Set::create5point0(), true },
        { "5.1", Set::create5point1(), Set::create5point1(), true },
        { "7.1", Set::create7point1(), Set::create7point1(), true },
        { "7.1.2", Set::create7point1point2(), Set::create7point1point2(), true },
        { "7.1.4", Set::create7point1point4(), Set::create7point1point4(), true },
        { "9.1.6", Set::create9point1point6(), Set::create9point1point6(), true },
        { "discrete 16", Set::discreteChannels (16), Set::discreteChannels (16), true },
        { "discrete 17", Set::discreteChannels (17), Set::discreteChannels (17), false },
        { "discrete 3", Set::discreteChannels (3), Set::discreteChannels (3), false },
        { "5.1 vs discrete 6", Set::create5point1(), Set::discreteChannels (6), false },
        { "disabled", Set::disabled(), Set::disabled(), false },
    };

    ZelvorinAudioProcessor processor;
    for (const auto& c : cases)
        EXPECT_EQ (processor.isBusesLayoutSupported (layoutOf (c.in, c.out)), c.supported) << c.name;

    // No buses at all: both sets empty and equal, zero channels.
    EXPECT_FALSE (processor.isBusesLayoutSupported (juce::AudioProcessor::BusesLayout {}));
}

TEST (BusLayout, MediaComposerUnderAaxAcceptsOnlyItsFourLayouts)
{
    ProcessorUnderWrapper mc (juce::AudioProcessor::wrapperType_AAX, true);
    // 5.0, quad and 7.1.4 pass the general rules in the test above, so their refusal here comes
    // from the Media Composer list. 5.1/stereo fails under either set of rules.
    const std::vector<LayoutCase> cases {
        { "mono", Set::mono(), Set::mono(), true },
        { "stereo", Set::stereo(), Set::stereo(), true },
        { "5.1", Set::create5point1(), Set::create5point1(), true },
        { "7.1", Set::create7point1(), Set::create7point1(), true },
        { "5.0", Set::create5point0(), Set::create5point0(), false },
        { "quad", Set::quadraphonic(), Set::quadraphonic(), false },
        { "7.1.4", Set::create7point1point4(), Set::create7point1point4(), false },
        { "5.1/stereo", Set::create5point1(), Set::stereo(), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (mc.processor->isBusesLayoutSupported (layoutOf (c.in, c.out)), c.supported) << c.name;

    // Pro Tools under AAX, and a Media Composer flag outside AAX, keep the general rules.
    ProcessorUnderWrapper pt (juce::AudioProcessor::wrapperType_AAX, false);
    EXPECT_TRUE (pt.processor->isBusesLayoutSupported (layoutOf (Set::quadraphonic(), Set::quadraphonic())));
    ProcessorUnderWrapper vst3 (juce::AudioProcessor::wrapperType_VST3, true);
    EXPECT_TRUE (vst3.processor->isBusesLayoutSupported (layoutOf (Set::create5point0(), Set::create5point0())));
}
