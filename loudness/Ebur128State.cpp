#include "loudness/Ebur128State.h"

#include "loudness/KWeighting.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace zv::loudness
{
namespace
{
constexpr double pi = 3.14159265358979323846;

bool modeHas (int mode, int mask) noexcept { return (mode & mask) == mask; }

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

// Mean weighted energy of the last n frames of the ring ending at audioDataIndex.
double blockEnergy (const Ebur128State& st, std::uint64_t n) noexcept
{
    const auto& d = *st.internal;
    const std::uint64_t channels = st.channels;
    const std::uint64_t endFrame = d.audioDataIndex / channels;
    double sums[ebur128MaxChannels] {};
    const double* data = d.audioData.data();

    // Frames in ring order; every channel's sum still runs from the oldest frame to the newest.
    auto addRange = [&] (std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t f = from; f < to; ++f)
        {
            const double* frame = data + f * channels;
            for (std::uint64_t c = 0; c < channels; ++c)
                sums[c] += frame[c] * frame[c];
        }
    };
    if (n <= endFrame)
    {
        addRange (endFrame - n, endFrame);
    }
    else
    {
        addRange (d.audioDataFrames - (n - endFrame), d.audioDataFrames);
        addRange (0, endFrame);
    }

    double sum = 0.0;
    for (std::uint64_t c = 0; c < channels; ++c)
    {
        const double weight = ebur128RoleWeight (d.channelRoles[c]);
        if (weight != 0.0)
            sum += sums[c] * weight;
    }
    return sum / static_cast<double> (n);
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

bool GatingBlockQueue::append (double energy, double startTime) noexcept
{
    if (count > 0 && count >= limit)
    {
        // Full: the oldest entry goes.
        ++head;
        --count;
        if (head == chunkEntries)
        {
            std::rotate (chunks.begin(), chunks.begin() + 1, chunks.end());
            head = 0;
        }
    }
    if (head + count >= chunks.size() * chunkEntries && ! addChunk())
        return false;

    auto& e = slot (count);
    e.energy = energy;
    e.startTime = startTime;
    ++count;
    return true;
}

std::size_t GatingBlockQueue::eraseStartingIn (double t0, double t1) noexcept
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto e = slot (i);
        const bool erase = e.startTime != -1.0 && t0 <= e.startTime && e.startTime < t1;
        if (! erase)
            slot (kept++) = e;
    }
    const std::size_t removed = count - kept;
    count = kept;
    return removed;
}

//==============================================================================
bool TruePeakInterpolator::init (unsigned factorToUse, unsigned channelCount) noexcept
{
    factor = factorToUse;
    taps = 49;
    channels = channelCount;
    delay = (taps + factor - 1) / factor;
    zi = 0;

    try
    {
        phases.assign (factor, Phase {});
        delayLines.assign (static_cast<std::size_t> (channels) * delay * 2, 0.0);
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
            ph.dense.assign (ph.index[ph.count - 1] - ph.first + 1, 0.0);
            for (unsigned t = 0; t < ph.count; ++t)
                ph.dense[ph.index[t] - ph.first] = ph.coeff[t];
        }
    }
    catch (...)
    {
        return false;
    }
    return true;
}

void TruePeakInterpolator::reset() noexcept
{
    std::fill (delayLines.begin(), delayLines.end(), 0.0);
    zi = 0;
}

