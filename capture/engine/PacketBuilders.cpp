/*
 * Passes each send tick's arguments unchanged to the meter's fill function and hands back its
 * result, so buffer sizes, null handling and thread rules are those of the function called, not of
 * this layer.
 */
#include "capture/engine/PacketBuilders.h"

namespace zv::capture
{
int32_t buildLevelPackets (LevelMeterRef meter, CUDPPacket* out, int32_t capacity) noexcept
{
    return levelMeterFillPackets (meter, out, capacity);
}

int32_t buildLoudnessPacket (LoudnessEngineRef engine, uint8_t* out, int32_t timecodeRunning, float timecodeSeconds,
                             float shortTermShown, float dialogueShown)
{
    return loudnessEngineFillPacket (engine, out, timecodeRunning, timecodeSeconds, shortTermShown, dialogueShown);
}

int32_t buildSpectrumPackets (SpectrumRef spectrum, bool signal, uint8_t* out, int32_t* sizes) noexcept
{
    return spectrumFillPackets (spectrum, signal, out, sizes);
}
} // namespace zv::capture
