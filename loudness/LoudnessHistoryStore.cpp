/*
 * Builds a loudness history with one record per second, kept sorted by time. Values collect in a
 * single open bucket as an energy sum with extremes, and a value for another second, or an
 * explicit flush, turns that bucket into a record. Lookups and range copies search the sorted
 * vector by halving, so both flushing and blob reading must keep the times strictly increasing.
 * The last function works apart from the store and derives gated loudness from a list of records.
 */
#include "loudness/LoudnessHistoryStore.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zv::loudness
{
namespace
{
constexpr char blobMagic[4] = { 'M', 'R', 'H', '4' };

// Turns loudness into energy so that values can be averaged. bucketRecord undoes it with 10
// log10(E) - 0.691, so a bucket with one value gives that value back, apart from rounding.
double energyOf (double lufs) noexcept
{
    return std::pow (10.0, 0.1 * lufs + 0.0691);
}

void putU32 (uint8_t* p, uint32_t v) noexcept
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t> (v >> (8 * i));
}

uint32_t getU32 (const uint8_t* p) noexcept
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t> (p[i]) << (8 * i);
    return v;
}

void putF64 (uint8_t* p, double d) noexcept
{
    uint64_t bits = 0;
    std::memcpy (&bits, &d, sizeof bits);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t> (bits >> (8 * i));
}

double getF64 (const uint8_t* p) noexcept
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= static_cast<uint64_t> (p[i]) << (8 * i);
    double d = 0.0;
    std::memcpy (&d, &bits, sizeof d);
    return d;
}

// lower_bound passes the element first and upper_bound the searched time first, hence two
// comparators with opposite argument orders.
bool byTime (const LoudnessHistoryRecord& r, double t) noexcept { return r.time < t; }
bool timeBefore (double t, const LoudnessHistoryRecord& r) noexcept { return t < r.time; }
} // namespace

//==============================================================================
void LoudnessHistoryStore::appendToBucket (double timeSeconds, double valueLufs)
{
    // Negative times must stay out because a negative bucketSecond means that no second is open
    // yet. A single NaN or infinite value would spoil the whole sum.
    if (! std::isfinite (timeSeconds) || ! std::isfinite (valueLufs) || timeSeconds < 0.0)
        return;

    const juce::ScopedLock lock (mutex);
    const double second = std::floor (timeSeconds);

    if (bucketSecond < 0.0)
    {
        bucketSecond = second;
    }
    else if (bucketSecond != second)
    {
        // The old bucket has to be written before bucketSecond changes, since flushBucket stamps
        // the record with it. The lock is re-entrant, so flushBucket may take it again here.
        flushBucket();
        bucketSecond = second;
    }

    energySum += energyOf (valueLufs);
    bucketMinimum = std::min (bucketMinimum, valueLufs);
    bucketMaximum = std::max (bucketMaximum, valueLufs);
    ++count;
}

// Needs count above 0, which both callers check, as 0 / 0 would give NaN. The mean is taken over
// energy, not decibels: -20 and -10 give about -12.6, not -15. The 1e-30 floor keeps log10 finite
// when the energies underflow to zero.
LoudnessHistoryRecord LoudnessHistoryStore::bucketRecord() const noexcept
{
    const double mean = std::max (energySum / static_cast<double> (count), 1e-30);
    return { bucketSecond, 10.0 * std::log10 (mean) - 0.691, bucketMinimum, bucketMaximum };
}

// The infinities let the first value become both minimum and maximum. bucketSecond is left alone,
// so clear and readBlob set it to -1 themselves.
void LoudnessHistoryStore::resetBucket() noexcept
{
    energySum = 0.0;
    bucketMinimum = std::numeric_limits<double>::infinity();
    bucketMaximum = -std::numeric_limits<double>::infinity();
    count = 0;
}

void LoudnessHistoryStore::flushBucket()
{
    const juce::ScopedLock lock (mutex);

    if (count == 0 || bucketSecond < 0.0)
        return;

    const auto record = bucketRecord();

    if (! records.empty() && records.back().time == record.time)
    {
        // Writing an identical record again leaves the revision alone, so readers are not told of
        // a change that did not happen.
        if (records.back() == record)
        {
            resetBucket();
            return;
        }
        records.back() = record;
    }
    else if (records.empty() || records.back().time < record.time)
    {
        records.push_back (record);
    }
    else
    {
        // Time has jumped back. With records at 10, 11 and 15, second 12 is inserted before 15,
        // while second 11 overwrites its old record; either way the times stay unique and sorted.
        const auto it = std::lower_bound (records.begin(), records.end(), record.time, byTime);
        if (it != records.end() && it->time == record.time)
            *it = record;
        else
            records.insert (it, record);
    }

    bumpRevision();
    resetBucket();
}

bool LoudnessHistoryStore::valueAt (double t, LoudnessHistoryRecord& out) const
{
    if (! std::isfinite (t) || t < 0.0)
        return false;

    const juce::ScopedLock lock (mutex);

    // Last record with time <= t.
    const auto it = std::upper_bound (records.begin(), records.end(), t, timeBefore);
    if (it == records.begin())
        return false;

    const auto& record = *(it - 1);
    // The nearest earlier record may belong to another second: with records at 10 and 12, t = 11.4
    // finds 10 but fails 11.4 < 11.
    if (! (t < record.time + 1.0))
        return false;

    out = record;
    return true;
}

