// --param values against the plug-in's own parameters (the same objects the bundles expose).
#include "tools/halvexon-host/HostOptions.h"
#include "tools/halvexon-host/ParameterValues.h"

#include "plugin/ZelvorinAudioProcessor.h"

#include <gtest/gtest.h>

using namespace zv::host;

TEST (ParameterValues, PlainValuesBecomeNormalisedValues)
{
    ZelvorinAudioProcessor processor;
    struct Case
    {
        const char* id;
        const char* text;
        float expected;
    };
    // Update Rate is 10..60 in steps of 1, Latency Adjust 0..100; RMS Window and Leq Weighting
    // have three choices, Leq Engine is a switch.
    const std::vector<Case> cases {
        { "updateRate", "45", (45.0f - 10.0f) / 50.0f },
        { "updateRate", "10", 0.0f },
        { "updateRate", "60", 1.0f },
        { "updateRate", "45.0", 0.7f },
        { "latencyCompensation", "25", 0.25f },
        { "rmsWindow", "Slow 130ms", 1.0f },
        { "rmsWindow", "fast 70MS", 0.0f },
        { "rmsWindow", "1", 0.5f },
        { "leqMode", "Leq(C)", 0.5f },
        { "leqMode", "0", 0.0f },
        { "leqEnabled", "1", 1.0f },
        { "leqEnabled", "0", 0.0f },
        { "leqEnabled", "On", 1.0f },
        { "leqEnabled", "true", 1.0f },
        { "leqEnabled", "no", 0.0f },
    };
    for (const auto& c : cases)
    {
        auto* parameter = findParameter (processor.getParameters(), c.id);
        ASSERT_NE (parameter, nullptr) << c.id;
        EXPECT_FLOAT_EQ (normalisedValueFor (*parameter, c.text), c.expected) << c.id << "=" << c.text;
    }
}

TEST (ParameterValues, ValuesAParameterCannotTakeAreRefused)
{
    ZelvorinAudioProcessor processor;
    const std::vector<std::pair<const char*, const char*>> cases {
        { "updateRate", "100" },    // above the range: would be clamped to 60
        { "updateRate", "5" },      // below it
        { "latencyCompensation", "-1" },
        { "updateRate", "fast" },   // text for a ranged parameter is not 0
        { "updateRate", "30x" },
        { "latencyCompensation", "1e" },
        { "rmsWindow", "3" },       // three choices: 0-2
        { "rmsWindow", "Fastest" },
        { "leqEnabled", "2" },
        { "leqEnabled", "maybe" },
    };
    for (const auto& [id, text] : cases)
    {
        auto* parameter = findParameter (processor.getParameters(), id);
        ASSERT_NE (parameter, nullptr) << id;
        EXPECT_THROW (normalisedValueFor (*parameter, text), HostError) << id << "=" << text;
    }
}

TEST (ParameterValues, IdsAreFoundAsEachFormatShowsThem)
{
    // LV2 hosts see the parameter's control port (its symbol is the ID), or for a plug-in
    // that describes its parameters as patch properties, the property's URI.
    EXPECT_TRUE (parameterIdMatches ("sym:leqMode", "leqMode"));
    EXPECT_FALSE (parameterIdMatches ("sym:leqModeX", "leqMode"));
    EXPECT_TRUE (parameterIdMatches ("des:http://zelvorin.invalid/plugins/halvexon:leqMode", "leqMode"));
    EXPECT_FALSE (parameterIdMatches ("des:http://zelvorin.invalid/plugins/halvexon:leqModeX", "leqMode"));
    EXPECT_FALSE (parameterIdMatches ("des:http://zelvorin.invalid/plugins/halvexon:xleqMode", "leqMode"));
    EXPECT_FALSE (parameterIdMatches ("", ""));

    ZelvorinAudioProcessor processor;
    auto* leqMode = findParameter (processor.getParameters(), "leqMode");
    ASSERT_NE (leqMode, nullptr);
    EXPECT_EQ (leqMode->getName (100), "Leq Weighting");
    EXPECT_EQ (findParameter (processor.getParameters(), "leqmode"), nullptr); // IDs are case-sensitive
}
