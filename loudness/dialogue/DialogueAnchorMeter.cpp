/*
 * Turns the speech-gated energy of overlapping 400 ms blocks into an integrated loudness and a
 * short-term one over the newest blocks. Each process call runs the shared measuring loop under
 * the mutex, and completed blocks come back through addBlock while that lock is still held. The
 * kept blocks and the running integrator are two views of the same data, so whatever appends,
 * drops or erases a block must also correct the sum. Nothing is measured until prepare has set the
 * format.
 */
#include "loudness/dialogue/DialogueAnchorMeter.h"

#include "platform/log/LogSink.h"

#include <algorithm>
#include <cmath>

namespace zv::dialogue
{
namespace
{
constexpr double kBlockGateLufs = -70.0;
// Seven 400 ms blocks at a 100 ms hop span one second: 400 + 6 * 100 ms.
constexpr int kShortTermBlocks = 7;

// The measuring loop compiled twice: for baseline x86-64 and, chosen at run time, for AVX
// (the same operations per lane, so the same results).
template <typename Sink>
uint64_t measureBaseline (AnchorMeasurement& m, const float* const* channels, int numChannels, int stride, int n,
                          const float* mask, const bool* flags, double time, Sink& sink) noexcept
{
    return m.process (channels, numChannels, stride, n, mask, flags, time, sink);
}

#if ZV_SIMD_AVX_CLONES
// The always-inlined process takes on this function's instruction set, so it may only be called
// once useAvx() has returned true.
template <typename Sink>
ZV_TARGET_AVX uint64_t measureAvx (AnchorMeasurement& m, const float* const* channels, int numChannels, int stride, int n,
                                   const float* mask, const bool* flags, double time, Sink& sink) noexcept
{
    return m.process (channels, numChannels, stride, n, mask, flags, time, sink);
}
#endif

template <typename Sink>
uint64_t measure (AnchorMeasurement& m, const float* const* channels, int numChannels, int stride, int n,
                  const float* mask, const bool* flags, double time, Sink& sink) noexcept
{
#if ZV_SIMD_AVX_CLONES
    if (zv::simd::useAvx())
        return measureAvx (m, channels, numChannels, stride, n, mask, flags, time, sink);
#endif
    return measureBaseline (m, channels, numChannels, stride, n, mask, flags, time, sink);
}

// Zero, negative and NaN energies all fail the comparison and give minus infinity; an energy of
// 1.0 gives -0.691.
double energyToLufs (double energy) noexcept
{
    return energy > 0.0 ? 10.0 * std::log10 (energy) - 0.691 : -std::numeric_limits<double>::infinity();
}

// A kept block's loudness: -100 for a block without speech (stored as energy -1).
double blockValue (double meanEnergy) noexcept
{
    return meanEnergy < 0.0 ? DialogueAnchorMeter::kNoSpeechBlock : energyToLufs (meanEnergy);
}
} // namespace

DialogueAnchorMeter::~DialogueAnchorMeter()
{
    const std::lock_guard<Mutex> lock (mutex);
    logCallback = nullptr;
}

bool DialogueAnchorMeter::wantsReports() const noexcept
{
    // A callback takes precedence over the log, and one without a listening test counts as
    // listening.
    if (logCallback)
        return logListening == nullptr || logListening();
    return zv::log::enabled();
}

void DialogueAnchorMeter::report (const std::string& line) const
{
    if (logCallback)
        logCallback (line);
    else
        ZV_LOG (line);
}

void DialogueAnchorMeter::prepare (int numChannels, double sampleRate)
{
    zv::simd::useAvx(); // decided here, not on the audio path
    const std::lock_guard<Mutex> lock (mutex);
    // Must precede the pass setup, which reads the new delay and block lengths: at 48 kHz (98304 +
    // 19200) / 48000 = 2.448 s.
    measurement.prepare (numChannels, sampleRate);
    // A block of a pass that began without a flush may hold delayed audio from before it.
    passes.setUp (sampleRate > 0.0 ? 1.0 / sampleRate : 0.0,
                  sampleRate > 0.0 ? (measurement.delayFrames() + measurement.blockFrames()) / sampleRate : 0.0);
    blocks.clear();
    blocks.setMaxEntries (blockLimit);
    blocks.reserve (kReservedBlocks);
    clearMeasurements();

    if (wantsReports())
    {
        report ("DialogueAnchorMeter prepared:");
        report ("   Channels: " + std::to_string (numChannels));
        report ("   Delay buffer: " + std::to_string (measurement.delayFrames()) + " frames (2048 ms)");
        report ("   Gating block: 400 ms / 100 ms hop (75% overlap), sub-block "
                + std::to_string (measurement.subBlockFrames()) + " frames");
        report ("   Anchor: K-weighted speech-gated energy of L/R/C, -70 LKFS block gate");
    }
}

// Takes no lock itself, so callers hold the mutex. The format and the block limit survive.
void DialogueAnchorMeter::clearMeasurements() noexcept
{
    measurement.clearStreaming();
    blocks.clear();
    passes.clear();
    droppedSinceRecompute = 0;
    valueCount = 0;
    integratorSum = 0.0;
    integratorCount = 0;
    integrated.store (-std::numeric_limits<double>::infinity());
    processed.store (0);
    speech.store (0);
}

void DialogueAnchorMeter::reset()
{
    const std::lock_guard<Mutex> lock (mutex);
    clearMeasurements();
}

void DialogueAnchorMeter::process (const juce::AudioBuffer<float>& buffer, const std::vector<float>& speechMask,
                                   const std::array<bool, 3>& flags, double time)
{
    process (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), buffer.getNumSamples(), speechMask.data(),
             static_cast<int> (speechMask.size()), flags.data(), time);
}

