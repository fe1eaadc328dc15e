#pragma once

#include <cstddef>

// Vector routines with the calling conventions of the macOS vector library (lengths, strides,
// split-complex data), so that the capture engine's spectrum code reads as it does there.
//
// The real FFT keeps that library's packing and scale:
//   - input: N real samples read as N/2 complex values (even samples real, odd imaginary),
//     converted to split-complex form by ctoz;
//   - fftZripForward: in place, the split pair then holds 2 x the discrete Fourier transform
//     X[k] = sum x[n] e^(-2 pi i k n / N) for k = 1 .. N/2 - 1, with bin 0 carrying 2 x X[0]
//     (DC) in its real part and 2 x X[N/2] (Nyquist) in its imaginary part.
namespace zv::vdsp
{
using Length = std::size_t;
using Stride = std::ptrdiff_t;

struct DSPComplex
{
    float real;
    float imag;
};

struct DSPSplitComplex
{
    float* realp;
    float* imagp;
};

enum class FFTRadix
{
    radix2
};

struct FFTSetupData;

/** Twiddles and plans for every power-of-two length up to 2^log2n. One setup serves one thread
    at a time (it keeps its own work buffers). */
using FFTSetup = FFTSetupData*;

/** A setup for lengths up to 2^log2n (1 <= log2n <= 24), or null when it cannot be made. */
FFTSetup createFftSetup (Length log2n, FFTRadix radix) noexcept;

/** Releases a setup; null is ignored. */
void destroyFftSetup (FFTSetup setup) noexcept;

/** Interleaved complex (stride ic in complex elements) to split complex (stride iz), n values. */
void ctoz (const DSPComplex* c, Stride ic, const DSPSplitComplex* z, Stride iz, Length n) noexcept;

/** Split complex (stride iz) to interleaved complex (stride ic in complex elements), n values. */
void ztoc (const DSPSplitComplex* z, Stride iz, DSPComplex* c, Stride ic, Length n) noexcept;

/** Forward real FFT of 2^log2n samples in place, in the packing above. Does nothing for a null
    setup or argument, or for log2n of 0 or beyond the setup's length. Allocates nothing. */
void fftZripForward (FFTSetup setup, const DSPSplitComplex* data, Stride stride, Length log2n) noexcept;

/** c[k] = real[k]^2 + imag[k]^2. */
void zvmags (const DSPSplitComplex* a, Stride ia, float* c, Stride ic, Length n) noexcept;

/** c[k] = a[k] x b[k]. */
void vmul (const float* a, Stride ia, const float* b, Stride ib, float* c, Stride ic, Length n) noexcept;

/** c[k] = 0. */
void vclr (float* c, Stride ic, Length n) noexcept;

/** c[k] = a[k] x scalar. */
void vsmul (const float* a, Stride ia, const float* scalar, float* c, Stride ic, Length n) noexcept;
} // namespace zv::vdsp
