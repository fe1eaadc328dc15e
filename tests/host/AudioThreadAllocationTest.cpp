// The audio thread of a plug-in instance allocates nothing: the built VST3 and LV2 bundles are
// loaded in this process through JUCE's hosting classes, as a DAW loads them, and played on an
// audio thread of the test's own. The executable replaces the allocator with the counting one
// (tools/alloc-counter); it counts only on the audio thread while that thread is inside
// processBlock, and tells the plug-in's allocations (those with a frame of the plug-in's
// module on the stack) from the hosting code's.
#include "tests/support/TestPlayHead.h"
#include "tools/alloc-counter/AllocationCounter.h"
#include "tools/halvexon-host/PluginLoader.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{
using zv::alloc::Counts;

//==============================================================================
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

/** One stretch of playing: the transport, the signal and how many blocks. */
struct Stretch
{
    const char* name;
    bool playing;
    bool signal;
    int blocks;
};

struct StretchResult
{
    const char* name;
    Counts counts;
    int blocks;
};

/** Plays the stretches on an audio thread of its own, at eight times real time (the loudness
    thread keeps up, as it does in a real host), counting on that thread inside processBlock. */
std::vector<StretchResult> play (juce::AudioPluginInstance& instance, const std::vector<Stretch>& stretches)
{
    zv::test::TestPlayHead playHead;
    playHead.rate = sampleRate;
    instance.setPlayHead (&playHead);
    instance.prepareToPlay (sampleRate, blockSize);
    // A device starts a moment after prepareToPlay; the message thread runs meanwhile.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    std::vector<StretchResult> results;
    results.reserve (stretches.size());

    std::atomic<bool> finished { false };
    std::thread audioThread ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto blockDuration = std::chrono::duration<double> (blockSize / sampleRate / 8.0);
        auto next = std::chrono::steady_clock::now();
        int64_t frame = 0;

        for (const auto& stretch : stretches)
        {
            playHead.playing = stretch.playing;
            Counts total;
            for (int b = 0; b < stretch.blocks; ++b)
            {
                // -20 dBFS at 997 Hz, continuous across blocks.
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (ch, i, stretch.signal ? 0.1f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * static_cast<double> (frame + i) / sampleRate)) : 0.0f);

                total += zv::alloc::countWhile ([&] { instance.processBlock (buffer, midi); });

                frame += blockSize;
                if (stretch.playing)
                    playHead.samples += blockSize;

                next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
                std::this_thread::sleep_until (next);
            }
            results.push_back ({ stretch.name, total, stretch.blocks });
        }
        finished = true;
    });

    while (! finished)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    audioThread.join();

    instance.releaseResources();
    instance.setPlayHead (nullptr);
    return results;
}
} // namespace

//==============================================================================
TEST (AudioThreadAllocations, TheCounterSeesAllocationsOnlyWhereItCounts)
{
    void* (*volatile allocate) (size_t) = std::malloc;
    auto counts = zv::alloc::countWhile ([&]
    {
        std::free (allocate (24));
        int* volatile p = new int (3);
        delete p;
    });
    EXPECT_EQ (counts.allocations, 2);
    EXPECT_EQ (counts.frees, 2);
    EXPECT_EQ (counts.moduleAllocations, 0);

    // Another thread's allocations are not counted (only the start of the thread itself is).
    counts = zv::alloc::countWhile ([]
    {
        std::thread other ([]
        {
            for (int i = 0; i < 100; ++i)
            {
                int* volatile p = new int (i);
                delete p;
            }
        });
        other.join();
    });
    EXPECT_LT (counts.allocations, 10);
}

class AudioThreadAllocationsOfBundle : public ::testing::TestWithParam<zv::host::PluginFormat>
{
};

TEST_P (AudioThreadAllocationsOfBundle, NoBlockAllocatesOrFrees)
{
    const auto format = GetParam();
    const juce::File bundle (format == zv::host::PluginFormat::vst3 ? HALVEXON_TEST_VST3_BUNDLE : HALVEXON_TEST_LV2_BUNDLE);

    zv::host::PluginLoader loader;
    auto instance = loader.load (bundle, format, sampleRate, blockSize);
    ASSERT_NE (instance, nullptr);
    ASSERT_EQ (zv::alloc::attributeToModule (format == zv::host::PluginFormat::vst3 ? "Halvexon.so" : "libHalvexon.so"), 1);

    // Every path of the audio callback: live metering while stopped, the loudness thread's
    // path while playing, silence while playing, and the transport changes between them. About
    // 43 s of audio; the first block after prepareToPlay is counted too.
    const std::vector<Stretch> stretches {
        { "stopped, tone", false, true, 800 },
        { "playing, tone", true, true, 1600 },
        { "playing, silence", true, false, 800 },
        { "stopped, silence", false, false, 400 },
        { "playing again, tone", true, true, 400 },
    };
    const auto results = play (*instance, stretches);

    for (const auto& r : results)
    {
        std::cout << "[ counted  ] " << r.name << ": " << r.blocks << " blocks; plug-in: " << r.counts.moduleAllocations
                  << " allocations, " << r.counts.moduleFrees << " frees; hosting code: "
                  << r.counts.allocations - r.counts.moduleAllocations << " allocations, "
                  << r.counts.frees - r.counts.moduleFrees << " frees" << std::endl;
        EXPECT_EQ (r.counts.moduleAllocations, 0) << r.name;
        EXPECT_EQ (r.counts.moduleFrees, 0) << r.name;
    }
}

INSTANTIATE_TEST_SUITE_P (Bundles, AudioThreadAllocationsOfBundle,
                          ::testing::Values (zv::host::PluginFormat::vst3, zv::host::PluginFormat::lv2),
                          [] (const auto& param) { return std::string (param.param == zv::host::PluginFormat::vst3 ? "Vst3" : "Lv2"); });
