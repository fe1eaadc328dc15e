// The driver as the audio server sees it: the factory, the device's identity, rates, formats
// and latency, and a client's requests for a nominal rate.
#include "tests/driver/DriverHostFixture.h"

using namespace zv::drivertest;

// MappedObject opens a name without creating it, so an invalid mapping after each refused call
// shows that the factory left no ring or configuration block behind.
TEST (DriverFactory, AnyPlugInTypeButTheAudioServersGivesNullAndCreatesNothing)
{
    // The names are set up before the first factory call: anything the driver did create would
    // then carry this test's suffix, which is where the checks below look.
    ScopedObjectNames names;
    LogLines log;
    CFUUIDRef other = CFUUIDGetConstantUUIDWithBytes (nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    EXPECT_EQ (Driver_Create (nullptr, other), nullptr);
    EXPECT_EQ (Driver_Create (nullptr, nullptr), nullptr);
    EXPECT_FALSE (MappedObject (names.ringName()).valid());
    EXPECT_FALSE (MappedObject (names.configName()).valid());
    EXPECT_TRUE (log.lines().empty()) << "nothing logged either";
}

using ZelvorinDeviceTest = DriverHost;

TEST_F (ZelvorinDeviceTest, PublishesItsNamesRatesFormatsAndLatency)
{
    const AudioObjectID device = host->deviceID();
    EXPECT_EQ (host->getText (device, kAudioObjectPropertyName), "Zelvorin");
    EXPECT_EQ (host->getText (device, kAudioObjectPropertyManufacturer), "Zelvorin");
    EXPECT_EQ (host->getText (device, kAudioDevicePropertyDeviceUID), "com.zelvorin.output");
    EXPECT_EQ (host->getText (device, kAudioDevicePropertyModelUID), "com.zelvorin.output.model");
    EXPECT_EQ (host->getText (device, kAudioDevicePropertyConfigurationApplication), "com.zelvorin.capture");
    EXPECT_EQ (host->getText (device, kAudioDevicePropertyIcon),
               "file:///System/Library/CoreServices/CoreAudio.framework/Versions/A/Resources/CoreAudio.icns");

    UInt32 value = 0;
    // Device latency is counted in frames: 1440 frames at the nominal 48000 Hz are 30 ms.
    ASSERT_TRUE (host->get (device, kAudioDevicePropertyLatency, value, kAudioObjectPropertyScopeOutput));
    EXPECT_EQ (value, 1440u);
    ASSERT_TRUE (host->get (device, kAudioDevicePropertySafetyOffset, value, kAudioObjectPropertyScopeOutput));
    EXPECT_EQ (value, 0u);
    ASSERT_TRUE (host->get (device, kAudioDevicePropertyClockAlgorithm, value));
    EXPECT_EQ (value, UInt32 (kAudioDeviceClockAlgorithmSimpleIIR));
    ASSERT_TRUE (host->get (device, kAudioDevicePropertyDeviceCanBeDefaultDevice, value));
    EXPECT_EQ (value, 1u);
    ASSERT_TRUE (host->get (device, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, value));
    EXPECT_EQ (value, 0u);
    EXPECT_EQ (nominalRate(), 48000.0);

    const auto rates = offeredRates();
    // This has to be an ASSERT, because the loop below indexes four entries and would read past
    // the end of a shorter list.
    ASSERT_EQ (rates.size(), 4u);
    const double expectedRates[] = { 44100, 48000, 88200, 96000 };
    for (size_t i = 0; i < 4; ++i)
    {
        // Minimum and maximum are equal, so each entry is one discrete rate and not a span a
        // client could pick a value from.
        EXPECT_EQ (rates[i].mMinimum, expectedRates[i]);
        EXPECT_EQ (rates[i].mMaximum, expectedRates[i]);
    }

    const AudioObjectID stream = host->streamID();
    AudioStreamBasicDescription format {};
    ASSERT_TRUE (host->get (stream, kAudioStreamPropertyPhysicalFormat, format));
    EXPECT_EQ (format.mSampleRate, 48000.0);
    EXPECT_EQ (format.mFormatID, UInt32 (kAudioFormatLinearPCM));
    // The flags are compared as a whole, so an extra one, such as non-interleaved or big-endian,
    // fails as well. Two interleaved channels of 4-byte floats give the 8 bytes per frame expected
    // below, and with one frame per packet also the 8 bytes per packet.
    EXPECT_EQ (format.mFormatFlags, UInt32 (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked));
    EXPECT_EQ (format.mChannelsPerFrame, 2u);
    EXPECT_EQ (format.mBitsPerChannel, 32u);
    EXPECT_EQ (format.mBytesPerFrame, 8u);
    EXPECT_EQ (format.mBytesPerPacket, 8u);
    EXPECT_EQ (format.mFramesPerPacket, 1u);
    ASSERT_TRUE (host->get (stream, kAudioStreamPropertyStartingChannel, value));
    EXPECT_EQ (value, 1u);
    ASSERT_TRUE (host->get (stream, kAudioStreamPropertyDirection, value));
    EXPECT_EQ (value, 0u) << "output";

    for (AudioObjectPropertySelector list : { kAudioStreamPropertyAvailablePhysicalFormats, kAudioStreamPropertyAvailableVirtualFormats })
    {
        const auto formats = host->getArray<AudioStreamRangedDescription> (stream, list);
        // 16 even channel counts (2 to 32) times 4 rates make 64. The order counts too, with the
        // rate changing fastest: entries 0 to 3 are 2 channels at the four rates, and entry 5 is 4
        // channels at 48000.
        ASSERT_EQ (formats.size(), 64u);
        size_t i = 0;
        for (UInt32 channels = 2; channels <= 32; channels += 2)
            for (double rate : expectedRates)
            {
                const auto& d = formats[i++];
                EXPECT_EQ (d.mFormat.mChannelsPerFrame, channels);
                EXPECT_EQ (d.mFormat.mBytesPerFrame, 4 * channels);
                EXPECT_EQ (d.mFormat.mBytesPerPacket, 4 * channels);
                EXPECT_EQ (d.mFormat.mFramesPerPacket, 1u);
                EXPECT_EQ (d.mFormat.mSampleRate, rate);
                EXPECT_EQ (d.mSampleRateRange.mMinimum, rate);
                EXPECT_EQ (d.mSampleRateRange.mMaximum, rate);
            }
    }

    const auto controls = host->getArray<AudioObjectID> (device, kAudioObjectPropertyControlList, kAudioObjectPropertyScopeOutput);
    // Stops the test when the list is empty, since controls[0] is read next.
    ASSERT_EQ (controls.size(), 1u);
    AudioClassID controlClass = 0;
    ASSERT_TRUE (host->get (controls[0], kAudioObjectPropertyClass, controlClass));
    EXPECT_EQ (controlClass, UInt32 (kAudioMuteControlClassID));
}

// Checks both halves of a rate request: the status the caller gets at once, and the state the
// device and stream settle in afterwards. The 96000 set first is the baseline for the refusals, so
// a refused request that still had an effect would show as a departure from it.
TEST_F (ZelvorinDeviceTest, ClientRateRequestsGoThroughTheSynchroniserAndUnofferedRatesAreRefused)
{
    // 96 kHz with nothing chained: accepted at once, the nominal rate follows the stream.
    EXPECT_EQ (requestRate (96000), kAudioHardwareNoError);
    // The request can return before the change has been carried out, so the new rate is polled for
    // (up to 5 seconds) and not read once.
    EXPECT_TRUE (waitFor ([&] { return nominalRate() == 96000.0; }));
    EXPECT_TRUE (waitFor ([&] { return host->streamFormat().mSampleRate == 96000.0; }));

    // A rate the device does not offer is never reported as success, and nothing changes.
    for (Float64 unoffered : { 22050.0, 192000.0, 0.0, -48000.0 })
    {
        SCOPED_TRACE (unoffered);
        EXPECT_EQ (requestRate (unoffered), kAudioDeviceUnsupportedFormatError);
    }
    // A change that a refused request had wrongly queued would land late. Settling waits a poll
    // tick and drains the queue first, so the unchanged rate below means something.
    settle();
    EXPECT_EQ (nominalRate(), 96000.0);
    EXPECT_EQ (host->streamFormat().mSampleRate, 96000.0);

    // A 4-byte payload and a rate set on the stream object go to the kit unchanged.
    const UInt32 small = 44100;
    // The property holds a Float64 of 8 bytes, so a 4-byte value is refused for its size before
    // its number matters.
    EXPECT_EQ (host->set (host->deviceID(), kAudioDevicePropertyNominalSampleRate, &small, sizeof small),
               kAudioHardwareBadPropertySizeError);
    const Float64 onStream = 44100;
    // 44100 is an offered rate and differs from the current 96000, so the refusal comes from the
    // object addressed and not from the value, and an accepted request would be visible in the
    // last check.
    EXPECT_EQ (host->set (host->streamID(), kAudioDevicePropertyNominalSampleRate, &onStream, sizeof onStream),
               kAudioHardwareUnknownPropertyError);
    settle();
    EXPECT_EQ (nominalRate(), 96000.0);
}

TEST_F (ZelvorinDeviceTest, RateRequestKeepsTheChannelCountAClientSetBeforeAnyCycle)
{
    // As the audio server's JACK mode starts: a wide stream, then the server's rate, with no I/O
    // cycle in between.
    for (const UInt32 channels : { 16u, 32u })
    {
        SCOPED_TRACE (channels);
        // The rate stays at the current 48000, so this step changes the channel count alone and
        // the rate request that follows is the one under test.
        const AudioStreamBasicDescription wide = aspl::MakeFloatFormat (48000, channels);
        ASSERT_EQ (host->set (host->streamID(), kAudioStreamPropertyPhysicalFormat, &wide, sizeof wide), kAudioHardwareNoError);
        // The wide format must be in force before the rate is requested; otherwise the test could
        // not tell a lost channel count from one that had not arrived yet.
        ASSERT_TRUE (host->waitForFormat ([&] (const auto& f) { return f.mChannelsPerFrame == channels; }, std::chrono::seconds (5)));

        ASSERT_EQ (requestRate (96000), kAudioHardwareNoError);
        ASSERT_TRUE (waitFor ([&] { return nominalRate() == 96000.0; }));
        EXPECT_TRUE (waitFor ([&] { return host->streamFormat().mSampleRate == 96000.0; }));
        settle();
        // Read after settling, so that a late job which rebuilt the format with another channel
        // count would be caught.
        EXPECT_EQ (host->streamFormat().mChannelsPerFrame, channels) << "the rate switch keeps the stream's channel count";

        // The next pass builds its wide format at 48000 and expects the device to be there
        // already.
        ASSERT_EQ (requestRate (48000), kAudioHardwareNoError);   // back for the next count
        ASSERT_TRUE (waitFor ([&] { return nominalRate() == 48000.0; }));
        settle();
    }
}

// 96000 is on the device's own list, so the refusal here comes from the chained interface, whose
// ranges stop at 48000. The caller gets the same error as for a rate the device does not offer.
TEST_F (ZelvorinDeviceTest, RateTheChainedDeviceCannotRunAtIsRefused)
{
    sim::DeviceSpec spec;
    spec.uid = "sim.interface";
    spec.availableRates = { { 44100, 44100 }, { 48000, 48000 } };
    sim::addDevice (spec);
    chainTo ("sim.interface");
    // Chaining starts from the configuration block and finishes later. Without this wait the
    // request could be judged with nothing chained, where 96000 is accepted.
    ASSERT_TRUE (waitFor ([] { return gChainer != nullptr && gChainer->isOpen(); }));

    EXPECT_EQ (requestRate (96000), kAudioDeviceUnsupportedFormatError);
    settle();
    EXPECT_EQ (nominalRate(), 48000.0);
}
