#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace aspl
{
/** A value of a plain type published by one writer at a time and read without a lock from
    any thread: the reader gets a whole value, never a mix of two stores. Writers must be
    serialised by their caller. */
template <typename T>
class SeqValue
{
    static_assert (std::is_trivially_copyable_v<T>);
    static constexpr size_t kWords = (sizeof (T) + 7) / 8;

public:
    explicit SeqValue (const T& value = T {}) noexcept { Store (value); }

    SeqValue (const SeqValue&) = delete;
    SeqValue& operator= (const SeqValue&) = delete;

    void Store (const T& value) noexcept
    {
        uint64_t buffer[kWords] = {};
        std::memcpy (buffer, &value, sizeof (T));
        const uint32_t s = sequence_.load (std::memory_order_relaxed);
        sequence_.store (s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        for (size_t i = 0; i < kWords; ++i)
            words_[i].store (buffer[i], std::memory_order_relaxed);
        sequence_.store (s + 2, std::memory_order_release);
    }

    /** One attempt: false when a store was under way. */
    bool TryLoad (T& out) const noexcept
    {
        const uint32_t before = sequence_.load (std::memory_order_acquire);
        if ((before & 1u) != 0)
            return false;
        uint64_t buffer[kWords];
        for (size_t i = 0; i < kWords; ++i)
            buffer[i] = words_[i].load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        if (sequence_.load (std::memory_order_relaxed) != before)
            return false;
        std::memcpy (&out, buffer, sizeof (T));
        return true;
    }

    /** Tries until it gets a whole value (a store takes nanoseconds). */
    T Load() const noexcept
    {
        T value;
        for (int attempt = 0; ! TryLoad (value); ++attempt)
            if (attempt > 64)
                std::this_thread::yield();
        return value;
    }

private:
    std::atomic<uint32_t> sequence_ { 0 };
    std::array<std::atomic<uint64_t>, kWords> words_ {};
};
} // namespace aspl
