/*
 * Turns per-second loudness history into the three point lists the graph paints. timelineWindowFor
 * supplies a window, from which prepareTimelineSeries derives one bucket length; each series is
 * then copied, shifted, smoothed if its speed asks for it, and bucketed if the window is long.
 * Ranges are requested in history time and shifted right after the copy, so the later steps work
 * in host time. Averages are taken on energy rather than on decibels. The state kept between calls
 * is the caller's SeriesCache, which the smoothed speeds use.
 */
#include "plugin_ui/TimelineSeries.h"

#include "loudness/LoudnessPublisher.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::timeline
{
namespace
{
// Inverse of lufsOf: the exponent is (lufs + 0.691) / 10, so -0.691 LUFS is energy 1.
double energyOf (double lufs) noexcept { return std::pow (10.0, 0.1 * lufs + 0.0691); }

// The floor keeps log10 away from zero: energy 0 gives about -300.7 instead of minus infinity.
double lufsOf (double energy) noexcept { return 10.0 * std::log10 (std::max (energy, 1e-30)) - 0.691; }

void shiftTimes (Records& records, double shift) noexcept
{
    for (auto& r : records)
        r.time += shift;
}
} // namespace

SpeedSettings speedSettings (int speed) noexcept
{
    switch (std::clamp (speed, 0, 2))
    {
        case Speed::fast: return { 0.0, 0.0, 0.0, 1 };
        case Speed::med: return { 3.0, 14.0, 30.0, 2 };
        default: return { 6.0, 22.0, 90.0, 3 };
    }
}

double bucketLengthFor (double span, double plotWidth) noexcept
{
    // A 480 s window on 800 pixels wants 1.2 s and gets 2 s. A width of 0 with a positive span
    // wants infinity and falls through to 600.
    const double wanted = 2.0 * span / plotWidth;
    for (const double n : { 1.0, 2.0, 5.0, 10.0, 30.0, 60.0, 120.0, 300.0 })
        if (n >= wanted)
            return n;
    return 600.0;
}

Records bucketizeRecords (const Records& records, double t0, double t1, double n)
{
    Records out;
    // Written as negated comparisons so that NaN arguments also return an empty list.
    if (! (t0 < t1) || ! (n > 0.0) || records.empty())
        return out;

    const double first = n * std::floor (t0 / n);
    // Index of the last bucket, not their number, hence the inclusive loop below. With t0 = 7, t1
    // = 23, n = 5, first is 5 and count is 3: buckets 5, 10, 15 and 20.
    const double count = std::round ((n * std::floor (t1 / n) - first) / n); // halves away from zero
    if (! (count >= 0.0))
        return out;

    size_t index = 0;
    const auto buckets = static_cast<int64_t> (count);
    for (int64_t i = 0; i <= buckets && index < records.size(); ++i)
    {
        const double g = first + static_cast<double> (i) * n;
        // The index only moves forward, so the records must be in ascending time order. This skips
        // those before the first bucket.
        while (index < records.size() && records[index].time < g)
            ++index;

        double energy = 0.0;
        int k = 0;
        double lowest = std::numeric_limits<double>::infinity();
        double highest = -std::numeric_limits<double>::infinity();
        for (; index < records.size() && records[index].time < g + n; ++index)
        {
            const auto& r = records[index];
            energy += energyOf (r.loudness);
            lowest = std::min (lowest, r.minimum);
            highest = std::max (highest, r.maximum);
            ++k;
        }
        // Records at -20 and -30 LUFS average to about -22.6, not -25, because the mean is of
        // energies.
        if (k > 0)
            out.push_back ({ g, lufsOf (energy / k), lowest, highest });
    }
    return out;
}

Records smoothRecords (const Records& records, double attack, double release, double cutoff)
{
    Records out;
    out.reserve (records.size());

    double e = 0.0;
    bool havePrevious = false;
    double previousTime = 0.0;
    bool previousValid = false;

    for (const auto& r : records)
    {
        const double t = r.time;
        const double value = r.loudness;

        // A record covers one second, so the gap runs from its end. Starts at 10 and 12 leave 1 s
        // and continue; 10 and 13 leave 2 s and restart.
        const bool gap = havePrevious && t - (previousTime + 1.0) > 1.5;
        if (gap)
            e = 0.0;
        const bool restart = gap || ! previousValid;

        double level;
        if (! std::isfinite (value) || value < -70.0)
        {
            if (restart)
            {
                level = -std::numeric_limits<double>::infinity();
                previousValid = false;
            }
            else
            {
                // The stored energy is left unchanged, so the next valid value is smoothed from
                // the held level.
                level = lufsOf (e); // hold the last smoothed level
            }
        }
        else
        {
            double s = energyOf (value);
            if (! restart)
            {
                const double tau = e < s ? attack : release;
                // The step is taken as one second whatever the actual spacing. With attack 3 a
                // rise covers about 28 % of the distance per record; with release 14 a fall covers
                // about 7 %. The 0.001 floor avoids dividing by zero and makes a time constant of
                // 0 follow the input.
                const double k = std::exp (-1.0 / std::max (tau, 0.001));
                s = e + (s - e) * (1.0 - k);
            }
            level = lufsOf (s);
            previousValid = true;
            e = s;
        }

        // Seconds with no level to hold are left out. Minimum and maximum equal the level, so
        // later bucket extremes describe the smoothed line, not the raw records.
        if ((cutoff < 0.0 || t >= cutoff) && std::isfinite (level) && level > -200.0)
            out.push_back ({ t, level, level, level });

        previousTime = t;
        havePrevious = true;
    }
    return out;
}

TimeWindow timelineWindowFor (const zv::loudness::LoudnessHistoryStore::Extent& extent, int windowMode, double cursorSeconds) noexcept
{
    bool hasData = false;
    double first = 0.0, last = 0.0, end = 0.0;
    if (extent.hasRecords)
    {
        hasData = true;
        first = extent.firstTime;
        last = extent.lastTime;
    }
    else if (extent.bucketCount != 0)
    {
        hasData = true;
        first = last = extent.bucketSecond;
    }
    if (hasData)
    {
        // The last record starts at its time and lasts one second; a bucket in progress can push
        // the end further.
        end = last + 1.0;
        if (extent.bucketCount > 0 && extent.bucketSecond >= 0.0)
            end = std::max (end, extent.bucketSecond + 1.0);
    }

    TimeWindow w;
    // Widened from float, so both are slightly above 0.6 and 0.4.
    const double before = static_cast<double> (0.6f), after = static_cast<double> (0.4f);
    if (windowMode >= 0 && windowMode <= 2)
    {
        const double length = windowMode == 0 ? 180.0 : windowMode == 1 ? 480.0 : 3000.0;
        if (! hasData)
            end = before * length;
        const double reference = cursorSeconds >= 0.0 ? cursorSeconds : end;
        // In mode 1 a cursor at 600 gives about 312 to 792. A cursor at 100 would start at -188,
        // so the window becomes 0 to 480 and keeps its length.
        w.tStart = reference - before * length;
        if (w.tStart >= 0.0)
        {
            w.tEnd = reference + after * length;
        }
        else
        {
            w.tStart = 0.0;
            w.tEnd = length;
        }
    }
    else if (! hasData)
    {
        w = { 0.0, 30.0 };
    }
    else if (end - first <= 7200.0)
    {
        // The margin is 5 % but at least 5 s: a history from 0 to 60 is shown as 0 to 65.
        const double pad = std::max (0.05 * (end - first), 5.0);
        w = { std::max (first - pad, 0.0), end + pad };
    }
    else
    {
        const double reference = cursorSeconds >= 0.0 ? cursorSeconds : end;
        // Unlike the fixed windows, clamping the start to 0 shortens this one: a reference of 3000
        // gives 0 to 5880.
        w = { std::max (reference - 4320.0, 0.0), reference + 2880.0 };
    }
    return w;
}

double tickStepFor (double span) noexcept
{
    const double wanted = span / 6.0;
    for (const double step : { 1.0, 2.0, 5.0, 10.0, 30.0, 60.0, 120.0, 300.0, 600.0, 1800.0, 3600.0 })
        if (step >= wanted)
            return step;
    return 3600.0;
}

std::string tickLabel (double seconds)
{
    // Rounding before splitting carries correctly: 59.6 becomes 1:00, not 0:60.
    const auto s = std::llround (seconds);
    auto twoDigits = [] (long long v) { return (v < 10 ? "0" : "") + std::to_string (v); };
    if (s < 3600)
        return std::to_string (s / 60) + ":" + twoDigits (s % 60);
    return std::to_string (s / 3600) + ":" + twoDigits ((s / 60) % 60) + ":" + twoDigits (s % 60);
}

TimeAlignment timeAlignmentFor (uint8_t hostProfile, bool realtimePlayback, int lastBlockSize) noexcept
{
    TimeAlignment a;
    a.offsets = zv::loudness::profileOffsetsSeconds (hostProfile, realtimePlayback, lastBlockSize);
    return a;
}

Records prepareDirectSeries (const HistorySource& history, double shift, double tStart, double tEnd, double bucket)
{
    Records copy;
    history.copyRange (tStart - shift, tEnd - shift, copy);
    shiftTimes (copy, shift);
    if (bucketingApplies (bucket))
        return bucketizeRecords (copy, tStart, tEnd, bucket);
    return copy;
}

const Records& prepareSmoothedSeries (const HistorySource& history, SeriesCache& cache, int speed, double shift,
                                      double tStart, double tEnd, double bucket)
{
    // The revision first: points copied after it are at least as new as it says.
    const uint64_t revision = history.revision();

    // Times are compared exactly, so a window that follows a moving cursor is rebuilt whenever it
    // shifts; reuse comes while window and history stand still.
    if (cache.valid && cache.revision == revision && cache.tStart == tStart && cache.tEnd == tEnd
        && cache.bucket == bucket && cache.mode == speed)
        return cache.points;

    const auto settings = speedSettings (speed);
    Records copy;
    // The preroll lets the smoother settle before the visible part: at "med" a window starting at
    // 120 reads from 90, before the shift. smoothRecords then drops the points before tStart.
    history.copyRange (tStart - settings.preroll - shift, tEnd - shift, copy);
    shiftTimes (copy, shift);

    if (copy.empty())
    {
        // An empty result is cached too, so it is not copied again until something in the key
        // changes.
        cache.points.clear();
    }
    else
    {
        auto smoothed = smoothRecords (copy, settings.attack, settings.release, tStart);
        cache.points = bucketingApplies (bucket) ? bucketizeRecords (smoothed, tStart, tEnd, bucket) : std::move (smoothed);
    }

    cache.revision = revision;
    cache.tStart = tStart;
    cache.tEnd = tEnd;
    cache.bucket = bucket;
    cache.mode = speed;
    cache.valid = true;
    ++cache.builds;
    return cache.points;
}

double prepareTimelineSeries (const TimelineSources& sources, const TimelineRequest& request, SeriesCache& ebuCache,
                              SeriesCache& dialogueCache, Records& momentaryOut, Records& ebuOut, Records& dialogueOut)
{
    // One bucket length serves all three series, so their bucketed points fall on the same time
    // grid.
    const double bucket = bucketLengthFor (request.tEnd - request.tStart, request.plotWidth);
    const auto& align = request.alignment;
    const int ebuSpeed = std::clamp (request.ebuSpeed, 0, 2);
    const int dialogueSpeed = std::clamp (request.dialogueSpeed, 0, 2);

    momentaryOut = prepareDirectSeries (sources.momentary, align.levelShift (Speed::fast), request.tStart, request.tEnd, bucket);

    // The fast speed bypasses the cache and leaves it untouched, so a return to a smoothed speed
    // can still find its points.
    if (ebuSpeed == Speed::fast)
        ebuOut = prepareDirectSeries (sources.ebu, align.levelShift (ebuSpeed), request.tStart, request.tEnd, bucket);
    else
        ebuOut = prepareSmoothedSeries (sources.ebu, ebuCache, ebuSpeed, align.levelShift (ebuSpeed), request.tStart,
                                        request.tEnd, bucket);

    if (dialogueSpeed == Speed::fast)
        dialogueOut = prepareDirectSeries (sources.anchor, align.dialogueShift (dialogueSpeed), request.tStart, request.tEnd, bucket);
    else
        dialogueOut = prepareSmoothedSeries (sources.anchor, dialogueCache, dialogueSpeed, align.dialogueShift (dialogueSpeed),
                                             request.tStart, request.tEnd, bucket);

    return bucket;
}
} // namespace zv::timeline
