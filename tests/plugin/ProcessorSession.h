#pragma once

// A processor prepared and driven as a host drives it: buses, a play head that advances with
// the blocks, signals played block by block, the publisher ticked every 250 ms of audio.
#include "plugin/ZelvorinAudioProcessor.h"

#include "platform/clock/Clock.h"
#include "tests/support/TestPlayHead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

namespace zv::test
{
using namespace zv::loudness;

constexpr double twoPi = 6.283185307179586;

/** A processor prepared as a host prepares it, with a play head and a way to play signals. */
struct Session
{
    explicit Session (double sampleRate = 48000.0, int block = 512,
                      const juce::AudioChannelSet& layout = juce::AudioChannelSet::stereo())
        : rate (sampleRate), blockSize (block)
    {
        processor = std::make_unique<ZelvorinAudioProcessor>();
        juce::AudioProcessor::BusesLayout buses;
        buses.inputBuses.add (layout);
        buses.outputBuses.add (layout);
        EXPECT_TRUE (processor->setBusesLayout (buses));
        playHead.rate = rate;
        processor->setPlayHead (&playHead);
    }

    ~Session()
    {
        processor->releaseResources();
        processor.reset();
    }

    void setParameter (const char* id, float plainValue)
    {
        auto* p = processor->parameters.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
    }

    void prepare()
    {
        processor->setRateAndBufferSizeDetails (rate, blockSize);
        processor->prepareToPlay (rate, blockSize);
    }

    /** Plays `seconds` of a signal (sample index within the programme, channel) -> value. The
        play head advances with the blocks while playing. Ticks the publisher every 250 ms of
        audio, as its timer would in real time. */
    void play (double seconds, const std::function<float (int64_t, int)>& signal)
    {
        const int channels = processor->getTotalNumInputChannels();
        const auto total = static_cast<int64_t> (std::llround (seconds * rate));
        juce::AudioBuffer<float> buffer (channels, blockSize);
        juce::MidiBuffer midi;
        for (int64_t done = 0; done < total;)
        {
            const int frames = static_cast<int> (std::min<int64_t> (blockSize, total - done));
            buffer.setSize (channels, frames, false, false, true);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < frames; ++i)
                    buffer.setSample (c, i, signal (programmePosition + i, c));
            processor->processBlock (buffer, midi);
            if (playHead.playing)
                playHead.samples += frames;
            programmePosition += frames;
            done += frames;

            sinceTick += frames;
            if (sinceTick >= static_cast<int64_t> (rate / 4))
            {
                sinceTick = 0;
                waitForLoudnessThread();
                // In real time the host's blocks go on arriving while the timer fires; here the
                // tick comes after waiting for the loudness thread, which on a busy machine can
                // take longer than the idle limit, and the tick would then take the host for idle.
                processor->lastProcessBlockTime = zv::platform::wallClockMs();
                processor->loudnessUpdater.timerCallback();
            }
        }
        waitForLoudnessThread();
    }

    void jumpTo (double seconds)
    {
        playHead.samples = static_cast<int64_t> (std::llround (seconds * rate));
        programmePosition = playHead.samples;
    }

    /** Until the loudness thread has taken every block (the deadline only catches a hang). */
    void waitForLoudnessThread()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (processor->loudnessFifo.ready() > 0 && std::chrono::steady_clock::now() < deadline)
            zv::platform::sleepMicroseconds (200);
    }

    double integrated (double gate = ebur128GateG10)
    {
        const juce::ScopedLock lock (processor->meterMutex);
        return ebur128GatedLoudness (processor->loudnessState.load(), gate);
    }

    double rate;
    int blockSize;
    TestPlayHead playHead;
    std::unique_ptr<ZelvorinAudioProcessor> processor;
    int64_t programmePosition = 0;
    int64_t sinceTick = 0;
};

/** A sine of a peak level in dBFS on every channel, by sample index. */
inline std::function<float (int64_t, int)> tone (double frequency, double dbfs, double rate)
{
    const double amplitude = std::pow (10.0, dbfs / 20.0);
    return [=] (int64_t n, int) { return static_cast<float> (amplitude * std::sin (twoPi * frequency * static_cast<double> (n) / rate)); };
}
} // namespace zv::test
