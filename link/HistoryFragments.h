#pragma once

#include "shared/MeterProtocol.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The history burst's packets: the loudness history (short-term and dialogue-anchor values, one
// per second of the host timeline) as a numbered series of HistoryFragmentPackets of at most
// 100 samples each: type 0xD6, burst id, fragment index, fragment count, sample count (u16
// little-endian each), flags, then per sample three little-endian f32: time, short-term, anchor
// (a quiet NaN where a value is absent).
namespace zv::link
{
constexpr size_t kHistoryHeaderSize = 10;
constexpr int kHistorySamplesPerFragment = 100;
constexpr size_t kHistorySampleSize = 12;
constexpr size_t kHistoryFragmentMaxSize = kHistoryHeaderSize + kHistorySampleSize * kHistorySamplesPerFragment;

constexpr uint8_t kHistoryFlagShortTerm = 0x01;
constexpr uint8_t kHistoryFlagAnchor = 0x02;

/** One second of a store: its time and its loudness. */
struct HistoryValue
{
    double time = 0.0;
    double loudness = 0.0;
};

/** One sample of a fragment. */
struct HistorySample
{
    float time = 0.0f;
    float shortTerm = 0.0f;
    float anchor = 0.0f;
};

/** Merges the two time-ordered stores into samples: the earlier record first (the short-term
    one at equal times, consuming an anchor record of the same time); a value is kept only when
    its store is included and the value is finite, else NaN; a sample with no finite value is
    left out. */
std::vector<HistorySample> mergeHistories (const std::vector<HistoryValue>& shortTerm, const std::vector<HistoryValue>& anchor,
                                           bool includeShortTerm, bool includeAnchor);

/** Number of fragments for a sample count: ceil(n / 100), at least 1. */
int historyFragmentCount (size_t samples) noexcept;

/** Writes fragment `index` of a burst: the samples 100 * index .. (at most 100). Returns the
    size (10 + 12 n), or 0 when the index is past the samples or capacity is too small. */
size_t encodeHistoryFragment (uint16_t burstId, int index, const std::vector<HistorySample>& samples, uint8_t flags,
                              uint8_t* out, size_t capacity) noexcept;
} // namespace zv::link
