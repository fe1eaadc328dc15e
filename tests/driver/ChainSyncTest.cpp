// The virtual device chained to simulated output devices: rate synchronisation, the
// configuration block's status fields, and the audio the chained device plays.
#include "tests/driver/DriverHostFixture.h"

using namespace zv::drivertest;

namespace
{
class Chained : public DriverHost
{
protected:
    // Each entry of buffers is the channel count of one output buffer: the default is a single
    // stereo buffer, { 4 } a single buffer of four channels.
    AudioObjectID addDevice (const std::string& uid, double rate = 48000, std::vector<UInt32> buffers = { 2 })
    {
        sim::DeviceSpec spec;
        spec.uid = uid;
        spec.nominalRate = rate;
        spec.outputBuffers = std::move (buffers);
        return sim::addDevice (spec);
    }

    // The null check comes first because the other two calls need the object. The UID is compared
    // as well, since an open chain could still be the one to an earlier device while a new UID is
    // being worked on.
    bool chainOpenOn (const std::string& uid) const
    {
        return gChainer != nullptr && gChainer->isOpen() && gChainer->currentUID() == uid;
    }

    /** Open, and the chained device's I/O thread has run its first cycle (and now waits for
        the clock, which waits for this thread). */
    bool chainPlaying (const std::string& uid, AudioObjectID device) const
    {
        return chainOpenOn (uid) && sim::ioCycles (device) >= 1;
    }
};

// Exactly one range without width passes. An old rate left in the list fails, and so would a
// single range from 44100 to 48000.
bool onlyRate (const std::vector<AudioValueRange>& ranges, double rate)
{
    return ranges.size() == 1 && ranges[0].mMinimum == rate && ranges[0].mMaximum == rate;
}
} // namespace

TEST_F (Chained, VirtualDeviceFollowsTheChainedDevicesRateBothWays)
{
    const AudioObjectID device = addDevice ("sim.out");
    chainTo ("sim.out");
    ASSERT_TRUE (waitFor ([&] { return chainOpenOn ("sim.out"); }));
    EXPECT_EQ (config->srMismatch.load(), 0);
    EXPECT_EQ (config->chainedSR.load(), 48000u);

    sim::changeRateFromDevice (device, 44100);
    // Both values are polled together because the host learns of the stream's format separately
    // from the device's nominal rate.
    ASSERT_TRUE (waitFor ([&] { return nominalRate() == 44100.0 && host->streamFormat().mSampleRate == 44100.0; }));
    EXPECT_TRUE (waitFor ([&] { return onlyRate (offeredRates(), 44100); })) << "only the chained device's rate is offered";
    EXPECT_TRUE (waitFor ([&] { return config->chainedSR.load() == 44100u; }));
    EXPECT_EQ (gChainer->currentSampleRate(), 44100.0);

    // The way back shows that the offered list is replaced and not extended: 44100 has to
    // disappear again when 48000 comes in.
    sim::changeRateFromDevice (device, 48000);
    ASSERT_TRUE (waitFor ([&] { return nominalRate() == 48000.0 && host->streamFormat().mSampleRate == 48000.0; }));
    EXPECT_TRUE (waitFor ([&] { return onlyRate (offeredRates(), 48000); }));
    EXPECT_TRUE (waitFor ([&] { return config->chainedSR.load() == 48000u; }));
    EXPECT_EQ (config->srMismatch.load(), 0);
}

TEST_F (Chained, ClientRateRequestSwitchesTheChainedDeviceThenTheStreamThenRetunesTheChain)
{
    const AudioObjectID device = addDevice ("sim.out");
    chainTo ("sim.out");
    ASSERT_TRUE (waitFor ([&] { return chainOpenOn ("sim.out"); }));

    EXPECT_EQ (requestRate (44100), kAudioHardwareNoError);
    ASSERT_TRUE (waitFor ([&] { return nominalRate() == 44100.0; }));
    // Read once, without waiting: the chained device must already run at 44100 when the virtual
    // device reports that rate. This pins the order of the switch.
    EXPECT_EQ (sim::nominalRate (device), 44100.0);
    // The host hears of the stream's new format after the rate has changed.
    EXPECT_TRUE (waitFor ([&] { return host->streamFormat().mSampleRate == 44100.0; }));
    EXPECT_TRUE (waitFor ([&] { return gChainer->currentSampleRate() == 44100.0; }));
    EXPECT_TRUE (waitFor ([&] { return config->chainedSR.load() == 44100u; }));
    EXPECT_TRUE (waitFor ([&] { return ring->header.sampleRate == 44100u; })) << "the ring header follows the driver's rate";
    // The last two checks come after settle() so that a late reaction to the change, one that
    // marks a mismatch or switches the rate back, would still be caught.
    settle();
    EXPECT_EQ (config->srMismatch.load(), 0);
    EXPECT_EQ (nominalRate(), 44100.0);
}

