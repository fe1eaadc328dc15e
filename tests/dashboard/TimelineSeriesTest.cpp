// The timeline's series: bucket lengths, energy-mean buckets, the "med" and "slow" smoothers,
// the host alignment and the cache that keeps an unchanged history from being smoothed again.
// Expected values are worked out by hand from the energy scale (10^(L/10)); the 0.0691 and
// 0.691 of the loudness formula cancel out of every mean and step below.
#include "plugin_ui/TimelineSeries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using namespace zv::timeline;
using zv::loudness::LoudnessHistoryStore;

Records constantRecords (double from, double to, double level)
{
    Records r;
    for (double t = from; t < to; t += 1.0)
        r.push_back ({ t, level, level, level });
    return r;
}

Records operator+ (Records a, const Records& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

void fill (LoudnessHistoryStore& store, const Records& records)
{
    for (const auto& r : records)
    {
        store.appendToBucket (r.time + 0.25, r.loudness);
        store.flush();
    }
}

const Record* recordAt (const Records& records, double t)
{
    for (const auto& r : records)
        if (r.time == t)
            return &r;
    return nullptr;
}

//==============================================================================
TEST (TimelineSeries, BucketLengthKeepsAboutOnePointPerTwoPixels)
{
    struct Case
    {
        double span, width, bucket;
    };
    const Case cases[] = {
        { 180.0, 534.0, 1.0 },    // 0.67 s per two pixels
        { 480.0, 534.0, 2.0 },    // 1.8
        { 250.0, 100.0, 5.0 },    // exactly 5: not below it
        { 480.0, 100.0, 10.0 },   // 9.6
        { 3000.0, 490.0, 30.0 },  // 12.2
        { 3000.0, 100.0, 60.0 },  // 60
        { 7920.0, 100.0, 300.0 }, // 158.4
        { 7920.0, 20.0, 600.0 },  // 792: past the table
    };
    for (const auto& c : cases)
        EXPECT_EQ (bucketLengthFor (c.span, c.width), c.bucket) << c.span << " s on " << c.width << " px";

    EXPECT_FALSE (bucketingApplies (1.0));
    EXPECT_TRUE (bucketingApplies (2.0));
}

TEST (TimelineSeries, BucketsAreEnergyMeansWithTheirExtremes)
{
    // One 60 s bucket: 30 s at -20 and 30 s at -30. Energy mean (30 x 0.01 + 30 x 0.001) / 60.
    auto records = constantRecords (60.0, 90.0, -20.0) + constantRecords (90.0, 120.0, -30.0);
    records[3].minimum = -41.0;
    records[40].maximum = -12.5;
    const auto buckets = bucketizeRecords (records, 60.0, 119.0, 60.0);
    ASSERT_EQ (buckets.size(), 1u);
    EXPECT_EQ (buckets[0].time, 60.0);
    EXPECT_NEAR (buckets[0].loudness, 10.0 * std::log10 (0.0055), 1e-9);
    EXPECT_NEAR (buckets[0].loudness, -22.596, 0.0005);
    EXPECT_EQ (buckets[0].minimum, -41.0);
    EXPECT_EQ (buckets[0].maximum, -12.5);
}

TEST (TimelineSeries, BucketsFollowTheWindowAndSkipEmptyOnes)
{
    // Records at 0..9 and 40..49, window [5, 47], 10 s buckets: buckets start at 0, 10, ... 40;
    // the empty ones (10, 20, 30) are left out, records outside the window's buckets too.
    const auto records = constantRecords (0.0, 10.0, -23.0) + constantRecords (40.0, 50.0, -18.0) + constantRecords (50.0, 52.0, -5.0);
    const auto buckets = bucketizeRecords (records, 5.0, 47.0, 10.0);
    ASSERT_EQ (buckets.size(), 2u);
    EXPECT_EQ (buckets[0].time, 0.0);
    EXPECT_NEAR (buckets[0].loudness, -23.0, 1e-9);
    EXPECT_EQ (buckets[1].time, 40.0);
    EXPECT_NEAR (buckets[1].loudness, -18.0, 1e-9);

    EXPECT_TRUE (bucketizeRecords (records, 10.0, 10.0, 10.0).empty());
    EXPECT_TRUE (bucketizeRecords (records, 0.0, 50.0, 0.0).empty());
    EXPECT_TRUE (bucketizeRecords ({}, 0.0, 50.0, 10.0).empty());
}

//==============================================================================
TEST (TimelineSeries, StepResponseOfTheSmoothers)
{
    // Settled at -30, then -20 from t = 100. The record at 100 holds one second of the new
    // level, the one at 101 two: energy e_n = 0.01 + (0.001 - 0.01) exp(-1 / attack)^n.
    auto level = [] (double attack, int n) { return 10.0 * std::log10 (0.01 - 0.009 * std::pow (std::exp (-1.0 / attack), n)); };
    const auto records = constantRecords (0.0, 100.0, -30.0) + constantRecords (100.0, 110.0, -20.0);

    struct Case
    {
        int speed;
        double afterOne, afterTwo;
    };
    for (const Case c : { Case { Speed::med, -24.496, -22.693 }, Case { Speed::slow, -26.231, -24.496 } })
    {
        const auto s = speedSettings (c.speed);
        const auto smoothed = smoothRecords (records, s.attack, s.release, -1.0);
        ASSERT_EQ (smoothed.size(), records.size());
        EXPECT_NEAR (smoothed[99].loudness, -30.0, 1e-9);
        EXPECT_NEAR (smoothed[100].loudness, level (s.attack, 1), 1e-9);
        EXPECT_NEAR (smoothed[101].loudness, level (s.attack, 2), 1e-9);
        EXPECT_NEAR (smoothed[100].loudness, c.afterOne, 0.0005);
        EXPECT_NEAR (smoothed[101].loudness, c.afterTwo, 0.0005);
    }

    // Falling uses the release: 14 s for "med".
    const auto falling = smoothRecords (constantRecords (0.0, 50.0, -20.0) + constantRecords (50.0, 52.0, -30.0), 3.0, 14.0, -1.0);
    EXPECT_NEAR (falling[50].loudness, 10.0 * std::log10 (0.001 + 0.009 * std::exp (-1.0 / 14.0)), 1e-9);
}

TEST (TimelineSeries, AValueBelowTheGateHoldsTheLevel)
{
    // -20 settled, -75 at t = 20, then -20 again: the smoothed line stays where it was.
    for (const int speed : { Speed::med, Speed::slow })
    {
        auto records = constantRecords (0.0, 40.0, -20.0);
        records[20].loudness = -75.0;
        const auto s = speedSettings (speed);
        const auto smoothed = smoothRecords (records, s.attack, s.release, -1.0);
        ASSERT_EQ (smoothed.size(), records.size());
        EXPECT_NEAR (smoothed[20].loudness, smoothed[19].loudness, 1e-9) << speed;
        EXPECT_NEAR (smoothed[21].loudness, -20.0, 1e-9) << speed;
    }

    // A first value below the gate (nothing to hold) and a value that is not finite give no
    // point; the smoother then starts at the first valid value.
    const Records opening { { 0.0, -80.0, -80.0, -80.0 }, { 1.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0 },
                            { 2.0, -25.0, -25.0, -25.0 } };
    const auto smoothed = smoothRecords (opening, 3.0, 14.0, -1.0);
    ASSERT_EQ (smoothed.size(), 1u);
    EXPECT_EQ (smoothed[0].time, 2.0);
    EXPECT_NEAR (smoothed[0].loudness, -25.0, 1e-9);
}

TEST (TimelineSeries, APauseRestartsTheSmootherAtTheNextValue)
{
    // Records stop at 9; a record at 12 (a 3 s step) starts again at its own value, a record
    // at 11 (2 s) is still one run and ramps.
    const auto restarted = smoothRecords (constantRecords (0.0, 10.0, -30.0) + constantRecords (12.0, 14.0, -20.0), 3.0, 14.0, -1.0);
    ASSERT_NE (recordAt (restarted, 12.0), nullptr);
    EXPECT_NEAR (recordAt (restarted, 12.0)->loudness, -20.0, 1e-9);

    const auto ramped = smoothRecords (constantRecords (0.0, 10.0, -30.0) + constantRecords (11.0, 13.0, -20.0), 3.0, 14.0, -1.0);
    ASSERT_NE (recordAt (ramped, 11.0), nullptr);
    EXPECT_NEAR (recordAt (ramped, 11.0)->loudness, -24.496, 0.0005);
}

TEST (TimelineSeries, RecordsBeforeTheCutoffFeedTheSmootherButAreNotReturned)
{
    const auto records = constantRecords (0.0, 100.0, -30.0) + constantRecords (100.0, 105.0, -20.0);
    const auto smoothed = smoothRecords (records, 3.0, 14.0, 100.0);
    ASSERT_EQ (smoothed.size(), 5u);
    EXPECT_EQ (smoothed.front().time, 100.0);
    EXPECT_NEAR (smoothed.front().loudness, -24.496, 0.0005);
}

//==============================================================================
TEST (TimelineSeries, AlignmentFollowsTheHostProfileAndBlockSize)
{
    // Profile 1 at 256 frames: base -5.0, row (-3.0, -2.0, -3.5, -4.0).
    const auto a = timeAlignmentFor (1, false, 256);
    EXPECT_DOUBLE_EQ (a.levelShift (Speed::slow), -9.0);
    EXPECT_DOUBLE_EQ (a.dialogueShift (Speed::slow), -17.0);
    EXPECT_DOUBLE_EQ (a.levelShift (Speed::fast), -7.0);

    // Real-time playback takes row 1 whatever the profile; row 2 takes no block-size adjustment.
    EXPECT_DOUBLE_EQ (timeAlignmentFor (3, true, 1024).levelShift (Speed::med), -1.5);
    EXPECT_DOUBLE_EQ (timeAlignmentFor (2, false, 128).dialogueShift (Speed::fast), -3.5);
    EXPECT_DOUBLE_EQ (timeAlignmentFor (7, false, 512).dialogueShift (Speed::med), -8.5);
}

TEST (TimelineSeries, SeriesAreMovedByTheirShiftAndBucketed)
{
    LoudnessHistoryStore momentary, ebu, anchor;
    fill (momentary, constantRecords (100.0, 110.0, -23.0));
    fill (ebu, constantRecords (100.0, 110.0, -20.0));
    fill (anchor, constantRecords (100.0, 110.0, -26.0));
    const StoreHistory m (momentary), e (ebu), a (anchor);

    TimelineRequest request;
    request.tStart = 0.0;
    request.tEnd = 180.0;
    request.plotWidth = 534.0;
    request.ebuSpeed = Speed::fast;
    request.dialogueSpeed = Speed::fast;
    request.alignment = timeAlignmentFor (0, false, 256); // base -4: shifts -4 (col 1), -11 (cols 0 + 1)

    SeriesCache ebuCache, dialCache;
    Records momentaryOut, ebuOut, dialOut;
    const double bucket = prepareTimelineSeries ({ m, e, a }, request, ebuCache, dialCache, momentaryOut, ebuOut, dialOut);
    EXPECT_EQ (bucket, 1.0);
    ASSERT_EQ (momentaryOut.size(), 10u);
    EXPECT_EQ (momentaryOut.front().time, 96.0);
    ASSERT_EQ (ebuOut.size(), 10u);
    EXPECT_EQ (ebuOut.front().time, 96.0);
    ASSERT_EQ (dialOut.size(), 10u);
    EXPECT_EQ (dialOut.front().time, 89.0);
    EXPECT_FALSE (ebuCache.valid); // "fast" never touches the caches
    EXPECT_FALSE (dialCache.valid);

    // A 50 min window on a 490 px plot: 30 s buckets, the ten records in one.
    request.tEnd = 3000.0;
    request.plotWidth = 490.0;
    EXPECT_EQ (prepareTimelineSeries ({ m, e, a }, request, ebuCache, dialCache, momentaryOut, ebuOut, dialOut), 30.0);
    ASSERT_EQ (momentaryOut.size(), 1u);
    EXPECT_EQ (momentaryOut[0].time, 90.0);
    EXPECT_NEAR (momentaryOut[0].loudness, -23.0, 1e-9);
}

TEST (TimelineSeries, ThePrerollSettlesTheSmootherBeforeTheWindow)
{
    // -30 before the window, -20 from its start: the first point is one attack step up from
    // -30, not the raw -20.
    LoudnessHistoryStore ebu, other;
    fill (ebu, constantRecords (40.0, 100.0, -30.0) + constantRecords (100.0, 160.0, -20.0));
    const StoreHistory e (ebu), none (other);

    TimelineRequest request;
    request.tStart = 100.0;
    request.tEnd = 280.0;
    request.plotWidth = 534.0;
    request.ebuSpeed = Speed::med;
    request.alignment.offsets = { 0.0, 0.0, 0.0, 0.0 };

    SeriesCache ebuCache, dialCache;
    Records momentaryOut, ebuOut, dialOut;
    prepareTimelineSeries ({ none, e, none }, request, ebuCache, dialCache, momentaryOut, ebuOut, dialOut);
    ASSERT_FALSE (ebuOut.empty());
    EXPECT_EQ (ebuOut.front().time, 100.0);
    EXPECT_NEAR (ebuOut.front().loudness, -24.496, 0.0005);
    EXPECT_TRUE (dialOut.empty());
}

//==============================================================================
TEST (TimelineWindow, FixedWindowsAndAuto)
{
    using Extent = LoudnessHistoryStore::Extent;
    const Extent none;
    Extent minutes;
    minutes.hasRecords = true;
    minutes.firstTime = 20.0;
    minutes.lastTime = 219.0; // end 220
    Extent threeHours;
    threeHours.hasRecords = true;
    threeHours.lastTime = 10799.0; // end 10800
    Extent openBucketOnly;
    openBucketOnly.bucketSecond = 42.0;
    openBucketOnly.bucketCount = 3;
    Extent openBucketAfter = minutes;
    openBucketAfter.bucketSecond = 230.0;
    openBucketAfter.bucketCount = 1;

    struct Case
    {
        const char* what;
        Extent extent;
        int mode;
        double cursor, tStart, tEnd;
    };
    const Case cases[] = {
        { "nothing, 8 min", none, 1, -1.0, 0.0, 480.0 },
        { "nothing, Auto", none, 3, -1.0, 0.0, 30.0 },
        { "cursor at 600, 3 min", none, 0, 600.0, 492.0, 672.0 },
        { "history to 220, 3 min", minutes, 0, -1.0, 112.0, 292.0 },
        { "history to 220, 50 min", minutes, 2, -1.0, 0.0, 3000.0 },
        { "history 20..220, Auto", minutes, 3, -1.0, 10.0, 230.0 },      // pad max(10, 5)
        { "open bucket alone, Auto", openBucketOnly, 3, -1.0, 37.0, 48.0 }, // pad 5
        { "open bucket after, Auto", openBucketAfter, 3, -1.0, 9.45, 241.55 }, // end 231, pad 10.55
        { "three hours, Auto", threeHours, 3, -1.0, 10800.0 - 4320.0, 10800.0 + 2880.0 },
        { "three hours, Auto, cursor", threeHours, 3, 5000.0, 680.0, 7880.0 },
    };
    for (const auto& c : cases)
    {
        const auto w = timelineWindowFor (c.extent, c.mode, c.cursor);
        EXPECT_NEAR (w.tStart, c.tStart, 1e-4) << c.what;
        EXPECT_NEAR (w.tEnd, c.tEnd, 1e-4) << c.what;
    }

    // The cursor of the 3 min window stands at 60 % of it.
    const auto w = timelineWindowFor (none, 0, 600.0);
    EXPECT_NEAR ((600.0 - w.tStart) / w.span(), 0.6, 1e-6);
}

TEST (TimelineWindow, TicksAndTheirLabels)
{
    EXPECT_EQ (tickStepFor (480.0), 120.0);
    EXPECT_EQ (tickStepFor (30.0), 5.0);
    EXPECT_EQ (tickStepFor (180.0), 30.0);
    EXPECT_EQ (tickStepFor (4.0), 1.0);
    EXPECT_EQ (tickStepFor (7200.0), 1800.0);
    EXPECT_EQ (tickStepFor (100000.0), 3600.0);

    EXPECT_EQ (tickLabel (0.0), "0:00");
    EXPECT_EQ (tickLabel (125.0), "2:05");
    EXPECT_EQ (tickLabel (599.6), "10:00");
    EXPECT_EQ (tickLabel (3600.0), "1:00:00");
    EXPECT_EQ (tickLabel (3723.0), "1:02:03");
    EXPECT_EQ (tickLabel (36000.0), "10:00:00");
}

//==============================================================================
TEST (TimelineSeries, TwoPaintsWithoutNewHistorySmoothOnce)
{
    LoudnessHistoryStore store;
    fill (store, constantRecords (0.0, 120.0, -23.0));
    const StoreHistory history (store);
    SeriesCache cache;

    const auto first = prepareSmoothedSeries (history, cache, Speed::med, -1.0, 0.0, 480.0, 1.0);
    const auto second = prepareSmoothedSeries (history, cache, Speed::med, -1.0, 0.0, 480.0, 1.0);
    EXPECT_EQ (cache.builds, 1u);
    EXPECT_EQ (first, second);

    // The cache key holds no shift: a new alignment alone reuses the points.
    prepareSmoothedSeries (history, cache, Speed::med, -3.0, 0.0, 480.0, 1.0);
    EXPECT_EQ (cache.builds, 1u);

    // New history, another window, bucket or speed: made again.
    fill (store, constantRecords (120.0, 121.0, -18.0));
    prepareSmoothedSeries (history, cache, Speed::med, -1.0, 0.0, 480.0, 1.0);
    EXPECT_EQ (cache.builds, 2u);
    prepareSmoothedSeries (history, cache, Speed::med, -1.0, 10.0, 490.0, 1.0);
    EXPECT_EQ (cache.builds, 3u);
    prepareSmoothedSeries (history, cache, Speed::med, -1.0, 10.0, 490.0, 2.0);
    EXPECT_EQ (cache.builds, 4u);
    prepareSmoothedSeries (history, cache, Speed::slow, -1.0, 10.0, 490.0, 2.0);
    EXPECT_EQ (cache.builds, 5u);
    EXPECT_EQ (cache.mode, Speed::slow);
}

/** A history to which a record is added while its range is being copied, as the loudness
    publisher can do between the paint's revision read and its copy. */
class HistoryGrowingDuringCopy : public HistorySource
{
public:
    uint64_t revision() const override { return rev; }
    void copyRange (double, double, Records& out) const override
    {
        out = records;
        if (growOnCopy)
        {
            // The record lands after the copy: the copy misses it, the revision counts it.
            records.push_back ({ static_cast<double> (records.size()), -18.0, -18.0, -18.0 });
            ++rev;
            growOnCopy = false;
        }
    }

    mutable Records records = constantRecords (0.0, 10.0, -23.0);
    mutable uint64_t rev = 1;
    mutable bool growOnCopy = true;
};

TEST (TimelineSeries, AChangeDuringTheCopyIsNeverLabelledCurrent)
{
    HistoryGrowingDuringCopy history;
    SeriesCache cache;
    const auto stale = prepareSmoothedSeries (history, cache, Speed::med, 0.0, 0.0, 180.0, 1.0);
    EXPECT_EQ (stale.size(), 10u);
    EXPECT_EQ (cache.revision, 1u); // the revision the copy is at least as new as

    // The next paint sees a newer revision than the cached one and takes the new record.
    const auto current = prepareSmoothedSeries (history, cache, Speed::med, 0.0, 0.0, 180.0, 1.0);
    EXPECT_EQ (cache.builds, 2u);
    EXPECT_EQ (current.size(), 11u);
}
} // namespace
