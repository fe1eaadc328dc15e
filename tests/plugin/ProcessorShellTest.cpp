/*
 * Examines a processor as a host meets it, without ever calling prepareToPlay: its parameter list,
 * its fixed answers, its starting field values, its name under various hosts and its destruction.
 * The expected parameters stand in one table that is compared by position with the processor's own
 * list. The host identity and the wrapper type are set through static calls, outside any
 * processor, so two guard types set them and put them back at the end of a scope. A guard has to
 * be declared before the processor it is meant for, because the constructor already reads the
 * wrapper type.
 */
#include "plugin/ZelvorinAudioProcessor.h"

#include "platform/log/LogSink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
// The range fields are in plain units for every kind of parameter: a choice of three entries runs
// from 0 to 2 in steps of 1, a bool from 0 to 1. A row with isChoice and isBool both false is a
// float parameter.
struct ParameterRow
{
    const char* id;
    const char* name;
    bool isChoice;
    bool isBool;
    float minimum, maximum, interval;
    float defaultValue; // in plain units (index for a choice, 0/1 for a bool)
    bool automatable;
    std::vector<juce::String> choices;
};

// Rows are matched by index with getParameters(), so a new parameter needs its row at the same
// position as in the layout. The static vector is built on the first call, and the reference stays
// valid afterwards.
const std::vector<ParameterRow>& expectedParameters()
{
    static const std::vector<ParameterRow> rows {
        { "updateRate", "Update Rate", false, false, 10.0f, 60.0f, 1.0f, 30.0f, false, {} },
        { "rmsWindow", "RMS Window", true, false, 0.0f, 2.0f, 1.0f, 1.0f, true, { "Fast 70ms", "Normal 100ms", "Slow 130ms" } },
        { "loudnessEnabled", "Loudness", false, true, 0.0f, 1.0f, 1.0f, 1.0f, true, {} },
        { "latencyCompensation", "Latency Adjust", false, false, 0.0f, 100.0f, 1.0f, 0.0f, false, {} },
        { "dialogueAnchorEnabled", "Dialogue Anchor A85", false, true, 0.0f, 1.0f, 1.0f, 1.0f, true, {} },
        { "loudnessGatingMode", "Loudness Gating Mode", true, false, 0.0f, 2.0f, 1.0f, 0.0f, true, { "G10", "G8", "Ungated" } },
        { "timecodeEnabled", "Transmit Timecode", false, true, 0.0f, 1.0f, 1.0f, 0.0f, true, {} },
        { "leqEnabled", "Leq Engine", false, true, 0.0f, 1.0f, 1.0f, 0.0f, true, {} },
        { "leqMode", "Leq Weighting", true, false, 0.0f, 2.0f, 1.0f, 2.0f, true, { "Leq(A)", "Leq(C)", "Leq(M)" } },
    };
    return rows;
}

// Replaces the detected host for as long as the object lives. The destructor clears the override
// instead of bringing back an earlier one, so these guards don't nest: the end of an inner one
// would also end the outer one's effect.
class HostOverride
{
public:
    explicit HostOverride (juce::PluginHostType::HostType type, juce::String path = {})
    {
        zv::HostDetection::setOverride (zv::HostIdentity { type, std::move (path) });
    }
    ~HostOverride() { zv::HostDetection::setOverride (std::nullopt); }
};

// JUCE's AudioProcessor constructor takes its wrapper type from this setting, so the guard affects
// processors constructed after it and not existing ones. The destructor returns to undefined,
// which keeps the type from leaking into the next test's processor.
class WrapperTypeForNextInstance
{
public:
    explicit WrapperTypeForNextInstance (juce::AudioProcessor::WrapperType type)
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (type);
    }
    ~WrapperTypeForNextInstance() { juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined); }
};
} // namespace

