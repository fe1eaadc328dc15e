#pragma once

#include <cstdint>

// The clocks the meters use: wall-clock milliseconds (time stamps of audio callbacks and
// heartbeats), an absolute monotonic tick counter with its time base (the loudness engine's
// timing) and pauses.
namespace zv::platform
{
/** Milliseconds since the Unix epoch, from gettimeofday. */
int64_t wallClockMs() noexcept;

/** Monotonic tick counter that never goes backwards and keeps counting while the process
    sleeps. One tick is numer/denom nanoseconds (see machTimebase). */
uint64_t machAbsoluteTime() noexcept;

struct Timebase
{
    uint32_t numer = 1;
    uint32_t denom = 1;
};

/** The tick period of machAbsoluteTime as a fraction of a nanosecond. */
Timebase machTimebase() noexcept;

/** Ticks of machAbsoluteTime converted to seconds. */
double machTicksToSeconds (uint64_t ticks) noexcept;

/** Sleeps the calling thread for at least the given number of microseconds. */
void sleepMicroseconds (uint32_t micros) noexcept;

/** Sleeps the calling thread for at least the given number of milliseconds. */
void sleepMilliseconds (uint32_t millis) noexcept;
} // namespace zv::platform
