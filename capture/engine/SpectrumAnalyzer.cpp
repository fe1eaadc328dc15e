/*
 * Turns one channel of the interleaved capture stream into dB bins and packet fragments.
 * spectrumPush fills a block on the capture thread, a flag and handoffMutex pass it to
 * spectrumCompute, and spectrumFillPackets encodes the bins last published under binsMutex. The
 * FFT's scratch arrays have no lock, so spectrumCompute must run on one thread at a time.
 */
#include "capture/engine/SpectrumAnalyzer.h"

#include "link/MeterPackets.h"
#include "shared/MeterProtocol.h"

#include <algorithm>
#include <cmath>

namespace zv::capture
{
static_assert (spectrumBinCount == proto::kSpectrumBins && spectrumPacketBytes == static_cast<int> (proto::kSpectrumPacketSize)
               && spectrumPacketCount == proto::kSpectrumFragments);

SpectrumRef spectrumCreate()
{
    auto* s = new SpectrumAnalyzer;
    constexpr float twoPi = 6.28318530717958647692f;
    for (int n = 0; n < spectrumSize; ++n)
        s->window[static_cast<size_t> (n)] = 0.5f - 0.5f * std::cos (static_cast<float> (n) * twoPi / static_cast<float> (spectrumSize - 1));
    s->binsDb.fill (proto::kSpectrumFloorDb);
    s->fftSetup = vdsp::createFftSetup (spectrumLog2, vdsp::FFTRadix::radix2);
    return s;
}

void spectrumDestroy (SpectrumRef spectrum) noexcept
{
    if (spectrum == nullptr)
        return;
    vdsp::destroyFftSetup (spectrum->fftSetup);
    delete spectrum;
}

void spectrumSetEnabled (SpectrumRef spectrum, bool enabled) noexcept
{
    if (spectrum != nullptr)
        spectrum->enabled.store (enabled);
}

bool spectrumIsEnabled (SpectrumRef spectrum) noexcept { return spectrum != nullptr && spectrum->enabled.load(); }

void spectrumSetChannel (SpectrumRef spectrum, int32_t channel) noexcept
{
    if (spectrum == nullptr)
        return;
    spectrum->channel.store (channel);
    // Stored after the channel with release order, so a push that sees the flag also reads the new
    // channel and cannot restart with the old one's samples.
    spectrum->restartPending.store (true, std::memory_order_release);
}

int32_t spectrumGetChannel (SpectrumRef spectrum) noexcept { return spectrum != nullptr ? spectrum->channel.load() : 0; }

void spectrumPush (SpectrumRef spectrum, const float* samples, int32_t channels, int32_t frames) noexcept
{
    if (spectrum == nullptr || samples == nullptr)
        return;
    auto& s = *spectrum;
    if (s.restartPending.exchange (false, std::memory_order_acquire))
        s.fillIndex = 0;
    const int32_t channel = s.channel.load();
    if (! s.enabled.load() || channel < 0 || channel >= channels)
        return;

    for (int32_t f = 0; f < frames; ++f)
    {
        s.captureBlock[static_cast<size_t> (s.fillIndex)] = samples[static_cast<size_t> (f) * static_cast<size_t> (channels) + static_cast<size_t> (channel)];
        if (s.fillIndex < spectrumSize - 1)
        {
            ++s.fillIndex;
            continue;
        }
        // The capture thread must not wait while spectrumCompute copies. When the lock is free, a
        // block still waiting is overwritten by this newer one.
        if (s.handoffMutex.try_lock())
        {
            s.handoffBlock = s.captureBlock;
            s.blockReady.store (true, std::memory_order_release);
            s.handoffMutex.unlock();
        }
        s.fillIndex = 0;
    }
}

void spectrumCompute (SpectrumRef spectrum) noexcept
{
    if (spectrum == nullptr || spectrum->fftSetup == nullptr)
        return;
    auto& s = *spectrum;
    // Cleared before the copy: a block handed over in between sets the flag again and is at worst
    // analysed twice. Clearing it afterwards could lose that block.
    if (! s.blockReady.exchange (false, std::memory_order_acq_rel))
        return;
    {
        const std::lock_guard<std::mutex> lock (s.handoffMutex);
        s.fftReal = s.handoffBlock;
    }

    constexpr auto n = static_cast<vdsp::Length> (spectrumSize);
    constexpr auto half = n / 2;
    vdsp::vmul (s.fftReal.data(), 1, s.window.data(), 1, s.fftReal.data(), 1, n);

    // The windowed block read as 2048 complex values into the first halves of the two arrays,
    // in place: value k is read from positions 2k and 2k + 1 before position k is written.
    vdsp::DSPSplitComplex split { s.fftReal.data(), s.fftImag.data() };
    vdsp::ctoz (reinterpret_cast<const vdsp::DSPComplex*> (s.fftReal.data()), 1, &split, 1, half);
    // The packed result keeps DC in the real part and Nyquist in the imaginary part of element 0,
    // so powerBins[0] is the sum of both powers.
    vdsp::fftZripForward (s.fftSetup, &split, 1, spectrumLog2);
    vdsp::zvmags (&split, 1, s.powerBins.data(), 1, half);

    for (size_t k = 0; k < half; ++k)
    {
        // A full-scale sine at a bin centre has magnitude 2048 here: the Hann window halves the
        // usual N / 2 and the packed real FFT doubles it again. Divided by 1024 that is 2, or
        // +6.02 dB.
        const float a = std::sqrt (s.powerBins[k]) / 1024.0f;
        float db = proto::kSpectrumFloorDb;
        // 1e-6 is -120 dB; smaller values, zero and NaN keep the floor and never reach log10.
        if (a > 1.0e-6f)
            db = std::max (std::min (20.0f * std::log10 (a), proto::kSpectrumCeilingDb), proto::kSpectrumFloorDb);
        s.workDb[k] = db;
    }
    // The lock covers just the swap. workDb then holds the previous bins, which the next run
    // overwrites completely.
    const std::lock_guard<std::mutex> lock (s.binsMutex);
    s.binsDb.swap (s.workDb);
}

int32_t spectrumFillPackets (SpectrumRef spectrum, bool signal, uint8_t* out, int32_t* sizes) noexcept
{
    if (spectrum == nullptr || out == nullptr || sizes == nullptr)
        return 0;
    auto& s = *spectrum;
    const int channel = s.channel.load();
    const std::lock_guard<std::mutex> lock (s.binsMutex);
    // The published bins themselves are lowered, so silent ticks add up: -20 dB is sent as -22,
    // then as -24.
    if (! signal)
        link::lowerSpectrumWhileStopped (s.binsDb.data(), spectrumBinCount);
    for (int f = 0; f < spectrumPacketCount; ++f)
        sizes[f] = static_cast<int32_t> (link::encodeSpectrumFragment (s.binsDb.data(), f, channel, out + f * spectrumPacketBytes,
                                                                       spectrumPacketBytes));
    return spectrumPacketCount;
}

std::array<float, spectrumBinCount> spectrumBins (SpectrumRef spectrum)
{
    std::array<float, spectrumBinCount> bins;
    bins.fill (proto::kSpectrumFloorDb);
    if (spectrum != nullptr)
    {
        const std::lock_guard<std::mutex> lock (spectrum->binsMutex);
        bins = spectrum->binsDb;
    }
    return bins;
}
} // namespace zv::capture
