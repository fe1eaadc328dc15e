#pragma once

#include <atomic>

namespace zv
{
/** A value that one thread writes and others read without a lock, where only the latest value
    matters (meter readouts, published levels). Reads and writes are relaxed atomics, so no
    reader ever sees a torn value; it reads and assigns like the plain value it replaces. */
template <typename T>
class Relaxed
{
public:
    constexpr Relaxed (T initial = T {}) noexcept : value (initial) {}
    Relaxed (const Relaxed& other) noexcept : value (other.load()) {}
    Relaxed& operator= (const Relaxed& other) noexcept
    {
        store (other.load());
        return *this;
    }
    Relaxed& operator= (T v) noexcept
    {
        store (v);
        return *this;
    }

    T load() const noexcept { return value.load (std::memory_order_relaxed); }
    void store (T v) noexcept { value.store (v, std::memory_order_relaxed); }
    operator T() const noexcept { return load(); }

private:
    std::atomic<T> value;
    static_assert (std::atomic<T>::is_always_lock_free, "a relaxed value must be lock-free");
};
} // namespace zv
