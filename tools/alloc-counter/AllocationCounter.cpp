#include "tools/alloc-counter/AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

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
std::atomic<std::uint64_t> counted { 0 };

inline void note() noexcept
{
    if (countingDepth > 0)
        counted.fetch_add (1, std::memory_order_relaxed);
}

void* allocateOrThrow (std::size_t size)
{
    note();
    if (void* p = __libc_malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow (std::size_t size, std::size_t alignment)
{
    note();
    if (void* p = __libc_memalign (alignment, size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

namespace zv::alloc
{
void beginCounting() noexcept { ++countingDepth; }
void endCounting() noexcept
{
    if (countingDepth > 0)
        --countingDepth;
}
std::uint64_t countedAllocations() noexcept { return counted.load(); }
} // namespace zv::alloc

extern "C"
{
__attribute__ ((visibility ("default"))) void* malloc (size_t size)
{
    note();
    return __libc_malloc (size);
}

__attribute__ ((visibility ("default"))) void* calloc (size_t n, size_t size)
{
    note();
    return __libc_calloc (n, size);
}

__attribute__ ((visibility ("default"))) void* realloc (void* p, size_t size)
{
    note();
    return __libc_realloc (p, size);
}

__attribute__ ((visibility ("default"))) void free (void* p)
{
    __libc_free (p);
}

__attribute__ ((visibility ("default"))) void* memalign (size_t alignment, size_t size)
{
    note();
    return __libc_memalign (alignment, size);
}

__attribute__ ((visibility ("default"))) void* aligned_alloc (size_t alignment, size_t size)
{
    note();
    return __libc_memalign (alignment, size);
}

__attribute__ ((visibility ("default"))) int posix_memalign (void** out, size_t alignment, size_t size)
{
    note();
    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

__attribute__ ((visibility ("default"))) void* valloc (size_t size)
{
    note();
    return __libc_valloc (size);
}

__attribute__ ((visibility ("default"))) void* pvalloc (size_t size)
{
    note();
    return __libc_pvalloc (size);
}
}

void* operator new (std::size_t size) { return allocateOrThrow (size); }
void* operator new[] (std::size_t size) { return allocateOrThrow (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    note();
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    note();
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, static_cast<std::size_t> (a)); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, static_cast<std::size_t> (a)); }
void operator delete (void* p) noexcept { __libc_free (p); }
void operator delete[] (void* p) noexcept { __libc_free (p); }
void operator delete (void* p, std::size_t) noexcept { __libc_free (p); }
void operator delete[] (void* p, std::size_t) noexcept { __libc_free (p); }
void operator delete (void* p, std::align_val_t) noexcept { __libc_free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { __libc_free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { __libc_free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { __libc_free (p); }