void TruePeakInterpolator::process (const float* src, std::size_t frames, double* peaks) noexcept
{
    const std::size_t line = 2 * static_cast<std::size_t> (delay);
    for (std::size_t f = 0; f < frames; ++f)
    {
        for (unsigned c = 0; c < channels; ++c)
        {
            double* z = delayLines.data() + c * line;
            const double x = static_cast<double> (src[f * channels + c]);
            z[zi] = x;
            z[zi + delay] = x;

            // z[zi + delay - k] is the sample written k frames ago.
            const double* newest = z + zi + delay;
            double peak = peaks[c];
            for (const auto& ph : phases)
            {
                const double* h = ph.dense.data();
                const double* in = newest - ph.first;
                const std::size_t n = ph.dense.size();
                double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
                std::size_t t = 0;
                for (; t + 4 <= n; t += 4)
                {
                    a0 += in[-static_cast<std::ptrdiff_t> (t)] * h[t];
                    a1 += in[-static_cast<std::ptrdiff_t> (t + 1)] * h[t + 1];
                    a2 += in[-static_cast<std::ptrdiff_t> (t + 2)] * h[t + 2];
                    a3 += in[-static_cast<std::ptrdiff_t> (t + 3)] * h[t + 3];
                }
                for (; t < n; ++t)
                    a0 += in[-static_cast<std::ptrdiff_t> (t)] * h[t];
                const double y = std::abs (static_cast<double> (static_cast<float> ((a0 + a1) + (a2 + a3))));
                peak = std::max (peak, y);
            }
            peaks[c] = peak;
        }
        if (++zi == delay)
            zi = 0;
    }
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
        d->filterState.assign (static_cast<std::size_t> (channels) * 5, 0.0);
    }
    catch (...)
    {
        return nullptr;
    }

    designFilter (*d, static_cast<double> (rate));

    d->blockQueue.setMaxEntries (d->history / 100);
    d->shortTermQueue.setMaxEntries (d->history / 3000);
    d->shortTermFrameCounter = 0;
    d->timeStamp = -1.0;
    d->secondsPerFrame = 1.0 / static_cast<double> (rate);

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
        d.rangeScratch.reserve (shortTerm);
    }
    catch (...)
    {
        return ebur128ErrorNoMemory;
    }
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

    if (modeHas (st->mode, ebur128ModeSamplePeak))
    {
        for (std::size_t c = 0; c < channels; ++c)
        {
            double peak = d.prevSamplePeak[c];
            for (std::size_t f = 0; f < frames; ++f)
                peak = std::max (peak, static_cast<double> (std::abs (src[f * channels + c])));
            d.prevSamplePeak[c] = peak;
        }
    }

    if (modeHas (st->mode, ebur128ModeTruePeak) && d.interpolator != nullptr)
        d.interpolator->process (src, frames, d.prevTruePeak.data());

    const double b0 = d.filterB[0], b1 = d.filterB[1], b2 = d.filterB[2], b3 = d.filterB[3], b4 = d.filterB[4];
    const double a1 = d.filterA[1], a2 = d.filterA[2], a3 = d.filterA[3], a4 = d.filterA[4];
    double* ring = d.audioData.data() + d.audioDataIndex;

    for (std::size_t c = 0; c < channels; ++c)
    {
        if (d.channelRoles[c] == ebur128RoleUnused)
            continue;
        double* m = d.filterState.data() + c * 5;
        double m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4];
        for (std::size_t f = 0; f < frames; ++f)
        {
            const double x = static_cast<double> (src[f * channels + c]);
            const double m0 = x - a1 * m1 - a2 * m2 - a3 * m3 - a4 * m4;
            ring[f * channels + c] = b0 * m0 + b1 * m1 + b2 * m2 + b3 * m3 + b4 * m4;
            m4 = m3;
            m3 = m2;
            m2 = m1;
            m1 = m0;
        }
        m[0] = m1;
        m[1] = m1;
        m[2] = m2;
        m[3] = m3;
        m[4] = m4;
    }
    return ebur128Success;
}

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
                    && ! d.blockQueue.append (e, d.timeStamp == -1.0 ? -1.0 : d.timeStamp - 0.4))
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
                            && ! d.shortTermQueue.append (e, d.timeStamp == -1.0 ? -1.0 : d.timeStamp - 3.0))
                            return ebur128ErrorNoMemory;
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
    st->internal->timeStamp = seconds;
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
    st->internal->channelRoles[channelIndex] = role;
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
    d.audioDataIndex = 0;
    d.neededFrames = 4 * d.samplesIn100ms;
    d.shortTermFrameCounter = 0;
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
