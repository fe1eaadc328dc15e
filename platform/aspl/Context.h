#pragma once

#include "platform/aspl/Tracer.h"
#include "platform/coreaudio/AudioServerPlugIn.h"

#include <array>
#include <atomic>
#include <memory>

namespace aspl
{
class Object;

/** What every object of one driver shares: the tracer, the audio server's host interface
    (set when the server initialises the driver) and the table of objects by ID. Looking an
    object up takes no lock, so the I/O operations can do it. */
class Context
{
public:
    explicit Context (std::shared_ptr<aspl::Tracer> tracer = std::make_shared<aspl::Tracer>());

    Context (const Context&) = delete;
    Context& operator= (const Context&) = delete;

    const std::shared_ptr<aspl::Tracer> Tracer;

    /** The host interface, null until the server initialises the driver. */
    AudioServerPlugInHostRef GetHost() const noexcept { return host_.load (std::memory_order_acquire); }
    void SetHost (AudioServerPlugInHostRef host) noexcept { host_.store (host, std::memory_order_release); }

    /** A new object ID (2, 3, ...; 1 is the plug-in's). */
    AudioObjectID AllocateID() const noexcept;

    /** Registers or removes an object under its ID. */
    void Register (AudioObjectID id, Object* object) const noexcept;
    void Unregister (AudioObjectID id, const Object* object) const noexcept;

    /** The object with this ID, or null. Lock-free. */
    Object* Find (AudioObjectID id) const noexcept;

    static constexpr AudioObjectID kMaxObjects = 1024;

private:
    std::atomic<AudioServerPlugInHostRef> host_ { nullptr };
    mutable std::atomic<AudioObjectID> nextID_ { 2 };
    mutable std::array<std::atomic<Object*>, kMaxObjects> objects_ {};
};
} // namespace aspl
