/*
 * Runs work on named background threads: a queue that executes functions one at a time in order,
 * and a timer that calls a handler at intervals. Each object owns one thread, which sleeps on a
 * condition variable and runs the caller's function with the mutex released, so that function may
 * call back into the object. A timer does nothing until it is resumed, and once cancelled it
 * cannot be started again.
 */
#include "platform/dispatch/Dispatch.h"

#include <pthread.h>

namespace zv::dispatch
{
std::string shortThreadName (const std::string& name)
{
    // The kernel keeps 15 bytes. A reverse-DNS label loses its "com." first, then the product
    // word is shortened, so "com.zelvorin.shmctrl" reads "zv.shmctrl"; whatever is still too
    // long keeps its first 15 bytes.
    constexpr size_t limit = 15;
    std::string result = name;
    if (result.size() > limit && result.rfind ("com.", 0) == 0)
        result.erase (0, 4);
    if (result.size() > limit && result.rfind ("zelvorin.", 0) == 0)
        result.replace (0, 9, "zv.");
    // "com.example.audio.render" loses "com." and is then cut to "example.audio.r".
    if (result.size() > limit)
        result.resize (limit);
    return result;
}

void setCurrentThreadName (const std::string& name)
{
    pthread_setname_np (pthread_self(), shortThreadName (name).c_str());
}

SerialQueue::SerialQueue (std::string label) : label_ (std::move (label))
{
    thread_ = std::thread ([this] { run(); });
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard<std::mutex> lock (mutex_);
        stopping_ = true;
        // Work not yet started is dropped, not run.
        work_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
    {
        if (onQueueThread())
            thread_.detach();
        else
            thread_.join();
    }
}

void SerialQueue::async (std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock (mutex_);
        if (stopping_)
            return;
        work_.push_back (std::move (work));
    }
    wake_.notify_one();
}

// Must not be called from work on this queue: busy_ stays true until that work returns, so the
// wait would not end.
void SerialQueue::drain()
{
    std::unique_lock<std::mutex> lock (mutex_);
    idle_.wait (lock, [this] { return stopping_ || (work_.empty() && ! busy_); });
}

void SerialQueue::run()
{
    setCurrentThreadName (label_);
    std::unique_lock<std::mutex> lock (mutex_);
    for (;;)
    {
        wake_.wait (lock, [this] { return stopping_ || ! work_.empty(); });
        if (stopping_)
            break;
        auto work = std::move (work_.front());
        work_.pop_front();
        // Marks the item already taken off the queue, so drain does not return while it is still
        // running.
        busy_ = true;
        lock.unlock();
        work();
        lock.lock();
        busy_ = false;
        if (work_.empty())
            idle_.notify_all();
    }
    idle_.notify_all();
}

Timer::Timer (std::string label, Clock::duration start, Clock::duration interval, Clock::duration leeway,
              std::function<void()> handler)
    : label_ (std::move (label)), start_ (start), interval_ (interval), leeway_ (leeway), handler_ (std::move (handler))
{
}

Timer::~Timer()
{
    cancel();
}

void Timer::resume()
{
    std::lock_guard<std::mutex> lock (mutex_);
    if (started_ || cancelled_)
        return;
    started_ = true;
    thread_ = std::thread ([this] { run(); });
}

void Timer::cancel()
{
    {
        std::lock_guard<std::mutex> lock (mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
    {
        // A handler may cancel its own timer, and a thread cannot join itself.
        if (std::this_thread::get_id() == thread_.get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void Timer::run()
{
    setCurrentThreadName (label_);
    auto next = Clock::now() + start_;
    std::unique_lock<std::mutex> lock (mutex_);
    for (;;)
    {
        if (wake_.wait_until (lock, next, [this] { return cancelled_; }))
            break;
        lock.unlock();
        handler_();
        lock.lock();
        next += interval_;
        const auto now = Clock::now();
        // With interval 100 and leeway 20, a handler that takes 150 leaves next at 100; 120 < 150,
        // so the schedule restarts from now. After 110 the old schedule stands.
        if (next + leeway_ < now)
            next = now;   // fell behind: no burst of catch-up firings
    }
}
} // namespace zv::dispatch
