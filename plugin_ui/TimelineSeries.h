#pragma once

// The loudness series of the dashboard's timeline graph, taken from the per-second history
// stores for a time window: moved in time by the host's alignment offsets, smoothed for the
// "med" and "slow" speeds, reduced to buckets of several seconds for long windows and cached
// so that an unchanged history is not smoothed again. Nothing here draws; the graph paints
// what these functions return.
#include "loudness/LoudnessHistoryStore.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::timeline
{
using Record = zv::loudness::LoudnessHistoryRecord;
using Records = std::vector<Record>;

/** Line speeds of the EBU and dialogue series. */
enum Speed : int
{
    fast = 0,
    med = 1,
    slow = 2
};

/** What a speed does: smoothing time constants (seconds; 0 = none), the history taken before
    the window so the smoother is settled when the window starts, and the column of the
    alignment table it uses. */
struct SpeedSettings
{
    double attack = 0.0;
    double release = 0.0;
    double preroll = 0.0;
    int alignColumn = 1;
};

/** The settings of a speed (0 fast, 1 med, 2 slow); other values are clamped. */
SpeedSettings speedSettings (int speed) noexcept;

/** Shortest bucket, in seconds, that keeps a window of `span` seconds to about one point per
    two pixels of a plot `plotWidth` pixels wide: the first of 1, 2, 5, 10, 30, 60, 120, 300
    not below 2 span / width, else 600. */
double bucketLengthFor (double span, double plotWidth) noexcept;

/** Records are reduced to buckets only when the bucket is longer than one record. */
inline bool bucketingApplies (double bucket) noexcept { return bucket > 1.000000001; }

/** Energy means of the records over buckets of length n aligned to multiples of n, from the
    bucket holding t0 to the bucket holding t1. Each bucket present becomes one record {bucket
    start, energy mean, lowest minimum, highest maximum}; empty buckets are left out. */
Records bucketizeRecords (const Records& records, double t0, double t1, double n);

/** Attack / release smoothing of per-second records on the energy scale. A value below -70
    LUFS (or not finite) holds the last smoothed level; a gap of more than 1.5 s between
    records restarts the smoother at the next value. Records before `cutoff` (when it is not
    negative) feed the smoother but are not returned. */
Records smoothRecords (const Records& records, double attack, double release, double cutoff);

/** The time offsets (seconds) that move each series onto the host's timeline: the profile
    table's row for the host, plus the block-size adjustment. */
struct TimeAlignment
{
    std::array<double, 4> offsets {};

    double offset (int column) const noexcept { return offsets[static_cast<size_t> (column & 3)]; }

    /** Shift of the momentary series and of the EBU series at speed s. */
    double levelShift (int speed) const noexcept { return offset (speedSettings (speed).alignColumn); }

    /** Shift of the dialogue series at speed s. */
    double dialogueShift (int speed) const noexcept { return offset (0) + levelShift (speed); }
};

TimeAlignment timeAlignmentFor (uint8_t hostProfile, bool realtimePlayback, int lastBlockSize) noexcept;

/** The time window of the graph: [tStart, tEnd] in seconds of the host timeline. */
struct TimeWindow
{
    double tStart = 0.0, tEnd = 0.0;
    double span() const noexcept { return tEnd - tStart; }
};

/** The window for a window mode (0 "3 min", 1 "8 min", 2 "50 min", 3 "Auto"), the extent of
    the EBU history and the host position (negative: none). The fixed windows put the position
    (or the end of the history) at 60 % of their length, or start at 0 while that would fall
    before it; "Auto" spans the whole history with a margin, or the last 72 minutes and 48 to
    come when it is longer than two hours. */
TimeWindow timelineWindowFor (const zv::loudness::LoudnessHistoryStore::Extent& extent, int windowMode, double cursorSeconds) noexcept;

/** Time-axis tick step for a span: span / 6 rounded up to 1, 2, 5, 10, 30, 60, 120, 300, 600,
    1800 or 3600 seconds. */
double tickStepFor (double span) noexcept;

/** A tick time as m:ss below an hour and h:mm:ss from an hour on (whole seconds). */
std::string tickLabel (double seconds);

/** What a smoothed series was made from, so that an unchanged history is not smoothed again. */
struct SeriesCache
{
    Records points;
    uint64_t revision = 0;
    double tStart = 0.0, tEnd = 0.0;
    double bucket = 0.0;
    int mode = 1;
    bool valid = false;

    /** How often the points were made (for diagnostics). */
    uint64_t builds = 0;
};

/** A history as the series read it: its revision and a range copy. The stores are wrapped by
    StoreHistory; anything else with the same two operations can stand in for one. */
class HistorySource
{
public:
    virtual ~HistorySource() = default;
    virtual uint64_t revision() const = 0;
    virtual void copyRange (double t0, double t1, Records& out) const = 0;
};

class StoreHistory final : public HistorySource
{
public:
    explicit StoreHistory (const zv::loudness::LoudnessHistoryStore& s) noexcept : store (s) {}
    uint64_t revision() const override { return store.revision(); }
    void copyRange (double t0, double t1, Records& out) const override { store.copyRange (t0, t1, out); }

private:
    const zv::loudness::LoudnessHistoryStore& store;
};

/** The unsmoothed series of a window: the range copied around [tStart - shift, tEnd - shift],
    moved by shift and bucketed when the bucket asks for it. */
Records prepareDirectSeries (const HistorySource& history, double shift, double tStart, double tEnd, double bucket);

/** The smoothed series of a window at speed "med" or "slow", through its cache: the cached
    points when the history's revision, the window, the bucket and the speed are those they
    were made for, else new ones. The revision is read before the range is copied, so a change
    that lands during the copy makes the next call build again. */
const Records& prepareSmoothedSeries (const HistorySource& history, SeriesCache& cache, int speed, double shift,
                                      double tStart, double tEnd, double bucket);

/** The three series of the graph for one paint. */
struct TimelineRequest
{
    double tStart = 0.0, tEnd = 0.0;
    double plotWidth = 0.0;
    int ebuSpeed = Speed::med;
    int dialogueSpeed = Speed::med;
    TimeAlignment alignment;
};

struct TimelineSources
{
    const HistorySource& momentary;
    const HistorySource& ebu;
    const HistorySource& anchor;
};

/** Fills the three series for a window and returns the bucket length they use. The EBU and
    dialogue series of the smoothed speeds go through their caches; every output is a copy the
    caller keeps until the next paint. */
double prepareTimelineSeries (const TimelineSources& sources, const TimelineRequest& request, SeriesCache& ebuCache,
                              SeriesCache& dialogueCache, Records& momentaryOut, Records& ebuOut, Records& dialogueOut);
} // namespace zv::timeline
