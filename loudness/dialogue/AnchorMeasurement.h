#pragma once

#include "loudness/KWeighting.h"
#include "loudness/VectorDispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// The measuring path that every build of the dialogue anchor meter shares. The audio is
// delayed by 2048 ms, because the speech decisions arrive about that late, while the speech
// mask and the per-channel speech flags are taken as they arrive. The delayed left, right
// and centre channels are K-weighted; their energy is summed into 100 ms sub-blocks, and
// every completed sub-block from the fourth on closes a 400 ms block (the current sub-block
// and the three before it, a 100 ms hop) that is handed to the owner's sink.
//
// A speech sample adds the energy of the channels whose classifier says speech and counts
// once toward the block's divisor; a sample the mask calls speech while no measured channel
// is flagged counts as speech but adds neither energy nor divisor, so the block's mean
// energy is always energy per sample that actually contributed energy.
//
// A sink provides
//     void onFrame (double flaggedEnergy, bool anyChannelFlagged);   // every measured frame
//     void onBlock (const AnchorBlock& block);                       // every 400 ms block
// The plug-in's meter only uses onBlock; builds that derive a loudness range from the
// per-frame dialogue energy use onFrame as well.
namespace zv::dialogue
{
struct AnchorBlock
{
    double energy = 0.0;    // K-weighted energy of the gated speech samples
    int speechSamples = 0;  // samples the mask called speech
    int gatedSamples = 0;   // speech samples that carried a flagged channel: the divisor
    int samples = 0;        // all samples of the block
    double frameEnergy = 0.0; // K-weighted energy of the flagged channels over every sample, speech or not
    double startTime = -1.0; // host seconds of the block's first (delayed) sample, -1 none
};

class AnchorMeasurement
{
public:
    static constexpr int kMeasuredChannels = 3;
    static constexpr int kSubBlocksPerBlock = 4;

    /** Sets the K-weighting, the 2048 ms delay and the 100 ms sub-blocks for a format and
        clears the streaming state. Allocates; not for the audio thread. */
    void prepare (int numChannels, double sampleRate)
    {
        rate = sampleRate;
        channels = std::max (0, numChannels);
        measured = std::min (channels, kMeasuredChannels);
        k = zv::loudness::designKWeighting (sampleRate);
        delayLength = static_cast<int> (std::lround (2.048 * sampleRate));
        subBlockLength = static_cast<int> (std::lround (0.1 * sampleRate));
        // Only the measured channels are ever read back out of the delay.
        delay.assign (static_cast<std::size_t> (std::max (0, delayLength)) * static_cast<std::size_t> (measured) + kDelaySpare, 0.0f);
        clearStreaming();
    }

    /** Zeroes the filters, the delay and the sub-blocks; keeps the format. */
    void clearStreaming() noexcept
    {
        for (auto& f : filters)
            f.reset();
        std::fill (delay.begin(), delay.end(), 0.0f);
        delayPos = 0;
        delayFill = 0;
        for (auto& s : subBlocks)
            s = {};
        subBlockIndex = 0;
        completedSubBlocks = 0;
    }

    bool isPrepared() const noexcept { return delayLength > 0 && subBlockLength > 0; }

    /** Measures n frames. Sample i of input channel c is channels[c][i * stride]; a null
        'channels' feeds silence, a null 'mask' no speech. Input channels beyond the
        prepared count are ignored, missing ones are silent. Returns the number of measured
        (delayed) samples whose mask said speech. */
    template <typename Sink>
    ZV_ALWAYS_INLINE uint64_t process (const float* const* input, int numInputChannels, int stride, int n,
                                       const float* mask, const bool* flags, double time, Sink& sink) noexcept
    {
        if (! isPrepared() || n <= 0)
            return 0;
        switch (measured)
        {
            case 1: return processFrames<1> (input, numInputChannels, stride, n, mask, flags, time, sink);
            case 2: return processFrames<2> (input, numInputChannels, stride, n, mask, flags, time, sink);
            case 3: return processFrames<3> (input, numInputChannels, stride, n, mask, flags, time, sink);
            default: return 0;
        }
    }