// A mask shorter than the audio rejects the whole call, leaving the delay and the counters
// untouched. A stride below 1 is taken as 1.
void DialogueAnchorMeter::process (const float* const* channels, int numChannels, int numSamples,
                                   const float* speechMask, int maskLength, const bool* flags, double time, int stride)
{
    const std::lock_guard<Mutex> lock (mutex);
    if (! measurement.isPrepared() || numChannels <= 0 || numSamples <= 0 || maskLength < numSamples)
        return;

    // Read before measuring, so the count excludes the blocks that this call completes.
    const uint64_t appended = blocks.appendedCount();
    passes.chunkStarts (time >= 0.0 ? time : -1.0, &appended, 1);

    Sink sink { *this };
    const uint64_t speechInCall = measure (measurement, channels, numChannels, std::max (1, stride), numSamples,
                                           speechMask, flags, time, sink);

    if (passes.isOpen())
    {
        // What comes out of the delay now ends 2048 ms before what went in.
        passes.chunkMeasured (numSamples / measurement.sampleRate());
        eraseReplacedBlocks (passes.fedUpTo() - measurement.delayFrames() / measurement.sampleRate());
    }

    // fetch_add returns the old total, so this call's samples are added again to get the new one.
    const uint64_t speechTotal = speech.fetch_add (speechInCall) + speechInCall;
    processed.fetch_add (static_cast<uint64_t> (numSamples));

    // The value is published only after two seconds of speech samples (96000 at 48 kHz) and with
    // at least one block above the gate. Otherwise the last published value stays.
    if (static_cast<double> (speechTotal) >= 2.0 * measurement.sampleRate() && integratorCount > 0)
    {
        const double mean = integratorSum / static_cast<double> (integratorCount);
        if (mean > 0.0)
        {
            const double lufs = energyToLufs (mean);
            if (lufs > -100.0 && std::isfinite (lufs))
                integrated.store (lufs);
        }
    }
}

void DialogueAnchorMeter::addBlock (const AnchorBlock& block) noexcept
{
    // Called from inside process: the mutex is held.
    double mean = -1.0; // no speech
    if (block.speechSamples != 0)
    {
        // The divisor is the gated samples, not the block length: energy 48 over 4800 gated
        // samples gives 0.01, or -20.691 LUFS. Speech without any flagged channel gives 0, hence
        // minus infinity, and the block is discarded rather than stored as one without speech.
        mean = block.gatedSamples > 0 ? block.energy / block.gatedSamples : 0.0;
        if (! std::isfinite (energyToLufs (mean)))
            return;
    }

    if (blocks.size() >= blockLimit)
        dropOldestBlock();
    if (! blocks.append (mean, block.startTime))
        return; // out of memory: the block is not kept
    // Blocks without speech and blocks below the gate count here too; only the integrator is
    // gated.
    ++valueCount;
    if (mean > 0.0 && energyToLufs (mean) > kBlockGateLufs)
    {
        // Weighted by the full block length however little speech it held, so every gated block
        // counts equally. dropOldestBlock and recomputeIntegrator must use the same gate and
        // weight.
        integratorSum += mean * block.samples;
        integratorCount += static_cast<uint64_t> (block.samples);
    }
}

void DialogueAnchorMeter::eraseReplacedBlocks (double measuredEnd) noexcept
{
    const double blockSeconds = measurement.blockFrames() / measurement.sampleRate();
    // Erased blocks are not subtracted one by one; the sum is rebuilt from those that remain.
    if (passes.eraseReplaced (blocks, 0, blockSeconds, measuredEnd) > 0)
        recomputeIntegrator();
}

