// What lands in the audio ring when the audio server hands mixed output to the I/O handler.
#include "tests/driver/DriverFixture.h"

#include <cmath>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace zv::drivertest;

namespace
{
// At 48000 Hz a 750 Hz sine repeats every 64 frames, so one cycle holds eight whole periods.
constexpr uint32_t kFrames = 512;
const std::vector<double> kAmplitudes { 0.5, 0.25 };

void writeTextFile (const std::string& path, const std::string& text)
{
    std::ofstream (path, std::ios::binary | std::ios::trunc) << text;
}
// The second channel has half the amplitude and starts a quarter period ahead (frame 0 is 0.0 on
// the left and 0.25 on the right), so swapped or doubled channels cannot pass for the right ones.
const std::vector<double> kPhases { 0.0, M_PI / 2 };

using StereoSineToRing = IOHandlerFixture;
} // namespace

// Each cycle is read back before the next one is written, so the ring holds one block at most and
// the second read proves that the cycle added no more than that.
TEST_F (StereoSineToRing, LandsBlockByBlockWithItsFramesChannelsRateAndSequence)
{
    configure ({ 0, 1 }, 2);
    for (uint32_t k = 0; k < 20; ++k)
    {
        SCOPED_TRACE (k);
        const auto input = sineFrames (750.0, 48000.0, 2, uint64_t (k) * kFrames, kFrames, kAmplitudes, kPhases);
        cycle (input);

        ReadBlock b;
        ASSERT_TRUE (readNextBlock (*ring, b));
        EXPECT_EQ (b.frames, kFrames);
        EXPECT_EQ (b.channels, 2u);
        EXPECT_EQ (b.sampleRate, 48000u);
        EXPECT_EQ (b.sequence, k);
        // Exact equality is intended: with an identity map and equal channel counts the samples
        // are copied without any arithmetic that could round them.
        EXPECT_EQ (b.samples, input);
        EXPECT_FALSE (readNextBlock (*ring, b)) << "one block per cycle";
    }
    EXPECT_EQ (ring->header.channelCount, 2u);
    EXPECT_EQ (ring->header.sampleRate, 48000u);
    EXPECT_TRUE (gIOActive.load());
}

TEST_F (StereoSineToRing, ChannelMapAndMeterCountOfTheConfigurationBlockAreApplied)
{
    struct Case
    {
        const char* name;
        std::vector<int8_t> map;
        uint8_t count;
        uint32_t channels;
        // A list shorter than the meter count stands for silence in the rest, as in the case with
        // 32 channels that names only two sources.
        std::vector<int> sourceOf;   // per meter channel: source channel, or -1 for silence
    };
    // configure() fills map entries the case leaves out with their own index. With an empty map,
    // meter channels 2 and up therefore point at sources 2 and up, which a stereo stream lacks,
    // and must be silent. The same holds for explicit entries outside 0 to 1: -1, 100, 5 and 2 all
    // give zeros, not a clamped or stale channel.
    const Case cases[] = {
        { "identity", { 0, 1 }, 2, 2, { 0, 1 } },
        { "swapped", { 1, 0 }, 2, 2, { 1, 0 } },
        { "negative and too large entries", { 1, 0, -1, 100 }, 4, 4, { 1, 0, -1, -1 } },
        { "count 0 means 12", {}, 0, 12, { 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 } },
        { "count 40 means 32", {}, 40, 32, std::vector<int> { 0, 1 } },
        { "6 of a stereo source", { 1, 1, 0, 0, 5, 2 }, 6, 6, { 1, 1, 0, 0, -1, -1 } },
    };
    uint64_t frame = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        configure (c.map, c.count);
        const auto input = sineFrames (750.0, 48000.0, 2, frame, kFrames, kAmplitudes, kPhases);
        frame += kFrames;
        cycle (input);

        ReadBlock b;
        ASSERT_TRUE (readNextBlock (*ring, b));
        ASSERT_EQ (b.channels, c.channels);
        ASSERT_EQ (b.samples.size(), size_t (kFrames) * c.channels);
        for (uint32_t m = 0; m < c.channels; ++m)
        {
            const int s = m < c.sourceOf.size() ? c.sourceOf[m] : -1;
            for (uint32_t f = 0; f < kFrames; ++f)
            {
                // The source is always stereo, so its stride is 2, while the block's stride is the
                // meter channel count. Meter channel 0 of the swapped case, frame 3, is compared
                // with input[7].
                const float expected = s >= 0 ? input[f * 2 + uint32_t (s)] : 0.0f;
                ASSERT_EQ (b.samples[f * c.channels + m], expected) << "meter channel " << m << " frame " << f;
            }
        }
        EXPECT_EQ (ring->header.channelCount, c.channels);
    }
}

