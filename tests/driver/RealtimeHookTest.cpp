// The I/O hook runs on the audio server's real-time thread: past its one-off first cycle it
// allocates nothing, also in the cycles that poll a changed configuration block.
#include "tests/driver/DriverFixture.h"

#include "tools/alloc-counter/AllocationCounter.h"

#include "driver/DeviceChainer.h"
#include "platform/coreaudio/SimulatedHardware.h"

using namespace zv::drivertest;

using RealtimeHook = IOHandlerFixture;

TEST_F (RealtimeHook, SteadyCyclesAllocateNothing)
{
    configure ({ 1, 0 }, 2);

    // Chained to a (simulated) output device: the hook also feeds the chain's resampler.
    zv::coreaudio::sim::DeviceSpec spec;
    spec.uid = "sim.rt";
    const AudioObjectID device = zv::coreaudio::sim::addDevice (spec);
    auto chainer = std::make_unique<DeviceChainer>();
    ASSERT_TRUE (chainer->open ("sim.rt", 2, 48000));
    gChainer = chainer.get();

    const auto input = sineFrames (750.0, 48000.0, 2, 0, 512, { 0.5, 0.5 }, { 0.0, 0.0 });
    cycle (input);   // the first cycle: sentinel, rate-change request, start-up logs

    const zv::alloc::Counts before = zv::alloc::counted();
    {
        zv::alloc::ScopedCount counting;
        for (int k = 0; k < 2000; ++k)
        {
            if (k == 300)
            {
                // The capture application changes the map and count (not the chained device):
                // the I/O thread's own poll adopts it at cycle 512.
                config->channelMap[0] = 0;
                config->meterChannelCount = 6;
                config->generation.fetch_add (1);
            }
            cycle (input);
            ring->header.readIndex.store (ring->header.writeIndex.load());   // the reader keeps up
        }
        // A full ring drops blocks the same way.
        for (int k = 0; k < 100; ++k)
            cycle (input);
    }
    const zv::alloc::Counts used = zv::alloc::counted() - before;
    EXPECT_EQ (used.allocations, 0);
    EXPECT_EQ (used.frees, 0);
    EXPECT_EQ (ring->header.channelCount, 6u) << "the polled change was adopted on the way";
    EXPECT_GT (chainer->occupancy(), 0) << "the chain was fed";

    gChainer = nullptr;
    chainer->close();
    zv::coreaudio::sim::removeDevice (device);
}
