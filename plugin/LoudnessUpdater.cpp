// The 250 ms loudness publisher: published values, settling after transport events, the
// silence decay, the histories and the loudness packet.
#include "plugin/ZelvorinAudioProcessor.h"

#include "platform/clock/Clock.h"

#include <cmath>

using namespace zv::loudness;

// Takes the meter lock itself, so callers need not hold it. Gives noLoudness when there is no
// state, when the state has no channels, or when it was set up without true-peak measuring. The
// masked mode is compared with the whole flag because a mode may consist of several bits, and one
// matching bit alone would not do.
double ZelvorinAudioProcessor::maxTruePeakDb()
{
    const juce::ScopedLock lock (meterMutex);
    auto* state = loudnessState.load();
    if (state == nullptr || state->channels == 0 || (state->mode & ebur128ModeTruePeak) != ebur128ModeTruePeak)
        return noLoudness;
    return peakToDb (ebur128MaxPeak (state));
}

// Runs in two stages. Under the meter lock it reads the meters, advances the settling counters and
// updates the published values and histories; with the lock released it builds the packet from
// what was published. The early returns skip both stages, so no packet goes out on those ticks. A
// tick that is merely inactive still sends one, carrying the last published loudness.
void ZelvorinAudioProcessor::LoudnessUpdater::timerCallback()
{
    auto& p = *owner;
    if (! p.networkReady.load())
        return;

    // A missing loudness parameter counts as on, a missing Leq parameter as off.
    const bool loudnessOn = p.loudnessEnabledParam == nullptr || zv::isOn (p.loudnessEnabledParam->load());
    const bool anchorActive = p.dialogueAnchorActive.load();
    const bool leqOn = p.leqEnabledParam != nullptr && zv::isOn (p.leqEnabledParam->load());

    double range = 0.0;
    // Declared outside the locked scope because the packet further down still needs both.
    SettlingCounters::Snapshot before;
    {
        const juce::ScopedLock lock (p.meterMutex);
        auto* state = p.loudnessState.load();
        // While a reset waits for the loudness thread, the old state is not shown again.
        if (state == nullptr || p.loudnessResetPending())
            return;

        if (audioCallbackIdle (zv::platform::wallClockMs(), p.lastProcessBlockTime.load()))
        {
            p.momentaryLoudness = noLoudness;
            return;
        }

        // Live signal clears the history flag before the test below, so the integrated values are
        // taken from the meter on this same tick. While the flag stays set they are left as they
        // are.
        const bool live = p.liveSignalBlock.load();
        p.momentaryLoudness = ebur128MomentaryLoudness (state);
        if (live)
            p.integratedFromHistory = false;

        if (! p.integratedFromHistory.load() && (state->mode & ebur128ModeIntegrated) == ebur128ModeIntegrated)
        {
            p.integratedLoudness[0] = ebur128GatedLoudness (state, ebur128GateG10);
            p.integratedLoudness[1] = ebur128GatedLoudness (state, ebur128GateG8);
            p.integratedLoudness[2] = ebur128GatedLoudness (state, ebur128GateUngated);
        }

        // A failed query publishes 0; a result that is negative or not finite leaves the published
        // range alone.
        if (ebur128LoudnessRange (state, &range) != ebur128Success)
            range = 0.0;
        if (std::isfinite (range) && range >= 0.0)
            p.loudnessRange = range;

        // The loudness thread's last stored value is the default. Live signal asks the meter
        // directly and keeps the stored value if that fails.
        double st = p.threadShortTermLoudness.load();
        if (live)
        {
            double liveShortTerm = st;
            if (ebur128ShortTermLoudness (state, &liveShortTerm) == ebur128Success)
                st = liveShortTerm;
        }

        const double t = static_cast<double> (zv::platform::machAbsoluteTime()) * 1.0e-9;
        const double played = p.transport.playedSeconds.load();
        // Live time advances with the clock, and the first tick has no predecessor and yields 0.
        // Otherwise time advances with the material played: from 12.0 to 12.5 played seconds gives
        // 0.5, however long the tick took. Both reference values are stored on every tick that
        // gets here, so a change between the two modes does not start from an old one.
        const double dt = live ? (p.lastTickTime > 0.0 ? t - p.lastTickTime : 0.0) : played - p.lastPlayedSeconds;
        p.lastPlayedSeconds = played;
        p.lastTickTime = t;

        // The exchange consumes the event exactly once. An event that arrives while the returns
        // above are taken stays pending until a tick gets this far. Arming has to come before
        // advance() below, so that settling already applies to this tick.
        if (p.transport.transportEventPending.exchange (false))
        {
            p.settling.arm();
            p.silence.silenceSmoother.clear();
        }

        const bool active = live || p.transport.loudnessTransportPlaying.load();
        // The integrated values were handled earlier in this tick, so clearing the flag here takes
        // effect on the next one.
        if (p.settling.advance (active, before))
            p.integratedFromHistory = false;
        p.transport.postEventTicks = p.settling.postEventTicks;

        if (active)
        {
            const double anchorSt = p.dialogueAnchorMeter != nullptr ? p.dialogueAnchorMeter->shortTermDialogueLoudness() : noLoudness;

            // While settling after a transport event, the short-term window does not yet represent
            // the new position. What the history holds there is shown instead, and nothing is
            // written to the histories.
            if (before.p >= 1)
            {
                double value = noLoudness;
                const double position = p.transport.hostPositionSeconds.load();
                LoudnessHistoryRecord record;
                // The limit is strict because -70 is what the silence branch writes as its floor.
                // With -23.1 stored at this position and st at -35, -23.1 is shown; with -70
                // stored, st is.
                if (position != -1.0 && std::isfinite (position) && position >= 0.0 && p.ebuHistory.valueAt (position, record)
                    && std::isfinite (record.loudness) && record.loudness > -70.0)
                    value = record.loudness;
                if (! std::isfinite (value) && std::isfinite (st))
                    value = st;
                // With neither value finite, the previous published loudness stays.
                if (std::isfinite (value))
                {
                    p.publishedLoudness = value;
                    p.shortTermAverage.take (value);
                }
                p.anchorAverage.take (anchorSt);
            }
            else
            {
                if (std::isfinite (st))
                {
                    p.publishedLoudness = st;
                    p.shortTermAverage.take (st);
                }
                p.anchorAverage.take (anchorSt);

                // Live signal has no place on the timeline. Its 0 only passes the range test so
                // that the silence handling still runs; the two lambdas below refuse to write
                // while live. Times beyond 86400 s (24 hours) are skipped.
                const double h = live ? 0.0 : historyTime (p.lastMeasuredPosition.load(), p.lastMeasuredDuration.load(), t);
                if (std::isfinite (h) && h <= 86400.0)
                {
                    const double w = smootherStep (dt);
                    // The anchor settles on its own counter, so its history can still be held back
                    // while the loudness history is written.
                    const bool writeAnchor = before.a < 1;

                    auto append = [live, h] (LoudnessHistoryStore& store, double value)
                    {
                        if (! live && std::isfinite (value))
                            store.appendToBucket (h, value);
                    };
                    auto flush = [live] (LoudnessHistoryStore& store)
                    {
                        if (! live)
                            store.flushBucket();
                    };
                    LoudnessHistoryRecord existing;

                    if (! p.inputSilent.load())
                    {
                        p.silence.soundPresent();
                        append (p.ebuHistory, st);
                        if (writeAnchor)
                            append (p.anchorHistory, anchorSt);
                        append (p.momentaryHistory, st);
                        flush (p.ebuHistory);
                        if (writeAnchor)
                            flush (p.anchorHistory);
                        flush (p.momentaryHistory);
                    }
                    else
                    {
                        // Silent input: the smoother supplies a decaying value to publish and
                        // store in place of the measured one, until it reports that the floor is
                        // reached.
                        const auto step = p.silence.silentTick (st, anchorSt, w);

                        if (step.floorReached)
                        {
                            // Needs the meter lock, which is held here. It restarts the running
                            // blocks, so sound from before the silence does not enter the next
                            // short-term value.
                            resetStreamingState (state);
                            p.publishedLoudness = noLoudness;
                            // The floor replaces an existing record but creates none: silence
                            // played over an earlier measurement overwrites it, while an
                            // unmeasured stretch stays empty.
                            if (! live && p.ebuHistory.valueAt (h, existing))
                            {
                                append (p.ebuHistory, -70.0);
                                append (p.momentaryHistory, -70.0);
                                flush (p.ebuHistory);
                                flush (p.momentaryHistory);
                            }
                        }
                        else
                        {
                            p.publishedLoudness = step.value;
                            append (p.ebuHistory, step.value);
                            append (p.momentaryHistory, step.value);
                            flush (p.ebuHistory);
                            flush (p.momentaryHistory);
                        }

                        // Three exclusive cases: at the floor the anchor meter and its smoother
                        // restart and only an existing record is overwritten; once expired, the
                        // decayed value is stored; before that, the measured one.
                        if (writeAnchor)
                        {
                            if (step.anchorFloorReached)
                            {
                                if (p.dialogueAnchorMeter != nullptr)
                                    p.dialogueAnchorMeter->flushAndReset();
                                p.silence.anchorSilenceSmoother.clear();
                                if (! live && p.anchorHistory.valueAt (h, existing))
                                {
                                    append (p.anchorHistory, -70.0);
                                    flush (p.anchorHistory);
                                }
                            }
                            else if (step.expired && std::isfinite (step.anchorValue))
                            {
                                append (p.anchorHistory, step.anchorValue);
                                flush (p.anchorHistory);
                            }
                            else if (! step.expired && std::isfinite (anchorSt))
                            {
                                append (p.anchorHistory, anchorSt);
                                flush (p.anchorHistory);
                            }
                        }
                    }
                }
            }
        }
    }

    if (! loudnessPacketWanted (loudnessOn, anchorActive, leqOn))
        return;

    LoudnessPacketInput in;
    in.loudnessOn = loudnessOn;
    in.anchorActive = anchorActive;
    in.leqOn = leqOn;
    // Without the parameter this is index 0; otherwise the raw value is limited to 0..2.
    in.leqModeIndex = zv::choiceIndex (p.leqModeParam != nullptr ? p.leqModeParam->load() : 0.0f, 3);
    in.publishedLoudness = p.publishedLoudness.load();
    for (size_t i = 0; i < 3; ++i)
        in.integratedLoudness[i] = p.integratedLoudness[i].load();
    in.gatingModeIndex = p.gatingModeIndex.load();
    in.range = range;
    // Locks the meter again, separately from the scope above, so the peak may include blocks
    // measured since.
    in.truePeakDb = p.maxTruePeakDb();
    // Uses the same snapshot the branches above tested, so the flags match the way this tick's
    // loudness was chosen.
    in.postEventSettling = before.p > 0;
    in.anchorSettling = before.a > 0;
    in.hostProfile = p.hostProfile.load();
    in.realtimePlayback = p.transport.realtimePlayback.load();
    in.lastBlockSize = p.transport.lastBlockSize.load();
    if (p.dialogueAnchorMeter != nullptr)
    {
        in.anchorShortTerm = p.dialogueAnchorMeter->shortTermDialogueLoudness();
        in.anchorIntegrated = p.dialogueAnchorMeter->integratedDialogueLoudness();
    }
    // Both counts come from the detector: sub-blocks judged speech, and sub-blocks decided at all.
    if (p.dialogueDetector != nullptr)
        in.speechPercent = speechPercent (static_cast<int64_t> (p.dialogueDetector->speechSubBlocks()),
                                          static_cast<int64_t> (p.dialogueDetector->decidedSubBlocks()));
    in.leqValue = p.leq.leqValue;
    in.leqIntegratedValue = p.leq.leqIntegratedValue;
    in.hostPositionSeconds = p.transport.hostPositionSeconds.load();
    in.sampleRate = p.getSampleRate();
    in.silenceHold = p.silence.silenceHold;
    in.inputSilent = p.inputSilent.load();

    const auto bytes = encodeLoudnessPacket (in);
    if (p.packetSink)
        p.packetSink (bytes.data(), bytes.size());
}
