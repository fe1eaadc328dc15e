// The 250 ms publisher inside the processor: what it publishes after a jump and during silence,
// as the client sees it in the loudness packets.
#include "ProcessorSession.h"

#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace zv::test;

namespace
{
struct Packet
{
    float loudness = 0.0f;
    uint8_t offsetCode = 0;
    uint8_t flags = 0;
};

struct Recorder
{
    explicit Recorder (ZelvorinAudioProcessor& p)
    {
        p.packetSink = [this] (const uint8_t* data, size_t size)
        {
            ASSERT_EQ (size, 46u);
            Packet packet;
            std::memcpy (&packet.loudness, data + 1, 4);
            packet.offsetCode = data[17];
            packet.flags = data[45];
            packets.push_back (packet);
        };
    }
    std::vector<Packet> packets;
};
} // namespace

TEST (PublisherInProcessor, SettlesOnTheStoredHistoryAfterAJump)
{
    Session s;
    s.prepare();
    Recorder recorder (*s.processor);

    s.play (8.0, tone (1000.0, -23.0, s.rate));
    const auto before = recorder.packets.size();

    // Back to 2 s, now 10 dB quieter.
    s.jumpTo (2.0);
    s.play (4.0, tone (1000.0, -33.0, s.rate));

    std::vector<Packet> after (recorder.packets.begin() + static_cast<std::ptrdiff_t> (before), recorder.packets.end());
    ASSERT_GE (after.size(), 14u);

    // Six ticks of post-event settling (bit 0 of byte 17), twelve of anchor settling (bit 1),
    // from the first tick after the jump on.
    int settling = 0, anchorSettling = 0;
    for (size_t i = 0; i < after.size(); ++i)
    {
        const bool post = (after[i].offsetCode & 0x01) != 0;
        const bool anchor = (after[i].offsetCode & 0x02) != 0;
        EXPECT_EQ (post, i < 6) << "tick " << i;
        EXPECT_EQ (anchor, i < 12) << "tick " << i;
        settling += post ? 1 : 0;
        anchorSettling += anchor ? 1 : 0;

        // While settling, the display holds what the first pass stored for these seconds
        // (-23), not the quieter replay.
        if (post)
        {
            EXPECT_NEAR (after[i].loudness, -23.0, 0.5) << "tick " << i;
        }
    }
    EXPECT_EQ (settling, 6);
    EXPECT_EQ (anchorSettling, 12);

    // Afterwards the replay's own short-term value shows: after 4 s of -33 the 3 s window
    // holds only the replay.
    EXPECT_NEAR (after.back().loudness, -33.0, 0.3);
}

TEST (PublisherInProcessor, DisplayDecaysToTheFloorDuringSilenceAndHolds)
{
    Session s;
    s.prepare();
    Recorder recorder (*s.processor);

    s.play (5.0, tone (1000.0, -23.0, s.rate));
    const auto soundPackets = recorder.packets.size();
    EXPECT_NEAR (recorder.packets.back().loudness, -23.0, 0.2);
    EXPECT_EQ (recorder.packets.back().flags & 0xC0, 0); // neither silence hold nor input silent

    s.play (9.0, [] (int64_t, int) { return 0.0f; });
    std::vector<Packet> silent (recorder.packets.begin() + static_cast<std::ptrdiff_t> (soundPackets), recorder.packets.end());

    // Once the input counts as silent (bit 7), the display falls steadily and then shows
    // nothing; it never rises again.
    size_t firstSilent = silent.size();
    for (size_t i = 0; i < silent.size(); ++i)
        if ((silent[i].flags & 0x80) != 0)
        {
            firstSilent = i;
            break;
        }
    ASSERT_LT (firstSilent, 5u); // 0.75 s of silence
    float previous = silent[firstSilent].loudness;
    bool reachedNothing = false;
    for (size_t i = firstSilent + 1; i < silent.size(); ++i)
    {
        const float v = silent[i].loudness;
        if (std::isinf (v))
        {
            reachedNothing = true;
            continue;
        }
        EXPECT_FALSE (reachedNothing) << "tick " << i;
        EXPECT_LT (v, previous) << "tick " << i;
        EXPECT_GT (v, -70.0f);
        previous = v;
    }
    EXPECT_TRUE (reachedNothing);

    // The hold flag (bit 6) comes on after twenty silent ticks.
    for (size_t i = firstSilent; i < silent.size(); ++i)
        EXPECT_EQ ((silent[i].flags & 0x40) != 0, i >= firstSilent + 19) << "tick " << i;
}

TEST (PublisherInProcessor, SendsPacketsOnlyWhileAudioRunsAndSomethingIsOn)
{
    Session s;
    s.prepare();
    auto& p = *s.processor;
    std::vector<std::vector<uint8_t>> packets;
    p.packetSink = [&packets] (const uint8_t* data, size_t size) { packets.emplace_back (data, data + size); };

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < 512; ++i)
        buffer.setSample (0, i, 0.1f), buffer.setSample (1, i, 0.1f);
    p.processBlock (buffer, midi);
    s.waitForLoudnessThread();

    // The tick as it comes while the host's callbacks run (the wait above may have taken longer
    // than the idle limit on a busy machine).
    p.lastProcessBlockTime = zv::platform::wallClockMs();
    p.loudnessUpdater.timerCallback();
    ASSERT_EQ (packets.size(), 1u);
    EXPECT_EQ (packets[0].size(), 46u);
    EXPECT_EQ (packets[0][0], 0xD5);
    EXPECT_EQ (packets[0][45] & 0x03, 0x03); // loudness on, dialogue anchor active

    // The audio callback idle for 151 ms: nothing is sent and the momentary value is cleared.
    p.lastProcessBlockTime = zv::platform::wallClockMs() - 151;
    p.loudnessUpdater.timerCallback();
    EXPECT_EQ (packets.size(), 1u);
    EXPECT_TRUE (std::isinf (p.momentaryLoudness.load()));

    // Loudness, dialogue anchor and Leq all off: nothing is sent.
    s.setParameter ("loudnessEnabled", 0.0f);
    s.setParameter ("leqEnabled", 0.0f);
    p.dialogueAnchorActive = false;
    p.processBlock (buffer, midi);
    p.loudnessUpdater.timerCallback();
    EXPECT_EQ (packets.size(), 1u);
}
