// The audio callback never allocates: every heap allocation the calling thread makes inside
// processBlock is counted (the executable replaces the allocator), on the live and the playing
// path, with every measurement on, over minutes of audio.
#include "tests/plugin/ProcessorSession.h"
#include "tools/alloc-counter/AllocationCounter.h"

#include <cstdlib>
#include <random>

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
