/*
 * Splits interleaved blocks into per-channel buffers, measures them and publishes the results as
 * plain per-channel fields and as datagrams. levelMeterPush first takes over pending changes, then
 * copies the samples and hands them to measure, which works on the buffers alone.
 * levelMeterPrepare has to come first, because it allocates those buffers. Setters on the other
 * thread store a value and, where the capture thread's own state is concerned, raise a flag for
 * the next push. levelMeterFillPackets encodes whatever was published last.
 */
#include "capture/engine/LevelMeter.h"

#include "link/MeterPackets.h"
#include "loudness/BlockMeters.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace zv::capture
{
namespace
{
// Turns milliseconds into whole frames: 100 ms at 48 kHz gives 4800. Anything under two frames
// becomes 1, so the window then closes with each block that has signal; huge values stop at
// INT32_MAX to keep the cast in range.
int32_t windowFrames (float milliseconds, double sampleRate) noexcept
{
    const double frames = std::trunc (static_cast<double> (milliseconds) * 0.001 * sampleRate);
    if (! (frames >= 2.0))   // also NaN
        return 1;
    return frames >= static_cast<double> (INT32_MAX) ? INT32_MAX : static_cast<int32_t> (frames);
}

float* bufferOf (LevelMeter& m, int channel) noexcept
{
    // Channels lie one after another, each bufferCapacity floats long: at 4096 frames, channel 2
    // starts at float 8192.
    return m.channelBuffers.get() + static_cast<size_t> (channel) * static_cast<size_t> (m.bufferCapacity);
}

/** The capture thread's side of a reset or window change asked for by the main thread. */
void applyPending (LevelMeter& m) noexcept
{
    // The acquire pairs with the release in levelMeterSetRmsWindow, so the new length is visible
    // once the flag is seen. The flag is taken down before the length is read; a change arriving
    // later raises it again for the next push.
    if (m.windowPending.exchange (false, std::memory_order_acquire))
        m.rmsWindowSamples = windowFrames (m.rmsWindowMs.load(), m.sampleRate);
    if (m.resetPending.exchange (false, std::memory_order_acquire))
    {
        m.accumulatedSamples = 0;
        m.sumSquares.fill (0.0);
    }
}

// Touches published fields only, which is why levelMeterReset can call it while the sums wait for
// applyPending.
void clearResults (LevelMeter& m) noexcept
{
    m.hasSignal = false;
    for (auto& levels : m.channelLevels)
        levels.peak = levels.rms = levels.correlation = 0.0f;
}

bool channelHasSignal (const float* x, int frames) noexcept
{
    // The comparison is strict, so a sample exactly at the threshold does not count as signal, and
    // neither does a NaN.
    for (int i = 0; i < frames; ++i)
        if (std::abs (x[i]) > levelSignalThreshold)
            return true;
    return false;
}

/** Peak and double-precision sum of squares, four frames per step. */
void peakAndSquares (const float* x, int frames, float& peak, double& squares) noexcept
{
    float p[4] {};
    double s[4] {};
    int i = 0;
    // Four independent lanes need no result from the previous frame, and they are merged at the
    // end. Of 10 frames this loop takes 8, and the tail adds the other 2 to lane 0.
    for (; i + 4 <= frames; i += 4)
        for (int j = 0; j < 4; ++j)
        {
            const float v = x[i + j];
            p[j] = std::max (p[j], std::abs (v));
            s[j] += static_cast<double> (v) * static_cast<double> (v);
        }
    for (; i < frames; ++i)
    {
        const float v = x[i];
        p[0] = std::max (p[0], std::abs (v));
        s[0] += static_cast<double> (v) * static_cast<double> (v);
    }
    peak = std::max (std::max (p[0], p[1]), std::max (p[2], p[3]));
    squares = (s[0] + s[1]) + (s[2] + s[3]);
}

void measure (LevelMeter& m, int n, int frames) noexcept
{
    bool anySignal = false;
    std::array<bool, levelMeterMaxChannels> signal {};
    for (int c = 0; c < n; ++c)
    {
        auto& levels = m.channelLevels[static_cast<size_t> (c)];
        const float* x = bufferOf (m, c);
        if (frames < 1 || ! channelHasSignal (x, frames))
        {
            levels.peak = levels.rms = levels.correlation = 0.0f;
            // Dropping the partial sum keeps audio from before the silence out of the channel's
            // next RMS.
            m.sumSquares[static_cast<size_t> (c)] = 0.0;
            continue;
        }
        float peak = 0.0f;
        double squares = 0.0;
        peakAndSquares (x, frames, peak, squares);
        levels.peak = peak;
        m.sumSquares[static_cast<size_t> (c)] += squares;
        signal[static_cast<size_t> (c)] = true;
        anySignal = true;
    }
    // Channels beyond this block's count are cleared as well, or a switch from 8 to 2 channels
    // would leave six old readings standing.
    for (int c = n; c < levelMeterMaxChannels; ++c)
    {
        auto& levels = m.channelLevels[static_cast<size_t> (c)];
        levels.peak = levels.rms = levels.correlation = 0.0f;
        m.sumSquares[static_cast<size_t> (c)] = 0.0;
    }
    m.hasSignal = anySignal;
    if (! anySignal)
    {
        // With no signal anywhere the window starts over. The early return leaves no old
        // correlation behind, as both loops above have zeroed every channel.
        m.accumulatedSamples = 0;
        return;
    }

    // Added in 64 bits and capped, so a very long window cannot overflow the count.
    m.accumulatedSamples = static_cast<int32_t> (
        std::min<int64_t> (static_cast<int64_t> (m.accumulatedSamples) + frames, INT32_MAX));
    if (m.accumulatedSamples >= m.rmsWindowSamples)
    {
        // Divides by the frames gathered, not by the window length, because windows close on block
        // boundaries: 4800 frames fed in blocks of 1024 close at 5120. Between closings the last
        // RMS stays published.
        const double count = m.accumulatedSamples;
        for (int c = 0; c < n; ++c)
            if (signal[static_cast<size_t> (c)])
            {
                m.channelLevels[static_cast<size_t> (c)].rms = static_cast<float> (std::sqrt (m.sumSquares[static_cast<size_t> (c)] / count));
                m.sumSquares[static_cast<size_t> (c)] = 0.0;
            }
        m.accumulatedSamples = 0;
    }

    // Slots 0..15 from the layout's table, 16..31 stay 0; each written once per block.
    const int layout = m.layoutChannels.load();
    loudness::CorrelationSlots slots {};
    // A layout outside 2..16, or one wider than the block, leaves every correlation slot at 0.
    if (layout >= 2 && layout <= 16 && n >= layout)
    {
        std::array<const float*, levelMeterMaxChannels> channels {};
        for (int c = 0; c < n; ++c)
            channels[static_cast<size_t> (c)] = bufferOf (m, c);
        loudness::computeCorrelationSlots (slots, channels.data(), n, frames, layout, loudness::CorrelationFamily::capture,
                                           loudness::CorrelationSums::doublePrecision);
    }
    for (size_t k = 0; k < m.channelLevels.size(); ++k)
        m.channelLevels[k].correlation = k < slots.size() ? slots[k] : 0.0f;
}
} // namespace

LevelMeterRef levelMeterCreate() { return new LevelMeter; }

void levelMeterDestroy (LevelMeterRef meter) noexcept { delete meter; }

void levelMeterPrepare (LevelMeterRef meter, int32_t channels, double sampleRate)
{
    auto& m = *meter;
    // Infinite and NaN rates also fall back to 48000, so windowFrames gets a usable rate.
    m.sampleRate = sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 48000.0;
    const int n = std::clamp (channels, 1, levelMeterMaxChannels);
    m.channelCount = n;
    m.windowPending.store (false, std::memory_order_relaxed);
    m.rmsWindowSamples = windowFrames (m.rmsWindowMs.load(), m.sampleRate);
    m.layoutChannels = static_cast<uint8_t> (std::clamp (n, 2, 16));
    // Later calls keep the buffers. They are sized for all 32 channels at once, so a changed
    // channel count needs no new allocation.
    if (m.channelBuffers == nullptr)
    {
        m.channelBuffers.reset (new float[size_t { levelMeterMaxChannels } * levelMeterBufferFrames]());
        m.bufferCapacity = levelMeterBufferFrames;
    }
    m.resetPending.store (false, std::memory_order_relaxed);
    m.accumulatedSamples = 0;
    m.sumSquares.fill (0.0);
    clearResults (m);
}

void levelMeterReset (LevelMeterRef meter) noexcept
{
    if (meter == nullptr)
        return;
    // Readers see zeros at once, though a push already under way may still publish its block
    // afterwards.
    clearResults (*meter);
    meter->resetPending.store (true, std::memory_order_release);
}

void levelMeterPush (LevelMeterRef meter, const float* samples, int32_t channels, int32_t frames) noexcept
{
    auto& m = *meter;
    if (channels <= 0 || frames <= 0 || samples == nullptr)
        return;
    applyPending (m);
    const int n = std::min<int> (channels, levelMeterMaxChannels);
    // A block of 5000 frames has its first 4096 measured and the other 904 skipped.
    const int count = std::min<int> (frames, m.bufferCapacity);
    std::array<float*, levelMeterMaxChannels> buffers {};
    for (int c = 0; c < n; ++c)
        buffers[static_cast<size_t> (c)] = bufferOf (m, c);
    for (int f = 0; f < count; ++f)
    {
        const float* frame = samples + static_cast<size_t> (f) * static_cast<size_t> (n);
        for (int c = 0; c < n; ++c)
            buffers[static_cast<size_t> (c)][f] = frame[c];
    }
    m.channelCount = n;
    measure (m, n, count);
}

float levelMeterChannelLevel (LevelMeterRef meter, int32_t channel) noexcept
{
    if (channel < 0 || channel >= levelMeterMaxChannels)
        return 0.0f;
    return meter->channelLevels[static_cast<size_t> (channel)].peak;
}

bool levelMeterHasSignal (LevelMeterRef meter) noexcept { return meter->hasSignal; }

uint8_t levelMeterLayoutChannels (LevelMeterRef meter) noexcept { return meter->layoutChannels; }

void levelMeterSetLayoutChannels (LevelMeterRef meter, uint8_t layout) noexcept
{
    // The value is stored unchecked, since measure tests the range before using it. The next
    // levelMeterPrepare replaces it with one derived from the channel count.
    if (meter != nullptr)
        meter->layoutChannels = layout;
}

void levelMeterSetRmsWindow (LevelMeterRef meter, float milliseconds) noexcept
{
    if (meter == nullptr)
        return;
    // The length must be stored before the flag: in the other order a push could take the flag
    // down while still reading the old length.
    meter->rmsWindowMs = milliseconds;
    meter->windowPending.store (true, std::memory_order_release);
}

float levelMeterRmsWindow (LevelMeterRef meter) noexcept { return meter != nullptr ? meter->rmsWindowMs.load() : 100.0f; }

int32_t levelMeterFillPackets (LevelMeterRef meter, CUDPPacket* out, int32_t capacity) noexcept
{
    if (meter == nullptr || out == nullptr || capacity <= 0)
        return 0;

    // All records are encoded from this one copy. The fields are loaded one by one, so a push
    // running at the same time can mix values of two blocks.
    std::array<link::ChannelReading, levelMeterMaxChannels> readings {};
    for (size_t c = 0; c < readings.size(); ++c)
    {
        const auto& levels = meter->channelLevels[c];
        readings[c] = { levels.peak.load(), levels.rms.load(), levels.correlation.load() };
    }
    const int ch = std::clamp<int> (meter->channelCount.load(), 1, levelMeterMaxChannels);
    link::MeterFrame frame;
    frame.readings = readings.data();
    frame.readingCount = levelMeterMaxChannels;
    frame.channelCount = ch;
    frame.layoutMode = meter->layoutChannels;

    link::MeterPairBatch batch;
    const int records = link::encodeMeterPairs (link::chooseCapturePairPlan (frame.layoutMode, ch), frame,
                                                link::EncoderFlavour::capture, batch);
    const int count = std::min (records, static_cast<int> (capacity));
    for (int i = 0; i < count; ++i)
    {
        const auto size = batch.sizes[static_cast<size_t> (i)];
        std::memcpy (out[i].data, batch.packets[static_cast<size_t> (i)].data(), size);
        out[i].size = size;
    }
    return count;
}
} // namespace zv::capture