TEST_F (Chained, RateChangeThatTheChainedDeviceAppliesLaterIsConfirmedAndChained)
{
    sim::DeviceSpec spec;
    spec.uid = "sim.slowclock";
    // The virtual device runs at 48000, so a start at 44100 forces a rate change during chaining.
    // With a device already at 48000 the delay would never come into play.
    spec.nominalRate = 44100;
    spec.rateChange = sim::RateChange::delayed;
    spec.rateChangeDelay = std::chrono::milliseconds (300);
    const AudioObjectID device = sim::addDevice (spec);

    LogLines log;
    chainTo ("sim.slowclock");
    ASSERT_TRUE (waitFor ([&] { return chainOpenOn ("sim.slowclock"); }));
    // These are plain reads because the chain may open only once the new rate is confirmed. If it
    // opened within the 300 ms delay, the device would still report 44100 here.
    EXPECT_EQ (sim::nominalRate (device), 48000.0) << "switched to the virtual device's rate";
    EXPECT_EQ (config->srMismatch.load(), 0);
    EXPECT_EQ (config->chainedSR.load(), 48000u);
    EXPECT_EQ (gChainer->currentSampleRate(), 48000.0);
    EXPECT_FALSE (log.contains ("never confirmed"));
}

TEST_F (Chained, NewerRequestSupersedesAJobStillConfirmingAndClearingTheUIDUnchains)
{
    sim::DeviceSpec stuck;
    stuck.uid = "sim.stuck";
    stuck.nominalRate = 44100;
    stuck.rateChange = sim::RateChange::never;
    const AudioObjectID stuckDevice = sim::addDevice (stuck);
    // This device has the default rate of 48000, so the second job needs no rate change and can
    // open at once.
    addDevice ("sim.next");

    LogLines log;
    chainTo ("sim.stuck");
    // The second UID must not be written before the first job has asked for its rate. Otherwise
    // the first job might be replaced before it starts, and the abort message awaited below would
    // not appear.
    ASSERT_TRUE (waitFor ([&] { return sim::rateRequests (stuckDevice) >= 1; })) << "polled, and the first job is confirming the rate";
    chainTo ("sim.next");
    ASSERT_TRUE (waitFor ([&] { return chainOpenOn ("sim.next"); }));
    EXPECT_TRUE (waitFor ([&] { return log.contains ("[ZelvorinDriver] Synchronize: aborting — superseded during physical SR sync"); }));
    // The aborted job ends on its own time. After settle() the checks show that it neither closed
    // the newer chain nor left its own mismatch or rate in the status fields.
    settle();
    EXPECT_TRUE (chainOpenOn ("sim.next"));
    EXPECT_EQ (config->srMismatch.load(), 0);
    EXPECT_EQ (config->chainedSR.load(), 48000u);

    chainTo ("");
    // The chainer object stays in place when the chain is closed, so isOpen() is polled and
    // gChainer is not expected to become null.
    ASSERT_TRUE (waitFor ([&] { return ! gChainer->isOpen(); }));
    settle();
    EXPECT_EQ (config->chainedSR.load(), 48000u) << "the status fields keep their last values";
    EXPECT_TRUE (log.contains ("[DeviceChainer] Closed"));
}

