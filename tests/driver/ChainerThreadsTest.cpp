// The chainer's three kinds of callers at once: the virtual device's I/O thread pushing, the
// chained device's I/O thread playing, and the synchroniser or the rate listener clearing the
// ring. Run it under ThreadSanitizer: a clear must never touch the ring or the drift state
// while either audio path uses them.
#include "tests/driver/DriverTestSupport.h"

#include "driver/DeviceChainer.h"
#include "platform/coreaudio/SimulatedHardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace zv::drivertest;
namespace sim = zv::coreaudio::sim;

TEST (ChainerThreads, ClearsMeetRunningPushesAndIOCallsWithoutSharingWhatTheyUse)
{
    sim::useVirtualTime (false);
    sim::DeviceSpec spec;
    spec.uid = "sim.threads";
    spec.bufferFrames = 64;   // many I/O calls in the time the clears take
    const AudioObjectID device = sim::addDevice (spec);
    DeviceChainer chainer;
    ASSERT_TRUE (chainer.open ("sim.threads", 2, 48000));

    std::atomic<bool> stop { false };
    std::atomic<uint64_t> pushes { 0 };
    std::thread producer ([&] {
        const auto block = sineFrames (750.0, 48000.0, 2, 0, 64, { 0.5, 0.5 }, { 0.0, 0.0 });
        while (! stop.load())
        {
            chainer.push (block.data(), 64, 2);
            pushes.fetch_add (1);
            std::this_thread::yield();
        }
    });

    // Clears (a listener's or the synchroniser's retune, and plain clears) until both audio
    // paths have been running across many of them.
    const uint64_t cyclesAtStart = sim::ioCycles (device);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    int clears = 0;
    while ((clears < 500 || sim::ioCycles (device) < cyclesAtStart + 200 || pushes.load() < 2000)
           && std::chrono::steady_clock::now() < deadline)
    {
        if (clears % 3 == 2)
            chainer.clearRing();
        else
            chainer.retune (clears % 3 == 0 ? 44100.0 : 48000.0);
        ++clears;
    }
    stop = true;
    producer.join();

    EXPECT_GE (clears, 500);
    EXPECT_GE (sim::ioCycles (device), cyclesAtStart + 200);
    const int32_t occupancy = chainer.occupancy();
    EXPECT_GE (occupancy, 0);
    EXPECT_LE (occupancy, int32_t (DeviceChainer::kRingFrames));
    chainer.close();
    sim::removeDevice (device);
}
