// The speech classifier's contract: memory sizes, the transform, the resampling filters,
// when decisions appear and what digital silence gives.
#include "DialogueFixtures.h"

#include "loudness/dialogue/SpeechClassifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace zv::dialogue
{
namespace
{
// Checks the classifier through its C-style calls and through its transform and coefficient table
// directly. Each instance lives in zeroed memory that the test owns: the size is asked for first,
// the same rate and block limit then go to di_init, and the memory is freed with the holder.
// Blocks of 128 samples are fed in one at a time, and the return value is -1 until the first
// decision, then 0 for other or 1 for speech.
struct Instance
{
    std::unique_ptr<void, decltype (&std::free)> memory { nullptr, &std::free };
    DIInstance* di = nullptr;

    explicit Instance (int rate, uint32_t maxBlock = 8192)
    {
        const auto bytes = di_get_memory_size (rate, maxBlock);
        memory.reset (std::calloc (1, bytes));
        di = di_init (memory.get(), bytes, rate, maxBlock);
    }
};

TEST (SpeechClassifier, MemoryBlockSizesFollowTheRateSetUp)
{
    // Exact sizes, because callers allocate by this number: a change to what an instance stores at
    // one of these rates shows up here.
    EXPECT_EQ (di_get_memory_size (48000, 8192), 141548u);
    EXPECT_EQ (di_get_memory_size (44100, 8192), 140552u);
    EXPECT_EQ (di_get_memory_size (32000, 8192), 137452u);

    // A block one byte short is refused.
    const auto bytes = di_get_memory_size (48000, 8192);
    // The allocation has the full size, so only the stated size can cause the refusal, and the
    // second call can use the same memory.
    std::unique_ptr<void, decltype (&std::free)> memory (std::calloc (1, bytes), &std::free);
    EXPECT_EQ (di_init (memory.get(), bytes - 1, 48000, 8192), nullptr);
    EXPECT_NE (di_init (memory.get(), bytes, 48000, 8192), nullptr);
}

TEST (SpeechClassifier, TransformAgreesWithDirectDftAndIgnoresOtherSizes)
{
    std::mt19937 rng (42);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);

    for (int n : { 256, 512, 1024 })
    {
        std::vector<float> re (static_cast<std::size_t> (n)), im (static_cast<std::size_t> (n));
        for (int i = 0; i < n; ++i)
        {
            re[static_cast<std::size_t> (i)] = dist (rng);
            im[static_cast<std::size_t> (i)] = dist (rng);
        }
        // The transform works in place, so the direct sum below needs copies of the input.
        const auto inRe = re, inIm = im;
        fftRadix2 (re.data(), im.data(), n);

        double worst = 0.0;
        for (int k = 0; k < n; ++k)
        {
            std::complex<double> sum;
            for (int i = 0; i < n; ++i)
            {
                // The negative sign makes this the forward transform, and nothing divides by n.
                // The product starts from a double, so k * i is never formed as an integer.
                const double a = -2.0 * 3.141592653589793 * k * i / n;
                sum += std::complex<double> (inRe[static_cast<std::size_t> (i)], inIm[static_cast<std::size_t> (i)])
                     * std::complex<double> (std::cos (a), std::sin (a));
            }
            worst = std::max (worst, std::abs (sum - std::complex<double> (re[static_cast<std::size_t> (k)],
                                                                             im[static_cast<std::size_t> (k)])));
        }
        // Inputs of magnitude ~1 give bins of magnitude ~sqrt(n); float rounding stays far below.
        EXPECT_LT (worst, 1e-3 * std::sqrt (n)) << n << " points";
    }

    // One power of two below the supported sizes, one above, and one size that is no power of two.
    // The buffers hold 2048 values for each of them, and the exact comparison catches a single
    // changed value.
    for (int n : { 128, 2048, 300 })
    {
        std::vector<float> re (2048, 0.25f), im (2048, -0.5f);
        fftRadix2 (re.data(), im.data(), n);
        EXPECT_EQ (re, std::vector<float> (2048, 0.25f)) << n << " points";
        EXPECT_EQ (im, std::vector<float> (2048, -0.5f)) << n << " points";
    }
}

TEST (SpeechClassifier, ResamplingFiltersAreSymmetricLowPassesWithTheStatedGains)
{
    const float* table = classifierConstants();
    struct Filter
    {
        int rate, phases;
    };
    for (const auto& f : { Filter { 48000, 1 }, Filter { 44100, 160 }, Filter { 32000, 1 } })
    {
        const auto& s = resamplerSetupFor (f.rate);
        const float* h = table + s.tableOffset;
        // Comparing the first half with the mirrored second half is enough; the middle tap of an
        // odd length has no partner.
        for (int j = 0; j < s.filterLength / 2; ++j)
            ASSERT_FLOAT_EQ (h[j], h[s.filterLength - 1 - j]) << f.rate;
        for (int p = 0; p < f.phases; ++p)
        {
            double sum = 0.0;
            // A phase uses every f.phases-th tap: at 44.1 kHz phase 0 takes taps 0, 160, 320 and
            // so on. Each phase needs the same sum, or a constant input would come out with a
            // ripple; with one phase this is the sum of the whole filter.
            for (int j = p; j < s.filterLength; j += f.phases)
                sum += static_cast<double> (h[j]);
            ASSERT_NEAR (sum, 0.99, 1e-5) << f.rate << " phase " << p;
        }
    }

    // Taps quoted for the design.
    const float* h48 = table + constants::kFilter48000;
    // The tolerance is one unit in the last quoted digit.
    EXPECT_NEAR (h48[0], -2.7e-6, 0.1e-6);
    EXPECT_NEAR (h48[1], -6.3e-6, 0.1e-6);
    EXPECT_NEAR (h48[2], -4.4e-6, 0.1e-6);
    EXPECT_NEAR (h48[96], 0.307226, 1e-5);
    EXPECT_NEAR (table[constants::kFilter32000 + 64], 0.443758, 1e-5);
    EXPECT_NEAR (table[constants::kFilter44100 + 14112], 0.332203, 1e-5);
    // The window: first value for 512 points.
    EXPECT_NEAR (table[constants::kWindow512], 0.080009, 1e-6);
}

TEST (SpeechClassifier, DecidesOnThe32ndFrameAndEveryEighthAfter)
{
    // Alternating speech-like material and silence makes the decision change; it may only
    // change on calls that complete a deciding frame. At 48 kHz a frame takes 24 calls, at
    // 32 kHz 16.
    struct RateCase
    {
        int rate;
        // Both cases give frames of 64 ms: 24 * 128 = 3072 samples at 48 kHz and 16 * 128 = 2048
        // at 32 kHz.
        int callsPerFrame;
    };
    for (const auto& rc : { RateCase { 48000, 24 }, RateCase { 32000, 16 } })
    {
        Instance inst (rc.rate);
        ASSERT_NE (inst.di, nullptr);

        std::mt19937 rng (7);
        std::normal_distribution<float> noise (0.0f, 0.1f);
        // Calls are counted from 1, so at 48 kHz the first decision comes from call 768 and later
        // ones from every 192nd call after it.
        const int firstDecisionCall = 32 * rc.callsPerFrame;
        const int decisionPeriod = 8 * rc.callsPerFrame;

        std::vector<float> block (128);
        int previous = -1;
        int changes = 0;
        for (int call = 1; call <= firstDecisionCall + 40 * decisionPeriod; ++call)
        {
            // Bursts of noise four times a second, switched off every few seconds.
            const bool on = (call / (rc.rate / 128 * 3)) % 2 == 0;
            // At 48 kHz the on and off stretches are 375 * 3 = 1125 calls, or 3 s, each. While on,
            // the first 4800 of every 12000 samples are noise: 100 ms in each 250 ms. The sample
            // position runs on across calls, so bursts may start inside a block.
            for (int i = 0; i < 128; ++i)
            {
                const int t = call * 128 + i;
                const bool burst = on && (t % (rc.rate / 4)) < rc.rate / 10;
                block[static_cast<std::size_t> (i)] = burst ? noise (rng) : 0.0f;
            }
            const int result = di_process (inst.di, block.data());
            if (call < firstDecisionCall)
            {
                ASSERT_EQ (result, -1) << rc.rate << " Hz, call " << call;
                continue;
            }
            ASSERT_TRUE (result == 0 || result == 1) << rc.rate << " Hz, call " << call;
            // The first decision always differs from the initial -1 and says nothing about the
            // period, so it is not counted as a change.
            if (result != previous && call != firstDecisionCall)
            {
                ++changes;
                EXPECT_EQ ((call - firstDecisionCall) % decisionPeriod, 0) << rc.rate << " Hz, call " << call;
            }
            previous = result;
        }
        // Without a change the timing check above would never have run, and the test would pass
        // without showing anything.
        EXPECT_GT (changes, 0) << rc.rate << " Hz: the material never changed the decision";
    }
}

TEST (SpeechClassifier, DigitalSilenceIsOtherWithTheSilenceScore)
{
    // With every frame silent, F1..F7 are all 0: the stumps then add up to -0.878530.
    const double expectedScore = -1.123807 - 0.765697 + 0.412701 - 0.42657 + 0.458908 + 0.32631 + 0.292287
                               - 0.306604 + 0.262362 + 0.14712 - 0.084314 - 0.077929 + 0.046505 - 0.101153
                               - 0.023984 + 0.014321 + 0.045337 + 0.022334 - 0.015777 + 0.01912;

    for (int rate : { 48000, 44100, 32000 })
    {
        Instance inst (rate);
        ASSERT_NE (inst.di, nullptr);
        // Below one 16-bit step counts as silence too.
        std::vector<float> block (128, 0.5f / 32768.0f);
        int result = -1;
        // At 48 kHz this is 1500 calls, or 62 whole frames, with decisions on frames 32, 40, 48
        // and 56. Those four decisions precede the reading of four scores below; a much shorter
        // run would leave fewer.
        for (int call = 0; call < 40 * rate / 128 / 10; ++call) // 4 s
            result = di_process (inst.di, block.data());
        EXPECT_EQ (result, 0) << rate;
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR (inst.di->scoreRing[k], expectedScore, 1e-5) << rate;
    }
}
} // namespace
} // namespace zv::dialogue
