#include "loudness/Ebur128State.h"

#include "loudness/KWeighting.h"
#include "loudness/VectorDispatch.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <type_traits>
#include <utility>

namespace zv::loudness
{
namespace
{
constexpr double pi = 3.14159265358979323846;

bool modeHas (int mode, int mask) noexcept { return (mode & mask) == mask; }

// Size from which the ring's lines are asked for before they are written (see
// ebur128FilterFrames): at 48 kHz with a 3 s window, 8 channels and more.
constexpr std::size_t ringPrefetchBytes = std::size_t { 8 } << 20;

// Four floats in one vector register (SSE2 on x86-64, NEON on arm64).
using simd::FloatLanes;
using simd::loadLanes;
using simd::loadVector;

// Calls f (integral_constant<std::size_t, i>) for i = 0 .. N - 1, unrolled, so that arrays
// indexed by i stay in registers.
#define ZV_ALWAYS_INLINE_LAMBDA __attribute__ ((always_inline))
template <typename F, std::size_t... I>
ZV_ALWAYS_INLINE void forEachIndexIn (F&& f, std::index_sequence<I...>) noexcept
{
    (f (std::integral_constant<std::size_t, I> {}), ...);
}
template <std::size_t N, typename F>
ZV_ALWAYS_INLINE void forEachIndex (F&& f) noexcept
{
    forEachIndexIn (f, std::make_index_sequence<N> {});
}

} // namespace

int ebur128DefaultRole (unsigned channels, unsigned index) noexcept
{
    if (channels == 0 || index >= channels)
        return ebur128RoleUnused;
    if (channels == 4)
    {
        constexpr int roles[] = { ebur128RoleLeft, ebur128RoleRight, ebur128RoleLeftSurround, ebur128RoleRightSurround };
        return roles[index];
    }
    if (channels == 5)
    {
        constexpr int roles[] = { ebur128RoleLeft, ebur128RoleRight, ebur128RoleCentre,
                                  ebur128RoleLeftSurround, ebur128RoleRightSurround };
        return roles[index];
    }
    if (channels == 7)
    {
        // 7.0: L R C, side surrounds, rear surrounds.
        constexpr int roles[] = { ebur128RoleLeft, ebur128RoleRight, ebur128RoleCentre,
                                  ebur128RoleLeftSurround, ebur128RoleRightSurround,
                                  ebur128RoleLeftSurround, ebur128RoleRightSurround };
        return roles[index];
    }
    if (channels == 8)
    {
        // 7.1: L R C LFE, side surrounds, rear surrounds.
        constexpr int roles[] = { ebur128RoleLeft, ebur128RoleRight, ebur128RoleCentre, ebur128RoleUnused,
                                  ebur128RoleLeftSurround, ebur128RoleRightSurround,
                                  ebur128RoleLeftSurround, ebur128RoleRightSurround };
        return roles[index];
    }
    switch (index)
    {
        case 0: return ebur128RoleLeft;
        case 1: return ebur128RoleRight;
        case 2: return ebur128RoleCentre;
        case 4: return ebur128RoleLeftSurround;
        case 5: return ebur128RoleRightSurround;
        default: return ebur128RoleUnused;
    }
}

namespace
{
// Fourth-order K-weighting: the shelf times the high-pass with the reference numerator
// 1, -2, 1 (the high-pass stage is not normalised to unity gain).
void designFilter (Ebur128Internal& d, double rate) noexcept
{
    const auto k = designKWeighting (rate);
    const double p0 = k.shelf.b0, p1 = k.shelf.b1, p2 = k.shelf.b2;
    const double q1 = k.shelf.a1, q2 = k.shelf.a2;
    const double r1 = k.highPass.a1, r2 = k.highPass.a2;

    d.filterB[0] = p0;
    d.filterB[1] = p1 - 2.0 * p0;
    d.filterB[2] = p0 - 2.0 * p1 + p2;
    d.filterB[3] = p1 - 2.0 * p2;
    d.filterB[4] = p2;

    d.filterA[0] = 1.0;
    d.filterA[1] = q1 + r1;
    d.filterA[2] = q2 + q1 * r1 + r2;
    d.filterA[3] = q1 * r2 + q2 * r1;
    d.filterA[4] = q2 * r2;
}

// Mean weighted energy of the last n frames (a whole number of 100 ms slots, at most the
// ring) ending at audioDataIndex: per channel the suffix of the oldest slot the window
// reaches into, the whole slots after it and the running sum of the current slot.
double blockEnergy (const Ebur128State& st, std::uint64_t n) noexcept
{
    const auto& d = *st.internal;
    const std::size_t channels = st.channels;
    const std::uint64_t s100 = d.samplesIn100ms;
    const std::uint64_t slots = d.audioDataFrames / s100;
    const std::uint64_t span = n / s100; // slots the window covers
    const std::uint64_t endFrame = d.audioDataIndex / channels;
    const std::uint64_t current = endFrame / s100;
    const std::uint64_t offset = endFrame % s100;
    const std::uint64_t oldest = (current + slots - span) % slots;

    // Per channel in the order above; the channels side by side, slot after slot.
    double e[ebur128MaxChannels];
    const double* suffix = d.audioData.data() + (oldest * s100 + offset) * channels;
    const double* tail = d.subTail.data() + (oldest * d.subBlocksPerSlot + offset / Ebur128Internal::subBlockFrames) * channels;
    for (std::size_t c = 0; c < channels; ++c)
        e[c] = suffix[c] + tail[c];
    std::uint64_t k = oldest;
    for (std::uint64_t i = 1; i < span; ++i)
    {
        if (++k == slots)
            k = 0;
        const double* slot = d.slotEnergy.data() + k * channels;
        for (std::size_t c = 0; c < channels; ++c)
            e[c] += slot[c];
    }
    if (offset != 0)
        for (std::size_t c = 0; c < channels; ++c)
            e[c] += d.slotPartial[c];

    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c)
    {
        const double weight = ebur128RoleWeight (d.channelRoles[c]);
        if (weight != 0.0)
            sum += e[c] * weight;
    }
    return sum / static_cast<double> (n);
}

struct FilterCoefficients
{
    double b[5];
    double a[5];
};

// Two doubles in one vector register: the K-weighting runs two channels side by side.
typedef double DoubleLanes __attribute__ ((vector_size (16)));

// sizeof (V) / sizeof (double) consecutive floats, widened (exactly) to doubles. (Written
// lane by lane from one load: GCC turns that into one conversion, __builtin_convertvector
// into two halves.)
template <typename V>
ZV_ALWAYS_INLINE V loadWidened (const float* p) noexcept
{
    constexpr std::size_t lanes = sizeof (V) / sizeof (double);
    if constexpr (lanes == 1)
    {
        return static_cast<double> (*p);
    }
    else if constexpr (lanes == 2)
    {
        return V { static_cast<double> (p[0]), static_cast<double> (p[1]) };
    }
    else
    {
        static_assert (lanes == 4, "one, two or four lanes");
        const FloatLanes x = loadLanes (p);
        return V { static_cast<double> (x[0]), static_cast<double> (x[1]), static_cast<double> (x[2]),
                   static_cast<double> (x[3]) };
    }
}

// One channel's (or, with V a vector, a few channels') filter step: m0 from the input and the
// memories, the output from m0 and the memories, the memories shifted. Written so that only
// the last term of m0 waits for the previous frame's m0 (m1 now).
//
// Unfused (the baseline and AVX copies): every product rounded, then summed in this order.
// Fused (the copies for processors with fused multiply-add, compiled so that the compiler
// fuses each product with the sum it goes into): the output's terms are taken the other way
// round, so that the product with m0 comes last there too. Each step rounds once rather
// than twice, and the recursion carries that along: see VectorDispatch.h for how far the
// results move.
template <bool Fused, typename V>
ZV_ALWAYS_INLINE V kWeightStep (const V (&a)[5], const V (&b)[5], V x, V& m1, V& m2, V& m3, V& m4) noexcept
{
    V m0, y;
    if constexpr (Fused)
    {
        m0 = x - a[4] * m4 - a[3] * m3 - a[2] * m2 - a[1] * m1;
        y = b[4] * m4 + b[3] * m3 + b[2] * m2 + b[1] * m1 + b[0] * m0;
    }
    else
    {
        m0 = ((x - a[4] * m4) - a[3] * m3 - a[2] * m2) - a[1] * m1;
        y = b[0] * m0 + b[1] * m1 + b[2] * m2 + b[3] * m3 + b[4] * m4;
    }
    m4 = m3;
    m3 = m2;
    m2 = m1;
    m1 = m0;
    return y * y;
}

// K-weights channels [c, ...) of `frames` interleaved frames while G vectors V of channels
// fit: writes each channel's squared output into the ring (same layout as the input) and
// adds it to the slot's running sum. The filter memories and running sums of the G vectors
// stay in registers over the run. Returns the first channel not done.
template <typename V, int G, bool Fused>
ZV_ALWAYS_INLINE std::size_t kWeightGroups (const FilterCoefficients& k, const float* __restrict in,
                                            double* __restrict out, double* __restrict state,
                                            double* __restrict partial, std::size_t channels, std::size_t frames,
                                            std::size_t c) noexcept
{
    constexpr std::size_t lanes = sizeof (V) / sizeof (double);
    constexpr std::size_t width = lanes * G;
    if (c + width > channels)
        return c;
    V a[5], b[5];
    for (int i = 0; i < 5; ++i)
    {
        a[i] = V {} + k.a[i];
        b[i] = V {} + k.b[i];
    }
    double* const s1 = state + channels;
    double* const s2 = s1 + channels;
    double* const s3 = s2 + channels;
    double* const s4 = s3 + channels;
    for (; c + width <= channels; c += width)
    {
        V m1[G], m2[G], m3[G], m4[G], p[G];
        forEachIndex<G> ([&] (auto g) ZV_ALWAYS_INLINE_LAMBDA {
            std::memcpy (&m1[g], s1 + c + lanes * g, sizeof (V));
            std::memcpy (&m2[g], s2 + c + lanes * g, sizeof (V));
            std::memcpy (&m3[g], s3 + c + lanes * g, sizeof (V));
            std::memcpy (&m4[g], s4 + c + lanes * g, sizeof (V));
            std::memcpy (&p[g], partial + c + lanes * g, sizeof (V));
        });
        const float* x = in + c;
        double* y = out + c;
        for (std::size_t f = 0; f < frames; ++f, x += channels, y += channels)
        {
            forEachIndex<G> ([&] (auto g) ZV_ALWAYS_INLINE_LAMBDA {
                const V sq = kWeightStep<Fused> (a, b, loadWidened<V> (x + lanes * g), m1[g], m2[g], m3[g], m4[g]);
                std::memcpy (y + lanes * g, &sq, sizeof (sq));
                p[g] += sq;
            });
        }
        forEachIndex<G> ([&] (auto g) ZV_ALWAYS_INLINE_LAMBDA {
            std::memcpy (s1 + c + lanes * g, &m1[g], sizeof (V));
            std::memcpy (s2 + c + lanes * g, &m2[g], sizeof (V));
            std::memcpy (s3 + c + lanes * g, &m3[g], sizeof (V));
            std::memcpy (s4 + c + lanes * g, &m4[g], sizeof (V));
            std::memcpy (partial + c + lanes * g, &p[g], sizeof (V));
        });
    }
    return c;
}

// The K-weighting of a run of frames over all channels: G vectors V of channels at a time,
// then one, then (V being four wide) two channels, and the rest one by one.
template <typename V, int G, bool Fused>
ZV_ALWAYS_INLINE void kWeightRunIn (const FilterCoefficients& k, const float* in, double* out, double* state,
                                    double* partial, std::size_t channels, std::size_t frames) noexcept
{
    std::size_t c = kWeightGroups<V, G, Fused> (k, in, out, state, partial, channels, frames, 0);
    if constexpr (G > 1)
        c = kWeightGroups<V, 1, Fused> (k, in, out, state, partial, channels, frames, c);
    if constexpr (sizeof (V) > sizeof (DoubleLanes))
        c = kWeightGroups<DoubleLanes, 1, Fused> (k, in, out, state, partial, channels, frames, c);
    kWeightGroups<double, 1, Fused> (k, in, out, state, partial, channels, frames, c);
}

// Two channels to a (SSE2 or NEON) vector, four at a time.
void kWeightRunBaseline (const FilterCoefficients& k, const float* in, double* out, double* state, double* partial,
                         std::size_t channels, std::size_t frames) noexcept
{
    kWeightRunIn<DoubleLanes, 2, false> (k, in, out, state, partial, channels, frames);
}

#if ZV_SIMD_AVX_CLONES
ZV_TARGET_AVX void kWeightRunAvx (const FilterCoefficients& k, const float* in, double* out, double* state,
                                  double* partial, std::size_t channels, std::size_t frames) noexcept
{
    kWeightRunIn<zv::simd::Doubles4, 2, false> (k, in, out, state, partial, channels, frames);
}

// Fused: about half the operations of the AVX copy. (An AVX-512 copy, eight channels to a
// vector, took a third less time itself on a Xeon with AVX-512 but slowed the code around it
// by more: the core runs 512-bit code, and for a while after it everything, at a lower clock.)
ZV_TARGET_AVX2_FMA void kWeightRunFma (const FilterCoefficients& k, const float* in, double* out, double* state,
                                       double* partial, std::size_t channels, std::size_t frames) noexcept
{
    kWeightRunIn<zv::simd::Doubles4, 2, true> (k, in, out, state, partial, channels, frames);
}
#endif

void kWeightRun (const FilterCoefficients& k, const float* in, double* out, double* state, double* partial,
                 std::size_t channels, std::size_t frames) noexcept
{
#if ZV_SIMD_AVX_CLONES
    if (zv::simd::useFma())
        return kWeightRunFma (k, in, out, state, partial, channels, frames);
    if (zv::simd::useAvx())
        return kWeightRunAvx (k, in, out, state, partial, channels, frames);
#endif
    kWeightRunBaseline (k, in, out, state, partial, channels, frames);
}

// Suffix sums of `frames` frames, newest frame first, for the channels from c0 on in G
// vectors V, held in registers; their totals into total. Returns the next channel.
template <typename V, int G>
ZV_ALWAYS_INLINE std::size_t suffixSums (double* block, std::size_t frames, std::size_t channels, std::size_t c0,
                                         double* total) noexcept
{
    constexpr std::size_t lanes = sizeof (V) / sizeof (double);
    V sum[G] {};
    for (std::size_t i = frames; i-- > 0;)
    {
        double* frame = block + i * channels + c0;
        forEachIndex<G> ([&] (auto g) ZV_ALWAYS_INLINE_LAMBDA {
            V v;
            std::memcpy (&v, frame + lanes * g, sizeof (v));
            sum[g] += v;
            std::memcpy (frame + lanes * g, &sum[g], sizeof (v));
        });
    }
    forEachIndex<G> ([&] (auto g) ZV_ALWAYS_INLINE_LAMBDA { std::memcpy (total + c0 + lanes * g, &sum[g], sizeof (V)); });
    return c0 + lanes * G;
}

// Suffix sums of the sub-block's frames for every channel: sixteen, eight, four and two
// channels at a time (vectors V of four or two channels), then one. Every copy does the same
// additions per channel in the same order, so all give the same sums.
template <typename V>
ZV_ALWAYS_INLINE void subBlockSumsIn (double* block, std::size_t frames, std::size_t channels, double* total) noexcept
{
    constexpr std::size_t lanes = sizeof (V) / sizeof (double);
    std::size_t c = 0;
    while (c + 16 <= channels)
        c = suffixSums<V, 16 / lanes> (block, frames, channels, c, total);
    if (c + 8 <= channels)
        c = suffixSums<V, 8 / lanes> (block, frames, channels, c, total);
    if (c + 4 <= channels)
        c = suffixSums<V, 4 / lanes> (block, frames, channels, c, total);
    if (c + 2 <= channels)
        c = suffixSums<DoubleLanes, 1> (block, frames, channels, c, total);
    if (c < channels)
        suffixSums<double, 1> (block, frames, channels, c, total);
}

void subBlockSumsBaseline (double* block, std::size_t frames, std::size_t channels, double* total) noexcept
{
    subBlockSumsIn<DoubleLanes> (block, frames, channels, total);
}

#if ZV_SIMD_AVX_CLONES
ZV_TARGET_AVX void subBlockSumsAvx (double* block, std::size_t frames, std::size_t channels, double* total) noexcept
{
    subBlockSumsIn<zv::simd::Doubles4> (block, frames, channels, total);
}
#endif

// Closes sub-block j of slot k (its frames written): squares become suffix sums within it
// and its energy goes to subTotals.
void completeSubBlock (Ebur128State& st, std::uint64_t k, std::uint64_t j) noexcept
{
    auto& d = *st.internal;
    const std::size_t channels = st.channels;
    const std::uint64_t s100 = d.samplesIn100ms;
    const std::uint64_t first = j * Ebur128Internal::subBlockFrames;
    const std::size_t frames = static_cast<std::size_t> (std::min (s100, first + Ebur128Internal::subBlockFrames) - first);
    double* block = d.audioData.data() + (k * s100 + first) * channels;
    double* total = d.subTotals.data() + j * channels;
#if ZV_SIMD_AVX_CLONES
    if (zv::simd::useAvx())
        return subBlockSumsAvx (block, frames, channels, total);
#endif
    subBlockSumsBaseline (block, frames, channels, total);
}

// Closes slot k (all its sub-blocks closed): the tails of its sub-blocks and its energy.
void completeSlot (Ebur128State& st, std::uint64_t k) noexcept
{
    auto& d = *st.internal;
    const std::size_t channels = st.channels;
    const std::uint64_t subs = d.subBlocksPerSlot;
    double* tail = d.subTail.data() + k * subs * channels;
    double* total = d.slotEnergy.data() + k * channels;
    for (std::size_t c = 0; c < channels; ++c)
    {
        double after = 0.0;
        for (std::uint64_t j = subs; j-- > 0;)
        {
            tail[j * channels + c] = after;
            after += d.subTotals[j * channels + c];
        }
        total[c] = after;
    }
    std::fill (d.slotPartial.begin(), d.slotPartial.end(), 0.0);
}

bool validState (const Ebur128State* st) noexcept { return st != nullptr && st->internal != nullptr; }

std::size_t entriesForSeconds (double seconds, double blockSeconds) noexcept
{
    if (! (seconds > 0.0))
        return 0;
    const double n = std::ceil (seconds / blockSeconds);
    return n > 1e9 ? static_cast<std::size_t> (1e9) : static_cast<std::size_t> (n);
}
} // namespace

