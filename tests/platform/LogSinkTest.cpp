/*
 * Checks how log lines reach a receiver: with none installed, with captures nested in one another,
 * and with receivers made from a target string. Without a receiver ZV_LOG does not evaluate its
 * argument. A capture takes lines for its own scope only, so the first test relies on no receiver
 * being left installed before it.
 */
#include "platform/log/LogSink.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <string>

TEST (LogSink, DiscardsWithoutReceiverAndDoesNotBuildTheText)
{
    ASSERT_FALSE (zv::log::enabled());
    int built = 0;
    auto text = [&built] { ++built; return std::string ("never seen"); };
    ZV_LOG (text());
    EXPECT_EQ (built, 0);
}

TEST (LogSink, CaptureCollectsLinesAndRestoresThePreviousReceiver)
{
    {
        zv::log::ScopedCapture outer;
        ZV_LOG ("outer line");
        {
            zv::log::ScopedCapture inner;
            ZV_LOG (std::string ("inner ") + "line");
            EXPECT_EQ (inner.lines(), std::vector<std::string> { "inner line" });
        }
        ZV_LOG ("after inner");
        // The outer parentheses keep the comma between the two strings from splitting the macro's
        // arguments.
        EXPECT_EQ (outer.lines(), (std::vector<std::string> { "outer line", "after inner" }));
        EXPECT_TRUE (outer.contains ("after"));
    }
    EXPECT_FALSE (zv::log::enabled());
}

TEST (LogSink, EnvironmentTargetsAppendWholeLinesToAFile)
{
    const auto file = juce::File::createTempFile (".log");
    // Text already in the file tells appending from overwriting: a receiver that truncated would
    // lose this line.
    ASSERT_TRUE (file.replaceWithText ("earlier\n", false, false, "\n"));
    {
        const auto receiver = zv::log::receiverForTarget (file.getFullPathName().toStdString());
        ASSERT_TRUE (static_cast<bool> (receiver));
        receiver ("setStateInformation: BAIL \xe2\x80\x94 unknown version");
        receiver ("second");
        // Each line is in the file as soon as it is written.
        EXPECT_EQ (file.loadFileAsString().toStdString(), "earlier\nsetStateInformation: BAIL \xe2\x80\x94 unknown version\nsecond\n");
    }
    file.deleteFile();

    EXPECT_TRUE (static_cast<bool> (zv::log::receiverForTarget ("stderr")));
    EXPECT_FALSE (static_cast<bool> (zv::log::receiverForTarget ("")));
    EXPECT_FALSE (static_cast<bool> (zv::log::receiverForTarget ("/nonexistent-folder/x.log")));
}
