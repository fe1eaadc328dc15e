/*
 * Formats trace lines to stderr and keeps the driver's table of objects by ID, an array of atomic
 * pointers that Register fills, Unregister clears and Find reads without a lock.
 */
#include "platform/aspl/Context.h"

#include <cstdio>

namespace aspl
{
void Tracer::Message (const char* format, ...)
{
    if (mode_ == Mode::Noop)
        return;
    char line[512];
    va_list args;
    va_start (args, format);
    std::vsnprintf (line, sizeof line, format, args);
    va_end (args);
    std::fprintf (stderr, "[aspl] %s\n", line);
}

Context::Context (std::shared_ptr<aspl::Tracer> tracer)
    : Tracer (tracer ? std::move (tracer) : std::make_shared<aspl::Tracer>())
{
}

AudioObjectID Context::AllocateID() const noexcept
{
    return nextID_.fetch_add (1, std::memory_order_relaxed);
}

void Context::Register (AudioObjectID id, Object* object) const noexcept
{
    // IDs from kMaxObjects up are not stored, and Find gives null for them.
    if (id < kMaxObjects)
        objects_[id].store (object, std::memory_order_release);
}

void Context::Unregister (AudioObjectID id, const Object* object) const noexcept
{
    if (id < kMaxObjects)
    {
        Object* expected = const_cast<Object*> (object);
        // Clears the slot only while it still holds this object, so a late call can't remove
        // another one registered under the same ID.
        objects_[id].compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel);
    }
}

Object* Context::Find (AudioObjectID id) const noexcept
{
    return id < kMaxObjects ? objects_[id].load (std::memory_order_acquire) : nullptr;
}
} // namespace aspl
