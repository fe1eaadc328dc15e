#include "loudness/LeqEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zv::loudness
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// Feeds `seconds` of a sine (peak amplitude `gain`) on the given channels in 512-frame blocks.
void feedTone (LeqEngine& engine, LeqWeighting w, double rate, int channels, const std::vector<int>& toneChannels,
               double frequency, double seconds, double gain = 1.0)
{
    const int block = 512;
    juce::AudioBuffer<float> b (channels, block);
    const auto total = static_cast<long long> (seconds * rate);
    for (long long start = 0; start < total; start += block)
    {
        b.clear();
        for (int i = 0; i < block; ++i)
        {
            const double phase = std::fmod (static_cast<double> (start + i) * frequency, rate) / rate;
            const auto v = static_cast<float> (gain * std::sin (twoPi * phase));
            for (int c : toneChannels)
                b.setSample (c, i, v);
        }
        engine.processBlock (b, w);
    }
}

// Level of a tone relative to a 1 kHz tone through the same weighting, measured end to end.
double relativeResponse (LeqWeighting w, double rate, double frequency)
{
    auto level = [&] (double f) {
        LeqEngine e;
        e.prepareLeqMeters (rate, 1, 512);
        feedTone (e, w, rate, 1, { 0 }, f, 4.0); // the 2.8 s window then holds only the settled tone
        return static_cast<double> (e.leqValue);
    };
    return level (frequency) - level (1000.0);
}

TEST (LeqEngine, FullScaleKilohertzToneReadsTheSameInEveryWeighting)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (auto w : { LeqWeighting::a, LeqWeighting::c, LeqWeighting::m })
        {
            LeqEngine mono;
            mono.prepareLeqMeters (rate, 1, 512);
            feedTone (mono, w, rate, 1, { 0 }, 1000.0, 3.0);
            EXPECT_NEAR (mono.leqValue, -3.01, 0.02) << rate << " weighting " << static_cast<int> (w);

            LeqEngine stereo;
            stereo.prepareLeqMeters (rate, 2, 512);
            feedTone (stereo, w, rate, 2, { 0, 1 }, 1000.0, 3.0);
            EXPECT_NEAR (stereo.leqValue, 0.0, 0.02) << rate << " weighting " << static_cast<int> (w);
        }
}

TEST (LeqEngine, ChannelWeightsOfASixChannelBlock)
{
    auto levelOn = [] (int channel) {
        LeqEngine e;
        e.prepareLeqMeters (48000.0, 6, 512);
        feedTone (e, LeqWeighting::a, 48000.0, 6, { channel }, 1000.0, 3.0);
        return e;
    };
    const auto left = levelOn (0);
    const auto surround = levelOn (4);
    const auto lfe = levelOn (3);
    EXPECT_NEAR (surround.leqValue - left.leqValue, -3.01, 0.02);
    EXPECT_TRUE (lfe.meter (LeqWeighting::a).hasSignal()); // the LFE marks signal but adds nothing
    EXPECT_LT (lfe.leqValue, -100.0f);
}

// IEC 61672 table values at the exact base-ten frequencies (31.62 Hz for "31.5"). The designs
// map the analogue poles without prewarping, so they follow the table closely at low and middle
// frequencies and fall off early near the top of the band (still inside the class-1 tolerance
// of +2.6 / -3.6 dB at 10 kHz).
TEST (LeqEngine, AAndCWeightingsFollowThePublishedTable)
{
    struct Point { double f, a, c; };
    const Point table[] = { { 31.6227766, -39.4, -3.0 }, { 100.0, -19.1, -0.3 }, { 1000.0, 0.0, 0.0 } };
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const auto& p : table)
        {
            EXPECT_NEAR (relativeResponse (LeqWeighting::a, rate, p.f), p.a, 0.1) << rate << " Hz, A at " << p.f;
            EXPECT_NEAR (relativeResponse (LeqWeighting::c, rate, p.f), p.c, 0.1) << rate << " Hz, C at " << p.f;
        }
        const double a10k = relativeResponse (LeqWeighting::a, rate, 10000.0);
        const double c10k = relativeResponse (LeqWeighting::c, rate, 10000.0);
        EXPECT_LE (a10k, -2.5 + 2.6) << rate;
        EXPECT_GE (a10k, -2.5 - 3.6) << rate;
        EXPECT_LE (c10k, -4.4 + 2.6) << rate;
        EXPECT_GE (c10k, -4.4 - 3.6) << rate;
    }

    // The unwarped designs at 48 kHz.
    EXPECT_NEAR (relativeResponse (LeqWeighting::a, 48000.0, 100.0), -19.15, 0.01);
    EXPECT_NEAR (relativeResponse (LeqWeighting::a, 48000.0, 10000.0), -3.71, 0.01);
    EXPECT_NEAR (relativeResponse (LeqWeighting::c, 48000.0, 100.0), -0.30, 0.01);
}

