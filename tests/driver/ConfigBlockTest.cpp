// The configuration block from the driver's side: creation, adoption of a block the capture
// application made, damaged and short blocks, and the generation rule.
#include "tests/driver/DriverFixture.h"

using namespace zv::config;
using namespace zv::drivertest;

namespace
{
class ConfigBlock : public ::testing::Test
{
protected:
    // The driver keeps its state in globals, which would otherwise carry over from one test to the
    // next.
    void SetUp() override { Driver_ResetGlobals(); }
    void TearDown() override
    {
        // The block is closed while gConfigBlock still points to it, and only then are the globals
        // reset.
        Driver_CloseConfigBlock (gConfigBlock);
        Driver_ResetGlobals();
    }

    /** A block as the capture application creates it: 512 bytes, 16 meter channels. */
    void createAppBlock (uint32_t magic = kDriverConfigMagic)
    {
        createObject (names.configName(), kAppBlockSize, 0, 0600);
        MappedObject view (names.configName());
        auto* b = view.as<DriverConfigShm>();
        b->magic = magic;
        b->version = 1;
        for (int i = 0; i < 32; ++i)
            b->channelMap[i] = static_cast<int8_t> (i);
        b->meterChannelCount = kAppInitialMeterChannels;
        // The marker fills bytes 372 to 511, so a write of the driver past its own layout shows up
        // as a byte other than 0x5A.
        std::memset (view.bytes() + kLayoutSize, 0x5A, kAppBlockSize - kLayoutSize);   // bytes past the layout
    }

    ScopedObjectNames names;
};

// The umask belongs to the whole process. umask() returns the old mask while setting the new one,
// and the destructor puts it back so that later tests are not affected.
struct UmaskGuard
{
    explicit UmaskGuard (mode_t mask) : previous (umask (mask)) {}
    ~UmaskGuard() { umask (previous); }
    mode_t previous;
};
} // namespace

TEST_F (ConfigBlock, DriverCreatesA372ByteBlockWithItsDefaultsPrivateToTheUser)
{
    UmaskGuard mask (077);
    gConfigBlock = Driver_OpenConfigBlock();
    ASSERT_NE (gConfigBlock, nullptr);

    MappedObject view (names.configName());
    ASSERT_TRUE (view.valid());
    EXPECT_EQ (view.size(), 372u);
    EXPECT_EQ (view.mode(), 0600u);
    // Raw bytes are compared, not struct fields, because another process maps the same block: a
    // moved field or another byte order must fail even where the struct still agrees with itself.
    const unsigned char magicAndVersion[8] = { 0x46, 0x43, 0x4C, 0x5A, 0x01, 0x00, 0x00, 0x00 };
    EXPECT_EQ (std::memcmp (view.bytes(), magicAndVersion, 8), 0);
    // The offsets follow one another: the UID takes 256 bytes from 8, the channel map 32 bytes
    // from 264, and the meter count stands at 296.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ (view.bytes()[8 + i], 0) << "empty UID";
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ (int8_t (view.bytes()[264 + i]), i);
    EXPECT_EQ (view.bytes()[296], 12);
    for (int i = 300; i < 372; ++i)
        ASSERT_EQ (view.bytes()[i], 0) << "generation, status and the reserved bytes are zero at " << i;
}

TEST_F (ConfigBlock, BlockOfTheCaptureApplicationIsKeptAndItsCountUsed)
{
    createAppBlock();
    gConfigBlock = Driver_OpenConfigBlock();
    ASSERT_NE (gConfigBlock, nullptr);

    MappedObject view (names.configName());
    EXPECT_EQ (view.size(), 512u) << "the driver never resizes a block that exists";
    EXPECT_EQ (view.bytes()[296], 16);
    EXPECT_EQ (view.bytes()[400], 0x5A) << "bytes past the driver's mapping are left alone";

    Driver_PollConfig (48000.0);
    EXPECT_EQ (gLiveMirror.Load().meterChannelCount, 16);
    EXPECT_EQ (gLiveGeneration.load(), 0u);
}

TEST_F (ConfigBlock, WrongMagicIsReinitialisedWithTheDriversDefaultsInPlace)
{
    // The block otherwise carries the application's values, so a count of 12 in place of 16 shows
    // that the defaults were written.
    createAppBlock (0xDEADBEEF);
    gConfigBlock = Driver_OpenConfigBlock();
    ASSERT_NE (gConfigBlock, nullptr);

    MappedObject view (names.configName());
    EXPECT_EQ (view.size(), 512u);
    EXPECT_EQ (view.as<DriverConfigShm>()->magic, kDriverConfigMagic);
    EXPECT_EQ (view.bytes()[296], 12);
    EXPECT_EQ (view.bytes()[371], 0) << "cleared up to the driver's size";
    EXPECT_EQ (view.bytes()[372], 0x5A) << "and not beyond";
}

