// The main queue while the framework's message loop is torn down and made again, as a plug-in
// host or a test runner does: the scheduler's timer keeps firing meanwhile and must not touch
// the message manager that is being deleted (ThreadSanitizer checks); after the restart, work
// handed over from the message thread runs and the timer ticks again.
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainQueue.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace
{
using zv::dispatch::Seconds;

bool pumpUntil (const std::function<bool()>& done, double seconds = 30.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);
    while (! done() && std::chrono::steady_clock::now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return done();
}

TEST (MainQueueTeardown, TheTimerDoesNotPostIntoAFrameworkThatShutsDownAndTicksAfterItsRestart)
{
    std::atomic<int> ticks { 0 };
    auto timer = std::make_unique<zv::dispatch::MainTimer> (Seconds (0.001), [&ticks] { ++ticks; });
    ASSERT_TRUE (pumpUntil ([&] { return ticks.load() >= 3; }));

    // The runner's environment keeps the framework up; this test takes it down and up again on
    // the message thread. The pause gives the scheduler firings into the torn-down loop; nothing
    // below depends on how many it made.
    juce::shutdownJuce_GUI();
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    juce::initialiseJuce_GUI();

    std::atomic<bool> ran { false };
    zv::dispatch::main::async ([&ran] { ran = true; });
    EXPECT_TRUE (pumpUntil ([&] { return ran.load(); }));
    const int before = ticks.load();
    EXPECT_TRUE (pumpUntil ([&] { return ticks.load() > before; }));
    timer.reset();
}
} // namespace
