/*
 * Drives an EBU R128 loudness state with generated tones and checks its public results together
 * with the queues and counters behind them. A typical test creates a state with make, feeds it
 * through a ToneFeeder and then reads the block queues or asks for a loudness value. Gating blocks
 * last 400 ms and close every 100 ms for the integrated loudness; short-term blocks last 3 s and
 * close once a second for the loudness range. Tests that erase by time must set a time stamp
 * before feeding, because blocks derive their start times from it. Two further tests fill
 * GatingBlockQueue directly to check its limit and its chunk use.
 */
#include "loudness/Ebur128State.h"
#include "tests/loudness/ToneFeeder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zv::loudness
{
namespace
{
constexpr double minusInf = -std::numeric_limits<double>::infinity();

struct StateDeleter
{
    // ebur128Destroy takes the address of a pointer, so it gets the address of this by-value
    // parameter, not of the pointer held by the unique_ptr.
    void operator() (Ebur128State* s) const { ebur128Destroy (&s); }
};
using StatePtr = std::unique_ptr<Ebur128State, StateDeleter>;

// The result is null when ebur128Init refuses the arguments, so a test must use accepted values
// before it reads internal.
StatePtr make (unsigned channels, unsigned long rate, int mode) { return StatePtr (ebur128Init (channels, rate, mode)); }

// Copies the start times in queue order, oldest first, so that a test can check which blocks an
// erase left behind.
std::vector<double> startTimes (const GatingBlockQueue& q)
{
    std::vector<double> t;
    for (size_t i = 0; i < q.size(); ++i)
        t.push_back (q[i].startTime);
    return t;
}

// Probes both sides of each limit: 1 to 64 channels and 16 to 2822400 Hz are accepted, and one
// step beyond is refused. A mode of 0 is refused too.
TEST (Ebur128Init, RejectsArgumentsOutsideItsLimits)
{
    EXPECT_EQ (make (0, 48000, 63), nullptr);
    EXPECT_EQ (make (65, 48000, 63), nullptr);
    EXPECT_EQ (make (2, 15, 63), nullptr);
    EXPECT_EQ (make (2, 2822401, 63), nullptr);
    EXPECT_EQ (make (2, 48000, 0), nullptr);
    EXPECT_EQ (make (2, 48000, 2), nullptr); // short-term without momentary
    EXPECT_NE (make (64, 16, 63), nullptr);
    EXPECT_NE (make (1, 2822400, 1), nullptr);
}

TEST (Ebur128Init, SizesTheRingInWholeHundredMillisecondSteps)
{
    struct Case { unsigned long rate; int mode; std::uint64_t samplesIn100ms, frames; };
    // The step is a tenth of the rate rounded up to whole frames, and the ring is a multiple of
    // that step: 11025 Hz gives 1102.5, hence 1103, and 30 steps make 33090 frames. Mode 63 needs
    // 30 steps (3 s), while mode 5 needs only 4 (400 ms), 19200 frames at 48 kHz.
    const Case cases[] = { { 48000, 63, 4800, 144000 }, { 44100, 63, 4410, 132300 },
                           { 11025, 63, 1103, 33090 }, { 48000, 5, 4800, 19200 } };
    for (const auto& c : cases)
    {
        auto st = make (2, c.rate, c.mode);
        ASSERT_NE (st, nullptr);
        EXPECT_EQ (st->internal->samplesIn100ms, c.samplesIn100ms) << c.rate;
        EXPECT_EQ (st->internal->audioDataFrames, c.frames) << c.rate;
    }
}

TEST (Ebur128Init, ChoosesTheTruePeakOversamplingByRate)
{
    // The factor is 4 below 96 kHz, 2 from there up to 192 kHz, and at 192 kHz there is no
    // interpolator at all. Each temporary state lives until its value has been compared, so
    // reading through it here is valid.
    EXPECT_EQ (make (1, 95999, 63)->internal->interpolator->factor, 4u);
    EXPECT_EQ (make (1, 96000, 63)->internal->interpolator->factor, 2u);
    EXPECT_EQ (make (1, 192000, 63)->internal->interpolator, nullptr);
    EXPECT_EQ (make (1, 96000, 63)->internal->interpolator->delay, 25u);
    EXPECT_EQ (make (1, 48000, 63)->internal->interpolator->delay, 13u);
}

TEST (Ebur128Filter, MatchesThePublishedFortyEightKilohertzCoefficients)
{
    // Pre-filter and high-pass of the recommendation at 48 kHz, multiplied out.
    const double sb[] = { 1.53512485958697, -2.69169618940638, 1.19839281085285 };
    const double sa[] = { 1.0, -1.69065929318241, 0.73248077421585 };
    const double hb[] = { 1.0, -2.0, 1.0 };
    const double ha[] = { 1.0, -1.99004745483398, 0.99007225036621 };
    // Two second-order sections in series equal one fourth-order filter whose coefficients are the
    // polynomial products. The arrays start at zero because several products add into one slot:
    // b[1] is 1.53512 x -2 - 2.69170 = -5.76195.
    double b[5] {}, a[5] {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            b[i + j] += sb[i] * hb[j];
            a[i + j] += sa[i] * ha[j];
        }
    auto st = make (1, 48000, 1);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_NEAR (st->internal->filterB[i], b[i], 1e-8) << i;
        EXPECT_NEAR (st->internal->filterA[i], a[i], 1e-8) << i;
    }
}

TEST (Ebur128AddFrames, ClosesGatingAndShortTermBlocksOnTime)
{
    auto st = make (2, 48000, 63);
    test::ToneFeeder feeder (st.get(), 48000.0);
    const auto& q = st->internal->blockQueue;
    const auto& s = st->internal->shortTermQueue;

    // 0.399 s is 19152 frames, 48 short of the 19200 in a 400 ms block, so the next millisecond
    // closes the first one exactly.
    feeder.feedStereo (-20.0, 0.399);
    EXPECT_EQ (q.size(), 0u);
    feeder.feedStereo (-20.0, 0.001);
    EXPECT_EQ (q.size(), 1u);
    feeder.feedStereo (-20.0, 2.6);
    // At 3.0 s there is the block closed at 0.4 s plus 26 more at 100 ms intervals, 27 in all.
    EXPECT_EQ (q.size(), 27u);
    EXPECT_EQ (s.size(), 1u); // first short-term block at 3 s
    feeder.feedStereo (-20.0, 0.999);
    EXPECT_EQ (s.size(), 1u);
    feeder.feedStereo (-20.0, 0.001);
    EXPECT_EQ (s.size(), 2u); // then one per second
}

TEST (Ebur128AddFrames, LeavesPeaksAndBlocksAloneForModesWithoutThem)
{
    auto st = make (2, 48000, ebur128ModeLoudnessRange); // 3 s window, no gating blocks, no peaks
    ASSERT_NE (st, nullptr);
    EXPECT_EQ (st->internal->audioDataFrames, 144000u);
    test::ToneFeeder (st.get(), 48000.0).feedStereo (-10.0, 4.0);
    EXPECT_EQ (st->internal->blockQueue.size(), 0u);
    // Four seconds close short-term blocks at 3 s and at 4 s, even though no gating block is kept
    // in this mode.
    EXPECT_EQ (st->internal->shortTermQueue.size(), 2u);
    EXPECT_EQ (st->internal->samplePeak[0], 0.0);
    EXPECT_EQ (st->internal->truePeak[0], 0.0);
    EXPECT_TRUE (std::isinf (ebur128GatedLoudness (st.get(), ebur128GateG10)));
}

TEST (Ebur128AddFrames, SilenceGivesNoValues)
{
    auto st = make (2, 48000, 63);
    // A level of minus infinity dB is an amplitude of zero. Four seconds would be long enough for
    // both block kinds, so the empty gating queue shows that silent blocks are not stored.
    test::ToneFeeder (st.get(), 48000.0).feed ({ minusInf, minusInf }, 1000.0, 4.0);
    EXPECT_EQ (st->internal->blockQueue.size(), 0u);
    EXPECT_EQ (ebur128MomentaryLoudness (st.get()), minusInf);
    // Both start values differ from the expected results, so an output that was never written
    // would fail the checks below.
    double shortTerm = 0.0, range = -1.0;
    EXPECT_EQ (ebur128ShortTermLoudness (st.get(), &shortTerm), ebur128Success);
    EXPECT_EQ (shortTerm, minusInf);
    EXPECT_EQ (ebur128GatedLoudness (st.get(), ebur128GateG10), minusInf);
    EXPECT_EQ (ebur128GatedLoudness (st.get(), ebur128GateUngated), minusInf);
    EXPECT_EQ (ebur128LoudnessRange (st.get(), &range), ebur128Success);
    EXPECT_EQ (range, 0.0);
}

TEST (Ebur128AddFrames, EmptyChunkOnlyClearsThePerCallPeaks)
{
    auto st = make (1, 48000, 63);
    const float x[] = { 0.5f, -0.25f };
    ebur128AddFrames (st.get(), x, 2);
    // Taken before the empty call, so the comparison below shows that zero frames do not move the
    // block timing.
    const auto needed = st->internal->neededFrames;
    EXPECT_EQ (ebur128AddFrames (st.get(), x, 0), ebur128Success);
    // The per-call peak falls back to zero, while the peak over the whole measurement keeps the
    // 0.5 of the first call.
    EXPECT_EQ (st->internal->prevSamplePeak[0], 0.0);
    EXPECT_EQ (st->internal->samplePeak[0], 0.5);
    EXPECT_EQ (st->internal->neededFrames, needed);
}

TEST (Ebur128State, ReportsMisuseWithoutChangingAnything)
{
    auto st = make (2, 48000, 63);
    EXPECT_EQ (ebur128SetChannel (st.get(), 2, ebur128RoleLeft), ebur128ErrorInvalidChannelIndex);
    EXPECT_EQ (ebur128SetChannel (st.get(), 0, -1), ebur128ErrorInvalidArgument);
    EXPECT_EQ (st->internal->channelRoles[0], ebur128RoleLeft);
    EXPECT_EQ (ebur128AddFrames (st.get(), nullptr, 10), ebur128ErrorInvalidArgument);
    EXPECT_EQ (ebur128AddFrames (nullptr, nullptr, 0), ebur128ErrorInvalidArgument);
    EXPECT_EQ (ebur128SetTimeStamp (st.get(), std::nan ("")), ebur128ErrorInvalidArgument);
    // -1.0 is the value before a time stamp is set, so the rejected NaN has left it alone.
    EXPECT_EQ (st->internal->timeStamp, -1.0);
    // An unusable gate factor or a null state gives NaN, which a caller can tell apart from the
    // minus infinity that means no blocks.
    EXPECT_TRUE (std::isnan (ebur128GatedLoudness (st.get(), 0.0)));
    EXPECT_TRUE (std::isnan (ebur128GatedLoudness (nullptr, ebur128GateG10)));

    // The 7.0 is a marker that shows whether the output was written. A null state counts as
    // success with a range of zero, whereas a mode without the measure returns an error and leaves
    // the output as it was.
    double out = 7.0;
    EXPECT_EQ (ebur128LoudnessRange (nullptr, &out), ebur128Success);
    EXPECT_EQ (out, 0.0);
    auto momentaryOnly = make (2, 48000, ebur128ModeMomentary);
    out = 7.0;
    EXPECT_EQ (ebur128LoudnessRange (momentaryOnly.get(), &out), ebur128ErrorInvalidMode);
    EXPECT_EQ (ebur128ShortTermLoudness (momentaryOnly.get(), &out), ebur128ErrorInvalidMode);
    EXPECT_EQ (out, 7.0);

    // Destroying accepts both a pointer to a null state and a null argument.
    Ebur128State* none = nullptr;
    ebur128Destroy (&none);
    ebur128Destroy (nullptr);
}

// Two-level programme: -20 dBFS, -33 dBFS and -45 dBFS stereo tones, 20 s each. Mean block
// energy sits at about -24.6 LUFS, so the -10 LU gate keeps the first two levels, the -8 LU
// gate only the first, and the ungated value keeps all three. The expectations come from the
// standard's gating applied by hand to the 100 ms steps (transition blocks included).
TEST (Ebur128GatedLoudness, GateFactorsSelectTheExpectedBlocks)
{
    const double levels[] = { -20.0, -33.0, -45.0 };
    // A stereo sine has a summed mean square equal to its squared peak, and the 0.691 dB cancels
    // the offset subtracted when energy is turned into loudness. For -20 dBFS the step energy is
    // about 0.01172, which reads back as -20 LUFS.
    std::vector<double> steps; // energy of each 100 ms step
    for (double l : levels)
        for (int i = 0; i < 200; ++i)
            steps.push_back (std::pow (10.0, (l + 0.691) / 10.0));

    std::vector<double> blocks;
    // A block averages four successive steps, so the first ends at index 3 and 600 steps give 597
    // blocks. Blocks spanning a level change mix both levels.
    for (size_t i = 3; i < steps.size(); ++i)
        blocks.push_back ((steps[i - 3] + steps[i - 2] + steps[i - 1] + steps[i]) / 4.0);
    // Averages the blocks that reach the overall mean times the factor. With the mean near -24.6
    // LUFS, a factor of 0.1 puts the gate near -34.6, which keeps -33, and the -8 LU factor puts
    // it near -32.6, which drops it.
    auto gated = [&] (double factor) {
        double mean = 0.0;
        for (double b : blocks)
            mean += b;
        mean /= static_cast<double> (blocks.size());
        double sum = 0.0;
        int n = 0;
        for (double b : blocks)
            if (b >= mean * factor)
            {
                sum += b;
                ++n;
            }
        return 10.0 * std::log10 (sum / n) - 0.691;
    };

    auto st = make (2, 48000, 63);
    test::ToneFeeder feeder (st.get(), 48000.0);
    for (double l : levels)
        feeder.feedStereo (l, 20.0);

    const double g10 = ebur128GatedLoudness (st.get(), ebur128GateG10);
    const double g8 = ebur128GatedLoudness (st.get(), ebur128GateG8);
    const double ungated = ebur128GatedLoudness (st.get(), ebur128GateUngated);
    EXPECT_NEAR (g10, gated (0.1), 0.02);
    EXPECT_NEAR (g8, gated (std::pow (10.0, -0.8)), 0.02);
    // A factor of 1e-9 lies 90 dB below the mean, so the reference keeps all its blocks.
    EXPECT_NEAR (ungated, gated (1e-9), 0.02);
    // Three distinct readings: -20 alone (G8), -20 and -33 (G10), everything (ungated).
    EXPECT_NEAR (g8, -20.0, 0.05);
    // Averaging -20 and -33 equally gives about -22.8, and adding the -45 third lowers it to about
    // -24.6, so both margins leave room for the transition blocks.
    EXPECT_LT (g10, g8 - 2.0);
    EXPECT_LT (ungated, g10 - 0.5);
}

TEST (EraseBlocksInTimeRange, UsesEachBlocksStartTime)
{
    auto st = make (1, 48000, 63);
    test::ToneFeeder feeder (st.get(), 48000.0);
    // Time stamp 10.0 before a chunk that closes the first block after 0.1 s of it.
    feeder.feed ({ -20.0 }, 1000.0, 0.3);
    // The stamp applies to the next frame fed. The block closes 0.1 s later, at 10.1, and began
    // 0.4 s before that, at 9.7.
    ebur128SetTimeStamp (st.get(), 10.0);
    feeder.feed ({ -20.0 }, 1000.0, 0.1);
    ASSERT_EQ (st->internal->blockQueue.size(), 1u);
    EXPECT_NEAR (st->internal->blockQueue[0].startTime, 9.7, 1e-9);

    // Blocks starting at 9.7, 9.8, ... 10.6.
    feeder.feed ({ -20.0 }, 1000.0, 0.9);
    ASSERT_EQ (st->internal->blockQueue.size(), 10u);
    // An empty range and a reversed one must both remove nothing.
    eraseBlocksInTimeRange (st.get(), 10.0, 10.0);
    eraseBlocksInTimeRange (st.get(), 10.2, 10.0);
    EXPECT_EQ (st->internal->blockQueue.size(), 10u);
    // Only the start time decides: the block at 9.9 overlaps the range but stays. The bounds lie
    // midway between starts, so rounding cannot change the outcome.
    eraseBlocksInTimeRange (st.get(), 9.95, 10.25); // 10.0, 10.1 and 10.2, not 10.3
    const auto t = startTimes (st->internal->blockQueue);
    ASSERT_EQ (t.size(), 7u);
    EXPECT_NEAR (t[2], 9.9, 1e-9);
    EXPECT_NEAR (t[3], 10.3, 1e-9);
}

TEST (EraseBlocksInTimeRange, NeverRemovesBlocksWithoutAStartTime)
{
    auto st = make (2, 48000, 63);
    test::ToneFeeder (st.get(), 48000.0).feedStereo (-20.0, 5.0);
    // Without a time stamp the start is -1.0, a marker for unknown. It lies inside the huge range
    // below, so the erase has to recognise the marker and not just compare times.
    EXPECT_EQ (st->internal->blockQueue[0].startTime, -1.0);
    const auto blocks = st->internal->blockQueue.size();
    const auto shortTerm = st->internal->shortTermQueue.size();
    eraseBlocksInTimeRange (st.get(), -1e9, 1e9);
    EXPECT_EQ (st->internal->blockQueue.size(), blocks);
    EXPECT_EQ (st->internal->shortTermQueue.size(), shortTerm);
}

// A passage measured twice: erasing its time range and clearing the streaming part before the
// second pass leaves exactly the second pass's blocks.
TEST (EraseBlocksInTimeRange, MeasuringARangeAgainGivesTheSecondPassAlone)
{
    auto st = make (2, 48000, 63);
    test::ToneFeeder feeder (st.get(), 48000.0);
    feeder.timeStamp = 0.0;
    feeder.feed ({ -30.0, -30.0 }, 1000.0, 12.0);
    feeder.feed ({ -14.0, -14.0 }, 1000.0, 6.0); // a loud tail that lands inside [0, 20)

    eraseBlocksInTimeRange (st.get(), 0.0, 20.0);
    // Erasing only empties the queues. The audio window and filters still hold the loud tail,
    // which would leak into the first blocks of the second pass without this reset.
    resetStreamingState (st.get());
    EXPECT_EQ (st->internal->blockQueue.size(), 0u);
    EXPECT_EQ (st->internal->shortTermQueue.size(), 0u);

    feeder.timeStamp = 0.0;
    // Equal halves at -20 and -26 dB have a mean energy of about 0.00626, or -22.04 dB, and both
    // lie above the -10 LU gate.
    feeder.feed ({ -20.0, -20.0 }, 1000.0, 10.0);
    feeder.feed ({ -26.0, -26.0 }, 1000.0, 10.0);

    // The reference is fed without time stamps, since start times have no part in the loudness or
    // the range.
    auto fresh = make (2, 48000, 63);
    test::ToneFeeder second (fresh.get(), 48000.0);
    second.feed ({ -20.0, -20.0 }, 1000.0, 10.0);
    second.feed ({ -26.0, -26.0 }, 1000.0, 10.0);

    EXPECT_EQ (st->internal->blockQueue.size(), fresh->internal->blockQueue.size());
    EXPECT_NEAR (ebur128GatedLoudness (st.get(), ebur128GateG10), ebur128GatedLoudness (fresh.get(), ebur128GateG10), 1e-9);
    double r1 = 0.0, r2 = 0.0;
    ebur128LoudnessRange (st.get(), &r1);
    ebur128LoudnessRange (fresh.get(), &r2);
    EXPECT_NEAR (r1, r2, 1e-9);
    // and it is the value of the second programme: -20 and -26 dB halves.
    EXPECT_NEAR (ebur128GatedLoudness (st.get(), ebur128GateG10), 10.0 * std::log10 ((0.01 + std::pow (10.0, -2.6)) / 2.0), 0.05);
}

TEST (Ebur128LoudnessRange, SingleShortTermBlockGivesZero)
{
    auto st = make (2, 48000, 63);
    // Exactly 3 s closes one short-term block, and a spread taken over a single value is zero.
    test::ToneFeeder (st.get(), 48000.0).feedStereo (-20.0, 3.0);
    ASSERT_EQ (st->internal->shortTermQueue.size(), 1u);
    double range = -1.0;
    EXPECT_EQ (ebur128LoudnessRange (st.get(), &range), ebur128Success);
    EXPECT_EQ (range, 0.0);
}

TEST (GatingBlockQueue, DropsTheOldestWhenFullAndGrowsBeyondItsReserve)
{
    GatingBlockQueue q;
    ASSERT_TRUE (q.reserve (10));
    for (int i = 0; i < 5000; ++i) // past one chunk
        ASSERT_TRUE (q.append (i, i));
    EXPECT_EQ (q.size(), 5000u);
    // Energies equal their append index, so this shows that growth kept the order.
    EXPECT_EQ (q[4999].energy, 4999.0);

    q.clear();
    // With a limit of 3, every append after the third pushes out the oldest entry, and index 0
    // moves on to the oldest survivor.
    q.setMaxEntries (3);
    for (int i = 0; i < 10000; ++i)
        q.append (i, i);
    ASSERT_EQ (q.size(), 3u);
    EXPECT_EQ (q[0].energy, 9997.0);
    EXPECT_EQ (q[2].energy, 9999.0);
}
// Bounded queues: past the limit the oldest blocks go, so the integrated value and the range
// are those of the last stretch of programme; the chunks are reused, memory stops growing.
TEST (Ebur128HistoryLimit, KeepsTheLastStretchOfProgramme)
{
    auto st = make (2, 48000, 63);
    // Ten gating blocks a second over 86400 seconds make 864000, against one short-term block a
    // second.
    EXPECT_EQ (st->internal->blockQueue.maxEntries(), 864000u); // 24 hours
    EXPECT_EQ (st->internal->shortTermQueue.maxEntries(), 86400u);
    // Five seconds of history means 50 gating blocks and 5 short-term blocks.
    ASSERT_EQ (ebur128SetHistoryLimit (st.get(), 5.0), ebur128Success);
    test::ToneFeeder feeder (st.get(), 48000.0);
    feeder.timeStamp = 0.0;
    feeder.feedStereo (-30.0, 20.0);
    feeder.feedStereo (-20.0, 10.0);
    ASSERT_EQ (st->internal->blockQueue.size(), 50u);
    ASSERT_EQ (st->internal->shortTermQueue.size(), 5u);
    // The last block closes at 30.0 s and so starts at 29.6; 49 hops earlier is 24.7, well inside
    // the -20 dB part that begins at 20 s.
    EXPECT_NEAR (st->internal->blockQueue[0].startTime, 29.6 - 4.9, 1e-6); // the last 50 blocks, 100 ms apart
    // The ungated value is used because a leftover -30 dB block would pull it down, with no gate
    // to hide it.
    EXPECT_NEAR (ebur128GatedLoudness (st.get(), ebur128GateUngated), -20.0, 0.01);
    double range = -1.0;
    // The five short-term blocks kept close at 26 to 30 s, so the earliest starts at 23 s and the
    // set holds a single level.
    ebur128LoudnessRange (st.get(), &range);
    EXPECT_NEAR (range, 0.0, 0.01);
    EXPECT_EQ (ebur128SetHistoryLimit (st.get(), -1.0), ebur128ErrorInvalidArgument);
}

TEST (GatingBlockQueue, AFullQueueReusesItsChunks)
{
    GatingBlockQueue q;
    q.setMaxEntries (10000);
    for (int i = 0; i < 200000; ++i)
        ASSERT_TRUE (q.append (i, i));
    EXPECT_EQ (q.size(), 10000u);
    EXPECT_EQ (q[0].energy, 190000.0);
    EXPECT_EQ (q[9999].energy, 199999.0);
    // The division rounds down, so one extra chunk covers the remainder and another covers a live
    // stretch that begins partway through its first chunk. Without reuse, the count would grow
    // with the 200000 appends instead.
    EXPECT_LE (q.allocatedChunks(), 10000 / GatingBlockQueue::chunkEntries + 2);
}
} // namespace
} // namespace zv::loudness