    double sampleRate() const noexcept { return rate; }
    int numChannels() const noexcept { return channels; }
    int delayFrames() const noexcept { return delayLength; }
    int delayFilled() const noexcept { return delayFill; }
    int subBlockFrames() const noexcept { return subBlockLength; }
    int blockFrames() const noexcept { return kSubBlocksPerBlock * subBlockLength; }
    uint64_t subBlocksCompleted() const noexcept { return completedSubBlocks; }

private:
    // The measuring loop for M measured channels: the channels side by side in the lanes of
    // one vector, each lane doing exactly the operations of KWeightingFilter::process for its
    // channel, and the energies summed in the same order as frame by frame. The K-weighting
    // is one dependent chain per frame (shelf, then high-pass) and sets the pace; everything
    // else is kept off it. The block is taken in runs that end at a sub-block boundary or
    // where the delay wraps, so that the sub-block's bookkeeping (its start time, the
    // sample and speech counts, its closing) is done once per run rather than per frame.
    template <int M, typename Sink>
    ZV_ALWAYS_INLINE uint64_t processFrames (const float* const* input, int numInputChannels, int stride, int n, const float* mask,
                            const bool* flags, double time, Sink& sink) noexcept
    {
        // Where each measured channel's samples come from: a channel that is not fed reads one
        // silent sample in place (no test per sample).
        static constexpr float silence = 0.0f;
        const int fed = input == nullptr ? 0 : std::min (numInputChannels, M);
        std::array<const float*, M> source {};
        std::array<std::ptrdiff_t, M> step {};
        for (int c = 0; c < M; ++c)
        {
            source[static_cast<std::size_t> (c)] = c < fed ? input[c] : &silence;
            step[static_cast<std::size_t> (c)] = c < fed ? stride : 0;
        }
        std::array<bool, M> flagged {};
        bool anyFlagged = false;
        for (int c = 0; c < M; ++c)
        {
            flagged[static_cast<std::size_t> (c)] = flags != nullptr && flags[c];
            anyFlagged = anyFlagged || flagged[static_cast<std::size_t> (c)];
        }

        using Lanes = zv::simd::Doubles4;
        // The lanes of the measured channels; the others are kept at zero.
        LaneBits measuredLanes {};
        for (int c = 0; c < M; ++c)
            measuredLanes[c] = ~0ull;

        Lanes shelf1 {}, shelf2 {}, high1 {}, high2 {};
        for (int c = 0; c < M; ++c)
        {
            const auto& f = filters[static_cast<std::size_t> (c)];
            shelf1[c] = f.shelf.z1, shelf2[c] = f.shelf.z2, high1[c] = f.highPass.z1, high2[c] = f.highPass.z2;
        }
        // The coefficients in every lane, set up once (a scalar times a vector would be
        // broadcast again on every frame).
        const Lanes sb0 = Lanes {} + k.shelf.b0, sb1 = Lanes {} + k.shelf.b1, sb2 = Lanes {} + k.shelf.b2;
        const Lanes sa1 = Lanes {} + k.shelf.a1, sa2 = Lanes {} + k.shelf.a2;
        const Lanes hb0 = Lanes {} + k.highPass.b0, hb1 = Lanes {} + k.highPass.b1, hb2 = Lanes {} + k.highPass.b2;
        const Lanes ha1 = Lanes {} + k.highPass.a1, ha2 = Lanes {} + k.highPass.a2;

        // The sub-block being filled, held in a local over the block (the loop's stores into
        // the delay could otherwise alias it and force a load and a store per frame). It is
        // written back before a completed block is read and at the end.
        AnchorBlock sub = subBlocks[static_cast<std::size_t> (subBlockIndex)];

        const double secondsPerSample = 1.0 / rate;
        uint64_t speechCount = 0;
        int slot = delayPos;
        int i = 0;

        // Until the delay is full, frames only go in.
        for (; i < n && delayFill < delayLength; ++i, ++delayFill)
        {
            float* stored = delay.data() + static_cast<std::size_t> (slot) * static_cast<std::size_t> (M);
            for (int c = 0; c < M; ++c)
                stored[c] = source[static_cast<std::size_t> (c)][i * step[static_cast<std::size_t> (c)]];
            if (++slot == delayLength)
                slot = 0;
        }

        while (i < n)
        {
            const int run = std::min ({ n - i, subBlockLength - sub.samples, delayLength - slot });
            if (sub.samples == 0)
                sub.startTime = time < 0.0 ? -1.0 : time + (i - delayLength) * secondsPerSample;

            int speechFrames = 0;
            float* stored = delay.data() + static_cast<std::size_t> (slot) * static_cast<std::size_t> (M);
            for (const int end = i + run; i < end; ++i, stored += M)
            {
                // Swap the input frame into the delay, taking out the frame stored 2048 ms
                // ago (read as four floats: the delay has spare floats at its end).
                const Lanes delayed = select (__builtin_convertvector (zv::simd::loadLanes (stored), Lanes), measuredLanes);
                for (int c = 0; c < M; ++c)
                    stored[c] = source[static_cast<std::size_t> (c)][i * step[static_cast<std::size_t> (c)]];

                // Shelf, then high-pass (direct form II transposed).
                const Lanes s = sb0 * delayed + shelf1;
                shelf1 = sb1 * delayed - sa1 * s + shelf2;
                shelf2 = sb2 * delayed - sa2 * s;
                const Lanes y = hb0 * s + high1;
                high1 = hb1 * s - ha1 * y + high2;
                high2 = hb2 * s - ha2 * y;

                const Lanes squares = y * y;
                double energy = 0.0;
                for (int c = 0; c < M; ++c)
                    if (flagged[static_cast<std::size_t> (c)])
                        energy += squares[c];
                sink.onFrame (energy, anyFlagged);
                sub.frameEnergy += energy;

                // A speech frame adds its energy (+0 otherwise, which leaves the sum as it
                // is): no branch on the mask.
                const bool speech = mask != nullptr && mask[i] > 0.5f;
                speechFrames += speech ? 1 : 0;
                sub.energy += speech && anyFlagged ? energy : 0.0;
            }
            slot += run;
            if (slot == delayLength)
                slot = 0;

            speechCount += static_cast<uint64_t> (speechFrames);
            sub.speechSamples += speechFrames;
            if (anyFlagged)
                sub.gatedSamples += speechFrames;

            sub.samples += run;
            if (sub.samples == subBlockLength)
            {
                subBlocks[static_cast<std::size_t> (subBlockIndex)] = sub;
                ++completedSubBlocks;
                if (completedSubBlocks > kSubBlocksPerBlock - 1)
                    sink.onBlock (currentBlock());
                subBlockIndex = (subBlockIndex + 1) % kSubBlocksPerBlock;
                sub = {};
            }
        }
        subBlocks[static_cast<std::size_t> (subBlockIndex)] = sub;

        for (int c = 0; c < M; ++c)
        {
            auto& f = filters[static_cast<std::size_t> (c)];
            f.shelf.z1 = shelf1[c], f.shelf.z2 = shelf2[c], f.highPass.z1 = high1[c], f.highPass.z2 = high2[c];
        }
        delayPos = slot;
        return speechCount;
    }

