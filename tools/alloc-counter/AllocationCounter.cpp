/*
 * Puts counting wrappers in front of glibc's allocator. The replaced functions pass through note,
 * directly or through a small helper, and then forward to a __libc_ entry point. note adds to
 * process-wide atomic totals if the calling thread has counting on, and walks the stack when a
 * module has been named. The totals are not reset, so a caller measures by subtracting two
 * readings. A module must already be loaded when attributeToModule is called, since its address
 * ranges are collected at that moment.
 */
#include "tools/alloc-counter/AllocationCounter.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include <execinfo.h>
#include <link.h>

// The wrappers call glibc's own entry points because calling malloc or free by name would come
// straight back here and recurse.
extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void* __libc_valloc (size_t);
void* __libc_pvalloc (size_t);
void __libc_free (void*);
}

namespace
{
// Initial-exec TLS: reading it never allocates, even from inside malloc.
__thread int countingDepth __attribute__ ((tls_model ("initial-exec"))) = 0;
// Set while note works. Should the stack walk itself allocate or free, that nested call is
// forwarded uncounted instead of starting another walk.
__thread bool insideHook __attribute__ ((tls_model ("initial-exec"))) = false;

std::atomic<std::int64_t> allocations { 0 }, frees { 0 }, moduleAllocations { 0 }, moduleFrees { 0 };

/** The loaded segments of the named module (fixed storage: the hook must not allocate). */
struct ModuleRanges
{
    std::array<std::pair<uintptr_t, uintptr_t>, 16> ranges {};
    std::atomic<int> count { 0 };

