#include "platform/log/LogSink.h"

#include <gtest/gtest.h>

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
        EXPECT_EQ (outer.lines(), (std::vector<std::string> { "outer line", "after inner" }));
        EXPECT_TRUE (outer.contains ("after"));
    }
    EXPECT_FALSE (zv::log::enabled());
}
