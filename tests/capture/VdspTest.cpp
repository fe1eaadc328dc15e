// The vector routines behind the spectrum: the real FFT's packing and scale against a direct
// DFT, and the small vector helpers.
#include "platform/accelerate/Vdsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace zv::vdsp
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// A forward transform of n reals leaves n/2 bins in the split arrays. The DC and Nyquist bins are
// purely real, so they share slot 0 as re[0] and im[0].
TEST (VectorRoutines, RealFftPacksTwiceTheTransformWithNyquistBesideDc)
{
    FFTSetup setup = createFftSetup (12, FFTRadix::radix2);
    ASSERT_NE (setup, nullptr);
    std::mt19937 random (3);
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);

    // Length 2 has nothing but the packed slot 0, so its bin loop does not run. Length 4096 is the
    // largest this setup was made for.
    for (const Length log2n : { Length { 1 }, Length { 4 }, Length { 12 } })
    {
        const size_t n = size_t { 1 } << log2n;
        std::vector<float> x (n);
        for (auto& v : x)
            v = value (random);

        std::vector<float> re (n / 2), im (n / 2);
        DSPSplitComplex split { re.data(), im.data() };
        ctoz (reinterpret_cast<const DSPComplex*> (x.data()), 1, &split, 1, n / 2);
        fftZripForward (setup, &split, 1, log2n);

        auto dft = [&] (size_t k) {
            std::complex<double> sum;
            for (size_t t = 0; t < n; ++t)
                sum += static_cast<double> (x[t]) * std::polar (1.0, -twoPi * static_cast<double> (k * t) / static_cast<double> (n));
            return sum;
        };
        // Float rounding error grows with the length, so the margin does too: about 0.0004 for n =
        // 16 and 0.0064 for n = 4096.
        const double tolerance = 1e-4 * std::sqrt (static_cast<double> (n));
        EXPECT_NEAR (re[0], 2.0 * dft (0).real(), tolerance) << "DC, n = " << n;
        EXPECT_NEAR (im[0], 2.0 * dft (n / 2).real(), tolerance) << "Nyquist, n = " << n;
        // The direct DFT costs n steps a bin, so long lengths are sampled: n = 16 checks bins 1 to
        // 7, n = 4096 every 64th from 1.
        for (size_t k = 1; k < n / 2; k += std::max<size_t> (1, n / 64))
        {
            EXPECT_NEAR (re[k], 2.0 * dft (k).real(), tolerance) << k;
            EXPECT_NEAR (im[k], 2.0 * dft (k).imag(), tolerance) << k;
        }
    }

    // Lengths beyond the setup leave the data alone.
    std::vector<float> re (4096, 1.0f), im (4096, 1.0f);
    DSPSplitComplex split { re.data(), im.data() };
    // A length of 2^13 needs 4096 split elements, just what the buffers hold, so even a transform
    // that ran would stay inside them.
    fftZripForward (setup, &split, 1, 13);
    fftZripForward (nullptr, &split, 1, 4);
    EXPECT_EQ (re[0], 1.0f);
    destroyFftSetup (setup);
    destroyFftSetup (nullptr);
    EXPECT_EQ (createFftSetup (0, FFTRadix::radix2), nullptr);
}

TEST (VectorRoutines, ElementwiseHelpersWithStrides)
{
    const float a[] = { 1, 2, 3, 4, 5, 6 };
    const float b[] = { 2, 2, 2, 2, 2, 2 };
    float c[6] {};
    // Stride 2 takes a[0], a[2] and a[4], that is 1, 3 and 5, each doubled.
    vmul (a, 2, b, 1, c, 1, 3);
    EXPECT_EQ (c[0], 2.0f);
    EXPECT_EQ (c[1], 6.0f);
    EXPECT_EQ (c[2], 10.0f);

    const float scale = -0.5f;
    vsmul (a, 1, &scale, c, 1, 6);
    EXPECT_EQ (c[5], -3.0f);
    // Clears c[0], c[2] and c[4]; the -1 between them must survive.
    vclr (c, 2, 3);
    EXPECT_EQ (c[0], 0.0f);
    EXPECT_EQ (c[1], -1.0f);
    EXPECT_EQ (c[4], 0.0f);

    float re[] = { 3, 1 }, im[] = { 4, 1 };
    const DSPSplitComplex z { re, im };
    float mags[2] {};
    // Squared magnitudes, with no root taken: 9 + 16 = 25.
    zvmags (&z, 1, mags, 1, 2);
    EXPECT_EQ (mags[0], 25.0f);
    EXPECT_EQ (mags[1], 2.0f);

    DSPComplex back[2] {};
    ztoc (&z, 1, back, 1, 2);
    EXPECT_EQ (back[0].real, 3.0f);
    EXPECT_EQ (back[0].imag, 4.0f);
}
} // namespace
} // namespace zv::vdsp