TEST_F (Chained, FailedChainingAttemptsReportTheMismatchFieldsAndLeaveNoChain)
{
    // An empty rates list means that no device is added for the case. chainedSR is the value
    // expected in the status field afterwards: the device's own rate of 44100 for the first three
    // cases, and 0 when the UID is unknown or names the virtual device.
    struct Case
    {
        const char* name;
        std::string uid;
        std::vector<AudioValueRange> rates;
        sim::RateChange behaviour;
        const char* logged;
        uint32_t chainedSR;
    };
    const Case cases[] = {
        { "rate not offered", "sim.cd", { { 44100, 44100 }, { 96000, 96000 } }, sim::RateChange::immediate,
          "chained device does not support 48000 — unchaining", 44100 },
        { "rate change refused", "sim.locked", { { 44100, 44100 }, { 48000, 48000 } }, sim::RateChange::refused,
          "chained device refused 48000 — unchaining", 44100 },
        { "rate never confirmed", "sim.stuck", { { 44100, 44100 }, { 48000, 48000 } }, sim::RateChange::never,
          "chained device never confirmed 48000 — unchaining", 44100 },
        { "unknown device", "sim.absent", {}, sim::RateChange::immediate, "UID not found: sim.absent — unchaining", 0 },
        { "the virtual device itself", "com.zelvorin.output", { { 48000, 48000 } }, sim::RateChange::immediate,
          "com.zelvorin.output is the virtual device itself — unchaining", 0 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Devices of the previous case are removed first, since "sim.absent" relies on its UID not
        // being found.
        sim::removeAllDevices();
        if (! c.rates.empty())
        {
            sim::DeviceSpec spec;
            spec.uid = c.uid;
            spec.nominalRate = 44100;
            spec.availableRates = c.rates;
            spec.rateChange = c.behaviour;
            if (c.uid == "com.zelvorin.output")
                spec.nominalRate = 48000;   // even at the same rate: its own output would come back into it
            sim::addDevice (spec);
        }
        // Both fields start with values that no case expects, so a match proves that this attempt
        // wrote them. Without the 12345, an expected 0 could not be told from a field that was
        // never touched.
        config->srMismatch.store (0);
        config->chainedSR.store (12345);

        LogLines log;
        chainTo (c.uid);
        // The message is the sign that the attempt is over. In the "never confirmed" case it comes
        // only after the driver has given up waiting for the rate, hence the explicit limit of
        // five seconds.
        ASSERT_TRUE (waitFor ([&] { return log.contains (c.logged); }, std::chrono::seconds (5)));
        settle();
        EXPECT_EQ (config->srMismatch.load(), 1);
        EXPECT_EQ (config->chainedSR.load(), c.chainedSR);
        EXPECT_FALSE (gChainer->isOpen());
        EXPECT_EQ (nominalRate(), 48000.0) << "the virtual device keeps its rate";

        chainTo ("");   // back to standalone for the next case
        settle();
    }
}

TEST_F (Chained, ChainedDevicePlaysThePrimingSilenceThenTheSineSampleExact)
{
    const AudioObjectID device = addDevice ("sim.out");
    // The capture starts before the chaining so that the very first frame played is recorded. The
    // frame counts below start from there.
    sim::captureOutput (device, true);
    enterVirtualTime();
    chainTo ("sim.out");
    ASSERT_TRUE (waitFor ([&] { return chainPlaying ("sim.out", device); }));

    constexpr uint64_t kCycles = 200;
    const auto expectedSine = sineFrames (750.0, 48000.0, 2, 0, kCycles * 512, amplitudes, phases);
    playSine (kCycles);
    sim::captureOutput (device, false);   // while the clock waits for this thread
    participant.reset();

    const auto output = sim::capturedOutput (device);
    constexpr size_t kSilentFrames = 8192 + 1;   // the cushion, then the one-frame lag of the resampler
    // This keeps the comparison below from passing on almost nothing: output must hold more than
    // 58193 frames, that is 8193 silent ones and 50000 of sine.
    ASSERT_GT (output.size(), (kSilentFrames + 50000) * 2);
    for (size_t i = 0; i < kSilentFrames * 2; ++i)
        ASSERT_EQ (output[i], 0.0f) << "frame " << i / 2;
    // The sine pushed is 200 * 512 = 102400 frames long, but part of it may still be in the ring
    // when the capture ends. Only frames present in both output and expectedSine are compared.
    const size_t compared = std::min (output.size() / 2 - kSilentFrames, size_t (kCycles) * 512);
    // Floats are compared for equality on purpose: at a ratio of exactly 1.0 the resampler has to
    // hand the samples through unchanged, and the smallest steering would show here.
    for (size_t i = 0; i < compared * 2; ++i)
        ASSERT_EQ (output[kSilentFrames * 2 + i], expectedSine[i]) << "frame " << i / 2 << " channel " << i % 2;
    EXPECT_EQ (gChainer->ratio(), 1.0) << "equal clocks: the drift loop never steers";
    EXPECT_FALSE (gChainer->correcting());
}

TEST_F (Chained, ClockDriftOfAHundredPpmForHalfAnHourNeedsNoResync)
{
    for (double ppm : { +100.0, -100.0 })
    {
        SCOPED_TRACE (ppm);
        sim::removeAllDevices();
        sim::DeviceSpec spec;
        // Each pass has its own UID, so the wait below cannot be satisfied by the chain of the
        // pass before.
        spec.uid = ppm > 0 ? "sim.fast" : "sim.slow";
        spec.ppm = ppm;
        const AudioObjectID device = sim::addDevice (spec);
        enterVirtualTime();
        chainTo (spec.uid);
        ASSERT_TRUE (waitFor ([&] { return chainPlaying (spec.uid, device); }));
        // Taken once the chain is playing, so that anything counted while it opened does not enter
        // the comparison.
        const auto before = gChainer->counters();

        // This gives 168750 cycles or 86.4 million frames. At 100 ppm the two clocks drift apart
        // by 8640 frames in that time, more than the 4096 allowed on either side of the cushion,
        // so the test cannot pass without correction.
        constexpr uint64_t kCycles = 30ull * 60 * 48000 / 512;   // 30 minutes
        // The start values lie far outside the range checked below, so the first occupancy read
        // replaces both.
        int32_t lowest = 1 << 30, highest = -(1 << 30);
        playSine (kCycles, 512, [&] (uint64_t k) {
            const int32_t occ = gChainer->occupancy();
            lowest = std::min (lowest, occ);
            highest = std::max (highest, occ);
            if (k == kCycles - 2000)
                sim::captureOutput (device, true);   // the last 20 s
        });
        sim::captureOutput (device, false);   // while the clock waits for this thread
        const auto after = gChainer->counters();
        participant.reset();

        EXPECT_EQ (after.resyncs, before.resyncs);
        EXPECT_EQ (after.hardResets, before.hardResets);
        EXPECT_EQ (after.reprimes, before.reprimes);
        // The occupancy has to stay between 4096 and 12288 frames in every cycle of the run, not
        // just at its end.
        EXPECT_GE (lowest, int32_t (8192 - 4096));
        EXPECT_LE (highest, int32_t (8192 + 4096));
        EXPECT_TRUE (gChainer->correcting());
        // A device 100 ppm fast asks for more frames than the source delivers, so each output
        // frame must use slightly less source: the ratio is near 0.9999, which is -100 here. A
        // slow device gives the opposite sign.
        EXPECT_NEAR ((gChainer->ratio() - 1.0) * 1e6, -ppm, 15.0) << "the resampler makes up for the drift";

        const auto tail = sim::capturedOutput (device);
        ASSERT_GT (tail.size(), 2u * 48000 * 10);
        EXPECT_LT (largestSineBreak (tail, 2, 0, 750.0, 48000.0), 0.005);
        EXPECT_LT (largestSineBreak (tail, 2, 1, 750.0, 48000.0), 0.005);

        chainTo ("");
        settle();
    }
}

TEST_F (Chained, OneSecondStallOfEitherDeviceRecovers)
{
    for (const bool virtualStalls : { true, false })
    {
        SCOPED_TRACE (virtualStalls ? "virtual device idle for 1 s" : "chained device stalled for 1 s");
        sim::removeAllDevices();
        sim::DeviceSpec spec;
        spec.uid = virtualStalls ? "sim.a" : "sim.b";
        spec.ppm = 50;
        const AudioObjectID device = sim::addDevice (spec);
        enterVirtualTime();
        chainTo (spec.uid);
        ASSERT_TRUE (waitFor ([&] { return chainPlaying (spec.uid, device); }));

        // The integer division comes first: 48000 / 512 is 93, so this is 930 cycles or about 9.9
        // s.
        playSine (48000 / 512 * 10);   // 10 s
        const auto before = gChainer->counters();
        if (virtualStalls)
            idle (1.0);
        else
            sim::stall (device, 1.0);
        const uint64_t cycles = 48000 / 512 * 60;   // then a minute
        playSine (cycles, 512, [&] (uint64_t k) {
            // The last 1000 cycles start some 49 s after the stall, so the recovery itself is not
            // in the recording and only the settled sound is judged.
            if (k == cycles - 1000)
                sim::captureOutput (device, true);   // the last 10 s
        });
        sim::captureOutput (device, false);   // while the clock waits for this thread
        const auto after = gChainer->counters();
        const int32_t occ = gChainer->occupancy();
        participant.reset();

        // When the virtual device pauses, the chained one drains the 8192 frame cushion well
        // within the second, and one new priming follows. When the chained device stalls, about
        // 48000 frames are pushed that nobody plays; either a resync or a hard reset may deal with
        // them, so their sum is compared.
        if (virtualStalls)
            EXPECT_EQ (after.reprimes, before.reprimes + 1) << "the cushion is laid again when the device comes back";
        else
            EXPECT_GE (after.resyncs + after.hardResets, before.resyncs + before.hardResets + 1);
        EXPECT_GE (occ, int32_t (8192 - 4096));
        EXPECT_LE (occ, int32_t (8192 + 4096));
        const auto tail = sim::capturedOutput (device);
        ASSERT_GT (tail.size(), 2u * 48000 * 5);
        EXPECT_LT (largestSineBreak (tail, 2, 0, 750.0, 48000.0), 0.005) << "a continuous sine again";

        chainTo ("");
        settle();
    }
}

TEST_F (Chained, ChannelCountChangeOfTheVirtualDeviceReopensTheChain)
{
    const AudioObjectID device = addDevice ("sim.quad", 48000, { 4 });
    chainTo ("sim.quad");
    ASSERT_TRUE (waitFor ([&] { return chainOpenOn ("sim.quad"); }));
    EXPECT_EQ (gChainer->sourceChannels(), 2u);

    // Two I/O cycles so that the handler has seen the stereo stream.
    playSine (2);
    LogLines log;
    const AudioStreamBasicDescription quad = aspl::MakeFloatFormat (48000, 4);
    ASSERT_EQ (host->set (host->streamID(), kAudioStreamPropertyPhysicalFormat, &quad, sizeof quad), kAudioHardwareNoError);
    ASSERT_TRUE (host->waitForFormat ([] (const auto& f) { return f.mChannelsPerFrame == 4; }, std::chrono::seconds (2)));
    // The driver compares channel counts in its I/O loop, so the new format goes unnoticed until
    // cycles run. Without these two, sourceChannels() would stay at 2.
    playSine (2);
    ASSERT_TRUE (waitFor ([&] { return gChainer->sourceChannels() == 4u; }));
    EXPECT_TRUE (log.contains ("[ZelvorinDriver] Channel count change detected in I/O loop: 2 → 4"));
    EXPECT_TRUE (log.contains ("[DeviceChainer] Opened uid=sim.quad srcCh=4 physCh=4 sr=48000"));

    sim::captureOutput (device, true);
    playSine (200);
    // Until the chained device has played the cushion and more (the pushes came as one burst).
    const uint64_t cycles = sim::ioCycles (device);
    // The wait counts cycles from now and covers twice the target fill, so the recording holds
    // sound after the cushion's silence.
    ASSERT_TRUE (waitFor ([&] { return sim::ioCycles (device) >= cycles + 2 * DeviceChainer::kTargetFill / 512; },
                          std::chrono::seconds (30)));
    sim::captureOutput (device, false);
    const auto out = sim::capturedOutput (device);
    float loudest = 0.0f;
    // Samples are interleaved in fours, so indices 3, 7, 11 and so on belong to the fourth
    // channel. It would stay at 0 if only the stereo pair were copied.
    for (size_t i = 3; i < out.size(); i += 4)
        loudest = std::max (loudest, std::fabs (out[i]));
    EXPECT_GT (loudest, 0.2f) << "the chained device's fourth channel plays the fourth source channel";
}
