/*
 * Checks the mode number a channel set maps to, and that the processor publishes the same number
 * while it plays. One table drives both loops: the first calls the mapping directly, the second
 * plays silence through a session for the rows a processor can run. An unrecognised set gets mode
 * 2, the same as stereo, so only the recognised flag tells the two apart.
 */
#include "plugin/ChannelLayout.h"

#include "tests/plugin/ProcessorSession.h"

#include <gtest/gtest.h>

TEST (ChannelLayout, LayoutCodes)
{
    using S = juce::AudioChannelSet;
    struct Case { const char* name; S set; bool mc; int mode; bool recognised; };
    // A recognised set gets its channel count as mode, except mono (2) and quad in Media Composer
    // (6). The count alone does not decide: 5.1 gives 6, while discrete 6 is unrecognised.
    const std::vector<Case> cases {
        { "mono", S::mono(), false, 2, true },
        { "stereo", S::stereo(), false, 2, true },
        { "5.0", S::create5point0(), false, 5, true },
        { "5.1", S::create5point1(), false, 6, true },
        { "7.0", S::create7point0(), false, 7, true },
        { "7.1", S::create7point1(), false, 8, true },
        { "7.0.2", S::create7point0point2(), false, 9, true },
        { "7.1.2", S::create7point1point2(), false, 10, true },
        { "discrete 10", S::discreteChannels (10), false, 10, true },
        { "7.0.4", S::create7point0point4(), false, 11, true },
        { "7.1.4", S::create7point1point4(), false, 12, true },
        { "7.1.6", S::create7point1point6(), false, 14, true },
        { "9.1.6", S::create9point1point6(), false, 16, true },
        { "discrete 12", S::discreteChannels (12), false, 12, true },
        { "discrete 13", S::discreteChannels (13), false, 13, true },
        { "discrete 16", S::discreteChannels (16), false, 16, true },
        { "quad", S::quadraphonic(), false, 2, false },
        { "quad in Media Composer", S::quadraphonic(), true, 6, true },
        { "discrete 6", S::discreteChannels (6), false, 2, false },
        { "6.0", S::create6point0(), false, 2, false },
        { "LCR", S::createLCR(), false, 2, false },
        { "discrete 17", S::discreteChannels (17), false, 2, false },
        { "none", S::disabled(), false, 2, false },
    };
    for (const auto& c : cases)
    {
        const auto code = zv::layoutCodeFor (c.set, c.set.size(), c.mc);
        EXPECT_EQ (code.mode, c.mode) << c.name;
        EXPECT_EQ (code.recognised, c.recognised) << c.name;
    }

    // The audio callback publishes the code of its bus layout, block by block.
    for (const auto& c : cases)
    {
        // The session is not told about Media Composer, and the bus rules refuse 0, 3 and 17
        // channels.
        if (c.mc || c.set.size() < 1 || c.set.size() > 16 || c.set.size() == 3)
            continue;
        zv::test::Session s (48000.0, 256, c.set);
        if (s.processor->getTotalNumInputChannels() != c.set.size())
            continue; // a layout the bus rules refuse
        s.prepare();
        // The mode is read after the callback has run: 0.02 s at 48000 Hz is 960 samples, several
        // blocks of 256.
        s.play (0.02, [] (int64_t, int) { return 0.0f; });
        EXPECT_EQ (s.processor->layoutMode.load(), c.mode) << c.name << " through the processor";
    }
}
