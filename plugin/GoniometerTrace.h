#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace zv
{
/** Goniometer points handed from the audio callback to the packet sender: the callback adds
    points until 64 are held, the sender takes every held point at once. One writer on each
    side: the callback owns the write count, the sender the take count, so neither ever sees a
    point half written and no point is lost or sent twice. */
class GoniometerTrace
{
public:
    static constexpr int capacity = 64;

    struct Point
    {
        int16_t x = 0, y = 0;
    };

    /** Audio thread: adds one point; false (nothing added) while 64 are held. */
    bool add (Point point) noexcept
    {
        const auto w = written.load (std::memory_order_relaxed);
        if (w - taken.load (std::memory_order_acquire) >= static_cast<uint32_t> (capacity))
            return false;
        points[w % capacity] = point;
        written.store (w + 1, std::memory_order_release);
        return true;
    }

    /** Points waiting for the sender (any thread; a snapshot). */
    int held() const noexcept
    {
        return static_cast<int> (written.load (std::memory_order_acquire) - taken.load (std::memory_order_acquire));
    }

    /** Sender: copies the held points, oldest first, into dest (room for `capacity`) and
        releases them. Returns how many. */
    int take (Point* dest) noexcept
    {
        const auto t = taken.load (std::memory_order_relaxed);
        const auto w = written.load (std::memory_order_acquire);
        const auto n = static_cast<int> (w - t);
        for (int k = 0; k < n; ++k)
            dest[k] = points[(t + static_cast<uint32_t> (k)) % capacity];
        taken.store (w, std::memory_order_release);
        return n;
    }

private:
    std::array<Point, capacity> points {};
    std::atomic<uint32_t> written { 0 };
    std::atomic<uint32_t> taken { 0 };
};
} // namespace zv
