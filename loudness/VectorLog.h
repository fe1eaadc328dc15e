#pragma once

#include "loudness/VectorDispatch.h"

#include <cstdint>
#include <cstring>

namespace zv::simd
{
/** Base-10 logarithms of four positive normal doubles side by side (the caller keeps zeros,
    subnormals, infinities and NaNs away). x = 2^e m with m in [sqrt(1/2), sqrt(2)); with
    f = m - 1 (exact) and s = f / (2 + f), ln m = 2 atanh s = f - (f^2/2 - s (f^2/2 + R)),
    R = sum over k = 1..11 of 2 s^2k / (2k + 1) (|s| < 0.172, so the series is complete to
    well below a unit in the last place); log10 x = e log10(2) + ln m / ln 10, log10(2) in a
    high part that e multiplies exactly and a low part. The result is within about one unit
    in the last place of the exact value. */
template <typename Doubles = Doubles4> // a template, so that each caller's instruction set compiles it
ZV_ALWAYS_INLINE Doubles log10Lanes (Doubles x) noexcept
{
    static_assert (sizeof (Doubles) == 32, "four doubles");
    typedef std::int64_t Int64s4 __attribute__ ((vector_size (32)));
    Int64s4 bits;
    std::memcpy (&bits, &x, sizeof (bits));
    Int64s4 e = (bits >> 52) - 1023;
    const Int64s4 mantissaBits = (bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL;
    Doubles m;
    std::memcpy (&m, &mantissaBits, sizeof (m));

    // m in [1, 2): above sqrt(2) it is halved (exactly) and the exponent raised.
    const Int64s4 high = m > 0x1.6a09e667f3bcdp+0;
    const Doubles halve = m * 0.5;
    Int64s4 mBits, halveBits;
    std::memcpy (&mBits, &m, sizeof (mBits));
    std::memcpy (&halveBits, &halve, sizeof (halveBits));
    mBits = (mBits & ~high) | (halveBits & high);
    std::memcpy (&m, &mBits, sizeof (m));
    e -= high; // high is -1 where set

    const Doubles f = m - 1.0;
    const Doubles s = f / (2.0 + f);
    const Doubles z = s * s;
    Doubles r = Doubles {} + 2.0 / 23.0;
    r = r * z + 2.0 / 21.0;
    r = r * z + 2.0 / 19.0;
    r = r * z + 2.0 / 17.0;
    r = r * z + 2.0 / 15.0;
    r = r * z + 2.0 / 13.0;
    r = r * z + 2.0 / 11.0;
    r = r * z + 2.0 / 9.0;
    r = r * z + 2.0 / 7.0;
    r = r * z + 2.0 / 5.0;
    r = r * z + 2.0 / 3.0;
    r = r * z;
    const Doubles halfSquare = 0.5 * f * f;
    const Doubles lnM = f - (halfSquare - s * (halfSquare + r));

    // The exponent as a double: added to the bits of 1.5 * 2^52, whose last bits it becomes.
    const Int64s4 biased = e + 0x4338000000000000LL;
    Doubles ed;
    std::memcpy (&ed, &biased, sizeof (ed));
    ed -= 0x1.8p52;

    constexpr double log10TwoHigh = 0x1.34413508p-2;
    constexpr double log10TwoLow = 0x1.f79fef311f12bp-34;
    constexpr double inverseLn10 = 0x1.bcb7b1526e50ep-2;
    return (ed * log10TwoLow + lnM * inverseLn10) + ed * log10TwoHigh;
}
} // namespace zv::simd
