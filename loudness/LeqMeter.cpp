/*
 * Designs the weighting filters as biquad cascades and measures energy through them. A design
 * function sets its sections, then scales the gain for 1 kHz, and LeqMeter::prepare copies the
 * result and creates one filter state per channel. From there addLeqFrame filters a frame and
 * passes its summed energy to addLeqBlock, which updates the sliding window, the jump detector and
 * the integrated sum whenever a sub-block is full. The two level methods just read those sums, so
 * they can be called at any point between frames.
 */
#include "loudness/LeqMeter.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace zv::loudness
{
namespace
{
constexpr double pi = 3.14159265358979323846;

// IEC 61672 pole frequencies, rad/s.
constexpr double w1 = 129.42731529303637;  // 20.599 Hz
constexpr double w2 = 676.4015487589464;   // 107.65 Hz
constexpr double w3 = 4636.125122258764;   // 737.86 Hz
constexpr double w4 = 76618.52508695953;   // 12194.2 Hz

// Maps the analogue pole at -w to its place on the real z axis. For w1 at 48 kHz this is (96000 -
// 129.4) / (96000 + 129.4), about 0.9973. A positive w and rate keep it inside the unit circle, so
// the section is stable.
double bilinearPole (double w, double fs) noexcept { return (2.0 * fs - w) / (2.0 * fs + w); }

LeqSection highPassDoublePole (double w, double fs) noexcept
{
    const double p = bilinearPole (w, fs);
    // The numerator is a double zero at DC. The pass-band gain is not 1 here; normaliseAt1k makes
    // up for it.
    return { 1.0, -2.0, 1.0, -2.0 * p, p * p };
}

LeqSection highPassPolePair (double wa, double wb, double fs) noexcept
{
    const double pa = bilinearPole (wa, fs), pb = bilinearPole (wb, fs);
    return { 1.0, -2.0, 1.0, -(pa + pb), pa * pb };
}

// Low-pass double pole at w, by the plain bilinear transform like the other sections.
LeqSection lowPassDoublePole (double w, double fs) noexcept
{
    const double p = bilinearPole (w, fs);
    // Here the double zero lies at half the sampling rate.
    return { 1.0, 2.0, 1.0, -2.0 * p, p * p };
}

// z1 is the unit delay z^-1 at the frequency of interest, not a filter state.
std::complex<double> sectionResponse (const LeqSection& s, std::complex<double> z1) noexcept
{
    const auto z2 = z1 * z1;
    return (s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2);
}

double cascadeMagnitude (const LeqDesign& d, double frequency, double fs) noexcept
{
    const auto z1 = std::polar (1.0, -2.0 * pi * frequency / fs);
    double magnitude = 1.0;
    for (int i = 0; i < d.numSections; ++i)
        magnitude *= std::abs (sectionResponse (d.sections[static_cast<size_t> (i)], z1));
    return magnitude;
}

void normaliseAt1k (LeqDesign& d, double fs) noexcept
{
    // cascadeMagnitude leaves out d.gain, so the sections and their count must be set before this
    // call. The tiny term keeps the quotient finite if the response at 1 kHz is zero.
    d.gain = 1.0 / (cascadeMagnitude (d, 1000.0, fs) + 1e-40);
}

// BS.468 sections, tangent constants at the 192 kHz reference rate.
struct MSection
{
    enum Kind { highPass, bandPass, lowPass } kind;
    // An angle in radians whose tangent the design uses. The corner is k * 192000 / pi, so 0.1854
    // lies near 11.3 kHz.
    double k;
    // Reciprocal of the section's Q: a larger value widens a band-pass.
    double damping;
};

constexpr double mReferenceRate = 192000.0;
constexpr double mMatchFrequency = 15000.0; // where the rescaled sections track the reference best

constexpr MSection mSections[] = {
    { MSection::highPass, 0.0002058357338094816, 0.6799175692113966 },
    { MSection::bandPass, 0.003934731295856348, 14.133281087850733 },
    { MSection::bandPass, 0.09647747224339086, 1.219502585999273 },
    { MSection::lowPass, 0.1854088512984533, 0.8320904211706918 },
    { MSection::lowPass, 0.16015338663446305, 0.7241198634281317 },
    { MSection::lowPass, 0.34491850747726477, 0.3591057653205784 },
};

// Tangent constant of a section at `rate`: the reference tangent scaled by the ratio of the
// bilinear frequency warps at the match frequency, which is exactly the reference at 192 kHz.
double mTangent (double k, double rate) noexcept
{
    const double x = pi * mMatchFrequency / rate;
    // True above about 33.7 kHz. At 176.4 kHz the tangents are scaled by about 1.093. Lower rates
    // would bring tan (x) near its pole at pi / 2, where the ratio is useless.
    if (x < 1.4)
        return std::tan (k) * std::tan (x) / std::tan (pi * mMatchFrequency / mReferenceRate);
    // The cap at 1.5 stays below pi / 2, so the tangent remains positive and finite.
    return std::tan (std::min (k * mReferenceRate / rate, 1.5));
}
} // namespace

LeqDesign designLeqWeightingA (double rate) noexcept
{
    LeqDesign d;
    // Written this way to catch NaN too. The returned design has no sections and gain 1, so it
    // passes samples unchanged.
    if (! (rate > 0.0))
        return d;
    d.numSections = 3;
    d.sections[0] = highPassDoublePole (w1, rate);
    d.sections[1] = highPassPolePair (w2, w3, rate);
    d.sections[2] = lowPassDoublePole (w4, rate);
    normaliseAt1k (d, rate);
    return d;
}

LeqDesign designLeqWeightingC (double rate) noexcept
{
    LeqDesign d;
    if (! (rate > 0.0))
        return d;
    d.numSections = 2;
    d.sections[0] = highPassDoublePole (w1, rate);
    d.sections[1] = lowPassDoublePole (w4, rate);
    normaliseAt1k (d, rate);
    return d;
}

LeqDesign designLeqWeightingFilters (double rate, MWeightingTangents tangents) noexcept
{
    LeqDesign d;
    if (! (rate > 0.0))
        return d;
    d.numSections = 6;
    for (size_t i = 0; i < 6; ++i)
    {
        const auto& m = mSections[i];
        const double t = tangents == MWeightingTangents::fixedAt192k ? std::tan (m.k) : mTangent (m.k, rate);
        // Dividing by the leading denominator term gives a0 = 1, which filterLeqFrame relies on.
        const double u = 1.0 / (1.0 + t * t + m.damping * t);
        LeqSection s;
        s.a1 = (2.0 * t * t - 2.0) * u;
        s.a2 = (1.0 - m.damping * t + t * t) * u;
        // Before normalisation each kind peaks or settles at gain 1 in its pass band: the
        // high-pass at half the rate, the band-pass at its centre, the low-pass at DC.
        switch (m.kind)
        {
            case MSection::highPass: s.b0 = u; s.b1 = -2.0 * u; s.b2 = u; break;
            case MSection::bandPass: s.b0 = m.damping * t * u; s.b1 = 0.0; s.b2 = -m.damping * t * u; break;
            case MSection::lowPass: s.b0 = t * t * u; s.b1 = 2.0 * t * t * u; s.b2 = t * t * u; break;
        }
        d.sections[i] = s;
    }
    normaliseAt1k (d, rate);
    return d;
}

double leqDesignMagnitude (const LeqDesign& design, double frequency, double rate) noexcept
{
    return cascadeMagnitude (design, frequency, rate) * design.gain;
}

double leqChannelWeight (int channelCount, int channel) noexcept
{
    // Five channels have no zero entry, so the surrounds are 3 and 4. From six channels on, index
    // 3 weighs 0, and with 14 or 16 the 0.5 entries move to 6..9.
    static constexpr double w5[] = { 1, 1, 1, 0.5, 0.5 };
    static constexpr double w6[] = { 1, 1, 1, 0, 0.5, 0.5 };
    static constexpr double w8[] = { 1, 1, 1, 0, 0.5, 0.5, 0.5, 0.5 };
    static constexpr double w10[] = { 1, 1, 1, 0, 0.5, 0.5, 0.5, 0.5, 1, 1 };
    static constexpr double w12[] = { 1, 1, 1, 0, 0.5, 0.5, 0.5, 0.5, 1, 1, 1, 1 };
    static constexpr double w14[] = { 1, 1, 1, 0, 1, 1, 0.5, 0.5, 0.5, 0.5, 1, 1, 1, 1 };
    static constexpr double w16[] = { 1, 1, 1, 0, 1, 1, 0.5, 0.5, 0.5, 0.5, 1, 1, 1, 1, 1, 1 };

    const int n = std::min (channelCount, 16);
    // Must precede the table lookups, which are unchecked. With 20 channels n is 16, so channel 17
    // weighs 0.
    if (channel < 0 || channel >= n)
        return 0.0;
    const auto c = static_cast<size_t> (channel);
    switch (n)
    {
        case 5: return w5[c];
        case 6: return w6[c];
        case 8: return w8[c];
        case 10: return w10[c];
        case 12: return w12[c];
        case 14: return w14[c];
        case 16: return w16[c];
        default: return 1.0;
    }
}

//==============================================================================
bool LeqMeter::prepare (const LeqDesign& design, double processingRate, int numChannels) noexcept
{
    if (! (processingRate > 0.0) || ! std::isfinite (processingRate) || numChannels < 1 || numChannels > maxChannels
        || design.numSections < 0 || design.numSections > LeqDesign::maxSections)
        return false;
    try
    {
        // The step that can throw comes before any other member changes, so a failure leaves the
        // old design and rate in force.
        states.assign (static_cast<size_t> (numChannels), CascadeState {});
    }
    catch (...)
    {
        return false;
    }
    weighting = design;
    rate = processingRate;
    // 960 frames at 48 kHz. The minimum of 1 keeps later divisions valid at tiny rates, and
    // subSeconds uses the rounded length so that time matches the frames counted.
    subLength = std::max (1, static_cast<int> (std::lround (0.02 * processingRate)));
    subSeconds = static_cast<double> (subLength) / processingRate;
    resetLeqMeter();
    return true;
}

double LeqMeter::filterLeqFrame (int c, double x) noexcept
{
    if (c < 0 || c >= numCascades())
        return x;
    auto& z = states[static_cast<size_t> (c)].z;
    for (int i = 0; i < weighting.numSections; ++i)
    {
        const auto& s = weighting.sections[static_cast<size_t> (i)];
        double& z1 = z[static_cast<size_t> (2 * i)];
        double& z2 = z[static_cast<size_t> (2 * i + 1)];
        // The order matters: y needs the old z1, z1 needs the old z2, and both updates need x
        // before it becomes the next section's input.
        const double y = s.b0 * x + z1;
        z1 = s.b1 * x - s.a1 * y + z2;
        z2 = s.b2 * x - s.a2 * y;
        x = y;
    }
    return x * weighting.gain;
}

void LeqMeter::addLeqBlock (double e) noexcept
{
    subSum += e;
    if (++subFrames < subLength)
        return;

    const double b = subSum / static_cast<double> (subLength);
    const double dt = subSeconds;

    // Mean of the last ten sub-blocks, this one included.
    auto& recent = recentRing[static_cast<size_t> (recentPos)];
    // Swaps the oldest mean for the new one. After a reset the empty slots count as zero, so a
    // first sub-block b gives a mean of b / 10 and a rise of 10 dB.
    recentSum += b - recent;
    recent = b;
    recentPos = (recentPos + 1) % recentSubBlocks;
    // Rounding can push the running sum slightly below zero, hence the clamp. The factor 0.1
    // stands for recentSubBlocks and must change with it.
    const double mean = std::max (recentSum, 0.0) * 0.1;

    // A mean of almost nothing counts as 99 dB, which avoids dividing by zero.
    const double rise = mean <= 1e-30 ? 99.0 : 10.0 * std::log10 (std::max (b, 1e-30) / mean);

    double bonus = 0.0;
    if (jumpSecondsLeft > 0.0)
    {
        jumpSecondsLeft -= dt;
        bonus = b * 0.5 * jumpWeight;
    }
    else if (rise > 3.0 && ! previousWasJump)
    {
        // A rise of 3.5 dB gives about 0.008, 6 dB gives 0.95, and 9 dB or more gives 1, which
        // adds half the sub-block's energy again.
        jumpWeight = std::min (rise / 6.0 - 0.5, 1.0) * 0.1 + (rise > 3.98 ? 0.9 : 0.0);
        jumpSecondsLeft = 0.16 - dt;
        bonus = b * 0.5 * jumpWeight;
    }
    // Remembered so that a rise lasting several sub-blocks starts one bonus, not one per
    // sub-block.
    previousWasJump = rise > 3.0;
    integratedEnergy += bonus * dt;

    // The integrated sum counts each sub-block six sub-blocks late.
    auto& delayed = delayRing[static_cast<size_t> (delayPos)];
    const double d = delayed;
    delayed = b;
    delayPos = (delayPos + 1) % delaySubBlocks;
    integratedEnergy += d * dt;
    // Time is not delayed: ten sub-blocks after a reset, four have reached the sum besides any
    // bonus.
    integratedSeconds += dt;

    auto& slot = windowRing[static_cast<size_t> (windowPos)];
    // The window stores energy sums, not means, so leqLevelDb divides by frames. subSum may be
    // cleared only after this.
    windowSum += subSum - slot;
    slot = subSum;
    subSum = 0.0;
    subFrames = 0;
    if (++windowPos == windowSubBlocks)
    {
        windowPos = 0;
        // Summing afresh once per turn of the ring stops rounding errors from building up.
        windowSum = 0.0;
        for (double v : windowRing)
            windowSum += v;
    }
}

void LeqMeter::addLeqFrame (const double* samples, const double* weights, int count) noexcept
{
    const int k = samples == nullptr ? 0 : std::min ({ count, maxChannels, numCascades() });
    double energy = 0.0;
    bool frameSignal = false;
    for (int c = 0; c < k; ++c)
    {
        const double x = samples[c];
        const double y = filterLeqFrame (c, x);
        energy += y * y * (weights != nullptr ? weights[c] : 1.0);
        // Tests the unfiltered input, so a channel of weight 0 also counts as signal. With that
        // channel alone, the sliding level reads the -120 dB floor.
        frameSignal = frameSignal || std::abs (x) > signalThreshold;
    }
    addLeqBlock (energy);
    if (frameSignal)
        signal = true;
}

double LeqMeter::leqLevelDb() const noexcept
{
    if (! signal)
        return -999.0;
    const double x = windowSum + subSum;
    // The unfinished sub-block counts in both sum and length. Empty slots count as silence, so a
    // steady tone reads about 3 dB low after 1.4 s.
    return 10.0 * std::log10 (std::max (x, 0.0) / (static_cast<double> (subFrames) + windowSubBlocks * static_cast<double> (subLength)) + 1e-12);
}

double LeqMeter::leqIntegratedDb() const noexcept
{
    // Before the first sub-block ends the time is zero, and this return avoids dividing by it.
    if (! signal || integratedSeconds < 1e-9 || integratedEnergy <= 1e-15)
        return -999.0;
    return 10.0 * std::log10 (integratedEnergy / integratedSeconds + 1e-12);
}

void LeqMeter::ringOutLeq (int frames) noexcept
{
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < numCascades(); ++c)
            filterLeqFrame (c, 0.0);
}

void LeqMeter::resetLeqMeter() noexcept
{
    // Each ring is cleared with its running sum, because the sums are updated by differences and
    // would go wrong if only one were reset.
    windowRing.fill (0.0);
    windowSum = 0.0;
    windowPos = 0;
    subFrames = 0;
    subSum = 0.0;
    recentRing.fill (0.0);
    recentSum = 0.0;
    recentPos = 0;
    delayRing.fill (0.0);
    delayPos = 0;
    jumpSecondsLeft = 0.0;
    jumpWeight = 0.0;
    previousWasJump = false;
    integratedEnergy = 0.0;
    integratedSeconds = 0.0;
    signal = false;
    for (auto& s : states)
        s.z.fill (0.0);
}
} // namespace zv::loudness
