#include "loudness/LoudnessHistoryStore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using zv::loudness::LoudnessHistoryRecord;
using zv::loudness::LoudnessHistoryStore;

namespace
{
constexpr double inf = std::numeric_limits<double>::infinity();

/** One value per second for [first, last], flushed after each (the publisher's pattern). */
void fillSeconds (LoudnessHistoryStore& store, int first, int last, double value = -23.0)
{
    for (int s = first; s <= last; ++s)
    {
        store.appendToBucket (s + 0.25, value);
        store.flush();
    }
}

std::vector<double> timesOf (const std::vector<LoudnessHistoryRecord>& records)
{
    std::vector<double> times;
    for (const auto& r : records)
        times.push_back (r.time);
    return times;
}

std::vector<double> secondsRange (int first, int last)
{
    std::vector<double> v;
    for (int s = first; s <= last; ++s)
        v.push_back (s);
    return v;
}

// Little-endian header and records built by hand, independent of the writer.
std::vector<uint8_t> makeBlob (const char* magic, uint32_t version, uint32_t count, const std::vector<LoudnessHistoryRecord>& records)
{
    std::vector<uint8_t> bytes (16 + 32 * records.size());
    std::memcpy (bytes.data(), magic, 4);
    for (int i = 0; i < 4; ++i)
    {
        bytes[static_cast<size_t> (4 + i)] = static_cast<uint8_t> (version >> (8 * i));
        bytes[static_cast<size_t> (8 + i)] = static_cast<uint8_t> (count >> (8 * i));
    }
    size_t pos = 16;
    for (const auto& r : records)
    {
        for (double d : { r.time, r.loudness, r.minimum, r.maximum })
        {
            uint64_t bits = 0;
            std::memcpy (&bits, &d, 8);
            for (int i = 0; i < 8; ++i)
                bytes[pos++] = static_cast<uint8_t> (bits >> (8 * i));
        }
    }
    return bytes;
}
} // namespace

TEST (LoudnessHistoryStore, ValuesOfOneSecondGiveTheirEnergyMean)
{
    LoudnessHistoryStore store;
    store.appendToBucket (12.3, -20.0);
    store.appendToBucket (12.8, -10.0);
    EXPECT_EQ (store.size(), 0u);
    store.flush();

    // Mean of 10^(-2) and 10^(-1) in energy: the 0.691 offsets cancel.
    const auto records = store.copyAll();
    ASSERT_EQ (records.size(), 1u);
    EXPECT_EQ (records[0].time, 12.0);
    EXPECT_NEAR (records[0].loudness, 10.0 * std::log10 (0.055), 1e-9); // about -12.6
    EXPECT_EQ (records[0].minimum, -20.0);
    EXPECT_EQ (records[0].maximum, -10.0);
}

TEST (LoudnessHistoryStore, ANewSecondFlushesTheOpenBucketAndBadValuesAreIgnored)
{
    LoudnessHistoryStore store;
    store.appendToBucket (12.5, -20.0);
    store.appendToBucket (12.6, inf);
    store.appendToBucket (-0.5, -20.0);
    store.appendToBucket (std::nan (""), -20.0);
    EXPECT_EQ (store.revision(), 0u);

    store.appendToBucket (13.1, -30.0);
    const auto records = store.copyAll();
    ASSERT_EQ (records.size(), 1u);
    EXPECT_EQ (records[0].time, 12.0);
    EXPECT_NEAR (records[0].loudness, -20.0, 1e-9);
    EXPECT_EQ (records[0].minimum, -20.0);
    EXPECT_EQ (records[0].maximum, -20.0);
    EXPECT_EQ (store.revision(), 1u);
}

TEST (LoudnessHistoryStore, AnIdenticalRecordDoesNotMoveTheRevision)
{
    LoudnessHistoryStore store;
    store.appendToBucket (5.5, -23.0);
    store.flush();
    EXPECT_EQ (store.revision(), 1u);

    store.appendToBucket (5.7, -23.0);
    store.flush();
    EXPECT_EQ (store.revision(), 1u);

    store.flush(); // empty bucket
    EXPECT_EQ (store.revision(), 1u);

    store.appendToBucket (5.9, -22.0);
    store.flush();
    EXPECT_EQ (store.revision(), 2u);
    EXPECT_NEAR (store.copyAll().back().loudness, -22.0, 1e-9);
}

TEST (LoudnessHistoryStore, EarlierSecondsAreInsertedInOrderOrReplaced)
{
    LoudnessHistoryStore store;
    fillSeconds (store, 10, 10, -20.0);
    fillSeconds (store, 12, 12, -20.0);

    store.appendToBucket (11.2, -30.0);
    store.flush();
    store.appendToBucket (10.9, -40.0);
    store.flush();

    const auto records = store.copyAll();
    EXPECT_EQ (timesOf (records), (std::vector<double> { 10, 11, 12 }));
    EXPECT_NEAR (records[0].loudness, -40.0, 1e-9);
    EXPECT_NEAR (records[1].loudness, -30.0, 1e-9);
    EXPECT_NEAR (records[2].loudness, -20.0, 1e-9);
}

