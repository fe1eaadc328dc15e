#pragma once

// Waiting on the message loop for a condition or for what was posted to it, instead of running
// it for a while.
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace zv::test
{
/** Runs the message loop until the condition holds or the time is up (which only catches a
    hang); whether it held. Call it on the message thread. */
inline bool dispatchUntil (const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

/** Runs the message loop until every message posted before the call has been handled (the
    queue is first in, first out: a marker posted now runs after them). False when the marker
    has not run within the time, which only catches a hang. */
inline bool dispatchPosted (int timeoutMs = 20000)
{
    auto reached = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([reached] { reached->store (true); });
    return dispatchUntil ([&reached] { return reached->load(); }, timeoutMs);
}
} // namespace zv::test
