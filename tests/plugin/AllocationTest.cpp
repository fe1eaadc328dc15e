// The audio callback never allocates: every heap allocation the calling thread makes inside
// processBlock is counted (the executable replaces the allocator), on the live and the playing
// path, with every measurement on, over minutes of audio.
#include "tests/plugin/ProcessorSession.h"
#include "tools/alloc-counter/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

namespace
{
using namespace zv::test;

/** Minutes of audio each case plays: HALVEXON_ALLOCATION_MINUTES, else the case's own. */
double minutesFor (double caseMinutes)
{
    if (const char* text = std::getenv ("HALVEXON_ALLOCATION_MINUTES"))
        if (const double m = std::atof (text); m > 0.0)
            return m;
    return caseMinutes;
}

struct Case
{
    const char* name;
    juce::AudioChannelSet layout;
    bool playing;   // transport playing (FIFO path) or stopped with signal (live path)
    bool offline;   // the host renders offline: the callback waits for room instead of dropping
    double minutes;
};

class CallbackAllocations : public ::testing::TestWithParam<Case>
{
};

TEST_P (CallbackAllocations, NoneOnTheAudioThread)
{
    const auto& c = GetParam();
    Session s (48000.0, 512, c.layout);
    s.processor->setNonRealtime (c.offline);
    s.setParameter (zv::ParamID::leqEnabled, 1.0f);
    s.setParameter (zv::ParamID::leqMode, 2.0f); // Leq(M): the oversampler runs too
    s.prepare();
    auto& p = *s.processor;
    p.spectrumEnabled = true;
    p.goniometerEnabled = true;
    p.transport.transmitTimecode = true;
    ASSERT_TRUE (p.networkReady.load());
    s.playHead.playing = c.playing;

    // Noise at a moderate level, a different stretch of it in every block and channel.
    const int channels = p.getTotalNumInputChannels();
    std::mt19937 random (7);
    std::normal_distribution<float> noise (0.0f, 0.05f);
    std::vector<float> pool (48000 * 4);
    for (auto& v : pool)
        v = noise (random);

    juce::AudioBuffer<float> buffer (channels, 512);
    juce::MidiBuffer midi;
    const auto blocks = static_cast<int64_t> (minutesFor (c.minutes) * 60.0 * 48000.0 / 512.0);
    uint64_t allocations = 0;
    size_t offset = 0;
    for (int64_t b = 0; b < blocks; ++b)
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            offset = (offset + 4099) % (pool.size() - 512);
            buffer.copyFrom (ch, 0, pool.data() + offset, 512);
        }

        const auto before = zv::alloc::countedAllocations();
        {
            zv::alloc::ScopedCount count;
            p.processBlock (buffer, midi);
        }
        allocations += zv::alloc::countedAllocations() - before;

        if (c.playing)
            s.playHead.samples += 512;

        // What the message thread does meanwhile: the publisher and the packet sender.
        if (b % 23 == 0)
        {
            p.loudnessUpdater.timerCallback();
            p.udpSender.timerCallback();
        }
        // A real-time host is paced by its device: let the loudness thread keep up.
        if (! c.offline)
            while (p.loudnessFifo.ready() > 64)
                zv::platform::sleepMicroseconds (200);
    }
    ASSERT_TRUE (p.waitUntilLoudnessMeasured (60000));

    EXPECT_EQ (allocations, 0u) << "allocations inside processBlock over " << blocks << " blocks";
    EXPECT_EQ (p.unmeasuredBlockCount(), 0u);

    // The chain did run: loudness was measured.
    EXPECT_GT (s.integrated(), -40.0);
}

// A minute of audio per case here; HALVEXON_ALLOCATION_MINUTES=10 plays ten.
INSTANTIATE_TEST_SUITE_P (
    MinutesOfAudio, CallbackAllocations,
    ::testing::Values (Case { "StereoLive", juce::AudioChannelSet::stereo(), false, true, 1.0 },
                       Case { "StereoPlaying", juce::AudioChannelSet::stereo(), true, true, 1.0 },
                       Case { "SevenOneFourLive", juce::AudioChannelSet::create7point1point4(), false, true, 1.0 },
                       Case { "SevenOneFourPlaying", juce::AudioChannelSet::create7point1point4(), true, true, 1.0 },
                       Case { "StereoPlayingRealTime", juce::AudioChannelSet::stereo(), true, false, 1.0 },
                       Case { "StereoLiveRealTime", juce::AudioChannelSet::stereo(), false, false, 1.0 }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });
} // namespace

namespace
{
// Parameter changes the host makes on its audio thread (a VST3 host may): parameterChanged
// runs there, inside the callback's time, and allocates nothing either; the message thread
// carries out the rest meanwhile.
TEST (CallbackAllocations, NoneForParameterChangesOnTheAudioThread)
{
    Session s (48000.0, 512, juce::AudioChannelSet::stereo());
    s.prepare();
    auto& p = *s.processor;
    s.playHead.playing = false;
    ASSERT_TRUE (p.networkReady.load());

    struct Change
    {
        const char* id;
        float a, b;
    };
    const Change changes[] = {
        { zv::ParamID::updateRate, 30.0f, 60.0f },        { zv::ParamID::rmsWindow, 0.0f, 2.0f },
        { zv::ParamID::loudnessEnabled, 1.0f, 0.0f },     { zv::ParamID::latencyCompensation, 10.0f, 20.0f },
        { zv::ParamID::dialogueAnchorEnabled, 0.0f, 1.0f }, { zv::ParamID::loudnessGatingMode, 1.0f, 2.0f },
        { zv::ParamID::timecodeEnabled, 1.0f, 0.0f },     { zv::ParamID::leqEnabled, 1.0f, 0.0f },
        { zv::ParamID::leqMode, 0.0f, 1.0f },
    };

    std::atomic<bool> finished { false };
    zv::alloc::Counts counts;
    int changesMade = 0;
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (int b = 0; b < 4000; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (ch, i, 0.1f * static_cast<float> (std::sin (0.13 * (b * 512 + i))));
            counts += zv::alloc::countWhile ([&]
            {
                if (b % 20 == 0)
                {
                    const auto& c = changes[static_cast<size_t> ((b / 20) % 9)];
                    auto* parameter = p.parameters.getParameter (c.id);
                    parameter->setValueNotifyingHost (parameter->convertTo0to1 (((b / 180) % 2) == 0 ? c.a : c.b));
                    ++changesMade;
                }
                p.processBlock (buffer, midi);
            });
            std::this_thread::sleep_for (std::chrono::microseconds (1500));
        }
        finished = true;
    });
    while (! finished)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    audio.join();
    // The message thread's follower carries out what the last changes left (the deadline only
    // catches a hang).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (p.pendingParameterWork.load() != 0 && std::chrono::steady_clock::now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    EXPECT_EQ (counts.allocations, 0) << "allocations on the audio thread over " << changesMade << " parameter changes";
    EXPECT_EQ (counts.frees, 0);

    // The changes were carried out: the last values of each.
    EXPECT_EQ (p.gatingModeIndex.load(), 2);
    EXPECT_EQ (p.latencyDelaySamples.load(), 960);
    EXPECT_EQ (p.getLatencySamples(), 960);
    EXPECT_EQ (p.blockMeters.rmsWindowSamples, 3360);
    EXPECT_EQ (p.udpSender.getTimerInterval(), 33);
    EXPECT_EQ (p.pendingParameterWork.load(), 0u);
}
} // namespace
