/*
 * Compares the wall clock with the standard library's, and checks that the monotonic counter,
 * scaled by its timebase, measures a sleep and a full second correctly.
 */
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace zv::platform;

TEST (Clock, WallClockAgreesWithSystemClock)
{
    const auto expected = std::chrono::duration_cast<std::chrono::milliseconds> (
                              std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR (static_cast<double> (wallClockMs()), static_cast<double> (expected), 1000.0);
}

TEST (Clock, MonotonicTicksAdvanceAcrossASleep)
{
    const auto before = machAbsoluteTime();
    sleepMilliseconds (20);
    const auto after = machAbsoluteTime();
    ASSERT_GT (after, before);
    // A sleep lasts at least as long as asked.
    EXPECT_GE (machTicksToSeconds (after - before), 0.020);
}

TEST (Clock, TicksToSecondsUsesTheTimebase)
{
    const auto tb = machTimebase();
    ASSERT_GT (tb.denom, 0u);
    // One second's worth of ticks.
    const auto ticks = static_cast<uint64_t> (1.0e9 * tb.denom / tb.numer);
    // With numer 125 and denom 3, for example, ticks is 24,000,000; at 125/3 ns each they make
    // exactly one second.
    EXPECT_NEAR (machTicksToSeconds (ticks), 1.0, 1e-9);
}