TEST (ProcessorShell, ParameterSetMatchesTheTableInLayoutOrder)
{
    ZelvorinAudioProcessor processor;
    const auto& params = processor.getParameters();
    const auto& rows = expectedParameters();
    // An assertion and not an expectation, because the loop below indexes the processor's list by
    // row number and must not run past its end.
    ASSERT_EQ (params.size(), static_cast<int> (rows.size()));

    for (size_t i = 0; i < rows.size(); ++i)
    {
        const auto& row = rows[i];
        SCOPED_TRACE (row.id);
        // getParameters() hands out base-class pointers; the ID, the range and the conversion to
        // plain units belong to RangedAudioParameter.
        auto* withId = dynamic_cast<juce::RangedAudioParameter*> (params[static_cast<int> (i)]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->getParameterID(), row.id);
        EXPECT_EQ (withId->getVersionHint(), 0);
        EXPECT_EQ (withId->getName (100), row.name);
        EXPECT_EQ (withId->getLabel(), "");
        EXPECT_EQ (withId->getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_EQ (withId->isAutomatable(), row.automatable);

        const auto& range = withId->getNormalisableRange();
        EXPECT_FLOAT_EQ (range.start, row.minimum);
        EXPECT_FLOAT_EQ (range.end, row.maximum);
        EXPECT_FLOAT_EQ (range.interval, row.interval);
        // A skew of 1 makes the mapping linear: the update rate's default of 30 in 10 to 60 is
        // held as (30 - 10) / 50 = 0.4, which the default check below converts back to 30.
        EXPECT_FLOAT_EQ (range.skew, 1.0f);

        // Default and current value in plain units.
        EXPECT_FLOAT_EQ (withId->convertFrom0to1 (withId->getDefaultValue()), row.defaultValue);
        // The tree's raw value is already in plain units, unlike getValue(), so it is compared
        // with the table without conversion.
        EXPECT_FLOAT_EQ (processor.parameters.getRawParameterValue (row.id)->load(), row.defaultValue);

        if (row.isChoice)
        {
            auto* choice = dynamic_cast<juce::AudioParameterChoice*> (withId);
            ASSERT_NE (choice, nullptr);
            // The order counts as much as the wording, since the parameter's value is an index
            // into this list: the default 1 of rmsWindow means "Normal 100ms".
            EXPECT_EQ (choice->choices, juce::StringArray (row.choices.data(), static_cast<int> (row.choices.size())));
        }
        // Compared in both directions, so a bool parameter in a row not marked as bool fails as
        // well as the reverse. The next check ties the non-automatable rows to their own parameter
        // class in the same way.
        EXPECT_EQ (dynamic_cast<juce::AudioParameterBool*> (withId) != nullptr, row.isBool);
        EXPECT_EQ (dynamic_cast<zv::NonAutomatableFloatParameter*> (withId) != nullptr, ! row.automatable);
    }

    EXPECT_EQ (processor.parameters.state.getType().toString(), "Zelvorin");
}

TEST (ProcessorShell, CachedRawValuesFollowTheTree)
{
    ZelvorinAudioProcessor processor;
    struct Cached { const char* id; std::atomic<float>* value; };
    // Each member must point at the very atomic that the tree updates for that ID. A pointer
    // fetched with another parameter's ID would not be null, so the test also changes the
    // parameter and looks for the new value through the pointer.
    for (auto [id, value] : { Cached { "updateRate", processor.updateRateParam },
                              Cached { "rmsWindow", processor.rmsWindowParam },
                              Cached { "latencyCompensation", processor.latencyCompensationParam },
                              Cached { "loudnessEnabled", processor.loudnessEnabledParam },
                              Cached { "leqEnabled", processor.leqEnabledParam },
                              Cached { "leqMode", processor.leqModeParam } })
    {
        SCOPED_TRACE (id);
        ASSERT_NE (value, nullptr);
        auto* p = processor.parameters.getParameter (id);
        // 1.0 is not legal for every row: the update rate starts at 10, so the value snaps to 10
        // and is stored as 0. That is why the check converts the parameter's own value back
        // instead of expecting 1.0.
        p->setValueNotifyingHost (p->convertTo0to1 (1.0f));
        EXPECT_FLOAT_EQ (value->load(), p->convertFrom0to1 (p->getValue()));
    }
}

TEST (ProcessorShell, FreshInstanceReportsTheFixedOperations)
{
    ZelvorinAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Halvexon");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());

    // Program 3 is outside the single program reported above. Both calls must be accepted and have
    // no effect.
    processor.setCurrentProgram (3);
    processor.changeProgramName (0, "Renamed");
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "");

    // Two buses, stereo by default.
    EXPECT_EQ (processor.getBusCount (true), 1);
    EXPECT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (processor.getMainBusNumOutputChannels(), 2);
}

