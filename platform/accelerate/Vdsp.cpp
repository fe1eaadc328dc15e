/*
 * Strided vector arithmetic and a packed forward real FFT with vDSP-style calls, the transform
 * being done by FFTW. A caller creates a setup for its largest length, splits its samples into
 * even and odd halves with ctoz, transforms them in place with fftZripForward, and can take
 * squared magnitudes with zvmags. The setup owns the plans and the work buffers until
 * destroyFftSetup.
 */
#include "platform/accelerate/Vdsp.h"

#include <fftw3.h>

#include <array>
#include <mutex>
#include <new>

namespace zv::vdsp
{
namespace
{
// Caps a transform at 2^24 = 16777216 samples and fixes the size of the plan table.
constexpr Length maxLog2n = 24;

// The FFTW planner is not thread-safe: plans are made and destroyed under this lock.
std::mutex& plannerMutex()
{
    static std::mutex m;
    return m;
}
} // namespace

// The plans are bound to these two buffers, so a setup can run one transform at a time; threads
// working in parallel need a setup each.
struct FFTSetupData
{
    Length log2n = 0;
    float* input = nullptr;            // 2^log2n real samples
    fftwf_complex* output = nullptr;   // 2^(log2n - 1) + 1 bins
    // plans[0] stays null, since the shortest transform has two samples.
    std::array<fftwf_plan, maxLog2n + 1> plans {};   // plans[k]: length 2^k, in input -> output
};

FFTSetup createFftSetup (Length log2n, FFTRadix) noexcept
{
    if (log2n < 1 || log2n > maxLog2n)
        return nullptr;
    auto* setup = new (std::nothrow) FFTSetupData;
    if (setup == nullptr)
        return nullptr;
    setup->log2n = log2n;
    const size_t n = size_t { 1 } << log2n;
    setup->input = fftwf_alloc_real (n);
    setup->output = fftwf_alloc_complex (n / 2 + 1);
    bool ok = setup->input != nullptr && setup->output != nullptr;
    {
        const std::lock_guard<std::mutex> lock (plannerMutex());
        // Plans every length up to the largest, so one setup also serves shorter transforms. It
        // stops at the first failure.
        for (Length k = 1; ok && k <= log2n; ++k)
        {
            setup->plans[k] = fftwf_plan_dft_r2c_1d (1 << k, setup->input, setup->output, FFTW_ESTIMATE);
            ok = setup->plans[k] != nullptr;
        }
    }
    if (! ok)
    {
        // Called after the lock's scope has ended, because destroyFftSetup takes the same
        // non-recursive mutex.
        destroyFftSetup (setup);
        return nullptr;
    }
    return setup;
}

// Also accepts a partly built setup: null plans are skipped and fftwf_free ignores null.
void destroyFftSetup (FFTSetup setup) noexcept
{
    if (setup == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> lock (plannerMutex());
        for (auto& plan : setup->plans)
            if (plan != nullptr)
                fftwf_destroy_plan (plan);
    }
    fftwf_free (setup->input);
    fftwf_free (setup->output);
    delete setup;
}

// Strides count whole elements, so ic = 1 reads adjacent pairs. Samples 1, 2, 3, 4 viewed as pairs
// become realp {1, 3} and imagp {2, 4}.
void ctoz (const DSPComplex* c, Stride ic, const DSPSplitComplex* z, Stride iz, Length n) noexcept
{
    if (c == nullptr || z == nullptr)
        return;
    for (Length k = 0; k < n; ++k)
    {
        const auto& v = c[static_cast<Stride> (k) * ic];
        z->realp[static_cast<Stride> (k) * iz] = v.real;
        z->imagp[static_cast<Stride> (k) * iz] = v.imag;
    }
}

void ztoc (const DSPSplitComplex* z, Stride iz, DSPComplex* c, Stride ic, Length n) noexcept
{
    if (c == nullptr || z == nullptr)
        return;
    for (Length k = 0; k < n; ++k)
    {
        auto& v = c[static_cast<Stride> (k) * ic];
        v.real = z->realp[static_cast<Stride> (k) * iz];
        v.imag = z->imagp[static_cast<Stride> (k) * iz];
    }
}

// Results are twice the plain DFT, as in vDSP. Samples 1, 2, 3, 4 have bins 10, -2+2i and -2, so
// realp becomes {20, -4} and imagp {-4, 4}.
void fftZripForward (FFTSetup setup, const DSPSplitComplex* data, Stride stride, Length log2n) noexcept
{
    if (setup == nullptr || data == nullptr || data->realp == nullptr || data->imagp == nullptr || log2n < 1
        || log2n > setup->log2n)
        return;
    const size_t half = size_t { 1 } << (log2n - 1);
    for (size_t k = 0; k < half; ++k)
    {
        // Interleaves the halves back into sample order. Working on a copy lets the results
        // overwrite the caller's arrays.
        setup->input[2 * k] = data->realp[static_cast<Stride> (k) * stride];
        setup->input[2 * k + 1] = data->imagp[static_cast<Stride> (k) * stride];
    }
    fftwf_execute (setup->plans[log2n]);

    const fftwf_complex* x = setup->output;
    data->realp[0] = 2.0f * x[0][0];
    // The first and the middle bin of a real signal have no imaginary part, so the middle one is
    // stored in the free imagp[0].
    data->imagp[0] = 2.0f * x[half][0];
    for (size_t k = 1; k < half; ++k)
    {
        data->realp[static_cast<Stride> (k) * stride] = 2.0f * x[k][0];
        data->imagp[static_cast<Stride> (k) * stride] = 2.0f * x[k][1];
    }
}

// On packed FFT output, element 0 mixes two bins: 20 and -4 give 416, so callers must treat it
// separately.
void zvmags (const DSPSplitComplex* a, Stride ia, float* c, Stride ic, Length n) noexcept
{
    if (a == nullptr || c == nullptr)
        return;
    for (Length k = 0; k < n; ++k)
    {
        const float re = a->realp[static_cast<Stride> (k) * ia];
        const float im = a->imagp[static_cast<Stride> (k) * ia];
        c[static_cast<Stride> (k) * ic] = re * re + im * im;
    }
}

void vmul (const float* a, Stride ia, const float* b, Stride ib, float* c, Stride ic, Length n) noexcept
{
    if (a == nullptr || b == nullptr || c == nullptr)
        return;
    for (Length k = 0; k < n; ++k)
    {
        const auto i = static_cast<Stride> (k);
        c[i * ic] = a[i * ia] * b[i * ib];
    }
}

// Elements between the strides keep their values.
void vclr (float* c, Stride ic, Length n) noexcept
{
    if (c == nullptr)
        return;
    for (Length k = 0; k < n; ++k)
        c[static_cast<Stride> (k) * ic] = 0.0f;
}

void vsmul (const float* a, Stride ia, const float* scalar, float* c, Stride ic, Length n) noexcept
{
    if (a == nullptr || scalar == nullptr || c == nullptr)
        return;
    // Read once up front, so the factor holds even if it lies inside the output.
    const float s = *scalar;
    for (Length k = 0; k < n; ++k)
    {
        const auto i = static_cast<Stride> (k);
        c[i * ic] = a[i * ia] * s;
    }
}
} // namespace zv::vdsp
