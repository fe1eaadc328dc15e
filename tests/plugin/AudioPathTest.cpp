// The processor's audio path driven as a host drives it: prepare, blocks with a play head,
// the loudness thread behind the FIFO and the publisher's ticks.
#include "plugin/LoudnessProcessorThread.h"
#include "ProcessorSession.h"
#include "tests/support/ReferenceLoudness.h"

#include <gtest/gtest.h>

#include <cmath>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

using namespace zv::test;

namespace
{
/** Loudness of a programme of steady stereo 1 kHz tones, each given as (seconds, LUFS), gated
    as BS.1770 does with 400 ms blocks: blocks inside one level keep that level, so with long
    segments the integrated value is the energy mean over the segments that pass the gates. */
double expectedIntegrated (const std::vector<std::pair<double, double>>& segments)
{
    auto energy = [] (double lufs) { return std::pow (10.0, (lufs + 0.691) / 10.0); };
    double sum = 0.0, duration = 0.0;
    for (auto [seconds, lufs] : segments)
        if (lufs > -70.0)
        {
            sum += energy (lufs) * seconds;
            duration += seconds;
        }
    const double relativeGate = 10.0 * std::log10 (sum / duration) - 0.691 - 10.0;
    sum = duration = 0.0;
    for (auto [seconds, lufs] : segments)
        if (lufs > -70.0 && lufs > relativeGate)
        {
            sum += energy (lufs) * seconds;
            duration += seconds;
        }
    return 10.0 * std::log10 (sum / duration) - 0.691;
}
} // namespace

TEST (AudioPath, PassesAudioThroughUnchangedWithoutLatency)
{
    Session s;
    s.prepare();
    EXPECT_EQ (s.processor->getLatencySamples(), 0);

    juce::Random random (7);
    juce::AudioBuffer<float> buffer (2, 512), original (2, 512);
    juce::MidiBuffer midi;
    for (int block = 0; block < 20; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);
        original.makeCopyOf (buffer);
        s.processor->processBlock (buffer, midi);
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ (std::memcmp (buffer.getReadPointer (c), original.getReadPointer (c), 512 * sizeof (float)), 0);
    }
}

TEST (AudioPath, LatencyCompensationDelaysByTheReportedSamples)
{
    // The last case plays before the network side is up (prepared off the message thread, say):
    // the host was told the latency at prepare, so the delay applies all the same.
    struct Case { double rate; float ms; int samples; bool networkUp; };
    for (const auto& c : { Case { 48000.0, 10.0f, 480, true }, Case { 44100.0, 10.0f, 441, true },
                           Case { 96000.0, 100.0f, 9600, true }, Case { 48000.0, 10.0f, 480, false } })
    {
        Session s (c.rate, 256);
        s.setParameter ("latencyCompensation", c.ms);
        s.prepare();
        EXPECT_EQ (s.processor->getLatencySamples(), c.samples);
        s.processor->networkReady = c.networkUp;

        // An impulse at frame 0 on both channels comes out at frame L.
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        for (int block = 0; block * 256 < c.samples + 512; ++block)
        {
            buffer.clear();
            if (block == 0)
                buffer.setSample (0, 0, 1.0f), buffer.setSample (1, 0, 0.5f);
            s.processor->processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + 256);
        }
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ (out[i], i == static_cast<size_t> (c.samples) ? 0.5f : 0.0f) << c.rate << " Hz, frame " << i;
    }
    EXPECT_EQ (ZelvorinAudioProcessor::latencySamplesFor (12.5, 44100.0), 551);
}

TEST (AudioPath, LatencyChangedWhileAudioRunsNeverLeavesTheRing)
{
    Session s (48000.0, 512);
    s.setParameter ("latencyCompensation", 5.0f);
    s.prepare();
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    juce::Random random (3);
    // Whatever order the change and the callback run in: values beyond the ring are not applied,
    // anything inside it is.
    for (int i = 0; i < 400; ++i)
    {
        s.processor->latencyDelaySamples = random.nextInt ({ -5, 20000 });
        buffer.clear();
        s.processor->processBlock (buffer, midi);
    }

    // After a change the output is the input delayed by the new length.
    s.processor->latencyDelaySamples = 100;
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);
    s.processor->processBlock (buffer, midi);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (buffer.getSample (0, i), i == 100 ? 1.0f : 0.0f) << i;
}

// The last case plays before the network side is up, as a host whose thread is not the
// plug-in's message thread may (the network side starts there, beside the host's first blocks):
// every block is measured all the same.
TEST (AudioPath, SteadyToneMeasuresMinus23WithTheTransportRunningOrStopped)
{
    struct Case { const char* name; bool playing; bool networkUp; };
    for (const auto& c : { Case { "transport running", true, true }, Case { "transport stopped", false, true },
                           Case { "network side not up yet", true, false } })
    {
        SCOPED_TRACE (c.name);
        Session s;
        s.playHead.playing = c.playing;
        s.prepare();
        s.processor->networkReady = c.networkUp;
        const auto before = s.processor->measuredBlocks.load();
        s.play (20.0, tone (1000.0, -23.0, s.rate));
        EXPECT_NEAR (s.integrated(), -23.0, 0.1);
        // 20 s of 512-frame blocks at 48 kHz: 1875 blocks, each measured.
        EXPECT_EQ (s.processor->measuredBlocks.load() - before, 1875u);
        EXPECT_EQ (s.processor->unmeasuredBlockCount(), 0u);
        // Running: through the FIFO; stopped with signal: measured live.
        EXPECT_EQ (s.processor->liveSignalBlock.load(), ! c.playing);
    }
}