TEST (ProcessorShell, FreshInstanceHoldsInitialValues)
{
    ZelvorinAudioProcessor processor;
    EXPECT_FALSE (processor.networkReady.load());
    EXPECT_FALSE (processor.initNetworkDone);
    // The ports have numbers while networkReady is still false, so a port number alone doesn't
    // show that the network has been set up.
    EXPECT_EQ (processor.claimedPort, 5000);
    EXPECT_EQ (processor.clientPort, 6000);
    EXPECT_EQ (processor.controlPort, 6001);
    EXPECT_FALSE (processor.clientRegistered);
    EXPECT_EQ (processor.hostProfile.load(), 0);
    EXPECT_FALSE (processor.hostIsMediaComposer.load());
    // Minus infinity stands for no measurement yet. isinf accepts both signs, hence the second
    // condition.
    EXPECT_TRUE (std::isinf (processor.momentaryLoudness.load()) && processor.momentaryLoudness.load() < 0);
    for (auto& v : processor.integratedLoudness)
        EXPECT_TRUE (std::isinf (v.load()) && v.load() < 0);
    EXPECT_EQ (processor.loudnessRange.load(), 0.0);
    // The Leq values start at finite numbers, unlike the loudness values above, so a test for
    // infinity doesn't recognise them as unmeasured.
    EXPECT_EQ (processor.leq.leqValue, -120.0f);
    EXPECT_EQ (processor.leq.leqIntegratedValue, -999.0f);
    EXPECT_EQ (processor.layoutMode.load(), 2);
    EXPECT_EQ (processor.transport.lastBlockSize.load(), 512);
    EXPECT_EQ (processor.histoTargetIdx.load(), 5);
    EXPECT_EQ (processor.histoHalfSpan.load(), 10);
    EXPECT_EQ (processor.histoZoneLU.load(), 2);
    EXPECT_EQ (processor.ebuDrawMode.load(), 2);
    EXPECT_EQ (processor.atscDrawMode.load(), 1);
    EXPECT_EQ (processor.momDrawMode.load(), 0);
    EXPECT_EQ (processor.histoWindowMode.load(), 1);
    // These buffers have their full size from construction on, before a sample rate or block size
    // is known.
    EXPECT_EQ (processor.fftWorkBuffer.size(), 8192u);
    EXPECT_EQ (processor.spectrumBins.size(), 2048u);
    EXPECT_EQ (processor.spectrumChannel, 1);
    EXPECT_TRUE (processor.dialogueAnchorActive.load());
}

TEST (ProcessorShell, NameUnderEachHost)
{
    struct Case { juce::PluginHostType::HostType type; const char* expected; uint8_t profile; };
    using H = juce::PluginHostType;
    // Name suffix and profile are independent results: three of these hosts share profile 2, but
    // just one of them changes the name.
    for (const auto& c : { Case { H::UnknownHost, "Halvexon", 0 },
                           Case { H::AvidProTools, "Halvexon (PT)", 2 },
                           Case { H::Reaper, "Halvexon", 1 },
                           Case { H::SteinbergCubaseGeneric, "Halvexon", 2 },
                           Case { H::SteinbergWavelabGeneric, "Halvexon", 0 },
                           Case { H::DaVinciResolve, "Halvexon", 3 },
                           Case { H::AppleGarageBand, "Halvexon", 2 } })
    {
        // Several cases expect the same name, so the host type's number is added to tell them
        // apart in a failure message.
        SCOPED_TRACE (c.expected + std::to_string (static_cast<int> (c.type)));
        HostOverride host (c.type);
        ZelvorinAudioProcessor processor;
        EXPECT_EQ (processor.getName(), "Halvexon"); // nothing known before the host is read
        // The override alone changes nothing visible; this call reads it and sets both the name's
        // suffix and the profile.
        processor.detectHost();
        EXPECT_EQ (processor.getName(), c.expected);
        EXPECT_EQ (processor.hostProfile.load(), c.profile);
    }
}

