#pragma once

#include "capture/engine/LevelMeter.h"
#include "capture/engine/LoudnessEngine.h"
#include "capture/engine/SpectrumAnalyzer.h"

#include <cstdint>

// The send ticks' entry points: each returns what the meter's own fill function returns.
namespace zv::capture
{
int32_t buildLevelPackets (LevelMeterRef meter, CUDPPacket* out, int32_t capacity) noexcept;

/** The loudness tick's packet: 46, or 0 when loudness, dialogue and Leq are all off. */
int32_t buildLoudnessPacket (LoudnessEngineRef engine, uint8_t* out, int32_t timecodeRunning, float timecodeSeconds,
                             float shortTermShown, float dialogueShown);

int32_t buildSpectrumPackets (SpectrumRef spectrum, bool signal, uint8_t* out, int32_t* sizes) noexcept;
} // namespace zv::capture