TEST_F (StereoSineToRing, CycleSizesOutsideTheBlockAreIgnoredAndAPartialFrameIsDropped)
{
    configure ({ 0, 1 }, 2);
    struct Case
    {
        uint32_t framesGiven;
        UInt32 extraBytes;
        uint32_t framesInBlock;   // 0: no block
    };
    // A stereo float frame is 8 bytes. 10 frames and 3 bytes make 83 bytes, which is 10 whole
    // frames; 7 bytes alone make none, so no block appears. 4096 frames is the largest cycle
    // taken, and 4097 is dropped whole, not cut down.
    const Case cases[] = { { 4096, 0, 4096 }, { 4097, 0, 0 }, { 10, 3, 10 }, { 1, 0, 1 }, { 0, 7, 0 } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.framesGiven << " frames + " << c.extraBytes << " bytes");
        const uint32_t writeBefore = ring->header.writeIndex.load();
        // The two spare samples are 8 bytes of padding, so up to 7 extra bytes still lie inside
        // the buffer.
        std::vector<float> input (size_t (c.framesGiven) * 2 + 2, 0.125f);
        cycleBytes (input, c.framesGiven * 8 + c.extraBytes);
        ReadBlock b;
        if (c.framesInBlock == 0)
        {
            // An unmoved writeIndex shows that nothing was published, not even an empty block.
            EXPECT_EQ (ring->header.writeIndex.load(), writeBefore);
            continue;
        }
        ASSERT_TRUE (readNextBlock (*ring, b));
        EXPECT_EQ (b.frames, c.framesInBlock);
    }
}

TEST_F (StereoSineToRing, StreamRateIsTruncatedZeroMeansFortyEightKAndTheHeaderLagsOneCycle)
{
    configure ({ 0, 1 }, 2);
    LogLines log;
    const auto input = sineFrames (750.0, 48000.0, 2, 0, kFrames, kAmplitudes, kPhases);

    // The fraction is cut, not rounded: 44100.9 becomes 44100 in the log, the request and the
    // block. The logged old rate is 0 since no cycle has run yet, although the first block still
    // says 48000.
    useStream (44100.9, 2);
    cycle (input);
    EXPECT_TRUE (log.contains ("[ZelvorinDriver] SR change detected in I/O loop: 0 → 44100"));
    // The generation tells a new request from a repeated one; it goes to 1 on the detecting cycle
    // and must stay there while the rate stays the same.
    EXPECT_EQ (gSyncRequest.requestGeneration, 1u);
    EXPECT_EQ (gSyncRequest.pendingRate, 44100.0);
    cycle (input);
    EXPECT_EQ (gSyncRequest.requestGeneration, 1u) << "the same rate posts no further request";

    ReadBlock first, second;
    ASSERT_TRUE (readNextBlock (*ring, first));
    ASSERT_TRUE (readNextBlock (*ring, second));
    EXPECT_EQ (first.sampleRate, 48000u) << "the block of the detecting cycle carries the previous rate";
    EXPECT_EQ (second.sampleRate, 44100u);
    EXPECT_EQ (ring->header.sampleRate, 44100u);

    // Two cycles are needed, because the block of the detecting cycle still carries 44100 and only
    // the one after it shows the 48000 that stands in for a zero rate.
    useStream (0.0, 2);
    cycle (input);
    cycle (input);
    EXPECT_TRUE (log.contains ("SR change detected in I/O loop: 44100 → 48000"));
    ReadBlock b;
    // A failed read leaves b untouched, so after draining the ring it still holds the newest
    // block.
    while (readNextBlock (*ring, b))
    {
    }
    EXPECT_EQ (b.sampleRate, 48000u);
}

TEST_F (StereoSineToRing, CyclesWithoutRingOrUsableChannelCountWriteNothing)
{
    const auto input = sineFrames (750.0, 48000.0, 2, 0, kFrames, kAmplitudes, kPhases);
    // The pointer goes back right after the cycle because the fixture's TearDown releases the ring
    // through this global.
    auto* saved = gAudioRing;
    gAudioRing = nullptr;
    cycle (input);
    gAudioRing = saved;
    EXPECT_EQ (ring->header.writeIndex.load(), 0u);
    EXPECT_FALSE (gIOActive.load());
    EXPECT_TRUE (readFile (names.sentinelPath()).empty()) << "without a ring not even the sentinel";

    // Neither a stream without channels nor one with 33 may publish a block or mark I/O as active.
    for (uint32_t channels : { 0u, 33u })
    {
        useStream (48000.0, channels);
        cycle (input);
        EXPECT_EQ (ring->header.writeIndex.load(), 0u) << channels << " channels";
        EXPECT_FALSE (gIOActive.load());
    }
}

