#pragma once

#include "loudness/RelaxedAtomic.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

// The capture engine's per-channel level meter: for each audio-ring block, per channel, the
// block's sample peak, an RMS over a window of frames that counts only blocks with signal, a
// signal flag (any sample magnitude above 1e-4), and the pair correlations of the layout mode
// (the block meters' slot table, capture family, double-precision sums). No held values: a
// channel that turns silent reads 0 at once.
//
// A plain object behind handle functions. The capture thread prepares and pushes; the main
// thread reads the results and changes the window, the layout and resets. Those three changes
// reach the capture thread's own state (sums, frame count, window length) at the start of its
// next push, so a push in progress never sees them half done.
namespace zv::capture
{
inline constexpr int levelMeterMaxChannels = 32;
inline constexpr int levelMeterBufferFrames = 4096;
inline constexpr float levelSignalThreshold = 1.0e-4f;

/** One channel's results, linear. */
struct ChannelLevels
{
    Relaxed<float> peak { 0.0f };        ///< largest magnitude of the last block, 0 when silent
    Relaxed<float> rms { 0.0f };         ///< RMS of the last completed window
    Relaxed<float> correlation { 0.0f }; ///< correlation slot with this index
};

struct LevelMeter
{
    // Capture thread.
    double sampleRate = 48000.0;
    int32_t rmsWindowSamples = 4800;
    int32_t accumulatedSamples = 0;
    std::array<double, levelMeterMaxChannels> sumSquares {};
    std::unique_ptr<float[]> channelBuffers;   // 32 x bufferCapacity, allocated at the first prepare
    int32_t bufferCapacity = 0;

    // Read by the main thread.
    Relaxed<int32_t> channelCount { 2 };
    Relaxed<float> rmsWindowMs { 100.0f };
    Relaxed<bool> hasSignal { false };
    Relaxed<uint8_t> layoutChannels { 2 };
    std::array<ChannelLevels, levelMeterMaxChannels> channelLevels {};

    // Main thread to capture thread.
    std::atomic<bool> resetPending { false };
    std::atomic<bool> windowPending { false };
};

using LevelMeterRef = LevelMeter*;

/** One outgoing level datagram: the first `size` bytes of `data` are valid. */
struct CUDPPacket
{
    uint8_t data[12] {};
    int32_t size = 0;
};

LevelMeterRef levelMeterCreate();
void levelMeterDestroy (LevelMeterRef meter) noexcept;

/** Capture thread: rate (0 or less: 48000), channels (1..32), window from the current RMS
    window, layout from the channel count (2..16), buffers of 4096 frames; then a reset. */
void levelMeterPrepare (LevelMeterRef meter, int32_t channels, double sampleRate);

void levelMeterReset (LevelMeterRef meter) noexcept;

/** Capture thread: measures one interleaved block of `channels` values per frame (at most 32
    channels and 4096 frames are measured). Allocates nothing. */
void levelMeterPush (LevelMeterRef meter, const float* samples, int32_t channels, int32_t frames) noexcept;

float levelMeterChannelLevel (LevelMeterRef meter, int32_t channel) noexcept;
bool levelMeterHasSignal (LevelMeterRef meter) noexcept;
uint8_t levelMeterLayoutChannels (LevelMeterRef meter) noexcept;
void levelMeterSetLayoutChannels (LevelMeterRef meter, uint8_t layout) noexcept;
void levelMeterSetRmsWindow (LevelMeterRef meter, float milliseconds) noexcept;
float levelMeterRmsWindow (LevelMeterRef meter) noexcept;

/** Encodes one MeterPairPacket per record of the current values (consecutive pairs; eight
    records with records 6 and 7 exchanged in layouts 13 and 14) and copies the first
    min(records, capacity) into out. Returns that count; 0 for a null meter or array or a
    capacity of 0 or less. */
int32_t levelMeterFillPackets (LevelMeterRef meter, CUDPPacket* out, int32_t capacity) noexcept;
} // namespace zv::capture
