#include "platform/dispatch/MainQueue.h"

#include "platform/dispatch/Dispatch.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace zv::dispatch
{
using Clock = std::chrono::steady_clock;

struct MainTimer::Shared
{
    std::atomic<bool> valid { true };
    std::atomic<bool> pending { false };
    std::function<void()> tick;
};

namespace
{
/** Whether work may be handed to the framework's message loop. Posting reads the framework's
    message manager, which the message thread deletes at shutdown without a lock of its own; a
    shutdown watch closes this gate under its mutex first (its objects "deleted at shutdown" go
    just before the message manager does), so no post is under way while the manager goes.
    Never destroyed: work may still be posted while static objects are destroyed at exit. */
struct MainGate
{
    std::mutex mutex;
    bool closed = false;
    bool watching = false;        // a watch is registered for the current message manager
    std::thread::id closedOn;     // the thread that closed the gate: the message thread at the time

    static MainGate& instance()
    {
        static auto* gate = new MainGate();
        return *gate;
    }
};

class ShutdownWatch final : private juce::DeletedAtShutdown
{
public:
    ~ShutdownWatch() override
    {
        auto& gate = MainGate::instance();
        const std::lock_guard<std::mutex> lock (gate.mutex);
        gate.closed = true;
        gate.watching = false;
        gate.closedOn = std::this_thread::get_id();
    }
};

/** A call from the application's code: a closed gate opens again for a call on the thread that
    closed it, once a new message manager exists there. That thread is the one that makes and
    deletes the manager, so it alone may look at it without a race; the scheduler's thread never
    looks while the gate is closed. */
void reopenGateFromHere()
{
    auto& gate = MainGate::instance();
    const std::lock_guard<std::mutex> lock (gate.mutex);
    if (gate.closed && std::this_thread::get_id() == gate.closedOn && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        gate.closed = false;
}

/** Hands work to the message loop unless it is gone or going; false when the work was dropped. */
bool post (std::function<void()> work)
{
    auto& gate = MainGate::instance();
    const std::lock_guard<std::mutex> lock (gate.mutex);
    if (gate.closed || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return false;
    if (! gate.watching)
    {
        new ShutdownWatch();
        gate.watching = true;
    }
    return juce::MessageManager::callAsync (std::move (work));
}

/** The process's one thread for work that waits for a time. Never destroyed: work may still be
    handed to it while static objects are destroyed at exit. */
class Scheduler
{
public:
    static Scheduler& instance()
    {
        static auto* scheduler = new Scheduler();
        return *scheduler;
    }

    void at (Clock::time_point when, std::function<void()> work)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            items.emplace (when, Item { std::move (work), {}, {} });
        }
        wake.notify_one();
    }

    void repeat (Clock::time_point first, Clock::duration interval, std::shared_ptr<MainTimer::Shared> timer)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            items.emplace (first, Item { {}, std::move (timer), interval });
        }
        wake.notify_one();
    }

private:
    struct Item
    {
        std::function<void()> work;                 // one-off work, run here
        std::shared_ptr<MainTimer::Shared> timer;   // or a repeating main-queue tick
        Clock::duration interval {};
    };

    Scheduler()
    {
        std::thread ([this] { run(); }).detach();
    }

    void run()
    {
        setCurrentThreadName ("zv.dispatch.after");
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            if (items.empty())
            {
                wake.wait (lock);
                continue;
            }
            const auto due = items.begin()->first;
            if (Clock::now() < due)
            {
                wake.wait_until (lock, due);
                continue;
            }
            auto item = std::move (items.begin()->second);
            items.erase (items.begin());
            lock.unlock();

            if (item.timer != nullptr)
            {
                if (item.timer->valid.load())
                {
                    fireTimer (item.timer);
                    // Keeps its pace; a timer that fell behind by more than a period starts afresh.
                    auto next = due + item.interval;
                    const auto now = Clock::now();
                    if (next + item.interval < now)
                        next = now + item.interval;
                    lock.lock();
                    items.emplace (next, std::move (item));
                    continue;
                }
            }
            else if (item.work)
            {
                item.work();
            }
            lock.lock();
        }
    }

    /** One tick handed to the message loop. A tick that never runs (dropped at the gate, or
        lost with the queue of a loop that was torn down) is no longer waiting when it goes. */
    struct TickPost
    {
        std::shared_ptr<MainTimer::Shared> timer;
        bool ran = false;
        ~TickPost()
        {
            if (! ran)
                timer->pending.store (false);
        }
    };

    static void fireTimer (const std::shared_ptr<MainTimer::Shared>& timer)
    {
        if (timer->pending.exchange (true))
            return;   // the last tick has not run yet
        auto tick = std::make_shared<TickPost>();
        tick->timer = timer;
        (void) post ([tick] {
            tick->ran = true;
            tick->timer->pending.store (false);
            if (tick->timer->valid.load())
                tick->timer->tick();
        });
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<Clock::time_point, Item> items;
};

Clock::time_point fromNow (Seconds delay)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration> (delay);
}
} // namespace

namespace main
{
bool isMainThread() noexcept
{
    return juce::MessageManager::existsAndIsCurrentThread();
}

void async (std::function<void()> work)
{
    if (! work)
        return;
    reopenGateFromHere();
    (void) post (std::move (work));
}

void asyncAfter (Seconds delay, std::function<void()> work)
{
    if (! work)
        return;
    reopenGateFromHere();
    Scheduler::instance().at (fromNow (delay), [w = std::move (work)]() mutable { (void) post (std::move (w)); });
}
} // namespace main

void globalAsyncAfter (Seconds delay, std::function<void()> work)
{
    if (work)
        Scheduler::instance().at (fromNow (delay), std::move (work));
}

MainTimer::MainTimer (Seconds interval, std::function<void()> tick)
    : period (interval), shared (std::make_shared<Shared>())
{
    shared->tick = std::move (tick);
    reopenGateFromHere();
    const auto step = std::chrono::duration_cast<Clock::duration> (interval);
    Scheduler::instance().repeat (Clock::now() + step, step, shared);
}

MainTimer::~MainTimer()
{
    invalidate();
}

void MainTimer::invalidate() noexcept
{
    shared->valid.store (false);
}
} // namespace zv::dispatch