TEST_F (StereoSineToRing, SentinelHoldsOneAfterTheFirstCycleAndIsNotRewritten)
{
    const auto input = sineFrames (750.0, 48000.0, 2, 0, kFrames, kAmplitudes, kPhases);
    // readFile gives an empty string for a missing file, so this checks that the sentinel is not
    // there before the first cycle.
    EXPECT_TRUE (readFile (names.sentinelPath()).empty());
    {
        LogLines log;
        cycle (input);
        EXPECT_TRUE (log.contains ("[ZelvorinDriver] Driver active sentinel touched: " + names.sentinelPath()));
    }
    EXPECT_EQ (readFile (names.sentinelPath()), "1");
    struct stat st {};
    ASSERT_EQ (stat (names.sentinelPath().c_str(), &st), 0);
    EXPECT_EQ (st.st_mode & 0777, 0600u);

    // With the file deleted, a later write would bring it back. Comparing its text alone could not
    // show a rewrite, since the text would again be "1".
    unlink (names.sentinelPath().c_str());
    for (int i = 0; i < 5; ++i)
        cycle (input);
    EXPECT_TRUE (readFile (names.sentinelPath()).empty()) << "written once per load";
}

// /tmp is every user's: what another user leaves at the sentinel's path (a file of theirs, a
// link to a file of ours, a FIFO) is left exactly as it was, and the cycle goes on.
TEST_F (StereoSineToRing, TheSentinelLeavesWhatOthersPutAtItsPathAlone)
{
    const auto input = sineFrames (750.0, 48000.0, 2, 0, kFrames, kAmplitudes, kPhases);
    const std::string target = names.sentinelPath() + ".target";
    struct Case
    {
        const char* what;
        // Giving a file to another user takes root, so this case is skipped for an ordinary user
        // and the other two still run.
        bool needsRoot;
        std::function<void()> plant;
    };
    const Case cases[] = {
        { "another user's file", true,
          [&] {
              writeTextFile (names.sentinelPath(), "theirs");
              ASSERT_EQ (::chown (names.sentinelPath().c_str(), 65534, 65534), 0);
          } },
        { "a link to one of our files", false,
          [&] {
              writeTextFile (target, "ours");
              ASSERT_EQ (::symlink (target.c_str(), names.sentinelPath().c_str()), 0);
          } },
        { "a FIFO", false, [&] { ASSERT_EQ (::mkfifo (names.sentinelPath().c_str(), 0666), 0); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        c.plant();
        struct stat before {};
        // lstat describes the link itself; stat would follow it and report on the target.
        ASSERT_EQ (::lstat (names.sentinelPath().c_str(), &before), 0);
        // Clears the once-per-load flag so that each case's cycle makes an attempt of its own;
        // with the flag set, the checks would pass without testing anything.
        gSentinelDone = false;
        LogLines log;
        // A FIFO with no reader blocks a plain open for writing, so in that case the return of
        // this call is itself part of the test.
        cycle (input);
        EXPECT_FALSE (log.contains ("Driver active sentinel touched"));
        struct stat after {};
        ASSERT_EQ (::lstat (names.sentinelPath().c_str(), &after), 0);
        // The same inode means the entry was not removed and made again; the same size means it
        // was neither truncated nor extended.
        EXPECT_EQ (after.st_ino, before.st_ino);
        EXPECT_EQ (after.st_size, before.st_size);
        if (S_ISLNK (before.st_mode))
        {
            EXPECT_EQ (readFile (target), "ours") << "the link's target is not written";
        }
        ::unlink (names.sentinelPath().c_str());
        ::unlink (target.c_str());
    }
}

TEST_F (StereoSineToRing, TheIOThreadPollsTheBlockEvery256thCycle)
{
    configure ({ 0, 1 }, 2);
    const auto input = sineFrames (750.0, 48000.0, 2, 0, kFrames, kAmplitudes, kPhases);

    // The capture application changes the count; only the I/O thread polls here.
    config->meterChannelCount = 4;
    // configure() is not used for this change because it polls right away. The count is written
    // first and the generation raised after it with release order, so a reader that sees the new
    // generation also sees the new count.
    config->generation.fetch_add (1, std::memory_order_release);

    ReadBlock b;
    for (int k = 1; k <= 257; ++k)
    {
        cycle (input);
        ASSERT_TRUE (readNextBlock (*ring, b));
        // The poll comes after the block is written: cycle 256 still puts out 2 channels although
        // it picks up the change, and cycle 257 is the first with 4.
        ASSERT_EQ (b.channels, k <= 256 ? 2u : 4u) << "cycle " << k;
        if (k == 256)
        {
            EXPECT_EQ (ring->header.channelCount, 4u) << "the header follows at the end of the polling cycle";
        }
    }
}

TEST_F (StereoSineToRing, TheFirstThreeCyclesLogTheirShape)
{
    configure ({ 0, 1 }, 2);
    // Collecting starts after configure(), so lines logged by the configuration poll are not among
    // those counted.
    LogLines log;
    const auto input = sineFrames (750.0, 48000.0, 2, 0, kFrames, kAmplitudes, kPhases);
    // Five cycles for three expected lines: the last two show that the logging stops.
    for (int i = 0; i < 5; ++i)
    {
        cycle (input);
        ReadBlock b;
        readNextBlock (*ring, b);
    }
    EXPECT_EQ (log.count ("[ZelvorinDriver] I/O: srcCh=2 meterCh=2 frames=512 sr=48000"), 3u);
}
