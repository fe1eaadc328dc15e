#pragma once

#include <juce_events/juce_events.h>

#include <memory>

namespace zv
{
/** Holds the message thread between two messages while a processor is torn down on a thread of
    the host's (an LV2 host destroys its instances on its own thread; the plug-in's message
    thread is another one).

    A processor's timers and asynchronous updates run on the message thread, and some restart
    themselves there: the parameter state's flush timer does, after any stopTimer() from another
    thread. Destroying such an object while its callback runs frees it under the callback. Make
    the hold the processor's first member, so that it is destroyed after every other member, and
    call take() in the destructor before the first timer is stopped: from then until the last
    member has gone no callback runs, and none that was stopped or cancelled runs afterwards.

    On the message thread itself (or before there is one) take() does nothing. */
class MessageThreadHold
{
public:
    void take()
    {
        if (lock != nullptr)
            return;
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->isThisTheMessageThread())
            lock = std::make_unique<juce::MessageManagerLock>();
    }

    bool held() const noexcept { return lock != nullptr; }

private:
    std::unique_ptr<juce::MessageManagerLock> lock;
};
} // namespace zv
