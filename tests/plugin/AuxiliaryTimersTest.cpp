// The small message-thread timers: the level envelope after a stop, the toggle sync's three
// sends and the spectrum feeder.
#include "tests/plugin/ProcessorSession.h"

#include "platform/clock/Clock.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
using namespace zv::test;

TEST (GainEnvelope, HeldLevelsFallTwoDecibelsATickAndReachZeroAtTheThirtiethTick)
{
    const float factor = ZelvorinAudioProcessor::GainEnvelopeTimer::factorFor (48000);
    EXPECT_NEAR (factor, std::pow (10.0f, -2.0f / 20.0f), 1.0e-6f);
    // No sample rate yet: the same factor, never a division by zero.
    EXPECT_EQ (ZelvorinAudioProcessor::GainEnvelopeTimer::factorFor (0), factor);
    EXPECT_EQ (ZelvorinAudioProcessor::GainEnvelopeTimer::factorFor (44100), factor);

    Session s;
    s.prepare();
    auto& p = *s.processor;
    auto& meter = p.blockMeters.channelMeters[0];
    meter.heldPeak = 1.0f;
    meter.heldRms = 0.5f;
    p.gainEnvelopeTimer.startTimer (1000000); // ticked by hand below

    float expected = 1.0f;
    for (int tick = 1; tick <= 30; ++tick)
    {
        p.gainEnvelopeTimer.timerCallback();
        expected *= factor;
        EXPECT_EQ (meter.heldPeak.load(), expected) << tick;
        if (tick < 30)
        {
            EXPECT_EQ (meter.peak.load(), expected) << tick;
        }
    }
    EXPECT_LT (expected, 0.001f);
    EXPECT_EQ (meter.peak.load(), 0.0f);
    EXPECT_EQ (meter.rms.load(), 0.0f); // 0.5 fell below 0.001 earlier
    EXPECT_FALSE (p.gainEnvelopeTimer.isTimerRunning()) << "everything is 0: the timer stops itself";

    // Nothing held: it stops after its first tick.
    p.gainEnvelopeTimer.startTimer (1000000);
    p.gainEnvelopeTimer.timerCallback();
    EXPECT_FALSE (p.gainEnvelopeTimer.isTimerRunning());
}

TEST (GainEnvelope, AfterTheTransportStopsTheSentPeakFallsToZeroInAboutHalfASecond)
{
    Session s;
    s.prepare();
    auto& p = *s.processor;
    ASSERT_TRUE (p.shmActive()); // the sender ticks for the local reader too

    // Full scale while playing, then the host stops calling the callback.
    s.play (0.3, [] (int64_t n, int) { return (n / 24) % 2 == 0 ? 1.0f : -1.0f; });
    p.udpSender.timerCallback();
    ASSERT_EQ (p.blockMeters.channelMeters[0].peak.load(), 1.0f);

    // The fall runs on the message thread's timers (the deadline only catches a hang), timed
    // from the last callback the processor saw. Its length is the envelope's own: thirty ticks
    // (the test above) of its period, seen here; a busy machine only makes it later.
    const auto start = std::chrono::steady_clock::now();
    double zeroAfterMs = -1.0;
    int envelopeIntervalMs = 0;
    while (zeroAfterMs < 0.0 && std::chrono::steady_clock::now() - start < std::chrono::seconds (20))
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        if (p.gainEnvelopeTimer.isTimerRunning())
            envelopeIntervalMs = p.gainEnvelopeTimer.getTimerInterval();
        if (p.blockMeters.channelMeters[0].peak.load() == 0.0f)
            zeroAfterMs = static_cast<double> (zv::platform::wallClockMs() - p.lastProcessBlockTime.load());
    }
    std::printf ("peak 0 %.0f ms after the last callback (the sender notices the stop after 151 ms)\n", zeroAfterMs);
    ASSERT_GT (zeroAfterMs, 0.0);
    EXPECT_GT (zeroAfterMs, 151.0 + 300.0);
    EXPECT_EQ (envelopeIntervalMs, 16) << "30 ticks of 16 ms: about half a second";
    EXPECT_FALSE (p.transportPlaying.load());
}