//==============================================================================
double ebur128RoleWeight (int role) noexcept
{
    switch (role)
    {
        case ebur128RoleUnused: return 0.0;
        case ebur128RoleLeftSurround:
        case ebur128RoleRightSurround:
        case ebur128RoleSideLeft60:
        case ebur128RoleSideRight60:
        case ebur128RoleSideLeft90:
        case ebur128RoleSideRight90: return 1.41;
        case ebur128RoleDualMono: return 2.0;
        default: return role < 0 ? 0.0 : 1.0;
    }
}

double ebur128EnergyToLoudness (double energy) noexcept
{
    if (! (energy > 0.0))
        return -std::numeric_limits<double>::infinity();
    return std::log (energy) * 4.3429448190325175 - 0.691;
}

//==============================================================================
GatingBlockQueue::~GatingBlockQueue()
{
    for (auto* c : chunks)
        delete[] c;
}

bool GatingBlockQueue::addChunk() noexcept
{
    auto* chunk = new (std::nothrow) GatingBlockEntry[chunkEntries];
    if (chunk == nullptr)
        return false;
    try
    {
        chunks.push_back (chunk);
    }
    catch (...)
    {
        delete[] chunk;
        return false;
    }
    return true;
}

bool GatingBlockQueue::reserve (std::size_t entries) noexcept
{
    // Room for the chunk pointers themselves first, so that adding a chunk later only
    // allocates the chunk.
    const std::size_t wantedChunks = (head + entries + chunkEntries - 1) / chunkEntries;
    try
    {
        chunks.reserve (std::max<std::size_t> (wantedChunks * 2, 64));
    }
    catch (...)
    {
        return false;
    }
    while (chunks.size() < wantedChunks)
        if (! addChunk())
            return false;
    return true;
}

