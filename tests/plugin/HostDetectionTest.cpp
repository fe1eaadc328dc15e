/*
 * Checks how the host program is identified and what is concluded from it. A host type comes from
 * the executable's file name or from an override, and classifyHost turns type, description and the
 * AAX flag into host flags and a profile number. A separate rule tells Media Composer from Pro
 * Tools by path. The override is static state shared by the whole test process, so the test that
 * sets it also clears it.
 */
#include "plugin/HostDetection.h"

#include <gtest/gtest.h>

using H = juce::PluginHostType;

TEST (HostDetection, ClassifiesEveryHostFamily)
{
    struct Case { H::HostType type; bool aax; bool pt, mc, steinberg, resolve; uint8_t profile; };
    // Pro Tools gives the same result with and without AAX, while an unknown host under AAX counts
    // as Media Composer and keeps profile 0. The WaveLab rows leave the steinberg flag off, unlike
    // Cubase and Nuendo.
    const std::vector<Case> cases {
        { H::UnknownHost, false, false, false, false, false, 0 },
        { H::Reaper, false, false, false, false, false, 1 },
        { H::AppleGarageBand, false, false, false, false, false, 2 },
        { H::AvidProTools, false, true, false, false, false, 2 },
        { H::AvidProTools, true, true, false, false, false, 2 },
        { H::UnknownHost, true, false, true, false, false, 0 },
        { H::SteinbergCubase4, false, false, false, true, false, 2 },
        { H::SteinbergCubaseGeneric, false, false, false, true, false, 2 },
        { H::SteinbergNuendo3, false, false, false, true, false, 2 },
        { H::SteinbergNuendoGeneric, false, false, false, true, false, 2 },
        { H::SteinbergWavelab5, false, false, false, false, false, 0 },
        { H::SteinbergWavelabGeneric, false, false, false, false, false, 0 },
        { H::DaVinciResolve, false, false, false, false, true, 3 },
        { H::Ardour, false, false, false, false, false, 0 },
    };
    for (const auto& c : cases)
    {
        // Deriving the text from the type keeps the two consistent in each row. The next test
        // pairs an unknown type with a telling description instead.
        const auto description = zv::HostIdentity { c.type, {} }.description();
        SCOPED_TRACE (description.toStdString() + (c.aax ? " (AAX)" : ""));
        const auto flags = zv::classifyHost (c.type, description, c.aax);
        EXPECT_EQ (flags.proTools, c.pt);
        EXPECT_EQ (flags.mediaComposer, c.mc);
        EXPECT_EQ (flags.steinberg, c.steinberg);
        EXPECT_EQ (flags.resolve, c.resolve);
        EXPECT_EQ (flags.profile, c.profile);
    }
}

TEST (HostDetection, ResolveIsRecognisedByItsDescription)
{
    // With the type unknown, only the text can set the flag. Either word is enough: the first
    // string lacks "Resolve", the second lacks "DaVinci".
    EXPECT_TRUE (zv::classifyHost (H::UnknownHost, "DaVinci Something", false).resolve);
    EXPECT_TRUE (zv::classifyHost (H::UnknownHost, "Resolve", false).resolve);
    EXPECT_FALSE (zv::classifyHost (H::UnknownHost, "davinci resolve", false).resolve); // case-sensitive
}

TEST (HostDetection, KnowsHostsByTheirExecutableNames)
{
    struct Case { const char* path; H::HostType type; };
    // The paths need not exist on the test machine. "ardour7" and "Cubase 13" carry a version
    // number, so a comparison with the bare product name would miss them.
    for (const auto& c : { Case { "/opt/REAPER/reaper", H::Reaper },
                           Case { "/opt/resolve/bin/resolve", H::DaVinciResolve },
                           Case { "/usr/bin/ardour7", H::Ardour },
                           Case { "/opt/bitwig-studio/bitwig-studio", H::BitwigStudio },
                           Case { "/Applications/Pro Tools.app/Contents/MacOS/Pro Tools", H::AvidProTools },
                           Case { "/opt/Steinberg/Cubase 13", H::SteinbergCubaseGeneric },
                           Case { "/opt/Steinberg/Nuendo", H::SteinbergNuendoGeneric },
                           Case { "/opt/Steinberg/WaveLab", H::SteinbergWavelabGeneric } })
        EXPECT_EQ (zv::HostDetection::typeFromExecutable (juce::File (c.path)), c.type) << c.path;
}

TEST (HostDetection, OverrideNamesTheHostUntilCleared)
{
    zv::HostDetection::setOverride (zv::HostIdentity { H::Reaper, "/opt/REAPER/reaper" });
    EXPECT_EQ (zv::HostDetection::current().type, H::Reaper);
    // The description follows the overriding type, not the spelling in the path.
    EXPECT_EQ (zv::HostDetection::current().description(), "Reaper");
    // Without this, later calls to current() in the same process would still report Reaper.
    zv::HostDetection::setOverride (std::nullopt);
    // This test binary is no known host.
    EXPECT_EQ (zv::HostDetection::current().type, H::UnknownHost);
    EXPECT_EQ (zv::HostDetection::current().description(), "Unknown");
}

TEST (HostDetection, AaxMediaComposerRuleIgnoresCase)
{
    EXPECT_FALSE (zv::aaxHostIsMediaComposer ("/Applications/Pro Tools.app"));
    EXPECT_FALSE (zv::aaxHostIsMediaComposer ("/applications/PRO TOOLS.app"));
    EXPECT_TRUE (zv::aaxHostIsMediaComposer ("/Applications/Media Composer.app"));
    EXPECT_TRUE (zv::aaxHostIsMediaComposer (""));
}
