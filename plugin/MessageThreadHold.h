#pragma once

#include <juce_events/juce_events.h>

#include <memory>

namespace zv
{
/** Holds the message thread between two messages while a processor is built or torn down on a
    thread of the host's (an LV2 host makes and destroys its instances on its own thread; the
    plug-in's message thread is another one).

    A processor's timers and asynchronous updates run on the message thread, and some start
    before the object is complete or restart themselves there: the parameter state starts its
    flush timer first thing in its constructor, before its parameters exist, and restarts it
    from its callback after any stopTimer() from another thread. Such a callback may run on a
    half-built object or on one being freed. Make the hold the processor's first member,
    constructed holding: it is taken before any other member is built and released at the end
    of the constructor; call take() in the destructor before the first timer is stopped: it is
    destroyed after every other member. While it is held no callback runs, and none that was
    stopped or cancelled runs afterwards.

    On the message thread itself (or before there is one) it does nothing. */
class MessageThreadHold
{
public:
    explicit MessageThreadHold (bool takeNow = false)
    {
        if (takeNow)
            take();
    }

    void take()
    {
        if (lock != nullptr)
            return;
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->isThisTheMessageThread())
            lock = std::make_unique<juce::MessageManagerLock>();
    }

    void release() { lock.reset(); }

    bool held() const noexcept { return lock != nullptr; }

private:
    std::unique_ptr<juce::MessageManagerLock> lock;
};
} // namespace zv
