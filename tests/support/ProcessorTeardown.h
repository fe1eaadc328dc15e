#pragma once

// A processor destroyed on a host's thread while the plug-in's message thread runs its timers,
// as an LV2 host destroys its instances.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace zv::test
{
/** Makes another thread the message thread for its lifetime (as the plug-in wrappers' own
    message thread is), then gives the role back to the test's thread. */
class SeparateMessageThread
{
public:
    SeparateMessageThread()
    {
        thread = std::thread ([this] {
            auto* mm = juce::MessageManager::getInstance();
            mm->setCurrentThreadAsMessageThread();
            running = true;
            while (! stopping)
                mm->runDispatchLoopUntil (5);
        });
        while (! running)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    ~SeparateMessageThread()
    {
        stopping = true;
        thread.join();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

private:
    std::thread thread;
    std::atomic<bool> running { false }, stopping { false };
};

/** Listens to a processor's parameter tree, which the parameter state's timer writes on the
    message thread. A write that comes while the processor is being destroyed waits (up to
    `patienceMs`) for the destruction to finish: one that sees it finish ran with the object
    already gone. */
class TreeWriteWatch : public juce::ValueTree::Listener
{
public:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override
    {
        ++writes;
        std::unique_lock<std::mutex> lock (mutex);
        if (! destroying)
            return;
        if (changed.wait_for (lock, std::chrono::milliseconds (patienceMs), [this] { return destroyed; }))
            ++writesThatOutlivedTheProcessor;
    }

    void startDestroying()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        destroying = true;
        destroyed = false;
    }

    void finishDestroying()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            destroyed = true;
            destroying = false;
        }
        changed.notify_all();
    }

    static constexpr int patienceMs = 100;
    std::atomic<int> writes { 0 };
    std::atomic<int> writesThatOutlivedTheProcessor { 0 };

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool destroying = false, destroyed = false;
};

/** Destroys a processor on this thread 60 times at varied moments after a parameter change,
    while another thread is the message thread. Each processor is prepared as a host would (the
    meter then has its network side and command thread to take down). */
template <typename Processor>
inline void destroyWhileTheParameterStateFlushes (const char* parameterId)
{
    SeparateMessageThread messageThread;
    TreeWriteWatch watch;
    std::mt19937 random (17);

    constexpr int rounds = 60;
    for (int round = 0; round < rounds; ++round)
    {
        auto processor = std::make_unique<Processor>();
        processor->setRateAndBufferSizeDetails (48000.0, 512);
        processor->prepareToPlay (48000.0, 512);
        processor->parameters.state.addListener (&watch);
        auto* parameter = processor->parameters.getParameter (parameterId);
        ASSERT_NE (parameter, nullptr);
        const auto flip = [parameter] { parameter->setValueNotifyingHost (parameter->getValue() > 0.5f ? 0.0f : 1.0f); };

        // A change the timer has written: it now comes every 20 ms while there are changes.
        const int writesBefore = watch.writes.load();
        flip();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (watch.writes.load() == writesBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        ASSERT_GT (watch.writes.load(), writesBefore) << "the parameter state's timer never wrote a change";

        // Another one, and the processor goes at some moment of the next 25 ms.
        flip();
        std::this_thread::sleep_for (std::chrono::milliseconds (std::uniform_int_distribution<int> (0, 25) (random)));
        watch.startDestroying();
        processor.reset();
        watch.finishDestroying();
    }

    EXPECT_EQ (watch.writesThatOutlivedTheProcessor.load(), 0)
        << "a timer callback of the processor ran on while the host's thread destroyed it";
}

} // namespace zv::test
