#pragma once

#include "platform/accelerate/Vdsp.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

// The spectrum of one selected channel: the capture thread collects 4096 consecutive samples
// of the channel and hands the finished block over with a try-lock (a busy hand-over drops
// the block); the main thread's spectrum tick windows it (Hann), takes a 4096-point real FFT,
// turns the 2048 bins into dB (-120..+6, a full-scale sine at a bin centre reads about +6)
// and sends them as four SpectrumPacket fragments.
namespace zv::capture
{
inline constexpr int spectrumSize = 4096;
inline constexpr int spectrumLog2 = 12;
inline constexpr int spectrumBinCount = spectrumSize / 2;
inline constexpr int spectrumPacketBytes = 1028;
inline constexpr int spectrumPacketCount = 4;

struct SpectrumAnalyzer
{
    // Main thread writes, capture thread reads (a change applies at the next push).
    std::atomic<bool> enabled { false };
    std::atomic<int32_t> channel { 0 };
    std::atomic<bool> restartPending { false };   // set by a channel change: fillIndex back to 0

    // Capture thread.
    int32_t fillIndex = 0;
    std::array<float, spectrumSize> captureBlock {};

    // Hand-over.
    std::atomic<bool> blockReady { false };
    std::mutex handoffMutex;
    std::array<float, spectrumSize> handoffBlock {};

    // Main thread.
    std::array<float, spectrumSize> window {};
    std::array<float, spectrumSize> fftReal {};
    std::array<float, spectrumSize> fftImag {};
    std::array<float, spectrumBinCount> powerBins {};
    std::array<float, spectrumBinCount> workDb {};   // the next bins, computed outside the lock
    vdsp::FFTSetup fftSetup = nullptr;

    std::mutex binsMutex;
    std::array<float, spectrumBinCount> binsDb {};   // published bins, under binsMutex
};

using SpectrumRef = SpectrumAnalyzer*;

SpectrumRef spectrumCreate();
void spectrumDestroy (SpectrumRef spectrum) noexcept;
void spectrumSetEnabled (SpectrumRef spectrum, bool enabled) noexcept;
bool spectrumIsEnabled (SpectrumRef spectrum) noexcept;

/** Chooses the channel and restarts the collection (published bins and a waiting block stay). */
void spectrumSetChannel (SpectrumRef spectrum, int32_t channel) noexcept;
int32_t spectrumGetChannel (SpectrumRef spectrum) noexcept;

/** Capture thread: collects the chosen channel of an interleaved block; never blocks. */
void spectrumPush (SpectrumRef spectrum, const float* samples, int32_t channels, int32_t frames) noexcept;

/** Main thread: analyses a waiting block and publishes its bins. */
void spectrumCompute (SpectrumRef spectrum) noexcept;

/** Main thread: without signal the published bins first fall by 2 dB (not below -120); then
    writes the four 1028-byte fragments into out (4 x 1028 bytes) and their sizes. Returns 4, or
    0 for a null handle or buffer. */
int32_t spectrumFillPackets (SpectrumRef spectrum, bool signal, uint8_t* out, int32_t* sizes) noexcept;

/** A copy of the published bins (tests and readouts). */
std::array<float, spectrumBinCount> spectrumBins (SpectrumRef spectrum);
} // namespace zv::capture
