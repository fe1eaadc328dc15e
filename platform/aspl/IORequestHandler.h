#pragma once

#include "platform/aspl/Client.h"

#include <memory>

namespace aspl
{
class Stream;

/** What a device does with the audio of its I/O cycles. The device calls these hooks on its
    real-time I/O thread; the defaults do nothing. A subclass overrides the ones it needs and
    must neither block nor allocate in them.

    Order of a cycle with mixing: per client, OnReadClientInput and OnProcessClientInput
    (input streams) or OnProcessClientOutput (output streams); then, on the mix of all
    clients, OnProcessMixedOutput and OnWriteMixedOutput. Without mixing the server hands
    each client's output to OnWriteClientOutput instead. */
class IORequestHandler
{
public:
    IORequestHandler() = default;
    virtual ~IORequestHandler();

    IORequestHandler (const IORequestHandler&) = delete;
    IORequestHandler& operator= (const IORequestHandler&) = delete;

    /** Fills a client's input buffer (bytes of the stream's physical format). */
    virtual void OnReadClientInput (const std::shared_ptr<Client>& client, const std::shared_ptr<Stream>& stream,
                                    Float64 zeroTimestamp, Float64 timestamp, void* bytes, UInt32 bytesCount);

    /** Processes a client's input, interleaved float frames. */
    virtual void OnProcessClientInput (const std::shared_ptr<Client>& client, const std::shared_ptr<Stream>& stream,
                                       Float64 zeroTimestamp, Float64 timestamp, Float32* frames, UInt32 frameCount,
                                       UInt32 channelCount);

    /** Processes a client's output before it is mixed, interleaved float frames. */
    virtual void OnProcessClientOutput (const std::shared_ptr<Client>& client, const std::shared_ptr<Stream>& stream,
                                        Float64 zeroTimestamp, Float64 timestamp, Float32* frames, UInt32 frameCount,
                                        UInt32 channelCount);

    /** Takes a client's output when the device does not mix. */
    virtual void OnWriteClientOutput (const std::shared_ptr<Client>& client, const std::shared_ptr<Stream>& stream,
                                      Float64 zeroTimestamp, Float64 timestamp, const void* bytes, UInt32 bytesCount);

    /** Processes the mix of all clients, interleaved float frames. */
    virtual void OnProcessMixedOutput (const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp, Float64 timestamp,
                                       Float32* frames, UInt32 frameCount, UInt32 channelCount);

    /** Takes the mix of all clients (bytes of the stream's physical format). */
    virtual void OnWriteMixedOutput (const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp, Float64 timestamp,
                                     const void* bytes, UInt32 bytesCount);
};
} // namespace aspl
