#pragma once

#include <cstdint>

// Counts heap allocations made by chosen threads. Linking this library into an executable
// replaces malloc, calloc, realloc, free, the aligned allocators and operator new/delete for
// the whole process (shared libraries loaded later, such as a plug-in, bind to them too); a
// thread's calls are counted only while it has counting switched on. The replacements forward
// to the C library's allocator, so nothing else changes.
//
// Once a module (a loaded shared library, such as a plug-in) is named, each counted call is
// also attributed: to the module when one of its frames is on the calling stack, otherwise to
// the rest of the process (a host's own code, for example).
//
// Not for builds with a sanitizer, which replaces the allocator itself.
namespace zv::alloc
{
struct Counts
{
    std::int64_t allocations = 0, frees = 0;             // every counted call
    std::int64_t moduleAllocations = 0, moduleFrees = 0; // those with a frame of the named module

    Counts operator- (const Counts& o) const noexcept
    {
        return { allocations - o.allocations, frees - o.frees, moduleAllocations - o.moduleAllocations, moduleFrees - o.moduleFrees };
    }
    Counts& operator+= (const Counts& o) noexcept
    {
        allocations += o.allocations;
        frees += o.frees;
        moduleAllocations += o.moduleAllocations;
        moduleFrees += o.moduleFrees;
        return *this;
    }
};

/** Starts counting the calls of the calling thread (nestable). */
void beginCounting() noexcept;

/** Stops counting on the calling thread. */
void endCounting() noexcept;

/** Calls counted on any thread since the process started. */
Counts counted() noexcept;

/** Allocations counted on any thread since the process started. */
std::uint64_t countedAllocations() noexcept;

/** Attributes counted calls to a loaded module from now on: the one whose file name (without
    folders) is `name`, or, when `name` holds a '/', the one whose path starts with it (a
    plug-in bundle's folder). Returns how many loaded modules match (1 when found). */
int attributeToModule (const char* name);

/** Counts the calling thread's calls for its lifetime. */
class ScopedCount
{
public:
    ScopedCount() noexcept { beginCounting(); }
    ~ScopedCount() { endCounting(); }
    ScopedCount (const ScopedCount&) = delete;
    ScopedCount& operator= (const ScopedCount&) = delete;
};

/** What the calling thread allocates and frees while fn runs. */
template <typename Fn>
Counts countWhile (Fn&& fn)
{
    const auto before = counted();
    beginCounting();
    fn();
    endCounting();
    return counted() - before;
}
} // namespace zv::alloc