    // One mask bit pattern per lane of a vector of four doubles.
    typedef std::uint64_t LaneBits __attribute__ ((vector_size (32)));

    // The lanes of v where keep is set, +0 elsewhere.
    static ZV_ALWAYS_INLINE zv::simd::Doubles4 select (const zv::simd::Doubles4& v, const LaneBits& keep) noexcept
    {
        LaneBits b;
        std::memcpy (&b, &v, sizeof (b));
        b &= keep;
        zv::simd::Doubles4 kept;
        std::memcpy (&kept, &b, sizeof (kept));
        return kept;
    }

    // The current sub-block and the three before it, oldest first.
    AnchorBlock currentBlock() const noexcept
    {
        AnchorBlock block;
        for (int j = 1; j <= kSubBlocksPerBlock; ++j)
        {
            const auto& s = subBlocks[static_cast<std::size_t> ((subBlockIndex + j) % kSubBlocksPerBlock)];
            if (j == 1)
                block.startTime = s.startTime;
            block.energy += s.energy;
            block.speechSamples += s.speechSamples;
            block.gatedSamples += s.gatedSamples;
            block.samples += s.samples;
            block.frameEnergy += s.frameEnergy;
        }
        return block;
    }

    double rate = 0.0;
    int channels = 0;
    int measured = 0;
    zv::loudness::KWeightingCoefficients k;
    std::array<zv::loudness::KWeightingFilter, kMeasuredChannels> filters {};

    std::vector<float> delay; // delayLength frames of 'measured' interleaved samples, then kDelaySpare zeros
    static constexpr std::size_t kDelaySpare = 3;
    int delayLength = 0;
    int delayPos = 0;
    int delayFill = 0;

    std::array<AnchorBlock, kSubBlocksPerBlock> subBlocks {};
    int subBlockLength = 0;
    int subBlockIndex = 0;
    uint64_t completedSubBlocks = 0;
};
} // namespace zv::dialogue
