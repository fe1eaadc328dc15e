/*
 * Feeds each captured block to the loudness, dialogue and Leq meters that are switched on and
 * publishes their readings for the handle functions and the packet writer. prepare and reset build
 * the meter state under engineMutex, and process measures under the same lock. The integrated
 * loudness and the range come from the gate tracker, which is attached to the state as its block
 * sink and fills while frames are added. A gap in the stream is only flagged by restartStream; the
 * next measured block carries out the restart. loudnessEngineFillPacket writes the published
 * values into a packet of fixed size.
 */
#include "capture/engine/LoudnessEngine.h"

#include "capture/engine/MeterFormats.h"
#include "loudness/ChannelRoles.h"
#include "shared/MeterProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zv::capture
{
namespace
{
constexpr double noLoudness = -std::numeric_limits<double>::infinity();
constexpr int meterStateMode = loudness::ebur128ModeAll;   // 63: momentary .. true peak, no histogram
// Ten gating blocks and one short-term block per second of history: an hour would need 36000 and
// 3600.
constexpr std::size_t historyGatingBlocks = static_cast<std::size_t> (LoudnessEngine::historySeconds * 10.0);
constexpr std::size_t historyShortTermBlocks = static_cast<std::size_t> (LoudnessEngine::historySeconds);

void putFloat (uint8_t* out, float value) noexcept
{
    // Shifting the bits out gives little-endian bytes whatever the host's order: 1.0f is
    // 0x3F800000 and goes out as 00 00 80 3F.
    uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t> (bits >> (8 * i));
}
} // namespace

int captureChannelRole (int layoutChannels, int channels, int index) noexcept
{
    if (index < 0 || index >= channels)
        return loudness::ebur128RoleUnused;
    // The meter formats are named layouts: channel m carries the speaker of the format's
    // default map (MeterFormats.h), and the speaker's type gives the role the plug-in gives it.
    if (const auto format = meterFormatFromRaw (layoutChannels))
    {
        using T = juce::AudioChannelSet;
        // The channel map's values index this table, so its order has to follow the map's
        // numbering: a source of 3 is the LFE.
        static constexpr T::ChannelType sourceTypes[16] = {
            T::left,          T::right,        T::centre,        T::LFE,          T::leftSurroundSide, T::rightSurroundSide,
            T::leftSurroundRear, T::rightSurroundRear, T::wideLeft, T::wideRight,  T::topFrontLeft,     T::topFrontRight,
            T::topSideLeft,   T::topSideRight, T::topRearLeft,   T::topRearRight
        };
        const int source = defaultChannelMap (*format)[static_cast<size_t> (index)];
        return source >= 0 && source < 16 ? loudness::channelRoleForType (sourceTypes[source]) : loudness::ebur128RoleUnused;
    }
    // A layout value that names no meter format leaves only the channel count to tell the roles.
    return loudness::ebur128CountRole (static_cast<unsigned> (channels), static_cast<unsigned> (index));
}

LoudnessEngine::LoudnessEngine()
{
    // Minus infinity stands for no reading; 0 would show as a very loud programme.
    for (auto& v : integratedLoudness)
        v = noLoudness;
    speechMask.reserve (CaptureDialogueDetector::maxBlock);
}

LoudnessEngine::~LoudnessEngine()
{
    loudness::ebur128Destroy (&loudnessState);
}

void LoudnessEngine::publishNoLoudness() noexcept
{
    momentaryLoudness = noLoudness;
    shortTermLoudness = noLoudness;
    for (auto& v : integratedLoudness)
        v = noLoudness;
    // An empty range is 0, the same value the tracker gives when it holds no blocks.
    loudnessRange = 0.0;
    truePeakDb = noLoudness;
}

void LoudnessEngine::createMeterState()
{
    // Lowered first, so process turns blocks away without waiting for the lock during the rebuild.
    // It is raised only at the very end, and each early return below leaves the engine not
    // measuring.
    stateReady = false;
    // When the format is unusable no new state is made, and the null test below then relies on
    // this call having cleared the pointer.
    loudness::ebur128Destroy (&loudnessState);
    const double stateRate = rate.load (std::memory_order_relaxed);
    const int stateChannels = channels.load (std::memory_order_relaxed);
    // Checked before the cast, because converting a NaN, negative or too large double to an
    // unsigned integer is undefined. The bound lies below 2^32, so the rate also fits where
    // unsigned long has 32 bits.
    const bool rateUsable = std::isfinite (stateRate) && stateRate >= 0.0 && stateRate < 4.0e9;
    if (rateUsable && stateChannels >= 1)
        loudnessState = loudness::ebur128Init (static_cast<unsigned> (stateChannels), static_cast<unsigned long> (stateRate), meterStateMode);
    publishNoLoudness();
    if (loudnessState == nullptr)
        return;

    for (int c = 0; c < stateChannels; ++c)
        loudness::ebur128SetChannel (loudnessState, static_cast<unsigned> (c), captureChannelRole (layout, stateChannels, c));

    // Storage for the whole history bound now, so that measuring never allocates.
    if (loudness::ebur128ReserveBlocks (loudnessState, historySeconds) != loudness::ebur128Success)
    {
        loudness::ebur128Destroy (&loudnessState);
        return;
    }
    // A new state starts without blocks, so its mirror must be emptied before it is attached;
    // blocks of the previous measurement would otherwise shift the mean and the gates.
    gates.clear();
    loudnessState->internal->blockSink = &gates;
    stateReady = true;
}

void LoudnessEngine::prepare (int channelCount, double sampleRate, int layoutChannels)
{
    const std::lock_guard<std::mutex> lock (engineMutex);
    // Rate, channel count and layout must be stored before createMeterState, which reads them from
    // the members.
    rate.store (sampleRate, std::memory_order_relaxed);
    channels.store (channelCount, std::memory_order_relaxed);
    layout = layoutChannels;
    audioMissing = false;
    restartPending = false;
    // The history bound does not depend on the format, so the storage is taken once and kept. If
    // that fails, the next prepare tries again; until then the gated values stay at minus infinity
    // and the range at 0, while the other readings still work.
    if (! trackerReady)
        trackerReady = gates.reserve (historyGatingBlocks, historyShortTermBlocks);
    createMeterState();
    dialogueDetector.prepare (channelCount, sampleRate);
    anchor.prepare (channelCount, sampleRate);
    leq.prepare (channelCount, sampleRate);
}

void LoudnessEngine::readValues() noexcept
{
    momentaryLoudness = loudness::ebur128MomentaryLoudness (loudnessState);
    double shortTerm = 0.0;
    // On failure the previous short-term value stays published.
    if (loudness::ebur128ShortTermLoudness (loudnessState, &shortTerm) == loudness::ebur128Success)
        shortTermLoudness = shortTerm;
    for (int g = 0; g < GatedLoudnessTracker::gateCount; ++g)
        integratedLoudness[static_cast<std::size_t> (g)] = gates.integrated (g);
    const double range = gates.loudnessRange();
    // The test also fails for NaN, in which case the last range is kept.
    if (range >= 0.0)
        loudnessRange = range;
    const double peak = loudness::ebur128MaxPeak (loudnessState);
    // The logarithm of a zero peak is avoided. A peak of 0.5 gives about -6.02 dB, one of 1.0
    // gives 0 dB.
    truePeakDb = peak > 0.0 ? 20.0 * std::log10 (peak) : noLoudness;
}

void LoudnessEngine::process (const float* samples, int channelCount, int frames) noexcept
{
    if (samples == nullptr || frames <= 0 || ! stateReady.load())
        return;
    // Each switch is read once, so a change made during the block takes effect with the next one.
    const bool doLoudness = loudnessEnabled, doDialogue = dialogueEnabled, doLeq = leqEnabled;
    if (! doLoudness && ! doDialogue && ! doLeq)
        return;
    signalPresent = true;

    const std::lock_guard<std::mutex> lock (engineMutex);
    // The state is tested again under the lock, because a prepare or reset may have replaced or
    // dropped it after the stateReady test above.
    if (loudnessState == nullptr || channelCount != channels.load (std::memory_order_relaxed))
        return;   // the block does not match the prepared format (the capture thread re-prepares first)
    if (restartPending)
        restartStreamAt (samples, frames);

    if (doLoudness)
    {
        // The tracker receives finished blocks during this call, so readValues directly afterwards
        // already includes them.
        loudness::ebur128AddFrames (loudnessState, samples, static_cast<std::size_t> (frames));
        readValues();
    }
    if (doDialogue)
    {
        // The detector has to run before the anchor, which takes the speech mask and the instance
        // flags of this same block.
        dialogueDetector.process (samples, channelCount, frames, speechMask);
        anchor.process (samples, channelCount, frames, speechMask, dialogueDetector.instanceFlags());
        dialogueIntegrated = anchor.integratedDialogueLoudness();
        dialogueMomentary = anchor.shortTermDialogueLoudness (7);
        speechPercent = dialogueDetector.speechPercentage();
    }
    // The mode is loaded while the lock is held, which setLeqMode counts on when it clears the
    // meters.
    if (doLeq)
        leq.process (samples, channelCount, frames, static_cast<LeqMode> (leqModeValue.load()));
}

void LoudnessEngine::restartStream() noexcept
{
    // Stays set until the next prepare or reset, so packets report the gap for the rest of the
    // measurement. Only flags are raised here, which spares the caller the engine's lock, and
    // several calls before the next block lead to a single restart.
    audioMissing = true;
    restartPending = true;
}

void LoudnessEngine::restartStreamAt (const float* samples, int frames) noexcept
{
    // Under engineMutex, before the first block after the gap is measured. The filters and
    // the 400 ms window start again; the gating blocks measured so far stay. The true-peak
    // interpolator's history becomes the mirror image of the block's first samples (x[k]
    // stands before x[0] for x[-k]), never zeros or the audio before the gap: either would put
    // a step in front of the block, which the interpolator reads as a peak the programme does
    // not have. A mirror image is smooth at x[0] (at worst a corner that bends away from the
    // peaks).
    restartPending = false;
    if (loudnessState != nullptr)
    {
        loudness::resetStreamingState (loudnessState);
        if (auto& tp = loudnessState->internal->interpolator; tp != nullptr && tp->delay > 1 && frames > 0)
        {
            const unsigned keep = tp->delay - 1, count = tp->channels;
            for (unsigned c = 0; c < count; ++c)
                for (unsigned i = 0; i < keep; ++i)
                {
                    // history is oldest first: position i holds x[-(keep - i)] = x[keep - i]
                    const int k = std::min (static_cast<int> (keep - i), frames - 1);
                    // The history keeps each channel's samples together while the block is
                    // interleaved, hence the two different strides.
                    tp->history[static_cast<size_t> (c) * keep + i] = samples[static_cast<size_t> (k) * count + c];
                }
        }
    }
    anchor.restartStream();
}

void LoudnessEngine::reset()
{
    const std::lock_guard<std::mutex> lock (engineMutex);
    audioMissing = false;
    restartPending = false;
    // Builds a new state from the rate, channel count and layout of the last prepare, so a reset
    // before any prepare works with whatever those members start with.
    createMeterState();
    anchor.reset();
    dialogueDetector.reset();
    dialogueIntegrated = noLoudness;
    dialogueMomentary = -1.0;
    speechPercent = -1.0f;
    leq.clear();
}

void LoudnessEngine::setDialogueEnabled (bool on) noexcept
{
    dialogueEnabled = on;
    dialogueDetector.setEnabled (on);
    if (! on)
    {
        // process stops refreshing these once dialogue is off, so without this the last readings
        // would stay on show.
        dialogueIntegrated = noLoudness;
        dialogueMomentary = -1.0;
        speechPercent = -1.0f;
    }
}

void LoudnessEngine::setGatingMode (int mode) noexcept { gating = std::clamp (mode, 0, 2); }

void LoudnessEngine::setLeqMode (int mode)
{
    // The mode is stored before the clear. In the other order a block could slip in between, feed
    // the old weighting and leave its reading published after the switch. All three meters are
    // cleared, even if the mode stays the same.
    leqModeValue = std::clamp (mode, 0, 2);
    const std::lock_guard<std::mutex> lock (engineMutex);
    leq.clear();
}

double LoudnessEngine::maxTruePeakDb()
{
    // Published by the capture thread with the other values: the send tick and the window
    // never wait for the engine's mutex, which a capture thread catching up takes block after
    // block (a waiting main thread could miss it for seconds on a loaded machine).
    return truePeakDb.load();
}

//==============================================================================
struct LoudnessEngineCell
{
    LoudnessEngine engine;
};

LoudnessEngineRef loudnessEngineCreate() { return new LoudnessEngineCell; }

void loudnessEngineDestroy (LoudnessEngineRef e) { delete e; }

// Passes a null handle on as a null engine, so the caller has to test the result.
LoudnessEngine* loudnessEngineOf (LoudnessEngineRef e) noexcept { return e != nullptr ? &e->engine : nullptr; }

void loudnessEnginePrepare (LoudnessEngineRef e, int32_t channels, double sampleRate, int32_t layoutChannels)
{
    // The handle must not be null here; only the wrappers that test e accept one, and they then do
    // nothing or return a fixed value.
    e->engine.prepare (channels, sampleRate, layoutChannels);
}

void loudnessEngineRestartStream (LoudnessEngineRef e) noexcept
{
    if (e != nullptr)
        e->engine.restartStream();
}

void loudnessEngineProcess (LoudnessEngineRef e, const float* samples, int32_t channels, int32_t frames) noexcept
{
    e->engine.process (samples, channels, frames);
}

void loudnessEngineReset (LoudnessEngineRef e) { e->engine.reset(); }
void loudnessEngineSetLoudnessEnabled (LoudnessEngineRef e, int32_t on) noexcept { e->engine.setLoudnessEnabled (on != 0); }
int32_t loudnessEngineLoudnessEnabled (LoudnessEngineRef e) noexcept { return e->engine.isLoudnessEnabled() ? 1 : 0; }

int32_t loudnessEngineAnyEnabled (LoudnessEngineRef e) noexcept
{
    const auto& x = e->engine;
    return x.isLoudnessEnabled() || x.isDialogueEnabled() || x.isLeqEnabled() ? 1 : 0;
}

void loudnessEngineSetDialogueEnabled (LoudnessEngineRef e, int32_t on) noexcept { e->engine.setDialogueEnabled (on != 0); }
int32_t loudnessEngineDialogueEnabled (LoudnessEngineRef e) noexcept { return e->engine.isDialogueEnabled() ? 1 : 0; }
void loudnessEngineSetGatingMode (LoudnessEngineRef e, int32_t mode) noexcept { e->engine.setGatingMode (mode); }
int32_t loudnessEngineGatingMode (LoudnessEngineRef e) noexcept { return e->engine.gatingMode(); }
double loudnessEngineMomentary (LoudnessEngineRef e) noexcept { return e->engine.momentaryLoudness; }
double loudnessEngineShortTerm (LoudnessEngineRef e) noexcept { return e->engine.shortTermLoudness; }
double loudnessEngineIntegrated (LoudnessEngineRef e) noexcept { return e->engine.integrated(); }
double loudnessEngineLoudnessRange (LoudnessEngineRef e) noexcept { return e->engine.loudnessRange; }
double loudnessEngineTruePeak (LoudnessEngineRef e) { return e != nullptr ? e->engine.maxTruePeakDb() : noLoudness; }
double loudnessEngineDialogueIntegrated (LoudnessEngineRef e) noexcept { return e->engine.dialogueIntegrated; }
float loudnessEngineDialoguePercent (LoudnessEngineRef e) noexcept { return e->engine.speechPercent; }
double loudnessEngineDialogueMomentary (LoudnessEngineRef e) noexcept { return e != nullptr ? e->engine.dialogueMomentary.load() : noLoudness; }

void loudnessEngineSetSignalPresent (LoudnessEngineRef e, int32_t present) noexcept
{
    if (e != nullptr)
        e->engine.setSignalPresent (present != 0);
}

void loudnessEngineSetLeqEnabled (LoudnessEngineRef e, int32_t on) noexcept
{
    if (e != nullptr)
        e->engine.setLeqEnabled (on != 0);
}

int32_t loudnessEngineLeqEnabled (LoudnessEngineRef e) noexcept { return e != nullptr && e->engine.isLeqEnabled() ? 1 : 0; }

void loudnessEngineSetLeqMode (LoudnessEngineRef e, int32_t mode)
{
    if (e != nullptr)
        e->engine.setLeqMode (mode);
}

int32_t loudnessEngineLeqMode (LoudnessEngineRef e) noexcept { return e != nullptr ? e->engine.leqMode() : 0; }
// A null handle reads -120 here, unlike the loudness getters with a null test, which return minus
// infinity.
double loudnessEngineLeqMomentary (LoudnessEngineRef e) noexcept { return e != nullptr ? static_cast<double> (e->engine.leqValue()) : -120.0; }
double loudnessEngineLeqIntegrated (LoudnessEngineRef e) noexcept
{
    return e != nullptr ? static_cast<double> (e->engine.leqIntegratedValue()) : -120.0;
}

int32_t loudnessEngineFillPacket (LoudnessEngineRef e, uint8_t* out, int32_t timecodeRunning, float timecodeSeconds,
                                  float shortTermShown, float dialogueShown)
{
    if (e == nullptr || out == nullptr)
        return 0;
    auto& x = e->engine;
    // The switches and the Leq mode are read once, so the flag byte and the filled fields agree
    // even if a setter runs meanwhile. With everything off, out is left untouched.
    const bool loudnessOn = x.isLoudnessEnabled(), dialogueOn = x.isDialogueEnabled(), leqOn = x.isLeqEnabled();
    const int leqMode = x.leqMode();
    if (! loudnessOn && ! dialogueOn && ! leqOn)
        return 0;

    // Clearing first makes the fields of a meter that is off go out as zeros. The caller must
    // provide kLoudnessPacketSize bytes.
    std::memset (out + 1, 0, proto::kLoudnessPacketSize - 1);
    out[0] = proto::kLoudnessType;

    uint8_t flags = 0;
    // Loudness sets both bits together, so loudness with a C-weighted Leq starts from 0x21 and
    // becomes 0x29.
    if (loudnessOn)
        flags |= 0x01 | 0x20;
    if (dialogueOn)
        flags |= 0x02;
    if (leqOn)
        flags |= leqMode == 0 ? 0x04 : (leqMode == 1 ? 0x08 : 0x10);
    const double shortTerm = x.shortTermLoudness;
    // NaN needs its own test because it compares false with -70, whereas minus infinity is caught
    // by the comparison. The engine's own short-term value decides here, not the shownvalue passed
    // in.
    if (shortTerm < -70.0 || std::isnan (shortTerm) || timecodeRunning == 0)
        flags |= 0x80;
    if (x.isAudioMissing())
        flags |= 0x40;   // audio went unmeasured since the measurement began (lost or invalid blocks)
    // The flag byte sits behind the timecode, whose four bytes fill 41 to 44.
    out[45] = flags;

    if (loudnessOn)
    {
        // The short-term and dialogue figures come from the caller, the others straight from the
        // engine.
        putFloat (out + 1, shortTermShown);
        putFloat (out + 5, static_cast<float> (x.integrated()));
        putFloat (out + 9, static_cast<float> (x.loudnessRange.load()));
        putFloat (out + 13, static_cast<float> (x.maxTruePeakDb()));
    }
    if (loudnessOn || dialogueOn)
    {
        out[17] = 0xEC;
        out[18] = 0x00;
        out[19] = 0xFE;
        out[20] = 0xFD;
    }
    if (dialogueOn)
    {
        putFloat (out + 21, dialogueShown);
        putFloat (out + 25, static_cast<float> (x.dialogueIntegrated.load()));
        // A percentage of -1 means none has been measured; the packet carries 0 instead.
        putFloat (out + 29, std::max (x.speechPercent.load(), 0.0f));
    }
    if (leqOn)
    {
        putFloat (out + 33, x.leqValue());
        putFloat (out + 37, x.leqIntegratedValue());
    }
    // Written in every packet, whichever meters are on and whether or not the timecode runs.
    putFloat (out + 41, timecodeSeconds);
    return static_cast<int32_t> (proto::kLoudnessPacketSize);
}
} // namespace zv::capture