// A jump back replays 10 s to 30 s with the middle part changed: the blocks the first pass
// measured wholly inside the replayed stretch give way to the new pass's; the three that
// straddle its start (9.7, 9.8 and 9.9 s) keep what the first pass heard.
TEST (AudioPath, ReplayedSecondsReplaceWhatTheEarlierPassMeasured)
{
    Session s;
    s.prepare();
    const auto programme = [&s] (double middle) {
        std::vector<std::vector<float>> channels (2, std::vector<float> (static_cast<size_t> (30 * s.rate)));
        for (size_t i = 0; i < channels[0].size(); ++i)
        {
            const double t = static_cast<double> (i) / s.rate;
            const double level = t < 10.0 ? -36.0 : (t < 20.0 ? middle : -36.0);
            channels[0][i] = channels[1][i] = tone (1000.0, level, s.rate) (static_cast<int64_t> (i), 0);
        }
        return channels;
    };
    const auto first = programme (-23.0), second = programme (-30.0);
    const auto play = [&s] (const std::vector<std::vector<float>>& p, double seconds) {
        s.play (seconds, [&p] (int64_t n, int c) { return p[static_cast<size_t> (c)][static_cast<size_t> (n)]; });
    };

    play (first, 30.0);
    EXPECT_NEAR (s.integrated(), reference::passesIntegrated48k (first, { 1.0, 1.0 }, { { 0, 1440000 } }), 0.01);

    s.jumpTo (10.0);
    play (second, 20.0);
    const auto before = reference::windowEnergies48k (first, { 1.0, 1.0 }, reference::measuredWindows ({ { 0, 480000 + 14400 } }, 19200, 4800), 19200);
    const auto after = reference::windowEnergies48k (second, { 1.0, 1.0 }, reference::measuredWindows ({ { 480000, 1440000 } }, 19200, 4800), 19200);
    std::vector<double> energies (before);
    energies.insert (energies.end(), after.begin(), after.end());
    EXPECT_NEAR (s.integrated(), reference::gatedLoudness (energies), 0.01);
}

TEST (AudioPath, TransportEventsOfAHostSession)
{
    Session s;
    s.prepare();
    std::vector<int32_t> events;
    s.processor->packetSink = nullptr;

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    auto block = [&] (int frames)
    {
        buffer.setSize (2, frames, false, false, true);
        buffer.clear();
        s.processor->processBlock (buffer, midi);
        if (s.playHead.playing)
            s.playHead.samples += frames;
        // The tracker's consumed event is left in the pending flag after a change.
        events.push_back (s.processor->transport.transportEventPending.exchange (false) ? 1 : 0);
    };

    block (512);                          // start
    for (int f : { 100, 1024, 64, 333, 512 })
        block (f);                        // contiguous, varying sizes: no event
    s.playHead.samples += 192000;         // forward jump
    block (512);
    s.playHead.samples -= 96000;          // backward jump
    block (512);
    s.playHead.playing = false;           // stop: not a transport change
    block (512);
    block (512);
    s.playHead.playing = true;            // start again
    block (512);
    EXPECT_EQ (events, (std::vector<int32_t> { 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1 }));
}

TEST (AudioPath, PrepareTwiceKeepsOneLoudnessThreadAndStartsAgain)
{
    Session s;
    s.prepare();
    auto* thread = s.processor->loudnessThread.get();
    ASSERT_NE (thread, nullptr);
    s.play (5.0, tone (1000.0, -23.0, s.rate));
    EXPECT_TRUE (std::isfinite (s.integrated()));

    s.rate = 44100.0;
    s.playHead.rate = 44100.0;
    s.prepare();
    EXPECT_EQ (s.processor->loudnessThread.get(), thread);
    EXPECT_TRUE (thread->isThreadRunning());
    EXPECT_FALSE (std::isfinite (s.integrated())); // a fresh measurement
    EXPECT_EQ (s.processor->loudnessState.load()->sampleRate, 44100u);
}

// The loudness thread gets the processor ahead of every ordinary thread where the user may
// have real-time scheduling (root here), so a busy machine does not starve it.
TEST (AudioPath, TheLoudnessThreadRunsAboveOrdinaryThreadsWherePermitted)
{
    Session s;
    s.prepare();
    for (int i = 0; i < 10000 && s.processor->loudnessThreadPriority.load() < 0; ++i)
        zv::platform::sleepMilliseconds (1);
    const int kind = s.processor->loudnessThreadPriority.load();
    ASSERT_GE (kind, 0);
    int policy = -1;
    sched_param param {};
    ASSERT_EQ (pthread_getschedparam (reinterpret_cast<pthread_t> (s.processor->loudnessThread->getThreadId()), &policy, &param), 0);
    EXPECT_EQ (policy == SCHED_FIFO, kind == 0);
    if (geteuid() == 0)
    {
        EXPECT_EQ (policy, SCHED_FIFO);
        EXPECT_EQ (param.sched_priority, ZelvorinAudioProcessor::LoudnessProcessorThread::realtimePriority);
    }
}
