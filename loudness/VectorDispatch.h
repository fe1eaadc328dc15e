#pragma once

#include <cstdint>
#include <cstring>

// The measuring kernels are written once on GCC vectors of 32 bytes (four doubles or eight
// floats). Compiled for baseline x86-64 each such vector is a pair of SSE2 registers; a
// second copy of a kernel is compiled for AVX, where it is one register, and chosen at run
// time when the processor has AVX. Both copies do the same operations per lane (AVX without
// fused multiply-add), so they give the same results to the bit: the speech classifier, the
// anchor meter and the meter state's energy sums use these. Kernels whose results only need
// to agree within far less than their tolerance have a copy for AVX2 with fused
// multiply-add instead (a product and a sum rounded once rather than twice): the true-peak
// filter (peaks differ by about 1e-6 dB) and the meter state's K-weighting (its recursion
// carries the changed rounding along: loudness moves by less than 1e-11 LU at 48 kHz and
// 1e-10 LU at 192 kHz, and only the far tails of decays into digital silence, below
// -150 LUFS, by up to 2e-5 LU); and the speech classifier's spectral-slope logarithms, which
// that copy takes four at a time from its own logarithm (VectorLog.h, within two units in the
// last place of the library's: the slopes, floats, come out the same as the library's over
// the kernels test's minutes of speech and music).
namespace zv::simd
{
#if defined(__GNUC__) && defined(__x86_64__)
 #define ZV_SIMD_AVX_CLONES 1
 #define ZV_TARGET_AVX __attribute__ ((target ("avx")))
 #define ZV_TARGET_AVX2_FMA __attribute__ ((target ("avx2,fma")))
#else
 #define ZV_SIMD_AVX_CLONES 0
 #define ZV_TARGET_AVX
 #define ZV_TARGET_AVX2_FMA
#endif
#define ZV_ALWAYS_INLINE inline __attribute__ ((always_inline))

// The kernels pass these vectors only between functions that are inlined into each other.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef double Doubles4 __attribute__ ((vector_size (32)));
typedef float Floats8 __attribute__ ((vector_size (32)));

/** True when the AVX copies of the kernels may run (decided once). */
inline bool useAvx() noexcept
{
#if ZV_SIMD_AVX_CLONES
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx") != 0;
    }();
    return has;
#else
    return false;
#endif
}
/** True when the AVX2 and fused multiply-add copies may run (decided once). */
inline bool useFma() noexcept
{
#if ZV_SIMD_AVX_CLONES
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") != 0 && __builtin_cpu_supports ("fma") != 0;
    }();
    return has;
#else
    return false;
#endif
}
// A vector V of whatever width from memory and back, without alignment. (Templates, so that
// each kernel's instruction set compiles them where they are inlined.)
template <typename V, typename T>
ZV_ALWAYS_INLINE V loadVector (const T* p) noexcept
{
    V v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

template <typename T, typename V>
ZV_ALWAYS_INLINE void storeVector (T* p, const V& v) noexcept
{
    std::memcpy (p, &v, sizeof (v));
}

// Four floats in one 16-byte vector (SSE2 on x86-64, NEON on arm64), for code that gets
// vector arithmetic without target-specific intrinsics.
typedef float FloatLanes __attribute__ ((vector_size (16)));
typedef std::uint32_t BitLanes __attribute__ ((vector_size (16)));

inline FloatLanes loadLanes (const float* p) noexcept
{
    FloatLanes v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

inline void storeLanes (float* p, FloatLanes v) noexcept { std::memcpy (p, &v, sizeof (v)); }

/** |v| per lane (the sign bits cleared). */
inline FloatLanes absLanes (FloatLanes v) noexcept
{
    BitLanes bits;
    std::memcpy (&bits, &v, sizeof (bits));
    bits &= 0x7fffffffu;
    std::memcpy (&v, &bits, sizeof (v));
    return v;
}
} // namespace zv::simd