TEST (LoudnessHistoryStore, ValueAtFindsTheSecondThatContainsTheTime)
{
    LoudnessHistoryStore store;
    fillSeconds (store, 10, 10, -21.0);
    fillSeconds (store, 12, 12, -22.0);

    struct Case { double t; bool found; double loudness; };
    for (const auto& c : { Case { 10.0, true, -21.0 }, Case { 10.999, true, -21.0 }, Case { 11.0, false, 0 },
                           Case { 9.99, false, 0 }, Case { 12.5, true, -22.0 }, Case { 13.0, false, 0 },
                           Case { -1.0, false, 0 }, Case { inf, false, 0 }, Case { std::nan (""), false, 0 } })
    {
        LoudnessHistoryRecord r;
        EXPECT_EQ (store.valueAt (c.t, r), c.found) << c.t;
        if (c.found)
        {
            EXPECT_NEAR (r.loudness, c.loudness, 1e-9) << c.t;
        }
    }
}

TEST (LoudnessHistoryStore, CopyRangeTakesTwoSecondsBeforeAndOneAfter)
{
    LoudnessHistoryStore store;
    fillSeconds (store, 90, 120);

    EXPECT_EQ (timesOf (store.copyRange (100, 110)), secondsRange (98, 111));
    EXPECT_EQ (timesOf (store.copyRange (100.5, 101.5)), secondsRange (99, 102));
    EXPECT_EQ (timesOf (store.copyRange (-inf, inf)), secondsRange (90, 120));
    EXPECT_TRUE (store.copyRange (110, 110).empty());
    EXPECT_TRUE (store.copyRange (111, 110).empty());
    EXPECT_TRUE (store.copyRange (std::nan (""), 110).empty());

    std::vector<LoudnessHistoryRecord> out (5);
    store.copyRange (200, 210, out);
    EXPECT_TRUE (out.empty());
}

TEST (LoudnessHistoryStore, CopyRangeAddsTheOpenBucketAsAProvisionalRecord)
{
    LoudnessHistoryStore store;
    fillSeconds (store, 95, 110);
    store.appendToBucket (111.2, -20.0);
    store.appendToBucket (111.4, -10.0);
    const auto revision = store.revision();

    auto range = store.copyRange (100, 110);
    EXPECT_EQ (timesOf (range), secondsRange (98, 111));
    EXPECT_NEAR (range.back().loudness, 10.0 * std::log10 (0.055), 1e-9);
    EXPECT_EQ (range.back().minimum, -20.0);
    EXPECT_EQ (range.back().maximum, -10.0);

    // The bucket is left open and unchanged.
    EXPECT_EQ (store.revision(), revision);
    EXPECT_EQ (store.size(), 16u);

    // Outside [t0 - 1, t1 + 1] it is not shown.
    EXPECT_EQ (timesOf (store.copyRange (100, 109.5)), secondsRange (98, 110));

    // A bucket for a second that already has a record last in the range is not repeated.
    store.flush();
    store.appendToBucket (111.9, -30.0);
    range = store.copyRange (100, 110);
    EXPECT_EQ (timesOf (range), secondsRange (98, 111));

    // A bucket at t0 - 1 counts, even after later records.
    LoudnessHistoryStore early;
    fillSeconds (early, 100, 105);
    early.appendToBucket (99.5, -40.0);
    EXPECT_EQ (timesOf (early.copyRange (100, 101)), (std::vector<double> { 100, 101, 102, 99 }));
    early.flush();
    early.appendToBucket (98.5, -40.0);
    EXPECT_EQ (timesOf (early.copyRange (100, 101)), (std::vector<double> { 99, 100, 101, 102 }));
}

TEST (LoudnessHistoryStore, ClearEmptiesRecordsAndBucket)
{
    LoudnessHistoryStore store;
    fillSeconds (store, 1, 3);
    store.appendToBucket (4.5, -20.0);
    const auto revision = store.revision();

    store.clear();
    EXPECT_EQ (store.size(), 0u);
    EXPECT_TRUE (store.copyRange (0, 10).empty());
    EXPECT_EQ (store.revision(), revision + 1);

    store.flush(); // the bucket went with it
    EXPECT_EQ (store.size(), 0u);
}