void GatingBlockQueue::setMaxEntries (std::uint64_t maxEntries) noexcept
{
    limit = maxEntries == 0 ? 1 : maxEntries;
    // Room for every chunk pointer the bound can need, so that adding a chunk later only
    // allocates the chunk itself.
    const auto boundChunks = static_cast<std::size_t> (std::min<std::uint64_t> (limit / chunkEntries + 2, 1u << 20));
    try
    {
        chunks.reserve (boundChunks);
    }
    catch (...)
    {
    }
    while (count > limit)
        dropOldest();
}

void GatingBlockQueue::dropOldest() noexcept
{
    ++head;
    --count;
    if (head == chunkEntries)
    {
        // The first chunk is empty: it moves to the end, to be filled again.
        std::rotate (chunks.begin(), chunks.begin() + 1, chunks.end());
        head = 0;
    }
}

bool GatingBlockQueue::append (double energy, double startTime) noexcept
{
    if (count > 0 && count >= limit)
        dropOldest(); // full: the oldest entry goes
    if (head + count >= chunks.size() * chunkEntries && ! addChunk())
        return false;

    auto& e = slot (count);
    e.energy = energy;
    e.startTime = startTime;
    ++count;
    ++appended;
    return true;
}

std::size_t GatingBlockQueue::eraseStartingIn (double t0, double t1, std::size_t keepNewest) noexcept
{
    const std::size_t searched = count - std::min (count, keepNewest);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < searched; ++i)
    {
        const auto e = slot (i);
        const bool erase = e.startTime != -1.0 && t0 <= e.startTime && e.startTime < t1;
        if (! erase)
        {
            if (kept != i)
                slot (kept) = e;
            ++kept;
        }
    }
    const std::size_t removed = searched - kept;
    if (removed > 0)
        for (std::size_t i = searched; i < count; ++i)
            slot (i - removed) = slot (i);
    count -= removed;
    return removed;
}

//==============================================================================
void TimelinePasses::setUp (double secondsPerFrame, double reachBeforeSeconds) noexcept
{
    halfFrame = 0.5 * secondsPerFrame;
    reachBefore = reachBeforeSeconds;
    clear();
}

void TimelinePasses::clear() noexcept
{
    passOpen = false;
    start = fedEnd = -1.0;
    earlierFirst = std::numeric_limits<double>::infinity();
    earlierLast = -std::numeric_limits<double>::infinity();
}

void TimelinePasses::close() noexcept
{
    if (! passOpen)
        return;
    // Every block the pass stored starts in [start - reachBefore, end of what it was fed].
    earlierFirst = std::min (earlierFirst, start - reachBefore);
    earlierLast = std::max (earlierLast, fedEnd);
    passOpen = false;
}

void TimelinePasses::chunkStarts (double t, const std::uint64_t* appended, int queues) noexcept
{
    if (t < 0.0)
    {
        close();
        return;
    }
    if (passOpen && std::abs (t - fedEnd) <= continuityTolerance)
        return;

    close();
    passOpen = true;
    start = fedEnd = t;
    for (int q = 0; q < std::min (queues, maxQueues); ++q)
    {
        marks[q] = appended[q];
        erasedUpTo[q] = -std::numeric_limits<double>::infinity();
    }
}

std::size_t TimelinePasses::eraseReplaced (GatingBlockQueue& queue, int q, double blockSeconds, double measuredEnd) noexcept
{
    if (! passOpen || q < 0 || q >= maxQueues)
        return 0;

    // Start times s with start <= s and s + blockSeconds <= measuredEnd, each bound widened by
    // half a frame: the same instant computed along two passes differs only by rounding.
    const double from = std::max (start - halfFrame, erasedUpTo[q]);
    const double to = measuredEnd - blockSeconds + halfFrame;
    if (! (to > from))
        return 0;
    erasedUpTo[q] = to; // earlier passes are closed: nothing of theirs can appear below this later
    if (to <= earlierFirst || from > earlierLast)
        return 0;

    const auto ownBlocks = queue.appendedCount() - marks[q];
    return queue.eraseStartingIn (from, to, static_cast<std::size_t> (std::min<std::uint64_t> (ownBlocks, queue.size())));
}

//==============================================================================
bool TruePeakInterpolator::init (unsigned factorToUse, unsigned channelCount) noexcept
{
    factor = factorToUse;
    taps = 49;
    channels = channelCount;
    delay = (taps + factor - 1) / factor;

    try
    {
        phases.assign (factor, Phase {});
        // (Padded by a vector: the scan of the last channel's history reads a whole one.)
        history.assign (static_cast<std::size_t> (channels) * (delay - 1) + 8, 0.0f);
        work.assign (static_cast<std::size_t> (channels) * (delay - 1 + chunkFrames + rowPadding), 0.0f);
    }
    catch (...)
    {
        return false;
    }

    for (unsigned j = 0; j < taps; ++j)
    {
        const double m = static_cast<double> (j) - static_cast<double> (taps - 1) / 2.0;
        double c = 1.0;
        if (std::abs (m) > 1e-6)
        {
            const double x = m * pi / static_cast<double> (factor);
            c = std::sin (x) / x;
        }
        c *= 0.5 - 0.5 * std::cos (static_cast<double> (j) * 0.1308996938995747); // Hann over 48 intervals
        if (std::abs (c) > 1e-6)
        {
            auto& ph = phases[j % factor];
            ph.index[ph.count] = j / factor;
            ph.coeff[ph.count] = c;
            ++ph.count;
        }
    }

    try
    {
        for (auto& ph : phases)
        {
            if (ph.count == 0)
                continue;
            ph.first = ph.index[0];
            ph.dense.assign (ph.index[ph.count - 1] - ph.first + 1, 0.0f);
            for (unsigned t = 0; t < ph.count; ++t)
                ph.dense[ph.index[t] - ph.first] = static_cast<float> (ph.coeff[t]);
        }

        // A phase that is the input itself needs no sums; the others go three to a pass.
        groups.clear();
        unitPhaseDelays.clear();
        std::vector<const Phase*> pending;
        const auto flush = [this, &pending] {
            if (pending.empty())
                return;
            PhaseGroup g;
            g.phaseCount = static_cast<unsigned> (pending.size());
            g.first = pending.front()->first;
            unsigned last = 0;
            for (const auto* ph : pending)
            {
                g.first = std::min (g.first, ph->first);
                last = std::max (last, ph->first + static_cast<unsigned> (ph->dense.size()) - 1);
            }
            g.taps = last - g.first + 1;
            g.coeff.assign (static_cast<std::size_t> (g.taps) * g.phaseCount * 8, 0.0f);
            for (unsigned p = 0; p < g.phaseCount; ++p)
                for (std::size_t t = 0; t < pending[p]->dense.size(); ++t)
                    for (std::size_t l = 0; l < 8; ++l)
                        g.coeff[(p * g.taps + pending[p]->first - g.first + t) * 8 + l] = pending[p]->dense[t];
            groups.push_back (std::move (g));
            pending.clear();
        };
        gainBound = 1.0;
        for (const auto& ph : phases)
        {
            double gain = 0.0;
            for (const float h : ph.dense)
                gain += std::abs (static_cast<double> (h));
            gainBound = std::max (gainBound, gain);
        }
        // The float sums of at most 49 products (fused or not) stay within a relative 1e-5 of
        // the exact sum.
        gainBound *= 1.001;

        for (const auto& ph : phases)
        {
            if (ph.count == 0)
                continue;
            if (ph.dense.size() == 1 && ph.dense[0] == 1.0f)
                unitPhaseDelays.push_back (ph.first);
            else
                pending.push_back (&ph);
            if (pending.size() == maxGroupPhases)
                flush();
        }
        flush();
    }
    catch (...)
    {
        return false;
    }
    return true;
}