void LoudnessHistoryStore::copyRange (double t0, double t1, std::vector<LoudnessHistoryRecord>& out) const
{
    out.clear();
    // NaN needs its own test because t0 >= t1 is false for it.
    if (std::isnan (t0) || std::isnan (t1) || t0 >= t1)
        return;

    const juce::ScopedLock lock (mutex);

    const auto first = std::lower_bound (records.begin(), records.end(), t0 - 2.0, byTime);
    const auto last = std::upper_bound (first, records.end(), t1 + 1.0, timeBefore);
    out.assign (first, last);

    if (count > 0 && bucketSecond >= 0.0 && t0 - 1.0 <= bucketSecond && bucketSecond <= t1 + 1.0
        && (out.empty() || out.back().time != bucketSecond))
        out.push_back (bucketRecord());
}

std::vector<LoudnessHistoryRecord> LoudnessHistoryStore::copyRange (double t0, double t1) const
{
    std::vector<LoudnessHistoryRecord> out;
    copyRange (t0, t1, out);
    return out;
}

std::vector<LoudnessHistoryRecord> LoudnessHistoryStore::copyAll() const
{
    const juce::ScopedLock lock (mutex);
    return records;
}

size_t LoudnessHistoryStore::size() const
{
    const juce::ScopedLock lock (mutex);
    return records.size();
}

LoudnessHistoryStore::Extent LoudnessHistoryStore::extent() const
{
    const juce::ScopedLock lock (mutex);
    Extent e;
    e.hasRecords = ! records.empty();
    if (e.hasRecords)
    {
        e.firstTime = records.front().time;
        e.lastTime = records.back().time;
    }
    e.bucketSecond = bucketSecond;
    e.bucketCount = count;
    return e;
}

void LoudnessHistoryStore::clear()
{
    const juce::ScopedLock lock (mutex);
    records.clear();
    bucketSecond = -1.0;
    resetBucket();
    bumpRevision();
}

//==============================================================================
juce::MemoryBlock LoudnessHistoryStore::writeBlob() const
{
    const juce::ScopedLock lock (mutex);

    juce::MemoryBlock blob (blobHeaderSize + blobRecordSize * records.size(), true);
    auto* p = static_cast<uint8_t*> (blob.getData());

    std::memcpy (p, blobMagic, sizeof blobMagic);
    putU32 (p + 4, blobVersion);
    putU32 (p + 8, static_cast<uint32_t> (records.size()));
    putU32 (p + 12, 0);

    p += blobHeaderSize;
    for (const auto& r : records)
    {
        putF64 (p, r.time);
        putF64 (p + 8, r.loudness);
        putF64 (p + 16, r.minimum);
        putF64 (p + 24, r.maximum);
        p += blobRecordSize;
    }
    return blob;
}

bool LoudnessHistoryStore::readBlob (const void* data, size_t sizeInBytes)
{
    const juce::ScopedLock lock (mutex);

    // Whatever the blob holds, what was there before is gone.
    const bool hadContents = ! records.empty() || count > 0;
    records.clear();
    bucketSecond = -1.0;
    resetBucket();

    // Drops the records read before a bad one as well. The revision moves only if the store held
    // something before, since going from empty to empty is no change.
    const auto refuse = [this, hadContents]
    {
        records.clear();
        if (hadContents)
            bumpRevision();
        return false;
    };

    if (data == nullptr || sizeInBytes < blobHeaderSize)
        return refuse();

    const auto* bytes = static_cast<const uint8_t*> (data);
    if (std::memcmp (bytes, blobMagic, sizeof blobMagic) != 0 || getU32 (bytes + 4) != blobVersion)
        return refuse();

    // The count comes from the blob: compare it with what the body can hold, never multiply.
    const size_t recordCount = getU32 (bytes + 8);
    // The division rounds down: a 100-byte blob has 84 body bytes, room for 2 records, so a count
    // of 3 is refused. The subtraction cannot wrap because blobs shorter than the header were
    // refused above.
    if (recordCount > (sizeInBytes - blobHeaderSize) / blobRecordSize)
        return refuse();

    records.reserve (recordCount);
    const uint8_t* p = bytes + blobHeaderSize;
    for (size_t i = 0; i < recordCount; ++i, p += blobRecordSize)
    {
        // Only the time is checked below; loudness, minimum and maximum are taken as they come,
        // even NaN.
        const LoudnessHistoryRecord r { getF64 (p), getF64 (p + 8), getF64 (p + 16), getF64 (p + 24) };

        // The lookups rely on finite, ordered times with one record per second at most.
        if (! std::isfinite (r.time) || r.time < 0.0 || (! records.empty() && ! (records.back().time < r.time)))
            return refuse();

        records.push_back (r);
    }

    bumpRevision();
    return true;
}

//==============================================================================
HistoryIntegrated integratedFromHistory (const std::vector<LoudnessHistoryRecord>& records)
{
    HistoryIntegrated result;

    const auto qualifies = [] (double l) { return std::isfinite (l) && l >= -70.0; };

    // Mean power over the records above threshold; minus infinity without one.
    const auto gatedMean = [&] (double threshold)
    {
        double sum = 0.0;
        size_t n = 0;
        for (const auto& r : records)
        {
            if (qualifies (r.loudness) && r.loudness >= threshold)
            {
                // The 0.691 offset is absent because it would cancel out between this conversion
                // and the one back.
                sum += std::pow (10.0, r.loudness / 10.0);
                ++n;
            }
        }
        return n == 0 ? -std::numeric_limits<double>::infinity()
                      : 10.0 * std::log10 (sum / static_cast<double> (n));
    };

    const double u = gatedMean (-std::numeric_limits<double>::infinity());
    if (! std::isfinite (u))
        return result;

    result.ungated = u;
    // For records of -20, -20 and -40, u is about -21.7, so -40 falls below both thresholds and
    // G10 and G8 are both -20.
    result.g10 = gatedMean (u - 10.0);
    result.g8 = gatedMean (u - 8.0);
    return result;
}
} // namespace zv::loudness
