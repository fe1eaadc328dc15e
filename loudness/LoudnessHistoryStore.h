#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// Per-second loudness history of the host timeline: the dashboard's timeline graph, the
// history burst to the client, the loudness thread's "measured before?" lookups and the
// saved plug-in state all read it. Every operation holds the store's own (recursive) lock for
// its whole duration; callers that also hold the meter mutex take that one first.
namespace zv::loudness
{
/** One second of history; also the record layout of the "MRH4" blob (four f64). */
struct LoudnessHistoryRecord
{
    double time = 0.0;     ///< whole second of the host timeline
    double loudness = 0.0; ///< energy mean of the second's values, LUFS
    double minimum = 0.0;  ///< smallest value of the second
    double maximum = 0.0;  ///< largest value of the second

    bool operator== (const LoudnessHistoryRecord& other) const noexcept
    {
        return time == other.time && loudness == other.loudness
            && minimum == other.minimum && maximum == other.maximum;
    }
    bool operator!= (const LoudnessHistoryRecord& other) const noexcept { return ! (*this == other); }
};

class LoudnessHistoryStore
{
public:
    static constexpr uint32_t blobVersion = 4;
    static constexpr size_t blobHeaderSize = 16;
    static constexpr size_t blobRecordSize = 32;

    LoudnessHistoryStore() = default;
    LoudnessHistoryStore (const LoudnessHistoryStore&) = delete;
    LoudnessHistoryStore& operator= (const LoudnessHistoryStore&) = delete;

    /** Adds a value to the bucket of floor(time); a value for another second first flushes the
        open bucket. Ignored when either argument is not finite or time is negative. */
    void appendToBucket (double timeSeconds, double valueLufs);

    /** Writes the open bucket as the record of its second (nothing when it is empty). */
    void flushBucket();

    /** Same as flushBucket; the name the loudness publisher uses. */
    void flush() { flushBucket(); }

    /** The record of the second that contains t; false when there is none or t is not a
        finite, non-negative time. */
    bool valueAt (double t, LoudnessHistoryRecord& out) const;

    /** Records with t0 - 2 <= time <= t1 + 1, in order, followed by a provisional record of
        the open bucket when its second lies in [t0 - 1, t1 + 1] and is not already the last
        one copied. Empty when t0 >= t1 or either bound is NaN. */
    void copyRange (double t0, double t1, std::vector<LoudnessHistoryRecord>& out) const;
    std::vector<LoudnessHistoryRecord> copyRange (double t0, double t1) const;

    /** A copy of every record. */
    std::vector<LoudnessHistoryRecord> copyAll() const;

    /** Number of records (the open bucket not counted). */
    size_t size() const;

    /** Where the history lies in time, read in one go: the first and last record times (when
        there are records) and the open bucket's second and value count. */
    struct Extent
    {
        bool hasRecords = false;
        double firstTime = 0.0;
        double lastTime = 0.0;
        double bucketSecond = -1.0;
        int32_t bucketCount = 0;
    };
    Extent extent() const;

    /** Empties the records and the open bucket; counts as a change. */
    void clear();

    /** The records as an "MRH4" blob (the open bucket is not part of it). */
    juce::MemoryBlock writeBlob() const;

    /** Replaces the records with those of an "MRH4" blob. The records and the open bucket are
        emptied whatever the blob holds; a blob that is too short, carries another magic or
        version, promises more records than it holds, or whose record times are not finite,
        non-negative and strictly increasing is refused (false) and leaves the store empty.
        The revision moves whenever the contents changed. */
    bool readBlob (const void* data, size_t sizeInBytes);
    bool readBlob (const juce::MemoryBlock& blob) { return readBlob (blob.getData(), blob.getSize()); }

    /** Moves on every change of the records; readers compare it to detect changes. */
    uint64_t revision() const noexcept { return revisionCounter.load (std::memory_order_acquire); }

    /** The store's lock, for callers that need several operations to be seen as one. */
    const juce::CriticalSection& getLock() const noexcept { return mutex; }

private:
    LoudnessHistoryRecord bucketRecord() const noexcept;
    void resetBucket() noexcept;
    void bumpRevision() noexcept { revisionCounter.fetch_add (1, std::memory_order_acq_rel); }

    std::vector<LoudnessHistoryRecord> records;
    std::atomic<uint64_t> revisionCounter { 0 };
    double bucketSecond = -1.0;
    double energySum = 0.0;
    double bucketMinimum = std::numeric_limits<double>::infinity();
    double bucketMaximum = -std::numeric_limits<double>::infinity();
    int32_t count = 0;
    juce::CriticalSection mutex;
};

/** Integrated values derived from a restored history: over the records whose loudness is
    finite and at least -70, u = 10 log10(mean 10^(L/10)), and the gated means over the
    records with L >= u - 10 (G10) and L >= u - 8 (G8). Minus infinity without a record. */
struct HistoryIntegrated
{
    double ungated = -std::numeric_limits<double>::infinity();
    double g10 = -std::numeric_limits<double>::infinity();
    double g8 = -std::numeric_limits<double>::infinity();
};

HistoryIntegrated integratedFromHistory (const std::vector<LoudnessHistoryRecord>& records);
} // namespace zv::loudness