void TruePeakInterpolator::reset() noexcept
{
    std::fill (history.begin(), history.end(), 0.0f);
}

namespace
{
// Lines of memory written soon, asked for a few at a time while the true-peak filter
// computes. (A core has only about ten misses to memory going at once: asked for all at
// once, or only when they are written, most of them wait.)
struct LinePrefetch
{
    const char* next = nullptr;
    std::size_t lines = 0;
    std::size_t budget = 0; // lines to ask for while the current channel is computed

    static LinePrefetch of (const void* begin, std::size_t bytes) noexcept
    {
        const auto first = reinterpret_cast<std::uintptr_t> (begin) & ~std::uintptr_t { 63 };
        const auto end = reinterpret_cast<std::uintptr_t> (begin) + bytes;
        return { reinterpret_cast<const char*> (first), bytes == 0 ? 0 : static_cast<std::size_t> ((end - first + 63) / 64) };
    }

    ZV_ALWAYS_INLINE void issue (std::size_t n) noexcept
    {
        n = std::min ({ n, budget, lines });
        for (std::size_t l = 0; l < n; ++l)
            __builtin_prefetch (next + 64 * l, 1, 2);
        next += 64 * n;
        lines -= n;
        budget -= n;
    }
};

// The true-peak code runs on vectors of F floats: four (one SSE2 or NEON register) in the
// baseline copy, eight (one AVX register) in the copy for AVX2.
using zv::simd::Floats8;
typedef std::int32_t Ints4 __attribute__ ((vector_size (16)));
typedef std::int32_t Ints8 __attribute__ ((vector_size (32)));
template <typename F>
using IntsFor = std::conditional_t<sizeof (F) == 16, Ints4, Ints8>;
template <typename F>
constexpr std::size_t floatLanes = sizeof (F) / sizeof (float);


template <typename F>
ZV_ALWAYS_INLINE F magnitudes (F u) noexcept
{
    IntsFor<F> bits;
    std::memcpy (&bits, &u, sizeof (bits));
    bits &= 0x7fffffff;
    std::memcpy (&u, &bits, sizeof (u));
    return u;
}

// Raises m to u lane by lane; a NaN in u leaves m as it was.
template <typename F>
ZV_ALWAYS_INLINE F raise (F m, F u) noexcept
{
    return m < u ? u : m;
}

// The largest lane of a vector without NaNs (by halving).
template <typename F>
ZV_ALWAYS_INLINE float largestLane (F u) noexcept
{
    if constexpr (floatLanes<F> == 8)
    {
        u = raise (u, __builtin_shufflevector (u, u, 4, 5, 6, 7, 0, 1, 2, 3));
        u = raise (u, __builtin_shufflevector (u, u, 2, 3, 0, 1, 6, 7, 4, 5));
        u = raise (u, __builtin_shufflevector (u, u, 1, 0, 3, 2, 5, 4, 7, 6));
    }
    else
    {
        u = raise (u, __builtin_shufflevector (u, u, 2, 3, 0, 1));
        u = raise (u, __builtin_shufflevector (u, u, 1, 0, 3, 2));
    }
    return u[0];
}

// u with the lanes outside `inside` (lanes whose mask is 0) zeroed.
template <typename F>
ZV_ALWAYS_INLINE F onlyInside (F u, IntsFor<F> inside) noexcept
{
    IntsFor<F> bits;
    std::memcpy (&bits, &u, sizeof (bits));
    bits &= inside;
    std::memcpy (&u, &bits, sizeof (u));
    return u;
}

// A mask of the lanes below `count`.
template <typename F>
ZV_ALWAYS_INLINE IntsFor<F> lanesBelow (std::size_t count) noexcept
{
    IntsFor<F> lane {};
    for (std::size_t l = 0; l < floatLanes<F>; ++l)
        lane[l] = static_cast<std::int32_t> (l);
    return lane < static_cast<std::int32_t> (count);
}

// The largest magnitude of x[0, n); NaNs are passed over. Reads on to the end of the vector
// that x + n falls in (the rows of `work` have room after every stretch read here).
template <typename F>
ZV_ALWAYS_INLINE float largestMagnitude (const float* x, std::size_t n) noexcept
{
    // Two vectors of maxima, so that consecutive comparisons do not wait on each other.
    constexpr std::size_t lanes = floatLanes<F>;
    F a {}, b {};
    std::size_t i = 0;
    for (; i + 2 * lanes <= n; i += 2 * lanes)
    {
        a = raise (a, magnitudes (loadVector<F> (x + i)));
        b = raise (b, magnitudes (loadVector<F> (x + i + lanes)));
    }
    if (i + lanes <= n)
    {
        a = raise (a, magnitudes (loadVector<F> (x + i)));
        i += lanes;
    }
    if (i < n)
        b = raise (b, onlyInside (magnitudes (loadVector<F> (x + i)), lanesBelow<F> (n - i)));
    return largestLane (raise (a, b));
}

// The largest magnitude of the outputs of P phases over frames [0, n) of a channel: output
// frame i of phase p is the sum over t of coeff[p][t] x[i - t], x pointing at the channel's
// sample of frame 0 minus the group's first delay. Consecutive frames go in the lanes of a
// vector F and V vectors to a block: each tap then feeds P V independent sums from V loads
// (with fused multiply-add, whose result waits four cycles, two a cycle need eight or more
// sums going). A block whose inputs are too small for any of its outputs to pass `reached`
// (the largest input magnitude times `gain`) is not computed; the result then only counts
// where it passes. Every output is the same sum in the same order whatever F and V are.
template <typename F, unsigned P, unsigned V>
ZV_ALWAYS_INLINE float groupPeakIn (const TruePeakInterpolator::PhaseGroup& g, const float* x, std::size_t n,
                                    double gain, double reached, LinePrefetch& prefetch) noexcept
{
    constexpr std::size_t lanes = floatLanes<F>;
    constexpr std::size_t blockFrames = lanes * V;
    static_assert (TruePeakInterpolator::chunkFrames % blockFrames == 0, "whole blocks per chunk");
    const std::size_t taps = g.taps;
    const float* const h = g.coeff.data();
    // The inputs a block reads: taps - 1 before its first frame up to its last, in whole
    // vectors (the rows are padded for the overshoot).
    const std::size_t windowVectors = (taps - 1 + blockFrames + lanes - 1) / lanes;
    // The caller's prefetches for this channel, spread over the blocks: in flight while
    // the filter computes, few at a time.
    const std::size_t blocks = (n + blockFrames - 1) / blockFrames;
    const std::size_t prefetchPerBlock = (prefetch.budget + blocks - 1) / blocks;
    float result = 0.0f;
    for (std::size_t i = 0; i < n; i += blockFrames)
    {
        prefetch.issue (prefetchPerBlock);
        const float* xi = x + i;
        F window {};
        for (std::size_t w = 0; w < windowVectors; ++w)
            window = raise (window, magnitudes (loadVector<F> (xi - (taps - 1) + lanes * w)));
        if (static_cast<double> (largestLane (window)) * gain <= reached)
            continue;

        F acc[P][V] {};
        for (std::size_t t = 0; t < taps; ++t)
        {
            F ht[P];
            for (unsigned p = 0; p < P; ++p)
                ht[p] = loadVector<F> (h + (p * taps + t) * 8);
            for (unsigned v = 0; v < V; ++v)
            {
                const F in = loadVector<F> (xi - t + lanes * v);
                for (unsigned p = 0; p < P; ++p)
                    acc[p][v] += ht[p] * in;
            }
        }
        F peak {};
        if (i + blockFrames <= n)
        {
            for (unsigned p = 0; p < P; ++p)
                for (unsigned v = 0; v < V; ++v)
                    peak = raise (peak, magnitudes (acc[p][v]));
        }
        else
        {
            // The last, partial block: only its frames of this chunk count.
            for (unsigned v = 0; v < V; ++v)
            {
                if (i + lanes * v >= n)
                    break;
                const auto inside = lanesBelow<F> (n - i - lanes * v);
                for (unsigned p = 0; p < P; ++p)
                    peak = raise (peak, onlyInside (magnitudes (acc[p][v]), inside));
            }
        }
        const float blockPeak = largestLane (peak);
        result = result < blockPeak ? blockPeak : result;
        reached = std::max (reached, static_cast<double> (blockPeak));
    }
    return result;
}

template <typename F, unsigned V>
ZV_ALWAYS_INLINE float groupPeakOf (const TruePeakInterpolator::PhaseGroup& g, const float* x, std::size_t n, double gain,
                                    double reached, LinePrefetch& prefetch) noexcept
{
    return g.phaseCount == 3 ? groupPeakIn<F, 3, V> (g, x, n, gain, reached, prefetch)
         : g.phaseCount == 2 ? groupPeakIn<F, 2, V> (g, x, n, gain, reached, prefetch)
                             : groupPeakIn<F, 1, V> (g, x, n, gain, reached, prefetch);
}

// Frames [0, n) of channels [c0, c0 + 4) of interleaved src into four rows (rows[j] for
// channel c0 + j): a 4 x 4 transposition of four frames at a time, or with F of eight floats
// two side by side (eight frames, frame k and k + 4 in the halves of a vector).
template <typename F>
ZV_ALWAYS_INLINE void gatherFour (const float* src, std::size_t channels, std::size_t c0, std::size_t n,
                                  float* const rows[4]) noexcept
{
    constexpr std::size_t lanes = floatLanes<F>;
    std::size_t f = 0;
    for (; f + lanes <= n; f += lanes)
    {
        const float* in = src + f * channels + c0;
        F a[4];
        for (std::size_t k = 0; k < 4; ++k)
        {
            if constexpr (lanes == 8)
                a[k] = __builtin_shufflevector (loadLanes (in + k * channels), loadLanes (in + (k + 4) * channels), 0, 1,
                                                2, 3, 4, 5, 6, 7);
            else
                a[k] = loadLanes (in + k * channels);
        }
        F r[4];
        if constexpr (lanes == 8)
        {
            const F t0 = __builtin_shufflevector (a[0], a[1], 0, 8, 1, 9, 4, 12, 5, 13);
            const F t1 = __builtin_shufflevector (a[0], a[1], 2, 10, 3, 11, 6, 14, 7, 15);
            const F t2 = __builtin_shufflevector (a[2], a[3], 0, 8, 1, 9, 4, 12, 5, 13);
            const F t3 = __builtin_shufflevector (a[2], a[3], 2, 10, 3, 11, 6, 14, 7, 15);
            r[0] = __builtin_shufflevector (t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
            r[1] = __builtin_shufflevector (t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
            r[2] = __builtin_shufflevector (t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
            r[3] = __builtin_shufflevector (t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
        }
        else
        {
            const F t0 = __builtin_shufflevector (a[0], a[1], 0, 4, 1, 5), t1 = __builtin_shufflevector (a[0], a[1], 2, 6, 3, 7);
            const F t2 = __builtin_shufflevector (a[2], a[3], 0, 4, 1, 5), t3 = __builtin_shufflevector (a[2], a[3], 2, 6, 3, 7);
            r[0] = __builtin_shufflevector (t0, t2, 0, 1, 4, 5);
            r[1] = __builtin_shufflevector (t0, t2, 2, 3, 6, 7);
            r[2] = __builtin_shufflevector (t1, t3, 0, 1, 4, 5);
            r[3] = __builtin_shufflevector (t1, t3, 2, 3, 6, 7);
        }
        forEachIndex<4> ([&] (auto j) ZV_ALWAYS_INLINE_LAMBDA { std::memcpy (rows[j] + f, &r[j], sizeof (F)); });
    }
    for (; f < n; ++f)
        for (std::size_t j = 0; j < 4; ++j)
            rows[j][f] = src[f * channels + c0 + j];
}

// Frames [0, n) of stereo src into two rows, a vector of frames at a time.
template <typename F>
ZV_ALWAYS_INLINE void gatherTwo (const float* src, std::size_t n, float* left, float* right) noexcept
{
    constexpr std::size_t lanes = floatLanes<F>;
    std::size_t f = 0;
    for (; f + lanes <= n; f += lanes)
    {
        const F a = loadVector<F> (src + 2 * f), b = loadVector<F> (src + 2 * f + lanes);
        F l, r;
        if constexpr (lanes == 8)
        {
            l = __builtin_shufflevector (a, b, 0, 2, 4, 6, 8, 10, 12, 14);
            r = __builtin_shufflevector (a, b, 1, 3, 5, 7, 9, 11, 13, 15);
        }
        else
        {
            l = __builtin_shufflevector (a, b, 0, 2, 4, 6);
            r = __builtin_shufflevector (a, b, 1, 3, 5, 7);
        }
        std::memcpy (left + f, &l, sizeof (l));
        std::memcpy (right + f, &r, sizeof (r));
    }
    for (; f < n; ++f)
    {
        left[f] = src[2 * f];
        right[f] = src[2 * f + 1];
    }
}

// Raises peak[c] to the largest magnitude of channel c over frames [0, n) of interleaved src
// (NaNs passed over). The frames go through in runs that fill whole vectors, lcm (channels,
// lanes) floats, so that every lane stays with one channel; V is the run's vector count when
// known at compile time (0: read from `vectors`).
template <typename F, std::size_t V>
ZV_ALWAYS_INLINE void channelPeaksIn (const float* src, std::size_t channels, std::size_t n, std::size_t framesPerRun,
                                      std::size_t vectors, float* peak) noexcept
{
    constexpr std::size_t lanes = floatLanes<F>;
    const std::size_t count = V != 0 ? V : vectors;
    F acc[ebur128MaxChannels];
    for (std::size_t v = 0; v < count; ++v)
        acc[v] = F {};
    const std::size_t runFloats = framesPerRun * channels;
    std::size_t f = 0;
    for (; f + framesPerRun <= n; f += framesPerRun)
    {
        const float* in = src + f * channels;
        for (std::size_t v = 0; v < count; ++v)
            acc[v] = raise (acc[v], magnitudes (loadVector<F> (in + lanes * v)));
    }
    float lanesOut[ebur128MaxChannels * lanes];
    std::memcpy (lanesOut, acc, count * sizeof (F));
    for (std::size_t q = 0; q < runFloats; ++q)
    {
        float& p = peak[q % channels];
        p = p < lanesOut[q] ? lanesOut[q] : p;
    }
    for (; f < n; ++f)
        for (std::size_t c = 0; c < channels; ++c)
        {
            const float v = std::abs (src[f * channels + c]);
            peak[c] = peak[c] < v ? v : peak[c];
        }
}

template <typename F>
ZV_ALWAYS_INLINE void channelPeaks (const float* src, std::size_t channels, std::size_t n, float* peak) noexcept
{
    constexpr std::size_t lanes = floatLanes<F>;
    std::size_t framesPerRun = lanes;
    while (framesPerRun > 1 && (framesPerRun / 2) * channels % lanes == 0)
        framesPerRun /= 2;
    const std::size_t vectors = framesPerRun * channels / lanes;
    switch (vectors)
    {
        case 1: return channelPeaksIn<F, 1> (src, channels, n, framesPerRun, vectors, peak);
        case 2: return channelPeaksIn<F, 2> (src, channels, n, framesPerRun, vectors, peak);
        case 3: return channelPeaksIn<F, 3> (src, channels, n, framesPerRun, vectors, peak);
        case 4: return channelPeaksIn<F, 4> (src, channels, n, framesPerRun, vectors, peak);
        default: return channelPeaksIn<F, 0> (src, channels, n, framesPerRun, vectors, peak);
    }
}

// TruePeakInterpolator::process, once for baseline x86-64 (vectors of four floats, two to a
// block) and once for AVX2 with fused multiply-add (vectors of eight, four to a block); both
// compute every output the same way.
template <typename F, unsigned V>
ZV_ALWAYS_INLINE void truePeakIn (TruePeakInterpolator& tp, const float* src, std::size_t frames, double* peaks,
                                  const double* known, double* samplePeaks, LinePrefetch written) noexcept
{
    // Per chunk, every channel that is interpolated gets a row: its last delay - 1 samples and
    // then the chunk, so that output frame i of a phase is the sum over its taps of
    // h[t] x[i + keep - first - t].
    constexpr std::size_t chunkFrames = TruePeakInterpolator::chunkFrames;
    const std::size_t channels = tp.channels;
    const std::size_t keep = tp.delay - 1;
    const std::size_t stride = keep + chunkFrames + TruePeakInterpolator::rowPadding;
    const auto row = [&tp, stride] (std::size_t c) { return tp.work.data() + c * stride; };
    const double gainBound = tp.gainBound;
    // The caller's next writes, spread over the chunks and channels. (A channel whose chunk
    // is not computed leaves its share to the next.)
    LinePrefetch prefetch = written;
    std::size_t stepsLeft = ((frames + chunkFrames - 1) / chunkFrames) * channels;

    for (std::size_t start = 0; start < frames; start += chunkFrames)
    {
        const std::size_t n = std::min (chunkFrames, frames - start);
        const float* chunk = src + start * channels;

        // One pass over the interleaved chunk gives every channel's sample peak, and with it
        // the bound below.
        float chunkPeak[ebur128MaxChannels] {};
        channelPeaks<F> (chunk, channels, n, chunkPeak);
        if (samplePeaks != nullptr)
            for (std::size_t c = 0; c < channels; ++c)
                samplePeaks[c] = std::max (samplePeaks[c], static_cast<double> (chunkPeak[c]));

        // Most chunks of a programme stay below the true peak already reached: when even the
        // largest input magnitude times the filter's gain cannot pass it, no output of the
        // chunk can, and the channel is neither copied out nor interpolated.
        bool interpolate[ebur128MaxChannels] {};
        bool any = false;
        for (std::size_t c = 0; c < channels; ++c)
        {
            const double reached = std::max (known[c], peaks[c]);
            const float historyPeak = largestMagnitude<F> (tp.history.data() + c * keep, keep);
            const float inputPeak = std::max (chunkPeak[c], historyPeak);
            interpolate[c] = ! (reached > 0.0 && static_cast<double> (inputPeak) * gainBound <= reached);
            any = any || interpolate[c];
        }

        if (any)
        {
            std::size_t c = 0;
            if (channels == 2)
            {
                if (interpolate[0] || interpolate[1])
                    gatherTwo<F> (chunk, n, row (0) + keep, row (1) + keep);
                c = 2;
            }
            for (; c + 4 <= channels; c += 4)
            {
                if (! (interpolate[c] || interpolate[c + 1] || interpolate[c + 2] || interpolate[c + 3]))
                    continue;
                float* const rows[4] = { row (c) + keep, row (c + 1) + keep, row (c + 2) + keep, row (c + 3) + keep };
                gatherFour<F> (chunk, channels, c, n, rows);
            }
            for (; c < channels; ++c)
                if (interpolate[c])
                    for (std::size_t i = 0; i < n; ++i)
                        row (c)[keep + i] = chunk[i * channels + c];
        }

        for (std::size_t c = 0; c < channels; ++c, --stepsLeft)
        {
            prefetch.budget = (prefetch.lines + stepsLeft - 1) / stepsLeft;
            float* const hist = tp.history.data() + c * keep;
            if (! interpolate[c])
            {
                // Only the history moves on: the last keep samples of history and chunk.
                if (n >= keep)
                {
                    for (std::size_t j = 0; j < keep; ++j)
                        hist[j] = chunk[(n - keep + j) * channels + c];
                }
                else
                {
                    std::memmove (hist, hist + n, (keep - n) * sizeof (float));
                    for (std::size_t j = 0; j < n; ++j)
                        hist[keep - n + j] = chunk[j * channels + c];
                }
                continue;
            }

            float* const x = row (c);
            std::copy (hist, hist + keep, x);
            const double reached = std::max (known[c], peaks[c]);
            const std::size_t late = tp.unitPhaseDelays.empty() ? 0 : std::min<std::size_t> (tp.unitPhaseDelays.front(), n);
            float peak = 0.0f;
            for (const unsigned first : tp.unitPhaseDelays)
            {
                // Output frame i is x[i + keep - first] times 1: the sample itself, so the
                // outputs are the last `first` history samples and the chunk but its last
                // `first` samples.
                const float v = first == late ? std::max (largestMagnitude<F> (x + keep, n - late),
                                                          largestMagnitude<F> (x + keep - first, first))
                                              : largestMagnitude<F> (x + keep - first, n);
                peak = peak < v ? v : peak;
            }
            for (const auto& g : tp.groups)
            {
                const float p = groupPeakOf<F, V> (g, x + keep - g.first, n, gainBound,
                                                std::max (reached, static_cast<double> (peak)), prefetch);
                peak = peak < p ? p : peak;
            }
            prefetch.issue (prefetch.budget);
            peaks[c] = std::max (peaks[c], static_cast<double> (peak));

            std::copy (x + n, x + n + keep, hist);
        }
    }
    prefetch.budget = prefetch.lines;
    prefetch.issue (prefetch.lines);
}

void truePeakBaseline (TruePeakInterpolator& tp, const float* src, std::size_t frames, double* peaks, const double* known,
                       double* samplePeaks, LinePrefetch written) noexcept
{
    truePeakIn<FloatLanes, 2> (tp, src, frames, peaks, known, samplePeaks, written);
}

#if ZV_SIMD_AVX_CLONES
ZV_TARGET_AVX2_FMA void truePeakFma (TruePeakInterpolator& tp, const float* src, std::size_t frames, double* peaks,
                                     const double* known, double* samplePeaks, LinePrefetch written) noexcept
{
    truePeakIn<Floats8, 4> (tp, src, frames, peaks, known, samplePeaks, written);
}
#endif
} // namespace

void TruePeakInterpolator::process (const float* src, std::size_t frames, double* peaks, const double* known,
                                    double* samplePeaks) noexcept
{
    const LinePrefetch written = LinePrefetch::of (prefetchBegin, prefetchBytes);
    prefetchBytes = 0;
#if ZV_SIMD_AVX_CLONES
    if (zv::simd::useFma())
        return truePeakFma (*this, src, frames, peaks, known, samplePeaks, written);
#endif
    truePeakBaseline (*this, src, frames, peaks, known, samplePeaks, written);
}

void TruePeakInterpolator::prefetchForWriting (const void* begin, std::size_t bytes) noexcept
{
    prefetchBegin = begin;
    prefetchBytes = bytes;
}

//==============================================================================
Ebur128State* ebur128Init (unsigned channels, unsigned long sampleRate, int mode) noexcept
{
    if (channels == 0 || channels > ebur128MaxChannels)
        return nullptr;
    if (sampleRate < ebur128MinRate || sampleRate > ebur128MaxRate)
        return nullptr;
    if ((mode & ebur128ModeMomentary) == 0)
        return nullptr;

    zv::simd::useAvx(); // decided here, not on the audio path
    zv::simd::useFma();
    std::unique_ptr<Ebur128State> st (new (std::nothrow) Ebur128State);
    std::unique_ptr<Ebur128Internal> d (new (std::nothrow) Ebur128Internal);
    if (st == nullptr || d == nullptr)
        return nullptr;

    st->mode = mode;
    st->channels = channels;
    st->sampleRate = sampleRate;

    const std::uint64_t rate = sampleRate;
    d->samplesIn100ms = (rate + 5) / 10;
    d->window = modeHas (mode, ebur128ModeShortTerm) ? 3000 : 400;
    d->audioDataFrames = rate * d->window / 1000;
    if (d->audioDataFrames % d->samplesIn100ms != 0)
        d->audioDataFrames = (d->audioDataFrames / d->samplesIn100ms + 1) * d->samplesIn100ms;

    try
    {
        d->channelRoles.resize (channels);
        for (unsigned c = 0; c < channels; ++c)
            d->channelRoles[c] = ebur128DefaultRole (channels, c);
        d->samplePeak.assign (channels, 0.0);
        d->prevSamplePeak.assign (channels, 0.0);
        d->truePeak.assign (channels, 0.0);
        d->prevTruePeak.assign (channels, 0.0);
        d->audioData.assign (static_cast<std::size_t> (d->audioDataFrames * channels), 0.0);
        d->slotEnergy.assign (static_cast<std::size_t> (d->audioDataFrames / d->samplesIn100ms * channels), 0.0);
        d->slotPartial.assign (channels, 0.0);
        d->subBlocksPerSlot = (d->samplesIn100ms + Ebur128Internal::subBlockFrames - 1) / Ebur128Internal::subBlockFrames;
        d->subTail.assign (static_cast<std::size_t> (d->audioDataFrames / d->samplesIn100ms * d->subBlocksPerSlot * channels), 0.0);
        d->subTotals.assign (static_cast<std::size_t> (d->subBlocksPerSlot * channels), 0.0);
        d->filterState.assign (static_cast<std::size_t> (channels) * 5, 0.0);
    }
    catch (...)
    {
        return nullptr;
    }

    designFilter (*d, static_cast<double> (rate));

    d->history = static_cast<std::uint64_t> (ebur128DefaultHistorySeconds * 1000.0);
    d->blockQueue.setMaxEntries (d->history / 100);
    d->shortTermQueue.setMaxEntries (d->history / 1000);
    d->shortTermFrameCounter = 0;
    d->timeStamp = -1.0;
    d->secondsPerFrame = 1.0 / static_cast<double> (rate);
    d->passes.setUp (d->secondsPerFrame, 3.0);

    if (rate < 192000)
    {
        d->interpolator.reset (new (std::nothrow) TruePeakInterpolator);
        if (d->interpolator == nullptr || ! d->interpolator->init (rate < 96000 ? 4u : 2u, channels))
            return nullptr;
    }

    d->neededFrames = 4 * d->samplesIn100ms;
    d->audioDataIndex = 0;

    st->internal = d.release();
    if (ebur128ReserveBlocks (st.get(), ebur128DefaultReservedSeconds) != ebur128Success)
    {
        delete st->internal;
        return nullptr;
    }
    return st.release();
}

void ebur128Destroy (Ebur128State** state) noexcept
{
    if (state == nullptr || *state == nullptr)
        return;
    delete (*state)->internal;
    delete *state;
    *state = nullptr;
}

int ebur128ReserveBlocks (Ebur128State* st, double seconds) noexcept
{
    if (! validState (st) || ! std::isfinite (seconds) || seconds < 0.0)
        return ebur128ErrorInvalidArgument;
    auto& d = *st->internal;
    const std::size_t blocks = entriesForSeconds (seconds, 0.1);
    const std::size_t shortTerm = entriesForSeconds (seconds, 1.0);
    if (! d.blockQueue.reserve (blocks) || ! d.shortTermQueue.reserve (shortTerm))
        return ebur128ErrorNoMemory;
    try
    {
        d.rangeScratch.reserve (std::max (shortTerm, d.shortTermQueue.allocatedChunks() * GatingBlockQueue::chunkEntries));
    }
    catch (...)
    {
        return ebur128ErrorNoMemory;
    }
    return ebur128Success;
}

int ebur128SetHistoryLimit (Ebur128State* st, double seconds) noexcept
{
    if (! validState (st) || ! (seconds >= 0.0) || ! std::isfinite (seconds))
        return ebur128ErrorInvalidArgument;
    auto& d = *st->internal;
    d.history = static_cast<std::uint64_t> (std::min (seconds, 1e12) * 1000.0);
    d.blockQueue.setMaxEntries (d.history / 100);
    d.shortTermQueue.setMaxEntries (d.history / 1000);
    return ebur128Success;
}

int ebur128FilterFrames (Ebur128State* st, const float* src, std::size_t frames) noexcept
{
    if (! validState (st) || (src == nullptr && frames > 0))
        return ebur128ErrorInvalidArgument;
    auto& d = *st->internal;
    if (frames > d.neededFrames)
        return ebur128ErrorInvalidArgument;

    juce::ScopedNoDenormals noDenormals;
    const std::size_t channels = st->channels;

    const bool samplePeak = modeHas (st->mode, ebur128ModeSamplePeak);
    if (modeHas (st->mode, ebur128ModeTruePeak) && d.interpolator != nullptr)
    {
        // The K-weighting below writes these frames into the ring, whose lines have not been
        // touched since the ring last came round. In a large ring (at 16 channels, 18 MB)
        // they come from memory, and waiting for them costs about as much as the
        // K-weighting itself: the interpolator asks for them while it computes. A smaller
        // ring mostly stays in the shared cache, where asking costs more than it saves.
        // (A call never runs past the end of the ring.)
        if (d.audioData.size() * sizeof (double) >= ringPrefetchBytes)
            d.interpolator->prefetchForWriting (d.audioData.data() + d.audioDataIndex, frames * channels * sizeof (double));
        // The interpolator reads every sample anyway: it raises the sample peaks as well.
        d.interpolator->process (src, frames, d.prevTruePeak.data(), d.truePeak.data(),
                                 samplePeak ? d.prevSamplePeak.data() : nullptr);
    }
    else if (samplePeak)
    {
        // Frame by frame with the channels in the vector lanes.
        float peak[ebur128MaxChannels] {};
        for (std::size_t f = 0; f < frames; ++f)
        {
            const float* frame = src + f * channels;
            for (std::size_t c = 0; c < channels; ++c)
            {
                const float v = std::abs (frame[c]);
                peak[c] = peak[c] < v ? v : peak[c];
            }
        }
        for (std::size_t c = 0; c < channels; ++c)
            d.prevSamplePeak[c] = std::max (d.prevSamplePeak[c], static_cast<double> (peak[c]));
    }

    const FilterCoefficients coeffs { { d.filterB[0], d.filterB[1], d.filterB[2], d.filterB[3], d.filterB[4] },
                                      { d.filterA[0], d.filterA[1], d.filterA[2], d.filterA[3], d.filterA[4] } };
    const std::uint64_t s100 = d.samplesIn100ms;
    std::uint64_t frame = d.audioDataIndex / channels;

    // In runs that end at sub-block and slot boundaries, so that a completed sub-block or
    // slot can be closed at once.
    constexpr std::uint64_t sub = Ebur128Internal::subBlockFrames;
    std::size_t done = 0;
    while (done < frames)
    {
        const std::uint64_t inSlot = frame % s100;
        const std::uint64_t subEnd = std::min (s100, (inSlot / sub + 1) * sub);
        const std::size_t run = static_cast<std::size_t> (std::min<std::uint64_t> (frames - done, subEnd - inSlot));
        kWeightRun (coeffs, src + done * channels, d.audioData.data() + frame * channels, d.filterState.data(),
                    d.slotPartial.data(), channels, run);
        done += run;
        frame += run;
        if (inSlot + run == subEnd)
        {
            const std::uint64_t slot = (frame - 1) / s100;
            completeSubBlock (*st, slot, inSlot / sub);
            if (subEnd == s100)
                completeSlot (*st, slot);
        }
    }
    return ebur128Success;
}

namespace
{
/** Appends a block and tells the sink, if any, what was stored and what the bound dropped. */
bool appendTellingSink (GatingBlockQueue& queue, double energy, double startTime, Ebur128BlockSink* sink, bool shortTerm) noexcept
{
    const bool drops = queue.size() > 0 && queue.size() >= queue.maxEntries();
    const double dropped = drops ? queue[0].energy : 0.0;
    if (! queue.append (energy, startTime))
        return false;
    if (sink != nullptr)
    {
        if (shortTerm)
            sink->shortTermBlockStored (energy, drops, dropped);
        else
            sink->gatingBlockStored (energy, drops, dropped);
    }
    return true;
}
} // namespace

int ebur128AddFrames (Ebur128State* st, const float* src, std::size_t frames) noexcept
{
    if (! validState (st) || (src == nullptr && frames > 0))
        return ebur128ErrorInvalidArgument;
    auto& d = *st->internal;
    const std::size_t channels = st->channels;

    std::fill (d.prevSamplePeak.begin(), d.prevSamplePeak.end(), 0.0);
    std::fill (d.prevTruePeak.begin(), d.prevTruePeak.end(), 0.0);

    const bool integrated = modeHas (st->mode, ebur128ModeIntegrated);
    const bool range = modeHas (st->mode, ebur128ModeLoudnessRange);
    const std::uint64_t gatingFrames = 4 * d.samplesIn100ms;
    const std::uint64_t shortTermFrames = 30 * d.samplesIn100ms;

    d.passes.chunkMeasured (static_cast<double> (frames) * d.secondsPerFrame);

    while (frames > 0)
    {
        if (frames >= d.neededFrames)
        {
            const std::size_t step = static_cast<std::size_t> (d.neededFrames);
            ebur128FilterFrames (st, src, step);
            src += step * channels;
            frames -= step;
            d.audioDataIndex += step * channels;
            if (d.timeStamp != -1.0)
                d.timeStamp += static_cast<double> (step) * d.secondsPerFrame;

            if (integrated)
            {
                const double e = blockEnergy (*st, gatingFrames);
                if (e >= ebur128AbsoluteGateEnergy
                    && ! appendTellingSink (d.blockQueue, e, d.timeStamp == -1.0 ? -1.0 : d.timeStamp - 0.4, d.blockSink, false))
                    return ebur128ErrorNoMemory;
            }
            if (range)
            {
                d.shortTermFrameCounter += step;
                if (d.shortTermFrameCounter == shortTermFrames)
                {
                    if (d.audioDataFrames >= shortTermFrames)
                    {
                        const double e = blockEnergy (*st, shortTermFrames);
                        if (e >= ebur128AbsoluteGateEnergy
                            && ! appendTellingSink (d.shortTermQueue, e, d.timeStamp == -1.0 ? -1.0 : d.timeStamp - 3.0, d.blockSink, true))
                            return ebur128ErrorNoMemory;
                        // The range's work array grows with the queue's chunks, never when read.
                        const std::size_t room = d.shortTermQueue.allocatedChunks() * GatingBlockQueue::chunkEntries;
                        if (d.rangeScratch.capacity() < room)
                        {
                            try
                            {
                                d.rangeScratch.reserve (room);
                            }
                            catch (...)
                            {
                                return ebur128ErrorNoMemory;
                            }
                        }
                    }
                    d.shortTermFrameCounter = 20 * d.samplesIn100ms;
                }
            }
            d.neededFrames = d.samplesIn100ms;
            if (d.audioDataIndex == d.audioDataFrames * channels)
                d.audioDataIndex = 0;
        }
        else
        {
            ebur128FilterFrames (st, src, frames);
            d.audioDataIndex += frames * channels;
            if (range)
                d.shortTermFrameCounter += frames;
            d.neededFrames -= frames;
            frames = 0;
        }
    }

    for (std::size_t c = 0; c < channels; ++c)
    {
        d.samplePeak[c] = std::max (d.samplePeak[c], d.prevSamplePeak[c]);
        d.truePeak[c] = std::max (d.truePeak[c], d.prevTruePeak[c]);
    }
    return ebur128Success;
}

int ebur128SetTimeStamp (Ebur128State* st, double seconds) noexcept
{
    if (! validState (st) || ! std::isfinite (seconds))
        return ebur128ErrorInvalidArgument;
    auto& d = *st->internal;
    d.timeStamp = seconds;
    const std::uint64_t appended[] = { d.blockQueue.appendedCount(), d.shortTermQueue.appendedCount() };
    d.passes.chunkStarts (seconds, appended, 2);
    return ebur128Success;
}

int ebur128SetChannel (Ebur128State* st, unsigned channelIndex, int role) noexcept
{
    if (! validState (st))
        return ebur128ErrorInvalidArgument;
    if (channelIndex >= st->channels)
        return ebur128ErrorInvalidChannelIndex;
    if (role < 0)
        return ebur128ErrorInvalidArgument;
    auto& d = *st->internal;
    if (d.channelRoles[channelIndex] == ebur128RoleUnused && role != ebur128RoleUnused)
    {
        // A channel that starts being measured starts from silence: nothing it carried
        // while it was not measured counts.
        const std::size_t channels = st->channels;
        for (std::size_t k = channelIndex; k < d.audioData.size(); k += channels)
            d.audioData[k] = 0.0;
        for (std::size_t k = channelIndex; k < d.slotEnergy.size(); k += channels)
            d.slotEnergy[k] = 0.0;
        d.slotPartial[channelIndex] = 0.0;
        for (std::size_t k = channelIndex; k < d.subTail.size(); k += channels)
            d.subTail[k] = 0.0;
        for (std::size_t k = channelIndex; k < d.subTotals.size(); k += channels)
            d.subTotals[k] = 0.0;
    }
    d.channelRoles[channelIndex] = role;
    return ebur128Success;
}

double ebur128MomentaryLoudness (const Ebur128State* st) noexcept
{
    if (! validState (st))
        return -std::numeric_limits<double>::infinity();
    return ebur128EnergyToLoudness (blockEnergy (*st, 4 * st->internal->samplesIn100ms));
}

int ebur128ShortTermLoudness (const Ebur128State* st, double* out) noexcept
{
    if (! validState (st) || out == nullptr)
        return ebur128ErrorInvalidArgument;
    const auto& d = *st->internal;
    const std::uint64_t n = 30 * d.samplesIn100ms;
    if (d.audioDataFrames < n)
        return ebur128ErrorInvalidMode;
    *out = ebur128EnergyToLoudness (blockEnergy (*st, n));
    return ebur128Success;
}

double ebur128GatedLoudness (const Ebur128State* st, double factor) noexcept
{
    if (! validState (st) || ! (factor > 0.0) || ! std::isfinite (factor))
        return std::numeric_limits<double>::quiet_NaN();
    const double none = -std::numeric_limits<double>::infinity();
    if (! modeHas (st->mode, ebur128ModeIntegrated))
        return none;

    const auto& q = st->internal->blockQueue;
    const std::size_t n = q.size();
    if (n == 0)
        return none;

    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        total += q[i].energy;
    const double threshold = total / static_cast<double> (n) * factor;

    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        if (q[i].energy >= threshold)
        {
            sum += q[i].energy;
            ++count;
        }
    }
    if (count == 0)
        return none;
    return ebur128EnergyToLoudness (sum / static_cast<double> (count));
}

int ebur128CompareDoubles (const void* a, const void* b) noexcept
{
    const double x = *static_cast<const double*> (a);
    const double y = *static_cast<const double*> (b);
    return (x > y) - (x < y);
}

int ebur128LoudnessRange (Ebur128State* st, double* out) noexcept
{
    if (out == nullptr)
        return ebur128ErrorInvalidArgument;
    if (! validState (st))
    {
        *out = 0.0;
        return ebur128Success;
    }
    if (! modeHas (st->mode, ebur128ModeLoudnessRange))
        return ebur128ErrorInvalidMode;

    auto& d = *st->internal;
    const auto& q = d.shortTermQueue;
    const std::size_t n = q.size();
    if (n == 0)
    {
        *out = 0.0;
        return ebur128Success;
    }

    auto& v = d.rangeScratch;
    try
    {
        v.resize (n);
    }
    catch (...)
    {
        return ebur128ErrorNoMemory;
    }

    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        v[i] = q[i].energy;
        total += v[i];
    }
    std::sort (v.begin(), v.end(), [] (double a, double b) { return ebur128CompareDoubles (&a, &b) < 0; });

    const double threshold = total / static_cast<double> (n) * ebur128LoudnessRangeGate;
    std::size_t base = 0;
    while (base < n && v[base] < threshold)
        ++base;
    if (base == n)
    {
        *out = 0.0;
        return ebur128Success;
    }

    const std::size_t left = n - base;
    const auto high = v[base + static_cast<std::size_t> (std::floor (static_cast<double> (left - 1) * 0.95 + 0.5))];
    const auto low = v[base + static_cast<std::size_t> (std::floor (static_cast<double> (left - 1) * 0.1 + 0.5))];
    *out = (std::log (high) - std::log (low)) * 4.3429448190325175;
    return ebur128Success;
}

int resetStreamingState (Ebur128State* st) noexcept
{
    if (! validState (st))
        return ebur128ErrorInvalidArgument;
    auto& d = *st->internal;
    std::fill (d.filterState.begin(), d.filterState.end(), 0.0);
    std::fill (d.audioData.begin(), d.audioData.end(), 0.0);
    std::fill (d.slotEnergy.begin(), d.slotEnergy.end(), 0.0);
    std::fill (d.slotPartial.begin(), d.slotPartial.end(), 0.0);
    std::fill (d.subTail.begin(), d.subTail.end(), 0.0);
    std::fill (d.subTotals.begin(), d.subTotals.end(), 0.0);
    d.audioDataIndex = 0;
    d.neededFrames = 4 * d.samplesIn100ms;
    d.shortTermFrameCounter = 0;
    d.passes.close();
    return ebur128Success;
}

int eraseBlocksInTimeRange (Ebur128State* st, double t0, double t1) noexcept
{
    if (! validState (st) || std::isnan (t0) || std::isnan (t1))
        return ebur128ErrorInvalidArgument;
    if (t0 < t1)
    {
        st->internal->blockQueue.eraseStartingIn (t0, t1);
        st->internal->shortTermQueue.eraseStartingIn (t0, t1);
    }
    return ebur128Success;
}

int eraseReplacedBlocks (Ebur128State* st) noexcept
{
    if (! validState (st))
        return ebur128ErrorInvalidArgument;
    auto& d = *st->internal;
    const double end = d.passes.fedUpTo();
    d.passes.eraseReplaced (d.blockQueue, 0, 0.4, end);
    d.passes.eraseReplaced (d.shortTermQueue, 1, 3.0, end);
    return ebur128Success;
}

double ebur128MaxPeak (const Ebur128State* st) noexcept
{
    if (! validState (st))
        return 0.0;
    double peak = 0.0;
    for (unsigned c = 0; c < st->channels; ++c)
        peak = std::max ({ peak, st->internal->truePeak[c], st->internal->samplePeak[c] });
    return peak;
}
} // namespace zv::loudness
