#include "platform/clock/Clock.h"

#include <cerrno>
#include <ctime>
#include <sys/time.h>

namespace zv::platform
{
int64_t wallClockMs() noexcept
{
    timeval tv {};
    gettimeofday (&tv, nullptr);
    return static_cast<int64_t> (tv.tv_sec) * 1000 + static_cast<int64_t> (tv.tv_usec) / 1000;
}

uint64_t machAbsoluteTime() noexcept
{
    timespec ts {};
    // CLOCK_MONOTONIC_RAW is not slewed by NTP, like the tick counter the meters were
    // written against; CLOCK_BOOTTIME would also count suspended time, which we do not need.
    clock_gettime (CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t> (ts.tv_sec) * 1000000000ull + static_cast<uint64_t> (ts.tv_nsec);
}

Timebase machTimebase() noexcept
{
    return { 1, 1 }; // one tick is one nanosecond
}

double machTicksToSeconds (uint64_t ticks) noexcept
{
    const auto tb = machTimebase();
    return static_cast<double> (ticks) * static_cast<double> (tb.numer) / static_cast<double> (tb.denom) * 1.0e-9;
}

void sleepMicroseconds (uint32_t micros) noexcept
{
    timespec req { static_cast<time_t> (micros / 1000000u), static_cast<long> (micros % 1000000u) * 1000L };
    timespec rem {};
    while (nanosleep (&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

void sleepMilliseconds (uint32_t millis) noexcept
{
    sleepMicroseconds (millis * 1000u);
}
} // namespace zv::platform
