// The dialogue anchor and the main meter weight alike: one K-weighting design, the one the
// recommendation gives. A steady tone that is all speech reads the same on both.
#include "loudness/Ebur128State.h"
#include "loudness/KWeighting.h"
#include "loudness/dialogue/DialogueAnchorMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zv::dialogue
{
namespace
{
constexpr double pi = 3.14159265358979323846;

TEST (AnchorWeighting, TheDesignIsTheRecommendationsAtFortyEightKilohertz)
{
    const auto k = zv::loudness::designKWeighting (48000.0);
    EXPECT_NEAR (k.shelf.b0, 1.53512485958697, 1e-10);
    EXPECT_NEAR (k.shelf.b1, -2.69169618940638, 1e-10);
    EXPECT_NEAR (k.shelf.b2, 1.19839281085285, 1e-10);
    EXPECT_NEAR (k.shelf.a1, -1.69065929318241, 1e-10);
    EXPECT_NEAR (k.shelf.a2, 0.73248077421585, 1e-10);
    EXPECT_EQ (k.highPass.b0, 1.0);
    EXPECT_EQ (k.highPass.b1, -2.0);
    EXPECT_EQ (k.highPass.b2, 1.0);
    EXPECT_NEAR (k.highPass.a1, -1.99004745483398, 1e-10);
    EXPECT_NEAR (k.highPass.a2, 0.99007225036621, 1e-10);
}

// A 1 kHz tone at -20 dBFS on two channels, all speech: BS.1770 gives -20.0 LKFS (a full-scale
// sine on one front channel reads -3.01). The anchor measures its input 2.048 s late, so it
// gets that much more audio: both then measure the same 400 ms blocks of the same 10 s.
TEST (AnchorWeighting, AnAllSpeechToneReadsAsOnTheMainMeter)
{
    for (double rate : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        const double seconds = 10.0;
        const auto frames = static_cast<std::size_t> (seconds * rate);
        DialogueAnchorMeter anchor;
        anchor.prepare (2, rate);
        const auto anchorFrames = frames + static_cast<std::size_t> (anchor.delayLength());

        std::vector<float> tone (anchorFrames);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<float> (0.1 * std::sin (2.0 * pi * 1000.0 * static_cast<double> (i) / rate));

        auto* state = zv::loudness::ebur128Init (2, static_cast<unsigned long> (rate), zv::loudness::ebur128ModeAll);
        ASSERT_NE (state, nullptr);
        std::vector<float> interleaved (frames * 2);
        for (std::size_t i = 0; i < frames; ++i)
            interleaved[2 * i] = interleaved[2 * i + 1] = tone[i];
        zv::loudness::ebur128AddFrames (state, interleaved.data(), frames);
        const double main = zv::loudness::ebur128GatedLoudness (state, zv::loudness::ebur128GateG10);
        const auto mainBlocks = state->internal->blockQueue.size();
        zv::loudness::ebur128Destroy (&state);

        const std::vector<float> mask (512, 1.0f);
        const std::array<bool, 3> flags { true, true, true };
        for (std::size_t start = 0; start < anchorFrames; start += 512)
        {
            const int n = static_cast<int> (std::min<std::size_t> (512, anchorFrames - start));
            const float* channels[] = { tone.data() + start, tone.data() + start };
            anchor.process (channels, 2, n, mask.data(), n, flags.data());
        }

        EXPECT_EQ (anchor.blockValues().size(), mainBlocks);
        EXPECT_NEAR (main, -20.0, 0.02);
        EXPECT_NEAR (anchor.integratedDialogueLoudness(), main, 0.001);
    }
}
} // namespace
} // namespace zv::dialogue
