// Starting the loudness measurement again while the host's audio thread produces and the
// loudness thread consumes: nothing played before the reset is measured into the new state,
// also when the host calls no audio callback at the moment of the reset or resumes right then.
#include "tests/plugin/ProcessorSession.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
using namespace zv::test;
using namespace std::chrono_literals;

/** The host's audio thread: plays blocks faster than real time (so blocks wait in the FIFO, up
    to 64 of them), loud or quiet, and can pause. */
class AudioThread
{
public:
    explicit AudioThread (Session& s) : session (s), thread ([this] { run(); }) {}
    ~AudioThread()
    {
        stop = true;
        thread.join();
    }

    std::atomic<bool> quiet { false };
    std::atomic<bool> paused { false };
    std::atomic<uint64_t> quietBlocksStarted { 0 };
    std::atomic<uint64_t> blocks { 0 };

private:
    void run()
    {
        auto& p = *session.processor;
        const int channels = p.getTotalNumInputChannels();
        juce::AudioBuffer<float> buffer (channels, session.blockSize);
        juce::MidiBuffer midi;
        int64_t n = 0;
        while (! stop)
        {
            if (paused)
            {
                std::this_thread::sleep_for (1ms);
                continue;
            }
            const bool q = quiet.load();
            const double amplitude = q ? 0.01 : 0.5; // -40 or -6 dBFS
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < session.blockSize; ++i)
                    buffer.setSample (c, i, static_cast<float> (amplitude * std::sin (twoPi * 997.0 * static_cast<double> (n + i) / session.rate)));
            if (q)
                ++quietBlocksStarted;
            p.processBlock (buffer, midi);
            session.playHead.samples += session.blockSize;
            n += session.blockSize;
            ++blocks;
            // Faster than real time, leaving the loudness thread a backlog to work through, but
            // never so far ahead that the FIFO overflows and blocks go unmeasured.
            if (blocks % 8 == 0)
                std::this_thread::sleep_for (1ms);
            while (p.loudnessFifo.ready() > 64 && ! stop)
                std::this_thread::sleep_for (200us);
        }
    }

    Session& session;
    std::atomic<bool> stop { false };
    std::thread thread;
};

void waitUntil (const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (! done() && std::chrono::steady_clock::now() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
}

TEST (LoudnessReset, NothingPlayedBeforeTheResetReachesTheNewMeasurement)
{
    Session s;
    s.prepare();
    auto& p = *s.processor;
    AudioThread audio (s);

    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE (round);
        audio.quiet = false;
        waitUntil ([&] { return false; }, 150ms);

        // From the first quiet block on, every block the host plays is quiet; the loud ones
        // before it may still wait in the FIFO when the reset is asked for.
        audio.quiet = true;
        const auto started = audio.quietBlocksStarted.load();
        waitUntil ([&] { return audio.quietBlocksStarted.load() > started + 1; });
        p.resetLoudnessMeasurements();
        EXPECT_EQ (p.publishedLoudness.load(), ZelvorinAudioProcessor::noLoudness);
        EXPECT_EQ (p.ebuHistory.size(), 0u);

        waitUntil ([&] { return ! p.loudnessResetPending(); });
        ASSERT_FALSE (p.loudnessResetPending());
        waitUntil ([&] { return false; }, 100ms + std::chrono::milliseconds (round * 13));
        EXPECT_LT (p.maxTruePeakDb(), -35.0) << "a loud block was measured after the reset";
    }

    // The quiet tone alone: its loudness, not the loud one's, once two seconds of it have been
    // played after the last reset (the deadline only catches a hang).
    const auto blocksAfterReset = audio.blocks.load();
    waitUntil ([&] { return audio.blocks.load() >= blocksAfterReset + static_cast<uint64_t> (2 * s.rate / s.blockSize); });
    audio.paused = true;
    waitUntil ([&] { return p.loudnessFifo.ready() == 0; });
    EXPECT_LT (s.integrated (ebur128GateUngated), -38.0);
    EXPECT_GT (s.integrated (ebur128GateUngated), -48.0);
}

TEST (LoudnessReset, WithoutAudioCallbacksTheLoudnessThreadResetsAndAResumingHostStaysApart)
{
    Session s;
    s.prepare();
    auto& p = *s.processor;
    AudioThread audio (s);

    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE (round);
        audio.quiet = false;
        audio.paused = false;
        const auto loudFrom = audio.blocks.load() + 1;   // the block under way may still be quiet
        waitUntil ([&] { return false; }, 100ms);
        waitUntil ([&] { return audio.blocks.load() > loudFrom; });   // loud blocks have been played

        // The host stops calling the callback; the loud blocks are all measured.
        audio.paused = true;
        waitUntil ([&] { return p.loudnessFifo.ready() == 0; });
        ASSERT_GT (p.maxTruePeakDb(), -10.0);
        waitUntil ([&] { return false; }, std::chrono::milliseconds (ZelvorinAudioProcessor::idleAudioResetMs + 20 + round * 10));

        // The reset, and the host resuming (quiet) at that very moment in some rounds, later
        // in others.
        audio.quiet = true;
        p.resetLoudnessMeasurements();
        if (round % 2 == 0)
            audio.paused = false;
        waitUntil ([&] { return ! p.loudnessResetPending(); });
        ASSERT_FALSE (p.loudnessResetPending()) << "the loudness thread did not reset on its own";
        if (round % 2 == 1)
        {
            EXPECT_EQ (p.maxTruePeakDb(), ZelvorinAudioProcessor::noLoudness);
            audio.paused = false;
        }
        waitUntil ([&] { return false; }, 150ms);
        EXPECT_LT (p.maxTruePeakDb(), -35.0);
    }
}
} // namespace
