#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Serial queues and timers: work handed to a queue runs on the queue's own thread, one item
// at a time, in the order it was handed over; a timer calls its handler on a thread of its
// own at a fixed interval. Neither runs any work once its owner is gone: destroying a queue
// drops the work still waiting and waits for the item under way; cancelling a timer waits
// for a handler under way (unless the handler cancels its own timer).
namespace zv::dispatch
{
class SerialQueue
{
public:
    explicit SerialQueue (std::string label);
    ~SerialQueue();

    SerialQueue (const SerialQueue&) = delete;
    SerialQueue& operator= (const SerialQueue&) = delete;

    /** Queues one item of work. */
    void async (std::function<void()> work);

    /** Waits until every item queued so far has run. Not from the queue's own thread. */
    void drain();

    const std::string& label() const noexcept { return label_; }
    bool onQueueThread() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    const std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    bool busy_ = false;
    std::thread thread_;
};

class Timer
{
public:
    using Clock = std::chrono::steady_clock;

    /** A timer whose first firing comes `start` after resume() and then every `interval`
        (with up to `leeway` of slack). It is created suspended. */
    Timer (std::string label, Clock::duration start, Clock::duration interval, Clock::duration leeway,
           std::function<void()> handler);
    ~Timer();

    Timer (const Timer&) = delete;
    Timer& operator= (const Timer&) = delete;

    void resume();
    void cancel();

private:
    void run();

    const std::string label_;
    const Clock::duration start_, interval_, leeway_;
    std::function<void()> handler_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false, cancelled_ = false;
    std::thread thread_;
};

/** The name the system keeps for a thread (at most 15 bytes): a reverse-DNS label drops its
    "com." and shortens "zelvorin." to "zv." while too long, then is cut. */
std::string shortThreadName (const std::string& name);

/** Names the calling thread (shortened to what the system keeps). */
void setCurrentThreadName (const std::string& name);
} // namespace zv::dispatch