    bool contains (uintptr_t address) const noexcept
    {
        // The acquire load pairs with the store made after a range is filled in, so the first n
        // ranges are complete. Each range is half-open: its end address lies outside.
        for (int i = 0, n = count.load (std::memory_order_acquire); i < n; ++i)
            if (address >= ranges[static_cast<size_t> (i)].first && address < ranges[static_cast<size_t> (i)].second)
                return true;
        return false;
    }
};
ModuleRanges module;

bool calledFromModule() noexcept
{
    // The walk covers the innermost 64 frames; a module frame further out does not count towards
    // the module.
    void* frames[64];
    const int n = backtrace (frames, 64);
    for (int i = 0; i < n; ++i)
        if (module.contains (reinterpret_cast<uintptr_t> (frames[i])))
            return true;
    return false;
}

inline void note (bool allocation, const void* freed = nullptr) noexcept
{
    // Freeing null releases nothing, so it is left out of the totals.
    if (countingDepth <= 0 || insideHook || (! allocation && freed == nullptr))
        return;
    insideHook = true;
    (allocation ? allocations : frees).fetch_add (1, std::memory_order_relaxed);
    // The count is checked first so that the costly stack walk is skipped while no module has been
    // named.
    if (module.count.load (std::memory_order_acquire) > 0 && calledFromModule())
        (allocation ? moduleAllocations : moduleFrees).fetch_add (1, std::memory_order_relaxed);
    insideHook = false;
}

void* allocateOrThrow (std::size_t size)
{
    // Noted before the attempt, so a request that fails is counted too. The helper then calls
    // __libc_malloc rather than malloc, which would count it twice.
    note (true);
    // operator new must return a distinct non-null pointer even for size 0, so one byte is
    // requested.
    if (void* p = __libc_malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow (std::size_t size, std::size_t alignment)
{
    note (true);
    if (void* p = __libc_memalign (alignment, size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void release (void* p) noexcept
{
    note (false, p);
    __libc_free (p);
}
} // namespace

namespace zv::alloc
{
void beginCounting() noexcept { ++countingDepth; }

void endCounting() noexcept
{
    // A surplus call is ignored: a negative depth would swallow the next beginCounting.
    if (countingDepth > 0)
        --countingDepth;
}

Counts counted() noexcept
{
    // Four separate loads: while other threads are counting, the values may belong to slightly
    // different moments.
    return { allocations.load(), frees.load(), moduleAllocations.load(), moduleFrees.load() };
}

std::uint64_t countedAllocations() noexcept { return static_cast<std::uint64_t> (allocations.load()); }

int attributeToModule (const char* name)
{
    // The unwinder loads on first use: do that now, outside any counted call.
    {
        void* frames[4];
        backtrace (frames, 4);
    }

    struct Search
    {
        const char* name;
        int found = 0;
    } search { name };

    // Forgets the module named before. If nothing matches, the count stays 0 and later calls are
    // not attributed.
    module.count = 0;
    dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data) {
        auto& s = *static_cast<Search*> (data);
        const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const char* slash = std::strrchr (path, '/');
        // The name "plug.so" matches "/opt/a/plug.so" exactly by file name, while "/opt/a/"
        // matches any path that begins with it.
        const bool matches = std::strchr (s.name, '/') != nullptr ? std::strncmp (path, s.name, std::strlen (s.name)) == 0
                                                                 : std::strcmp (slash != nullptr ? slash + 1 : path, s.name) == 0;
        if (! matches)
            return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i)
        {
            const auto& segment = info->dlpi_phdr[i];
            const auto n = module.count.load();
            // Only PT_LOAD segments are mapped into memory. Once the 16 slots are full, further
            // segments are skipped.
            if (segment.p_type != PT_LOAD || n >= static_cast<int> (module.ranges.size()))
                continue;
            const auto start = static_cast<uintptr_t> (info->dlpi_addr + segment.p_vaddr);
            module.ranges[static_cast<size_t> (n)] = { start, start + segment.p_memsz };
            // Raised only after the range is written, so a thread in contains does not read a
            // half-filled slot.
            module.count = n + 1;
        }
        // Counts modules, not segments. With a result above 1, the ranges of several modules are
        // pooled and cannot be told apart.
        ++s.found;
        return 0;
    }, &search);
    return search.found;
}
} // namespace zv::alloc

extern "C"
{
__attribute__ ((visibility ("default"))) void* malloc (size_t size)
{
    note (true);
    return __libc_malloc (size);
}

__attribute__ ((visibility ("default"))) void* calloc (size_t n, size_t size)
{
    note (true);
    return __libc_calloc (n, size);
}

__attribute__ ((visibility ("default"))) void* realloc (void* p, size_t size)
{
    // A realloc counts as one allocation and no free, whatever p and size are.
    note (true);
    return __libc_realloc (p, size);
}

__attribute__ ((visibility ("default"))) void free (void* p)
{
    release (p);
}

__attribute__ ((visibility ("default"))) void* memalign (size_t alignment, size_t size)
{
    note (true);
    return __libc_memalign (alignment, size);
}

__attribute__ ((visibility ("default"))) void* aligned_alloc (size_t alignment, size_t size)
{
    note (true);
    return __libc_memalign (alignment, size);
}

__attribute__ ((visibility ("default"))) int posix_memalign (void** out, size_t alignment, size_t size)
{
    // Alignment must be a power of two and at least a pointer's size: 24 & 23 is 16, so 24 is
    // refused. A refused call is not counted and leaves *out untouched.
    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    note (true);
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

__attribute__ ((visibility ("default"))) void* valloc (size_t size)
{
    note (true);
    return __libc_valloc (size);
}

__attribute__ ((visibility ("default"))) void* pvalloc (size_t size)
{
    note (true);
    return __libc_pvalloc (size);
}
}

void* operator new (std::size_t size) { return allocateOrThrow (size); }
void* operator new[] (std::size_t size) { return allocateOrThrow (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    note (true);
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    note (true);
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, static_cast<std::size_t> (a)); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, static_cast<std::size_t> (a)); }
// Every delete form can share release because the replaced new operators take memory from
// __libc_malloc or __libc_memalign, and __libc_free accepts both. Size and alignment are not
// needed.
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