// ITU-R BS.468 weighting relative to 1 kHz, at every host rate.
TEST (LeqEngine, MWeightingCurveIsTheSameAtEveryRate)
{
    struct Point { double f, db, tolerance; };
    const Point table[] = { { 2000.0, 5.6, 0.2 }, { 6300.0, 12.2, 0.2 }, { 12500.0, 0.0, 0.3 }, { 20000.0, -22.2, 0.5 } };
    for (double rate : { 44100.0, 48000.0, 88200.0, 96000.0 })
        for (const auto& p : table)
            EXPECT_NEAR (relativeResponse (LeqWeighting::m, rate, p.f), p.db, p.tolerance) << rate << " Hz, M at " << p.f;
}

TEST (LeqEngine, SignalNeverAboveTheThresholdGivesNoReadout)
{
    LeqEngine e;
    e.prepareLeqMeters (48000.0, 2, 512);
    feedTone (e, LeqWeighting::c, 48000.0, 2, { 0, 1 }, 1000.0, 1.0, 1e-6);
    EXPECT_EQ (e.leqValue, -999.0f);
    EXPECT_EQ (e.leqIntegratedValue, -999.0f);
}

TEST (LeqEngine, SteadyToneIntegratesToItsRunningLevel)
{
    LeqEngine e;
    e.prepareLeqMeters (48000.0, 2, 512);
    feedTone (e, LeqWeighting::a, 48000.0, 2, { 0, 1 }, 1000.0, 20.0, 0.1);
    // 0.1 peak on two channels: 10 log10(2 x 0.01 / 2) = -20 dB.
    EXPECT_NEAR (e.leqValue, -20.0, 0.02);
    // The integrated level misses six 20 ms sub-blocks and counts the opening jump extra for
    // about 160 ms at half weight: within 0.03 dB over 20 s.
    EXPECT_NEAR (e.leqIntegratedValue, -20.0, 0.03);
}

TEST (LeqEngine, BlocksLargerThanPreparedAreNotFedToTheMMeter)
{
    LeqEngine e;
    e.prepareLeqMeters (48000.0, 2, 256);
    feedTone (e, LeqWeighting::m, 48000.0, 2, { 0, 1 }, 1000.0, 1.0); // 512-frame blocks
    EXPECT_FALSE (e.meter (LeqWeighting::m).hasSignal());
    EXPECT_EQ (e.leqValue, -999.0f);
}

// Jump bonus: a level step is measured against the mean of ten sub-blocks including the new
// one. Sub-blocks of one frame each (a 50 Hz processing rate) make the energies exact.
TEST (LeqMeter, JumpBonusWeightFollowsTheRise)
{
    auto bonusAfterStep = [] (double stepDb) {
        LeqMeter m;
        m.prepare (LeqDesign {}, 50.0, 1);
        m.markSignal();
        for (int i = 0; i < 200; ++i)
            m.addLeqBlock (1.0);
        auto totalEnergy = [&m] (int subBlocks) { return std::pow (10.0, m.leqIntegratedDb() / 10.0) * subBlocks * 0.02; };
        const double before = totalEnergy (200);
        const double g = std::pow (10.0, stepDb / 10.0);
        for (int i = 0; i < 20; ++i)
            m.addLeqBlock (g);
        // Without a bonus: six delayed sub-blocks at 1, fourteen at g.
        const double plain = (6.0 + 14.0 * g) * 0.02;
        return (totalEnergy (220) - before - plain) / (0.5 * g * 0.02);
    };
    const double w6 = bonusAfterStep (6.0);   // rise 4.87 dB: weight 0.931
    const double w20 = bonusAfterStep (20.0); // rise above 15.4 dB: weight 1.0
    EXPECT_NEAR (w6 / w20, 0.931, 0.002);
    EXPECT_NEAR (bonusAfterStep (3.5), 0.0, 1e-6); // rise 2.99 dB: no bonus
    EXPECT_GT (w20, 7.5);                          // about 160 ms of 20 ms sub-blocks
}

TEST (LeqEngine, ResetClearsReadoutsAndAccumulation)
{
    LeqEngine e;
    e.prepareLeqMeters (48000.0, 1, 512);
    feedTone (e, LeqWeighting::a, 48000.0, 1, { 0 }, 1000.0, 1.0);
    EXPECT_GT (e.leqValue, -20.0f);
    e.reset();
    EXPECT_EQ (e.leqValue, -999.0f);
    EXPECT_EQ (e.leqIntegratedValue, -999.0f);
    EXPECT_FALSE (e.meter (LeqWeighting::a).hasSignal());
    e.skipBlock (512, LeqWeighting::a);
    EXPECT_EQ (e.leqValue, -999.0f);
}
} // namespace
} // namespace zv::loudness
