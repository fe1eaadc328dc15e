#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

// The application's main queue and the work that waits for a time: work handed to the main
// queue runs on the application's message thread (JUCE's message loop), one item at a time, in
// the order it was handed over; delayed work and repeating main-queue timers are kept by one
// scheduler thread of the process. Whoever hands out work that may outlive it gives the work a
// weak reference to its Lifetime: work whose owner is gone does nothing.
namespace zv::dispatch
{
using Seconds = std::chrono::duration<double>;

/** An owner's life as work handed out sees it. The owner ends it first thing in its destructor:
    from then on no Weak reference can be locked, and end() waits for a holder of a lock that is
    under way on another thread. */
class Lifetime
{
    struct State
    {
        std::recursive_mutex mutex;
        bool alive = true;
    };

public:
    Lifetime() : state (std::make_shared<State>()) {}
    ~Lifetime() { end(); }

    Lifetime (const Lifetime&) = delete;
    Lifetime& operator= (const Lifetime&) = delete;

    void end() noexcept
    {
        const std::lock_guard<std::recursive_mutex> lock (state->mutex);
        state->alive = false;
    }

    /** A lock on the owner's life: while it is held (and true), the owner is not destroyed. */
    class Guard
    {
    public:
        Guard() = default;
        explicit Guard (const std::shared_ptr<State>& s) : state (s), lock (s->mutex)
        {
            if (! state->alive)
                lock.unlock();
        }
        explicit operator bool() const noexcept { return lock.owns_lock(); }

    private:
        std::shared_ptr<State> state;
        std::unique_lock<std::recursive_mutex> lock;
    };

    class Weak
    {
    public:
        Weak() = default;
        explicit Weak (std::weak_ptr<State> s) : state (std::move (s)) {}

        /** Test it (as a bool) before touching the owner; hold it while touching. */
        Guard lock() const
        {
            if (auto s = state.lock())
                return Guard (s);
            return {};
        }

    private:
        std::weak_ptr<State> state;
    };

    Weak weak() const { return Weak (state); }

private:
    std::shared_ptr<State> state;
};

namespace main
{
/** True on the application's message thread. */
bool isMainThread() noexcept;

/** Runs the work on the message thread later (never inside this call). Dropped when there is
    no message loop, and from the moment the framework starts shutting it down (until a call on
    that same thread finds a new one). */
void async (std::function<void()> work);

/** The same, the given time from now. */
void asyncAfter (Seconds delay, std::function<void()> work);
} // namespace main

/** Runs short work on the scheduler's own thread the given time from now (a global queue of
    default priority). */
void globalAsyncAfter (Seconds delay, std::function<void()> work);

/** A repeating timer on the main queue: its tick runs on the message thread every interval
    from construction on (the first a whole interval from now). Ticks do not queue up: while one
    is waiting for the message thread no second is handed over. Construct and invalidate it on
    the message thread; after invalidate() (or destruction) the tick never runs again. */
class MainTimer
{
public:
    MainTimer (Seconds interval, std::function<void()> tick);
    ~MainTimer();

    MainTimer (const MainTimer&) = delete;
    MainTimer& operator= (const MainTimer&) = delete;

    void invalidate() noexcept;
    Seconds interval() const noexcept { return period; }

    struct Shared;

private:
    Seconds period;
    std::shared_ptr<Shared> shared;
};
} // namespace zv::dispatch