TEST (LoudnessHistoryStore, BlobLayoutAndRoundTrip)
{
    LoudnessHistoryStore store;
    store.appendToBucket (7.5, -20.0);
    store.flush();
    store.appendToBucket (8.5, -30.0);
    store.appendToBucket (8.6, -10.0);
    store.flush();
    store.appendToBucket (9.5, -40.0); // open bucket: not saved

    const auto blob = store.writeBlob();
    const auto records = store.copyAll();
    const auto expected = makeBlob ("MRH4", 4, 2, records);
    ASSERT_EQ (blob.getSize(), 16u + 2u * 32u);
    EXPECT_EQ (0, std::memcmp (blob.getData(), expected.data(), expected.size()));

    // time 7.0 of the first record at offset 16: 0x401C000000000000 little-endian
    const auto* b = static_cast<const uint8_t*> (blob.getData());
    EXPECT_EQ (std::vector<uint8_t> (b + 16, b + 24), (std::vector<uint8_t> { 0, 0, 0, 0, 0, 0, 0x1c, 0x40 }));

    LoudnessHistoryStore restored;
    restored.appendToBucket (50.5, -20.0); // replaced, bucket included
    ASSERT_TRUE (restored.readBlob (blob));
    EXPECT_EQ (restored.copyAll(), records);
    EXPECT_EQ (timesOf (restored.copyRange (0, 100)), (std::vector<double> { 7, 8 }));
    EXPECT_EQ (restored.revision(), 1u);

    // Bytes after the records are ignored; an empty store writes a bare header.
    auto longer = expected;
    longer.resize (longer.size() + 7, 0xee);
    ASSERT_TRUE (restored.readBlob (longer.data(), longer.size()));
    EXPECT_EQ (restored.copyAll(), records);

    LoudnessHistoryStore empty;
    const auto header = empty.writeBlob();
    EXPECT_EQ (header.getSize(), 16u);
    ASSERT_TRUE (restored.readBlob (header));
    EXPECT_EQ (restored.size(), 0u);
}

TEST (LoudnessHistoryStore, InvalidBlobsLeaveAnEmptyStore)
{
    const std::vector<LoudnessHistoryRecord> two { { 1, -20, -20, -20 }, { 2, -21, -21, -21 } };
    const auto good = makeBlob ("MRH4", 4, 2, two);

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases {
        { "15 bytes", std::vector<uint8_t> (good.begin(), good.begin() + 15) },
        { "wrong magic", makeBlob ("MRH3", 4, 2, two) },
        { "version 3", makeBlob ("MRH4", 3, 2, two) },
        { "count past the body", makeBlob ("MRH4", 4, 3, two) },
        { "body one byte short", std::vector<uint8_t> (good.begin(), good.end() - 1) },
        { "huge count", makeBlob ("MRH4", 4, 0xffffffffu, two) },
        { "count whose size wraps in 32 bits", makeBlob ("MRH4", 4, 0x08000001u, two) },
        { "times out of order", makeBlob ("MRH4", 4, 2, { { 2, -20, -20, -20 }, { 1, -21, -21, -21 } }) },
        { "two records for one second", makeBlob ("MRH4", 4, 2, { { 2, -20, -20, -20 }, { 2, -21, -21, -21 } }) },
        { "NaN time", makeBlob ("MRH4", 4, 1, { { std::nan (""), -20, -20, -20 } }) },
        { "negative time", makeBlob ("MRH4", 4, 1, { { -3, -20, -20, -20 } }) },
    };

    for (const auto& c : cases)
    {
        // A store that was empty stays empty and unchanged.
        LoudnessHistoryStore empty;
        EXPECT_FALSE (empty.readBlob (c.bytes.data(), c.bytes.size())) << c.what;
        EXPECT_EQ (empty.size(), 0u) << c.what;
        EXPECT_EQ (empty.revision(), 0u) << c.what;

        // A store with contents loses them, and says so through its revision.
        LoudnessHistoryStore filled;
        fillSeconds (filled, 40, 42);
        filled.appendToBucket (43.5, -20.0);
        const auto revision = filled.revision();
        EXPECT_FALSE (filled.readBlob (c.bytes.data(), c.bytes.size())) << c.what;
        EXPECT_EQ (filled.size(), 0u) << c.what;
        EXPECT_TRUE (filled.copyRange (0, 100).empty()) << c.what;
        EXPECT_GT (filled.revision(), revision) << c.what;
    }

    LoudnessHistoryStore store;
    EXPECT_FALSE (store.readBlob (nullptr, 100));
    EXPECT_TRUE (store.readBlob (good.data(), good.size()));
    EXPECT_EQ (store.copyAll(), two);
}

TEST (LoudnessHistoryStore, IntegratedValuesFromARestoredHistory)
{
    using zv::loudness::integratedFromHistory;

    // Only values below -70 (and non-finite ones): nothing qualifies.
    const auto none = integratedFromHistory ({ { 1, -75, 0, 0 }, { 2, -inf, 0, 0 }, { 3, std::nan (""), 0, 0 } });
    EXPECT_EQ (none.ungated, -inf);
    EXPECT_EQ (none.g10, -inf);
    EXPECT_EQ (none.g8, -inf);
    EXPECT_EQ (integratedFromHistory ({}).g10, -inf);

    // -20, -20, -30 (and -80, ignored): u = 10 log10(0.007) = -21.55; the G10 gate (-31.55)
    // keeps all three, the G8 gate (-29.55) drops -30.
    const auto r = integratedFromHistory ({ { 1, -20, 0, 0 }, { 2, -20, 0, 0 }, { 3, -30, 0, 0 }, { 4, -80, 0, 0 } });
    EXPECT_NEAR (r.ungated, 10.0 * std::log10 (0.007), 1e-9);
    EXPECT_NEAR (r.g10, 10.0 * std::log10 (0.007), 1e-9);
    EXPECT_NEAR (r.g8, -20.0, 1e-9);
}
