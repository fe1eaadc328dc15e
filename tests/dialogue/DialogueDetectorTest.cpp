// The dialogue detector: rate mapping, re-initialisation, sub-block staging, layouts.
#include "DialogueFixtures.h"

#include "loudness/dialogue/DialogueDetector.h"
#include "platform/log/LogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zv::dialogue
{
namespace
{
using namespace zv::dialogue::test;

// Runs a detector over per-channel signals in host blocks of 'block' frames; returns the mask.
std::vector<float> runDetector (DialogueDetector& detector, const std::vector<std::vector<float>>& channels, int block)
{
    const int total = static_cast<int> (channels[0].size());
    std::vector<float> mask (static_cast<std::size_t> (total));
    std::vector<const float*> pointers (channels.size());
    for (int start = 0; start < total; start += block)
    {
        const int n = std::min (block, total - start);
        for (std::size_t c = 0; c < channels.size(); ++c)
            pointers[c] = channels[c].data() + start;
        detector.process (pointers.data(), static_cast<int> (channels.size()), n, mask.data() + start);
    }
    return mask;
}

// Bursty material with plenty of structure for every measure of the classifier.
std::vector<float> burstyMaterial (double seconds, unsigned seed)
{
    return drumPattern (seconds, 48000.0, 120.0, seed);
}

TEST (DialogueDetector, MapsHostRatesOntoClassifierRates)
{
    struct Case
    {
        double host;
        int classifier;
        bool warned;
    };
    const Case cases[] = {
        { 48000.0, 48000, false }, { 47000.0, 48000, false }, { 49000.0, 48000, false }, { 44100.0, 44100, false },
        { 44100.5, 44100, false }, { 43000.0, 44100, false }, { 32000.0, 32000, false }, { 31000.0, 32000, false },
        { 96000.0, 48000, true },  { 88200.0, 48000, true },  { 22050.0, 48000, true },  { 46000.0, 48000, true },
    };
    for (const auto& c : cases)
    {
        zv::log::ScopedCapture log;
        DialogueDetector detector;
        EXPECT_TRUE (detector.prepare (c.host, 2));
        EXPECT_EQ (detector.classifierRate(), c.classifier) << c.host;
        EXPECT_EQ (detector.instanceMemorySize(), di_get_memory_size (c.classifier, 8192)) << c.host;
        EXPECT_EQ (log.contains ("unsupported sample rate"), c.warned) << c.host;
        if (c.warned)
        {
            EXPECT_TRUE (log.contains (std::to_string (static_cast<int> (c.host)))) << c.host;
        }
    }
}

TEST (DialogueDetector, ReinitialisesOnlyWhenRateOrChannelCountChanges)
{
    const auto signal = burstyMaterial (4.0, 1);
    DialogueDetector detector;
    ASSERT_TRUE (detector.prepare (48000.0, 2));
    runDetector (detector, { signal, signal }, 512);
    ASSERT_GT (detector.decidedSubBlocks(), 0u);
    const auto decided = detector.decidedSubBlocks();

    // Same format: nothing happens, the classifiers keep their history.
    EXPECT_FALSE (detector.prepare (48000.0, 2));
    EXPECT_EQ (detector.decidedSubBlocks(), decided);

    // A new channel count or rate starts from a clean state: counters 0, and the next
    // 2 s give no decision, so the mask is all 0.0 whatever the audio.
    for (const auto& format : { std::pair<double, int> { 48000.0, 6 }, std::pair<double, int> { 44100.0, 6 } })
    {
        EXPECT_TRUE (detector.prepare (format.first, format.second));
        EXPECT_EQ (detector.decidedSubBlocks(), 0u);
        EXPECT_EQ (detector.speechSubBlocks(), 0u);
        const std::vector<float> head (signal.begin(), signal.begin() + 90000);
        const auto mask = runDetector (detector, std::vector<std::vector<float>> (6, head), 512);
        EXPECT_TRUE (std::all_of (mask.begin(), mask.end(), [] (float v) { return v == 0.0f; }));
        EXPECT_EQ (detector.decidedSubBlocks(), 0u);
    }
}

TEST (DialogueDetector, StagesSubBlocksAcrossHostBlocksOfAnyLength)
{
    const auto signal = burstyMaterial (5.0, 2);

    DialogueDetector reference;
    reference.prepare (48000.0, 1);
    const auto expected = runDetector (reference, { signal }, 128);
    ASSERT_GT (reference.decidedSubBlocks(), 0u);

    // Partial sub-blocks wait for the next call, and a block longer than the staging (8192)
    // is analysed in pieces: every split reaches the same decisions. The mask of samples
    // still pending at the end of a call carries the flag of that moment, so it may differ
    // from the reference only in the sub-block in which the decision changed.
    for (int block : { 64, 100, 1000, 20000, 8192 * 2 + 128 * 3 })
    {
        DialogueDetector detector;
        detector.prepare (48000.0, 1);
        const auto mask = runDetector (detector, { signal }, block);
        EXPECT_EQ (detector.decidedSubBlocks(), reference.decidedSubBlocks()) << block;
        EXPECT_EQ (detector.speechSubBlocks(), reference.speechSubBlocks()) << block;
        for (std::size_t i = 0; i < mask.size(); ++i)
        {
            if (mask[i] == expected[i])
                continue;
            bool changedJustBefore = false;
            for (std::size_t j = i >= 127 ? i - 127 : 1; j <= i && j > 0; ++j)
                changedJustBefore = changedJustBefore || expected[j] != expected[j - 1];
            ASSERT_TRUE (changedJustBefore) << "block " << block << ", sample " << i;
        }
        if (block % 128 == 0)
        {
            EXPECT_EQ (mask, expected) << block;
        }
    }

    // A first block of 100 samples completes no sub-block: all 0.0 and nothing decided.
    DialogueDetector detector;
    detector.prepare (48000.0, 1);
    const auto mask = runDetector (detector, { std::vector<float> (signal.begin(), signal.begin() + 100) }, 100);
    EXPECT_EQ (mask, std::vector<float> (100, 0.0f));
}

TEST (DialogueDetector, LayoutsChooseTheAnalysedChannels)
{
    const auto material = burstyMaterial (5.0, 3);
    const auto other = sineTone (5.0, 48000.0, 440.0, 0.3f);
    const std::vector<float> silence (material.size(), 0.0f);

    // Stereo: one instance on the mid signal; its flag is copied to all three.
    {
        DialogueDetector stereo, mono;
        stereo.prepare (48000.0, 2);
        mono.prepare (48000.0, 1);
        std::vector<float> mid (material.size());
        for (std::size_t i = 0; i < mid.size(); ++i)
            mid[i] = (material[i] + other[i]) * 0.5f;
        EXPECT_EQ (runDetector (stereo, { material, other }, 512), runDetector (mono, { mid }, 512));
        EXPECT_EQ (stereo.instanceCount(), 1);
        const auto& f = stereo.instanceSpeechFlags();
        EXPECT_TRUE (f[0] == f[1] && f[1] == f[2]);
    }

    // Six channels: channels 0, 1, 2 are analysed each on their own (the mask is the OR of
    // their decisions, the flags are theirs); 3..5 are ignored.
    {
        const auto pink = pinkNoise (5.0, 48000.0, 0.1f, 5);
        DialogueDetector quiet, busy;
        quiet.prepare (48000.0, 6);
        busy.prepare (48000.0, 6);
        const auto a = runDetector (quiet, { other, material, pink, silence, silence, silence }, 512);
        const auto b = runDetector (busy, { other, material, pink, material, other, material }, 512);
        EXPECT_EQ (a, b);
        EXPECT_EQ (quiet.instanceCount(), 3);

        std::vector<float> anyOf (a.size(), 0.0f);
        const std::vector<float>* inputs[] = { &other, &material, &pink };
        for (std::size_t c = 0; c < 3; ++c)
        {
            DialogueDetector single;
            single.prepare (48000.0, 1);
            const auto m = runDetector (single, { *inputs[c] }, 512);
            for (std::size_t i = 0; i < m.size(); ++i)
                anyOf[i] = std::max (anyOf[i], m[i]);
            EXPECT_EQ (quiet.instanceSpeechFlags()[c], single.speechFlag()) << "channel " << c;
        }
        EXPECT_EQ (a, anyOf);

        // The same six channels as interleaved frames, read in place with a stride, give the
        // same mask, flags and counts as separate buffers (blocks of 510 frames: whole groups
        // of four frames and a rest).
        const std::vector<const std::vector<float>*> six { &other, &material, &pink, &material, &other, &material };
        std::vector<float> frames (material.size() * six.size());
        for (std::size_t i = 0; i < material.size(); ++i)
            for (std::size_t c = 0; c < six.size(); ++c)
                frames[i * six.size() + c] = (*six[c])[i];
        constexpr int block = 510;
        DialogueDetector separate, interleaved;
        separate.prepare (48000.0, 6);
        interleaved.prepare (48000.0, 6);
        const auto expected = runDetector (separate, { other, material, pink, material, other, material }, block);
        std::vector<float> mask (expected.size());
        std::vector<const float*> starts (six.size());
        for (int start = 0; start < static_cast<int> (material.size()); start += block)
        {
            const int n = std::min (block, static_cast<int> (material.size()) - start);
            for (std::size_t c = 0; c < six.size(); ++c)
                starts[c] = frames.data() + static_cast<std::size_t> (start) * six.size() + c;
            interleaved.process (starts.data(), 6, n, mask.data() + start, 6);
        }
        EXPECT_EQ (mask, expected);
        EXPECT_EQ (interleaved.instanceSpeechFlags(), separate.instanceSpeechFlags());
        EXPECT_EQ (interleaved.decidedSubBlocks(), separate.decidedSubBlocks());
        EXPECT_EQ (interleaved.speechSubBlocks(), separate.speechSubBlocks());
    }
}

TEST (DialogueDetector, DisabledGivesAnEmptyMaskAndStopsCounting)
{
    const auto material = burstyMaterial (5.0, 4);
    DialogueDetector detector;
    detector.prepare (48000.0, 1);
    detector.setEnabled (false);
    const auto mask = runDetector (detector, { material }, 512);
    EXPECT_TRUE (std::all_of (mask.begin(), mask.end(), [] (float v) { return v == 0.0f; }));
    EXPECT_EQ (detector.decidedSubBlocks(), 0u);

    // Released: no instance, so the mask stays empty even when enabled.
    detector.setEnabled (true);
    detector.release();
    const auto released = runDetector (detector, { material }, 512);
    EXPECT_TRUE (std::all_of (released.begin(), released.end(), [] (float v) { return v == 0.0f; }));
}
} // namespace
} // namespace zv::dialogue
