#pragma once

#include "driver/AudioRingWriter.h"
#include "driver/DriverGlobals.h"
#include "platform/aspl/IORequestHandler.h"

/** The virtual output device's I/O request handler: once per I/O cycle it reduces the mixed
    output to the configured meter channels, writes it as one block into the audio ring,
    hands the full mix to the device chainer, notices rate and channel-count changes of the
    stream, polls the configuration block every 256th cycle and leaves the sentinel file at
    the first cycle. Runs on the device's real-time I/O thread. */
class ZelvorinIOHandler : public aspl::IORequestHandler
{
public:
    ZelvorinIOHandler() = default;

    void OnWriteMixedOutput (const std::shared_ptr<aspl::Stream>& stream, Float64 zeroTimestamp, Float64 timestamp,
                             const void* bytes, UInt32 byteCount) override;

    /** The stream rate seen at the previous cycle (0 before the first). */
    uint32_t lastSampleRate = 0;

private:
    void refreshMirror() noexcept;

    uint32_t lastChannelCount_ = 0;
    ConfigMirror mirror_ = Driver_InitialMirror();
    uint64_t mirrorGeneration_ = kNoGeneration;
};

/** Writes "1" into the sentinel file "/tmp/zelvorin_driver_active" (mode 0666, never
    through a symbolic link). */
void Driver_TouchActiveSentinel();