TEST (ProcessorShell, MediaComposerOnlyUnderTheAaxWrapper)
{
    {
        // Under a non-AAX wrapper nothing is detected at construction, whatever the host.
        HostOverride host (juce::PluginHostType::UnknownHost, "/Applications/Media Composer.app/Contents/MacOS/AvidMediaComposer");
        // The host path is the same as in the next block, so the difference in outcome comes from
        // the wrapper type.
        WrapperTypeForNextInstance wrapper (juce::AudioProcessor::wrapperType_VST3);
        ZelvorinAudioProcessor processor;
        EXPECT_FALSE (processor.hostIsMediaComposer.load());
        EXPECT_EQ (processor.getName(), "Halvexon");
    }
    {
        // The capture starts before the processor exists because the expected line is logged
        // during construction. No detectHost() call is needed for this flag or its name.
        zv::log::ScopedCapture log;
        HostOverride host (juce::PluginHostType::UnknownHost, "/Applications/Media Composer.app/Contents/MacOS/AvidMediaComposer");
        WrapperTypeForNextInstance wrapper (juce::AudioProcessor::wrapperType_AAX);
        ZelvorinAudioProcessor processor;
        EXPECT_TRUE (processor.hostIsMediaComposer.load());
        EXPECT_EQ (processor.getName(), "Halvexon (MC)");
        // The path is logged in lower case although the override has capitals.
        EXPECT_TRUE (log.contains ("Zelvorin: AAX host = \"/applications/media composer.app/contents/macos/avidmediacomposer\" → assuming Media Composer."));
    }
    {
        zv::log::ScopedCapture log;
        HostOverride host (juce::PluginHostType::AvidProTools, "/Applications/PRO TOOLS.app/Contents/MacOS/Pro Tools");
        WrapperTypeForNextInstance wrapper (juce::AudioProcessor::wrapperType_AAX);
        ZelvorinAudioProcessor processor;
        EXPECT_FALSE (processor.hostIsMediaComposer.load());
        EXPECT_TRUE (log.contains ("Zelvorin: Pro Tools confirmed — permissive bus layout."));
        processor.detectHost();
        EXPECT_EQ (processor.getName(), "Halvexon (PT)");
    }
}

TEST (ProcessorShell, MediaComposerWinsWhenBothFlagsAreSet)
{
    ZelvorinAudioProcessor processor;
    // Set directly, since the point is the order in which getName() looks at the two flags and not
    // how detection sets them.
    processor.hostIsProTools = true;
    processor.hostIsMediaComposer = true;
    EXPECT_EQ (processor.getName(), "Halvexon (MC)");
}

TEST (ProcessorShell, NeverPreparedInstanceTearsDownCleanly)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    // 5000 is also the starting value of claimedPort, so a destructor that removed the beacon for
    // that port without having claimed it would delete this file.
    const auto beacon = home.getChildFile ("Library/Preferences/Halvexon/zelvorin_beacon_5000.json");
    const bool existed = beacon.existsAsFile();
    if (! existed)
    {
        ASSERT_TRUE (beacon.create().wasOk()); // stands for another instance's file
    }

    // On Linux this directory holds one subdirectory per thread. Where it doesn't exist the count
    // is 0 each time and the comparisons hold trivially.
    const auto threadsBefore = juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
    {
        ZelvorinAudioProcessor processor;
        EXPECT_EQ (processor.getName(), "Halvexon");
        // Construction must start no thread; the same count after the scope shows that destruction
        // leaves none behind either.
        EXPECT_EQ (juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories), threadsBefore);
    }
    EXPECT_EQ (juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories), threadsBefore);
    // Another instance's beacon file is left alone.
    EXPECT_TRUE (beacon.existsAsFile());
    // Removes the file only if this test made it; one that was there before stays.
    if (! existed)
        beacon.deleteFile();
}