// Needs a non-empty queue, and reads the energy before the entry is gone. A block that never
// passed the gate was never added, so nothing is subtracted for it.
void DialogueAnchorMeter::dropOldestBlock() noexcept
{
    const double mean = blocks[0].energy;
    if (mean > 0.0 && energyToLufs (mean) > kBlockGateLufs)
    {
        const auto samples = static_cast<uint64_t> (measurement.blockFrames());
        integratorSum -= mean * static_cast<double> (samples);
        // The count is unsigned; the minimum keeps it from wrapping below zero.
        integratorCount -= std::min (integratorCount, samples);
    }
    blocks.dropOldest();
    // Subtracting leaves rounding behind; a fresh sum now and then keeps it exact.
    if (++droppedSinceRecompute >= zv::loudness::GatingBlockQueue::chunkEntries)
        recomputeIntegrator();
}

void DialogueAnchorMeter::recomputeIntegrator() noexcept
{
    droppedSinceRecompute = 0;
    const auto samples = static_cast<uint64_t> (measurement.blockFrames());
    integratorSum = 0.0;
    integratorCount = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        const double mean = blocks[i].energy;
        if (mean > 0.0 && energyToLufs (mean) > kBlockGateLufs)
        {
            integratorSum += mean * static_cast<double> (samples);
            integratorCount += samples;
        }
    }
}

void DialogueAnchorMeter::setBlockLimit (std::size_t limit)
{
    const std::lock_guard<Mutex> lock (mutex);
    // At least one block is kept, so addBlock always has an entry to drop when the queue is full.
    blockLimit = std::max<std::size_t> (1, limit);
    while (blocks.size() > blockLimit)
        dropOldestBlock();
    blocks.setMaxEntries (blockLimit);
}

// Ends a pass but keeps its blocks and the integrator, unlike reset.
void DialogueAnchorMeter::flushAndReset()
{
    const std::lock_guard<Mutex> lock (mutex);
    if (! measurement.isPrepared())
        return;

    // 2.048 s of silence with an all-zero mask and flags; no buffer is needed for it. The
    // silence goes in where the pass's audio ended, so the delayed audio it pushes out keeps
    // its times, and the pass is then measured to its end.
    const int channels = std::max (1, measurement.numChannels());
    const int frames = measurement.delayFrames();
    const double time = passes.isOpen() ? passes.fedUpTo() : -1.0;
    Sink sink { *this };
    const bool noFlags[3] = { false, false, false };
    // The null mask means the audio pushed out adds no speech, but speech already summed in
    // unfinished sub-blocks can still reach a block.
    measure (measurement, nullptr, channels, 1, frames, nullptr, noFlags, time, sink);
    processed.fetch_add (static_cast<uint64_t> (frames));
    if (passes.isOpen())
        eraseReplacedBlocks (passes.fedUpTo());
    passes.close();

    measurement.clearStreaming();
    // Short-term loudness starts afresh with the next pass's blocks, although the older ones stay
    // in the queue.
    valueCount = 0;
}

double DialogueAnchorMeter::shortTermDialogueLoudness() const
{
    const std::lock_guard<Mutex> lock (mutex);
    // valueCount can exceed the queue after drops or erasures, so the smaller of the two limits
    // the look back.
    const int k = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (std::max (0, valueCount)), blocks.size()));
    if (k < 1)
        return -std::numeric_limits<double>::infinity();

    const int take = std::min (k, kShortTermBlocks);
    double sum = 0.0;
    int used = 0;
    for (std::size_t i = blocks.size() - static_cast<std::size_t> (take); i < blocks.size(); ++i)
    {
        const double value = blockValue (blocks[i].energy);
        // Skips blocks without speech (-100) instead of averaging them in as silence: two blocks
        // at -20 among five without speech give -20.
        if (value > -99.999)
        {
            // Inverts energyToLufs, so the mean is taken over energies and not over decibels.
            sum += std::pow (10.0, 0.1 * value + 0.0691);
            ++used;
        }
    }
    return used == 0 ? -std::numeric_limits<double>::infinity() : energyToLufs (sum / used);
}

std::vector<double> DialogueAnchorMeter::blockValues() const
{
    const std::lock_guard<Mutex> lock (mutex);
    std::vector<double> values (blocks.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = blockValue (blocks[i].energy);
    return values;
}

// Same order as blockValues, oldest first. Each call locks separately, so indices match only if
// the queue did not change in between.
std::vector<double> DialogueAnchorMeter::blockTimes() const
{
    const std::lock_guard<Mutex> lock (mutex);
    std::vector<double> times (blocks.size());
    for (std::size_t i = 0; i < times.size(); ++i)
        times[i] = blocks[i].startTime;
    return times;
}

int DialogueAnchorMeter::blockValueCount() const
{
    const std::lock_guard<Mutex> lock (mutex);
    return valueCount;
}
} // namespace zv::dialogue
