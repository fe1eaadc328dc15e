// The capture thread's steady path never allocates: every heap allocation made while the
// level meter, the spectrum collection and the loudness engine (loudness, dialogue and
// Leq(M) on) measure ring blocks is counted (the executable replaces the allocator). The
// meter state's history bound is lowered so that the run also crosses it and the oldest
// blocks are dropped, as they are after a day of programme.
#include "capture/engine/LevelMeter.h"
#include "capture/engine/LoudnessEngine.h"
#include "capture/engine/SpectrumAnalyzer.h"
#include "tools/alloc-counter/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace zv::capture
{
namespace
{
double minutes()
{
    if (const char* text = std::getenv ("HALVEXON_ALLOCATION_MINUTES"))
        if (const double m = std::atof (text); m > 0.0)
            return m;
    return 1.0;
}

class CaptureThreadAllocations : public ::testing::TestWithParam<int>
{
};

TEST_P (CaptureThreadAllocations, NoneWhileMeasuring)
{
    const int channels = GetParam();
    auto* level = levelMeterCreate();
    auto* spectrum = spectrumCreate();
    auto* engine = loudnessEngineCreate();
    levelMeterPrepare (level, channels, 48000.0);
    spectrumSetEnabled (spectrum, true);
    loudnessEngineSetLeqEnabled (engine, 1);
    loudnessEngineSetLeqMode (engine, 2);
    loudnessEnginePrepare (engine, channels, 48000.0);
    // Past 20 s of programme the oldest blocks leave the queues (and the tracker).
    auto* state = const_cast<loudness::Ebur128State*> (loudnessEngineOf (engine)->meterState());
    ASSERT_EQ (loudness::ebur128SetHistoryLimit (state, 20.0), loudness::ebur128Success);

    std::mt19937 random (9);
    std::normal_distribution<float> noise (0.0f, 0.05f);
    std::vector<float> pool (48000 * channels);
    for (auto& v : pool)
        v = noise (random);

    const auto blocks = static_cast<long long> (minutes() * 60.0 * 48000.0 / 512.0);
    std::int64_t allocations = 0;
    size_t offset = 0;
    for (long long b = 0; b < blocks; ++b)
    {
        offset = (offset + 4099 * static_cast<size_t> (channels)) % (pool.size() - 512 * static_cast<size_t> (channels));
        const float* block = pool.data() + offset;
        allocations += zv::alloc::countWhile ([&] {
                           levelMeterPush (level, block, channels, 512);
                           spectrumPush (spectrum, block, channels, 512);
                           loudnessEngineProcess (engine, block, channels, 512);
                       }).allocations;
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_GT (loudnessEngineIntegrated (engine), -40.0);
    EXPECT_EQ (loudnessEngineOf (engine)->tracker().gatingBlocks(), 200u);

    loudnessEngineDestroy (engine);
    spectrumDestroy (spectrum);
    levelMeterDestroy (level);
}

INSTANTIATE_TEST_SUITE_P (Layouts, CaptureThreadAllocations, ::testing::Values (2, 12),
                          [] (const ::testing::TestParamInfo<int>& layoutInfo) { return std::to_string (layoutInfo.param) + "ch"; });
} // namespace
} // namespace zv::capture
