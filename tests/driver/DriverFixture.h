#pragma once

#include "tests/driver/DriverTestSupport.h"

#include "driver/AudioRingWriter.h"
#include "driver/ConfigBlock.h"
#include "driver/ZelvorinIOHandler.h"
#include "platform/aspl/Stream.h"

#include <gtest/gtest.h>

#include <memory>

namespace zv::drivertest
{
/** The driver's shared memory and I/O handler on a stream of its own, with the ring and the
    block also mapped separately, as the capture application maps them. */
class IOHandlerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Driver_ResetGlobals();
        gAudioRing = Driver_CreateAudioRing();
        gConfigBlock = Driver_OpenConfigBlock();
        ASSERT_NE (gAudioRing, nullptr);
        ASSERT_NE (gConfigBlock, nullptr);
        ringView = std::make_unique<MappedObject> (names.ringName());
        configView = std::make_unique<MappedObject> (names.configName());
        ring = ringView->as<zv::ring::AudioShmRing>();
        config = configView->as<zv::config::DriverConfigShm>();
        useStream (48000.0, 2);
    }

    void TearDown() override
    {
        Driver_ReleaseAudioRing (gAudioRing);
        Driver_CloseConfigBlock (gConfigBlock);
        Driver_ResetGlobals();
    }

    void useStream (double rate, uint32_t channels)
    {
        aspl::StreamParameters params;
        params.Format = aspl::MakeFloatFormat (rate, channels);
        stream = std::make_shared<aspl::Stream> (context, nullptr, params);
        gStream = stream;
    }

    /** Writes the map and count as the capture application does, then bumps the generation
        and lets the driver poll. */
    void configure (std::vector<int8_t> map, uint8_t meterChannels)
    {
        for (size_t i = 0; i < 32; ++i)
            config->channelMap[i] = i < map.size() ? map[i] : static_cast<int8_t> (i);
        config->meterChannelCount = meterChannels;
        config->generation.fetch_add (1, std::memory_order_release);
        Driver_PollConfig (48000.0);
    }

    void cycle (const std::vector<float>& interleaved)
    {
        handler.OnWriteMixedOutput (stream, 0.0, 0.0, interleaved.data(), static_cast<UInt32> (interleaved.size() * 4));
    }

    void cycleBytes (const std::vector<float>& interleaved, UInt32 byteCount)
    {
        handler.OnWriteMixedOutput (stream, 0.0, 0.0, interleaved.data(), byteCount);
    }

    ScopedObjectNames names;
    std::shared_ptr<aspl::Context> context = std::make_shared<aspl::Context>();
    std::shared_ptr<aspl::Stream> stream;
    ZelvorinIOHandler handler;
    std::unique_ptr<MappedObject> ringView, configView;
    zv::ring::AudioShmRing* ring = nullptr;
    zv::config::DriverConfigShm* config = nullptr;
};
} // namespace zv::drivertest