TEST_F (ConfigBlock, BlockShorterThanTheLayoutIsRefusedAndTheDriverRunsUnconfigured)
{
    // The sizes are an empty object, one that ends inside the UID, and 371 bytes, a single byte
    // too few.
    for (size_t size : { size_t (0), size_t (100), kLayoutSize - 1 })
    {
        SCOPED_TRACE (size);
        createObject (names.configName(), size, 0x11, 0600);
        // A new log for each size keeps the messages of an earlier pass from satisfying the
        // checks.
        LogLines log;
        EXPECT_EQ (Driver_OpenConfigBlock(), nullptr);
        EXPECT_TRUE (log.contains ("[ZelvorinDriver] Config SHM too short: size=" + std::to_string (size)));
        EXPECT_TRUE (log.contains ("[ZelvorinDriver] Config SHM init failed — no channel matrix or output chaining"));
        EXPECT_EQ (MappedObject (names.configName()).size(), size) << "left as it was";
    }

    createObject (names.configName(), kLayoutSize, 0, 0600);
    gConfigBlock = Driver_OpenConfigBlock();
    ASSERT_NE (gConfigBlock, nullptr) << "exactly the layout is enough";
    EXPECT_EQ (gConfigBlock->meterChannelCount, 12) << "initialised (its magic was missing)";
}

TEST_F (ConfigBlock, DriverAdoptsTheFieldsOnlyWhenTheGenerationChanges)
{
    gConfigBlock = Driver_OpenConfigBlock();
    ASSERT_NE (gConfigBlock, nullptr);
    MappedObject view (names.configName());
    auto* b = view.as<DriverConfigShm>();

    // The new block's generation is 0, the same value gLiveGeneration has after a first poll, so
    // the first load cannot depend on seeing a different number.
    Driver_PollConfig (48000.0);
    EXPECT_EQ (gLiveMirror.Load().meterChannelCount, 12) << "the first poll always loads";

    b->meterChannelCount = 6;
    b->channelMap[0] = 1;
    Driver_PollConfig (48000.0);
    EXPECT_EQ (gLiveMirror.Load().meterChannelCount, 12) << "fields without a new generation are not read";

    // The generation is raised after the fields, which is the order a writer in another process
    // needs. Further down the test may raise it first, because there the poll runs later on the
    // same thread.
    b->generation.fetch_add (1);
    Driver_PollConfig (48000.0);
    EXPECT_EQ (gLiveMirror.Load().meterChannelCount, 6);
    EXPECT_EQ (gLiveMirror.Load().channelMap[0], 1);
    EXPECT_EQ (gLiveMirror.Load().generation, 1u);

    // Wrap-around from 2^32 - 1 to 0 is a change too.
    b->generation.store (0xFFFFFFFFu);
    b->meterChannelCount = 8;
    Driver_PollConfig (48000.0);
    EXPECT_EQ (gLiveMirror.Load().meterChannelCount, 8);
    // The addition wraps to 0, which is lower than the value adopted before. A test for "greater
    // than" would miss this change; only "different" finds it.
    b->generation.fetch_add (1);
    b->meterChannelCount = 10;
    Driver_PollConfig (48000.0);
    EXPECT_EQ (gLiveMirror.Load().generation, 0u);
    EXPECT_EQ (gLiveMirror.Load().meterChannelCount, 10);
}

TEST_F (ConfigBlock, BlockAtTheLastGenerationIsStillAdoptedByTheFirstPoll)
{
    createAppBlock();
    {
        MappedObject view (names.configName());
        // The highest value is a natural choice for "nothing loaded yet". If the driver compared
        // against such a marker alone, this block would look unchanged and its count of 6 would
        // never arrive.
        view.as<DriverConfigShm>()->generation.store (0xFFFFFFFFu);
        view.as<DriverConfigShm>()->meterChannelCount = 6;
    }
    gConfigBlock = Driver_OpenConfigBlock();
    ASSERT_NE (gConfigBlock, nullptr);
    Driver_PollConfig (48000.0);
    EXPECT_EQ (gLiveMirror.Load().meterChannelCount, 6);
}

TEST_F (ConfigBlock, UnterminatedUIDIsCutAt255BytesAndANewUIDPostsASynchronisation)
{
    gConfigBlock = Driver_OpenConfigBlock();
    ASSERT_NE (gConfigBlock, nullptr);
    Driver_PollConfig (48000.0);
    // The counter is compared with this value because the first poll may already have posted a
    // request.
    const uint64_t requests = gSyncRequest.requestGeneration;

    MappedObject view (names.configName());
    auto* b = view.as<DriverConfigShm>();
    // All 256 bytes are filled, so the copy has to stop at 255 characters and add its own
    // terminator.
    std::memset (b->outputDeviceUID, 'u', sizeof b->outputDeviceUID);   // no NUL anywhere
    b->generation.fetch_add (1);
    // The rate differs from that of the first poll, so pendingRate tells which of the two polls it
    // came from.
    Driver_PollConfig (44100.0);

    const ConfigMirror live = gLiveMirror.Load();
    EXPECT_EQ (std::string (live.outputDeviceUID), std::string (255, 'u'));
    EXPECT_EQ (gSyncRequest.requestGeneration, requests + 1);
    EXPECT_EQ (gSyncRequest.pendingUID, std::string (255, 'u'));
    EXPECT_EQ (gSyncRequest.pendingRate, 44100.0) << "without a stream the poll's rate";

    // The same UID again (another field changed) posts nothing.
    b->meterChannelCount = 2;
    // The new generation makes the driver read the block again, but a request depends on the UID
    // differing from the live one, also when both were cut to 255 characters.
    b->generation.fetch_add (1);
    Driver_PollConfig (44100.0);
    EXPECT_EQ (gSyncRequest.requestGeneration, requests + 1);
}
