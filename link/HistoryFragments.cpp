/*
 * Merges two time-ordered loudness stores into one series of samples and cuts that series into
 * binary packets. The vector from mergeHistories goes to encodeHistoryFragment once per index,
 * from 0 up to the number historyFragmentCount gives. Nothing is remembered between calls, so one
 * burst needs the same vector and burst id for each index; otherwise the count and offsets written
 * into its packets would disagree.
 */
#include "link/HistoryFragments.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zv::link
{
namespace
{
constexpr float absent = std::numeric_limits<float>::quiet_NaN();

void writeU16 (uint8_t* p, uint16_t v) noexcept
{
    p[0] = static_cast<uint8_t> (v & 0xff);
    p[1] = static_cast<uint8_t> (v >> 8);
}

void writeF32 (uint8_t* p, float v) noexcept
{
    std::memcpy (p, &v, sizeof (v));   // little-endian hosts only (see MeterProtocol)
}

float valueOf (const HistoryValue& record, bool included) noexcept
{
    return included && std::isfinite (record.loudness) ? static_cast<float> (record.loudness) : absent;
}
} // namespace

std::vector<HistorySample> mergeHistories (const std::vector<HistoryValue>& shortTerm, const std::vector<HistoryValue>& anchor,
                                           bool includeShortTerm, bool includeAnchor)
{
    std::vector<HistorySample> samples;
    // This is only a starting capacity: when the two stores share few times, the result has more
    // entries than the longer store and the vector grows.
    samples.reserve (std::max (shortTerm.size(), anchor.size()));
    size_t i = 0, j = 0;
    while (i < shortTerm.size() || j < anchor.size())
    {
        HistorySample sample;
        // With short-term times 1, 2 and anchor times 2, 3 the loop yields 1 (short-term only), 2
        // (both) and 3 (anchor only). Both inputs must be sorted by time for this.
        if (i < shortTerm.size() && (j >= anchor.size() || shortTerm[i].time <= anchor[j].time))
        {
            sample.time = static_cast<float> (shortTerm[i].time);
            sample.shortTerm = valueOf (shortTerm[i], includeShortTerm);
            sample.anchor = absent;
            // The times are compared exactly as doubles, so records that differ by a tiny fraction
            // become two samples.
            if (j < anchor.size() && anchor[j].time == shortTerm[i].time)
                sample.anchor = valueOf (anchor[j++], includeAnchor);
            ++i;
        }
        else
        {
            sample.time = static_cast<float> (anchor[j].time);
            sample.shortTerm = absent;
            sample.anchor = valueOf (anchor[j++], includeAnchor);
        }
        if (std::isfinite (sample.shortTerm) || std::isfinite (sample.anchor))
            samples.push_back (sample);
    }
    return samples;
}

int historyFragmentCount (size_t samples) noexcept
{
    // Rounds up in integers: 250 samples give 349 / 100 = 3. Zero samples give 0, raised to 1 so
    // that an empty history still has a packet to send.
    const auto count = (samples + kHistorySamplesPerFragment - 1) / kHistorySamplesPerFragment;
    return static_cast<int> (std::max<size_t> (count, 1));
}

size_t encodeHistoryFragment (uint16_t burstId, int index, const std::vector<HistorySample>& samples, uint8_t flags,
                              uint8_t* out, size_t capacity) noexcept
{
    const int count = historyFragmentCount (samples.size());
    if (index < 0 || index >= count || out == nullptr)
        return 0;
    const size_t first = static_cast<size_t> (index) * kHistorySamplesPerFragment;
    // The inner min keeps the unsigned subtraction from wrapping. For 250 samples and index 2,
    // first is 200, n is 50 and the size is 10 + 12 * 50 = 610 bytes; an empty history gives the
    // bare 10-byte header.
    const size_t n = std::min<size_t> (kHistorySamplesPerFragment, samples.size() - std::min (first, samples.size()));
    const size_t size = kHistoryHeaderSize + kHistorySampleSize * n;
    if (capacity < size)
        return 0;

    out[0] = proto::kHistoryFragmentType;
    writeU16 (out + 1, burstId);
    writeU16 (out + 3, static_cast<uint16_t> (index));
    writeU16 (out + 5, static_cast<uint16_t> (count));
    writeU16 (out + 7, static_cast<uint16_t> (n));
    out[9] = flags;
    for (size_t k = 0; k < n; ++k)
    {
        const auto& s = samples[first + k];
        auto* p = out + kHistoryHeaderSize + kHistorySampleSize * k;
        writeF32 (p, s.time);
        writeF32 (p + 4, s.shortTerm);
        writeF32 (p + 8, s.anchor);
    }
    return size;
}
} // namespace zv::link
