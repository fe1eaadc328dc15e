#pragma once

#include <cstdint>

// Counts heap allocations made by chosen threads. Linking this library into an executable
// replaces malloc, calloc, realloc, the aligned allocators and operator new for the whole
// process (shared libraries loaded later, such as a plug-in, included); a thread's allocations
// are counted only while it has counting switched on. The replacements forward to the C
// library's allocator, so nothing else changes.
//
// Not for builds with a sanitizer, which replaces the allocator itself.
namespace zv::alloc
{
/** Starts counting the allocations of the calling thread (nestable). */
void beginCounting() noexcept;

/** Stops counting on the calling thread. */
void endCounting() noexcept;

/** Allocations counted on any thread since the process started. */
std::uint64_t countedAllocations() noexcept;

/** Counts the calling thread's allocations for its lifetime. */
class ScopedCount
{
public:
    ScopedCount() noexcept { beginCounting(); }
    ~ScopedCount() { endCounting(); }
    ScopedCount (const ScopedCount&) = delete;
    ScopedCount& operator= (const ScopedCount&) = delete;
};
} // namespace zv::alloc
