#pragma once

#include "tests/driver/DriverTestSupport.h"

#include "driver/DeviceChainer.h"
#include "driver/DriverFactory.h"
#include "driver/SampleRateSync.h"
#include "platform/aspl/Stream.h"
#include "platform/coreaudio/SimulatedHardware.h"
#include "tools/zelvorin-audio-server/AudioServerHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>

namespace zv::drivertest
{
namespace sim = zv::coreaudio::sim;

/** Waits (real time) until the condition holds. */
inline bool waitFor (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

/** The whole driver, created through its factory and driven by the audio-server stand-in in
    this process, with the simulated hardware beside it and the configuration block mapped as
    the capture application maps it. */
class DriverHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::useVirtualTime (false);
        sim::removeAllDevices();
        host = std::make_unique<zv::audioserver::AudioServerHost> (&Driver_Create);
        std::string error;
        ASSERT_TRUE (host->start (error)) << error;
        configView = std::make_unique<MappedObject> (names.configName());
        ringView = std::make_unique<MappedObject> (names.ringName());
        ASSERT_TRUE (configView->valid());
        ASSERT_TRUE (ringView->valid());
        config = configView->as<zv::config::DriverConfigShm>();
        ring = ringView->as<zv::ring::AudioShmRing>();
    }

    void TearDown() override
    {
        participant.reset();
        host.reset();   // releases the driver: timer, queue and chain stop
        sim::removeAllDevices();
        sim::useVirtualTime (false);
    }

    /** Chains to a UID as the capture application does (UID text, then the generation). */
    void chainTo (const std::string& uid)
    {
        std::memset (config->outputDeviceUID, 0, sizeof config->outputDeviceUID);
        std::memcpy (config->outputDeviceUID, uid.c_str(), std::min (uid.size(), sizeof config->outputDeviceUID - 1));
        config->generation.fetch_add (1, std::memory_order_release);
    }

    void setMeterChannels (uint8_t count)
    {
        config->meterChannelCount = count;
        config->generation.fetch_add (1, std::memory_order_release);
    }

    double nominalRate() const
    {
        Float64 rate = 0.0;
        host->get (host->deviceID(), kAudioDevicePropertyNominalSampleRate, rate);
        return rate;
    }

    std::vector<AudioValueRange> offeredRates() const
    {
        return host->getArray<AudioValueRange> (host->deviceID(), kAudioDevicePropertyAvailableNominalSampleRates);
    }

    OSStatus requestRate (Float64 rate)
    {
        return host->set (host->deviceID(), kAudioDevicePropertyNominalSampleRate, &rate, sizeof rate);
    }

    /** Every queued synchronisation job has run (polls the block first, as the timer does). */
    void settle()
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (150));   // a tick of the poll timer
        if (gSrSyncQueue)
            gSrSyncQueue->drain();
    }

    /** Virtual time with this thread as the audio server's I/O thread. */
    void enterVirtualTime()
    {
        sim::useVirtualTime (true);
        participant = std::make_unique<sim::Participant>();
        clockStart = sim::now();
        played = 0.0;
    }

    /** Runs I/O cycles of a stereo sine (in the stream's channel count), paced by the clock. */
    void playSine (uint64_t cycles, uint32_t frames = 512, const std::function<void (uint64_t)>& perCycle = {})
    {
        std::vector<float> mix;
        uint64_t mixFirst = ~0ull;
        uint32_t mixChannels = 0;
        double mixRate = 0.0;
        for (uint64_t k = 0; k < cycles; ++k)
        {
            const auto format = host->streamFormat();
            const uint32_t channels = format.mChannelsPerFrame;
            // 750 Hz repeats every rate / gcd (rate, 750) frames: start inside the first period,
            // and reuse the cycle's frames when they start at the same place.
            const uint64_t rate = uint64_t (format.mSampleRate);
            const uint64_t period = rate / std::gcd (rate, uint64_t (750));
            const uint64_t first = sineFrame % period;
            if (first != mixFirst || channels != mixChannels || format.mSampleRate != mixRate)
            {
                mix = sineFrames (750.0, format.mSampleRate, channels, first, frames, amplitudes, phases);
                mixFirst = first;
                mixChannels = channels;
                mixRate = format.mSampleRate;
            }
            host->runCycle (mix.data(), frames);
            sineFrame += frames;
            played += double (frames) / format.mSampleRate;
            if (perCycle)
                perCycle (k);
            if (participant)
                participant->sleepUntil (clockStart + played);
        }
    }

    /** Lets time pass with no I/O cycle (the virtual device idle). */
    void idle (double seconds)
    {
        played += seconds;
        if (participant)
            participant->sleepUntil (clockStart + played);
    }

    ScopedObjectNames names;
    std::unique_ptr<zv::audioserver::AudioServerHost> host;
    std::unique_ptr<MappedObject> configView, ringView;
    zv::config::DriverConfigShm* config = nullptr;
    zv::ring::AudioShmRing* ring = nullptr;
    std::unique_ptr<sim::Participant> participant;
    double clockStart = 0.0, played = 0.0;
    uint64_t sineFrame = 0;
    std::vector<double> amplitudes { 0.5, 0.25, 0.4, 0.3 };
    std::vector<double> phases { 0.3, 1.1, 2.0, 2.5 };
};

/** Largest deviation of a channel from the sine recurrence x[n+1] = 2cos(w)x[n] - x[n-1]:
    small for a continuous sine, large at a gap or jump. */
inline double largestSineBreak (const std::vector<float>& interleaved, uint32_t channels, uint32_t channel, double frequency,
                                double rate, size_t skipFrames = 2)
{
    const double k = 2.0 * std::cos (2.0 * M_PI * frequency / rate);
    double worst = 0.0;
    const size_t frames = interleaved.size() / channels;
    for (size_t n = std::max<size_t> (1, skipFrames); n + 1 < frames; ++n)
    {
        const double x0 = interleaved[(n - 1) * channels + channel], x1 = interleaved[n * channels + channel],
                     x2 = interleaved[(n + 1) * channels + channel];
        worst = std::max (worst, std::fabs (x2 - k * x1 + x0));
    }
    return worst;
}
} // namespace zv::drivertest