TEST (SyncTimer, SendsThreeTimesThenStops)
{
    Session s;
    s.prepare();
    auto& timer = s.processor->syncTimer;
    timer.restart();
    EXPECT_EQ (timer.getTimerInterval(), 500);
    auto now = [] { return juce::Time::getMillisecondCounterHiRes(); };
    const double firstStarted = now();
    timer.timerCallback();
    const double firstEnded = now();
    EXPECT_EQ (timer.getTimerInterval(), 80);
    EXPECT_EQ (timer.sendCount, 1);

    // A callback that comes before 80 ms have passed since the last sync (a restarted JUCE timer
    // can) sends nothing and waits for the rest; one that comes later sends. Which of the two
    // this one is depends on how soon this thread got here, so each is checked against the
    // times around the calls.
    const double secondStarted = now();
    timer.timerCallback();
    const double secondEnded = now();
    if (timer.sendCount == 1)
    {
        EXPECT_LT (secondStarted - firstEnded, 80.0) << "a sync was held back although 80 ms had passed";
        EXPECT_GE (timer.getTimerInterval(), 1);
        EXPECT_LE (timer.getTimerInterval(), 80);
        EXPECT_TRUE (timer.isTimerRunning());
        std::this_thread::sleep_for (std::chrono::milliseconds (81));
        timer.timerCallback();
    }
    else
    {
        EXPECT_GE (secondEnded - firstStarted, 80.0) << "a sync followed the last one within 80 ms";
    }
    EXPECT_EQ (timer.sendCount, 2);
    EXPECT_TRUE (timer.isTimerRunning());
    std::this_thread::sleep_for (std::chrono::milliseconds (81));
    timer.timerCallback();
    EXPECT_EQ (timer.sendCount, 0);
    EXPECT_FALSE (timer.isTimerRunning());
}

TEST (SpectrumFeeder, BinsInDecibelsFromTheCapturedBlockAndTheirFallWhileStopped)
{
    Session s;
    s.prepare();
    auto& p = *s.processor;
    const int size = ZelvorinAudioProcessor::spectrumSize;

    auto feed = [&] (const std::function<float (int)>& sample) {
        {
            const juce::ScopedLock lock (p.spectrumMutex);
            for (int i = 0; i < size * 2; ++i)
                p.fftBuffer[static_cast<size_t> (i)] = i < size ? sample (i) : 0.0f;
        }
        p.spectrumBlockReady = true;
        p.transportPlaying = true;
        p.spectrumFeeder.timerCallback();
    };

    // Silence: every bin at the floor.
    feed ([] (int) { return 0.0f; });
    for (int i = 0; i < size / 2; ++i)
        ASSERT_EQ (p.spectrumDb[static_cast<size_t> (i)], -120.0f) << i;

    // A sine of amplitude a on bin 64: the normalised Hann window has a mean of 1, so the bin's
    // magnitude is a * 4096 / 2 = 2048 a and its value 20 log10 (2 a): 0 dB for a = 0.5, and
    // +6.02 dB for a = 1, clamped to +6.
    const double twoPiOver = 6.283185307179586 / size;
    feed ([&] (int i) { return static_cast<float> (0.5 * std::sin (twoPiOver * 64.0 * i)); });
    EXPECT_NEAR (p.spectrumDb[64], 0.0f, 0.05f);
    EXPECT_LT (p.spectrumDb[200], -60.0f);
    feed ([&] (int i) { return static_cast<float> (std::sin (twoPiOver * 64.0 * i)); });
    EXPECT_EQ (p.spectrumDb[64], 6.0f);

    // Transport stopped with a bin at -20: 2 dB a tick, the floor after 50 ticks.
    p.transportPlaying = false;
    {
        const juce::ScopedLock lock (p.spectrumMutex);
        std::fill (p.spectrumDb.begin(), p.spectrumDb.end(), -20.0f);
    }
    for (int tick = 0; tick < 49; ++tick)
        p.spectrumFeeder.timerCallback();
    EXPECT_NEAR (p.spectrumDb[10], -118.0f, 1.0e-3f);
    p.spectrumFeeder.timerCallback();
    p.spectrumFeeder.timerCallback();
    EXPECT_EQ (p.spectrumDb[10], -120.0f);
}
} // namespace

namespace
{
TEST (DelayedCalls, ACallStillPendingWhenTheProcessorAndTheFrameworkGoIsDestroyedWithThem)
{
    // "sync_settings" from the shared-memory command ring schedules the history burst half a
    // second later. The message loop is not
    // run again in this process, so the call is still pending when the processor goes and the
    // framework shuts down at exit: it must be destroyed there, with the function it holds
    // (LeakSanitizer reports at exit whatever is left).
    auto processor = std::make_unique<ZelvorinAudioProcessor>();
    processor->dispatchShmemCommand (R"({"type":"sync_settings"})");
    processor.reset();
}
} // namespace
