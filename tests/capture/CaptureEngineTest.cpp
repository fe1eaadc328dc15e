// The capture engine in this process against a ring this test writes as the driver does: the
// capture loop's preparation and hand-over to the meters, the goniometer collection, the send
// ticks' rules, delivery to the shared-memory ring and the sender, and the port claim.
#include "CaptureTestSupport.h"

#include "capture/engine/CaptureEngine.h"
#include "capture/engine/NetworkInterfaces.h"
#include "link/PacketDecoder.h"
#include "link/Registration.h"
#include "link/ShmemTransport.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/UdpSocket.h"
#include "shared/MeterProtocol.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <fcntl.h>
#include <optional>
#include <set>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>

namespace zv::capture
{
namespace
{
using capturetest::runMainLoop;
using capturetest::runMainLoopUntil;
using capturetest::TestRing;

/** Hands each datagram waiting on the socket to take, until none is left. */
void receiveWaiting (platform::net::UdpSocket& socket, const std::function<void (const uint8_t*, size_t)>& take)
{
    uint8_t buffer[2048];
    for (;;)
    {
        const auto read = socket.receive (buffer, sizeof (buffer));
        if (read.status != platform::net::UdpSocket::ReadResult::Status::datagram)
            return;
        take (buffer, read.bytes);
    }
}

/** Binds client to a loopback port P of the kernel's choice whose next `above` ports are free
    at that moment, for listeners opened at P+1 and up (the engine's control listener, a test's
    own). Other tests of the run hold ephemeral ports too, and one at P+1 would keep the engine's
    listener from binding. */
bool bindBelowFreePorts (platform::net::UdpSocket& client, int above, platform::net::UdpSocket::Options options = {})
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        platform::net::UdpSocket candidate;
        if (! candidate.bind ("127.0.0.1", 0, options))
            return false;
        const int port = candidate.localPort();
        bool free = port + above <= 65535;
        for (int k = 1; free && k <= above; ++k)
        {
            platform::net::UdpSocket neighbour;
            free = neighbour.bind ("0.0.0.0", port + k);
        }
        if (free)
        {
            client = std::move (candidate);
            return true;
        }
    }
    return false;
}

bool objectExists (const std::string& name)
{
    const int fd = ::shm_open (name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close (fd);
    return true;
}

class EngineFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (ring.create());
        engine = std::make_unique<CaptureEngine> ([] (const std::string&) {});
        engine->onControlMessage = [this] (const std::string& line) { control.push_back (line); };
    }

    void TearDown() override { engine.reset(); }

    /** Publishes blocks, waiting while the ring is full, and waits until the engine has read them. */
    void play (int blocks, uint32_t frames, uint32_t channels, uint32_t rate, const std::function<float (int64_t, int)>& value)
    {
        const auto target = engine->blocksMeasured.load() + static_cast<uint64_t> (blocks);
        for (int b = 0; b < blocks; ++b)
        {
            const int64_t first = position;
            while (! ring.produce (frames, channels, rate, [&] (int f, int c) { return value (first + f, c); }))
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            position += frames;
        }
        ASSERT_TRUE (runMainLoopUntil (20000, [&] { return engine->blocksMeasured.load() >= target; }));
    }

    void startAndWaitForRing()
    {
        engine->start();
        ASSERT_NE (engine->shmPtr.load(), nullptr);
    }

    /** No tick runs by itself: the test calls them. */
    void stopTimers()
    {
        for (auto* timer : { &engine->senderTimer, &engine->loudnessTimer, &engine->spectrumTimer, &engine->watchdogTimer })
            timer->reset();
    }

    TestRing ring { "_engine_" + std::to_string (::getpid()) };
    std::unique_ptr<CaptureEngine> engine;
    std::vector<std::string> control;
    int64_t position = 0;
};

float sine (int64_t n, double amplitude, double rate = 48000.0)
{
    return static_cast<float> (amplitude * std::sin (2.0 * M_PI * 1000.0 * static_cast<double> (n) / rate));
}

TEST_F (EngineFixture, LevelMeterTakesEveryRingChannelAndLoudnessTheFormatsFirstOnes)
{
    startAndWaitForRing();

    // 16 ring channels, stereo format: the loudness engine measures the first two of every frame.
    // Channels 0 and 1 carry a 1 kHz sine at -20 dBFS (-20 LUFS for the pair, as -23 dBFS gives
    // -23 LUFS in EBU Tech 3341's first case); the others a
    // loud square wave that would raise the loudness by far if it were measured.
    engine->setMeterFormat (MeterFormat::stereo);
    play (60, 512, 16, 48000, [] (int64_t n, int c) { return c < 2 ? sine (n, 0.1) : ((n / 24) % 2 ? 0.9f : -0.9f); });
    EXPECT_EQ (engine->_metricsRef->channelCount.load(), 16);
    EXPECT_EQ (loudnessEngineOf (engine->_loudnessRef)->channelCount(), 2);
    EXPECT_NEAR (loudnessEngineMomentary (engine->_loudnessRef), -20.0, 0.3);
    EXPECT_NEAR (levelMeterChannelLevel (engine->_metricsRef, 5), 0.9, 1e-4) << "the level meter sees channel 5";

    // 2 ring channels, 7.1.4 format: both meters get 2.
    engine->setMeterFormat (MeterFormat::atmos7_1_4);
    play (4, 512, 2, 48000, [] (int64_t n, int) { return sine (n, 0.1); });
    EXPECT_EQ (engine->_metricsRef->channelCount.load(), 2);
    EXPECT_EQ (loudnessEngineOf (engine->_loudnessRef)->channelCount(), 2);
}

// 7.1 on the capture path: a programme only on the rear surrounds (channels 6 and 7 of the
// format's map) is measured with their weight, 1.41 each: two -20 dBFS 1 kHz sines read
// -20 - 3.01 + 10 log10 (2 x 1.41) = -18.51 LUFS.
TEST_F (EngineFixture, SevenOneMeasuresTheRearSurrounds)
{
    startAndWaitForRing();
    engine->setMeterFormat (MeterFormat::film7_1);
    play (60, 512, 8, 48000, [] (int64_t n, int c) { return c >= 6 ? sine (n, 0.1) : 0.0f; });
    EXPECT_NEAR (loudnessEngineMomentary (engine->_loudnessRef), -20.0 - 3.01 + 10.0 * std::log10 (2.0 * 1.41), 0.1);
}

// Blocks the driver dropped (a jump of the block sequence) are counted, and the measurement
// restarts its streaming state after the gap: a sine whose last sample before the gap is its
// +0.1 peak and whose first after it is 0 joins into a step, which the true-peak interpolator
// would read as an overshoot above the sine's -20 dBTP. Blocks with an invalid rate are
// counted and skipped without preparing the meters at that rate.
TEST_F (EngineFixture, LostAndInvalidBlocksAreCountedAndAGapIsNoPeak)
{
    startAndWaitForRing();
    engine->setMeterFormat (MeterFormat::stereo);
    // 1 kHz at 48 kHz: 48 samples a cycle, the peak at phase sample 12.
    auto block = [this] (uint32_t frames) {
        while (! ring.produce (frames, 2, 48000, [] (int f, int) {
            return static_cast<float> (0.1 * std::sin (2.0 * M_PI * static_cast<double> (f % 48) / 48.0));
        }))
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    };
    const auto measuredBefore = engine->blocksMeasured.load();
    for (int i = 0; i < 9; ++i)
        block (480);   // whole cycles, from 0 rising
    block (13);        // ends on the peak (frame 12)
    ring.droppedBefore = 5;
    for (int i = 0; i < 10; ++i)
        block (480);   // after the gap: from 0 again
    ASSERT_TRUE (runMainLoopUntil (20000, [&] { return engine->blocksMeasured.load() >= measuredBefore + 20; }));
    EXPECT_EQ (engine->lostBlocks.load(), 5u);
    EXPECT_EQ (engine->invalidBlocks.load(), 0u);
    EXPECT_NEAR (loudnessEngineTruePeak (engine->_loudnessRef), -20.0, 0.05);
    EXPECT_TRUE (loudnessEngineOf (engine->_loudnessRef)->isAudioMissing());

    const auto preparations = engine->preparations.load();
    for (const uint32_t rate : { 100000000u, 0xFFFFFFFFu })
        while (! ring.produce (480, 2, rate, [] (int, int) { return 0.1f; }))
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    block (480);
    ASSERT_TRUE (runMainLoopUntil (20000, [&] { return engine->blocksMeasured.load() >= measuredBefore + 21; }));
    EXPECT_EQ (engine->invalidBlocks.load(), 2u);
    EXPECT_EQ (engine->preparations.load(), preparations);
    EXPECT_EQ (engine->lastSampleRate.load(), 48000);
}

TEST_F (EngineFixture, MetersArePreparedAgainOnlyOnARateChannelOrFormatChange)
{
    startAndWaitForRing();
    auto signal = [] (int64_t n, int) { return sine (n, 0.1); };

    struct Step
    {
        const char* what;
        uint32_t channels, rate;
        std::optional<MeterFormat> format;
        bool prepares;
        int preparedRate, metered;
    };
    const Step steps[] = {
        { "first block", 2, 48000, {}, true, 48000, 2 },
        { "same again", 2, 48000, {}, false, 48000, 2 },
        { "rate 96 kHz", 2, 96000, {}, true, 96000, 2 },
        { "6 channels", 6, 96000, {}, true, 96000, 6 },
        { "format stereo", 6, 96000, MeterFormat::stereo, true, 96000, 2 },
        { "same format again", 6, 96000, MeterFormat::stereo, true, 96000, 2 },
        { "nothing changed", 6, 96000, {}, false, 96000, 2 },
        { "rate 0", 6, 0, {}, true, 48000, 2 },
    };
    for (const auto& step : steps)
    {
        if (step.format)
            engine->setMeterFormat (*step.format);
        const auto before = engine->preparations.load();
        play (1, 512, step.channels, step.rate, signal);
        EXPECT_EQ (engine->preparations.load() - before, step.prepares ? 1u : 0u) << step.what;
        EXPECT_EQ (engine->lastSampleRate.load(), static_cast<int> (step.rate)) << step.what;
        EXPECT_EQ (engine->lastNumChannels.load(), static_cast<int> (step.channels)) << step.what;
        EXPECT_EQ (engine->lastFmtCh.load(), step.metered) << step.what;
        EXPECT_EQ (loudnessEngineOf (engine->_loudnessRef)->sampleRate(), step.preparedRate) << step.what;
    }
}

TEST_F (EngineFixture, GoniometerTakesEvery32ndFrameUpTo64PointsAndThePacketCarriesThem)
{
    startAndWaitForRing();
    stopTimers();
    engine->gonioEnabled = true;

    // The collected points as the send tick sees them: under the goniometer's lock.
    auto points = [this] {
        const std::lock_guard<SpinLock> lock (engine->gonioLock);
        return engine->gonioWriteIndex;
    };

    // x rises, y = -x: correlation -1.
    auto value = [] (int64_t n, int c) { return (c == 0 ? 1.0f : -1.0f) * static_cast<float> (n % 512) / 1000.0f; };
    play (1, 512, 2, 48000, value);
    EXPECT_EQ (points(), 16);
    {
        const std::lock_guard<SpinLock> lock (engine->gonioLock);
        EXPECT_FLOAT_EQ (engine->gonioCorrelation, -1.0f);
    }
    play (4, 512, 2, 48000, value);
    EXPECT_EQ (points(), 64) << "stops at 64 points";

    ASSERT_TRUE (engine->transportActive());
    const auto* data = engine->shmTransport->dataBlockAddress();
    const int before = engine->shmTransport->dataWriteIndex();
    engine->sendGoniometer();
    const auto* slot = data + link::shm::dataSlotOffset (before);
    ASSERT_EQ (link::shm::readBigEndian16 (slot), 4 + 4 * 64);
    const uint8_t* p = slot + 2;
    EXPECT_EQ (p[0], 0xC7);
    EXPECT_EQ (p[1], 0);
    EXPECT_EQ (p[2], 64);
    EXPECT_EQ (static_cast<int8_t> (p[3]), -127);
    // Point 1 is frame 32: x = 0.032 x 32767 = 1048.544 -> 1049, y = -1049, little-endian.
    EXPECT_EQ (static_cast<int16_t> (p[8] | p[9] << 8), 1049);
    EXPECT_EQ (static_cast<int16_t> (p[10] | p[11] << 8), -1049);
    EXPECT_EQ (points(), 0);

    // Pair 1 (channels 1 and 2) on a two-channel ring collects nothing.
    engine->gonioPairIndex = 1;
    play (1, 512, 2, 48000, value);
    EXPECT_EQ (points(), 0);
}

TEST_F (EngineFixture, LevelTicksSkipThreeAfterAFormatChangeAndNothingMovesWithoutAReceiver)
{
    startAndWaitForRing();
    stopTimers();
    play (2, 512, 12, 48000, [] (int64_t n, int) { return sine (n, 0.1); });
    ASSERT_TRUE (engine->transportActive());

    engine->setMeterFormat (MeterFormat::atmos7_1_4);
    const auto start = engine->shmTransport->dataWriteIndex();
    for (int tick = 0; tick < 3; ++tick)
        engine->sendLevels();
    EXPECT_EQ (engine->shmTransport->dataWriteIndex(), start) << "three ticks send nothing";
    engine->sendLevels();
    EXPECT_EQ (engine->shmTransport->dataWriteIndex(), (start + 6) % 64) << "the fourth sends the six pair packets";

    // Neither a client nor a transport: the settle count does not advance. The transport's
    // command thread reads it, so it stops before the transport is taken away.
    engine->setMeterFormat (MeterFormat::stereo);
    engine->shmCtrlRunning = false;
    engine->shmCtrlThread.join();
    auto transport = std::move (engine->shmTransport);
    engine->sendLevels();
    EXPECT_EQ (engine->formatSettleTicks, 3);
    engine->shmTransport = std::move (transport);
}

TEST_F (EngineFixture, SilenceResetsTheLevelMeterOnceThreeSecondsAfterTheSignalStopped)
{
    auto now = CaptureEngine::Clock::now();
    engine->setClock ([&now] { return now; });
    startAndWaitForRing();
    stopTimers();

    play (2, 512, 2, 48000, [] (int64_t n, int) { return sine (n, 0.5); });
    engine->sendLevels();
    EXPECT_TRUE (engine->wasPlaying);
    play (2, 512, 2, 48000, [] (int64_t, int) { return 0.0f; });
    engine->sendLevels();
    ASSERT_TRUE (engine->stoppedSince.has_value());

    now += std::chrono::milliseconds (2900);
    engine->sendLevels();
    EXPECT_FALSE (engine->_metricsRef->resetPending.load());
    now += std::chrono::milliseconds (100);
    engine->sendLevels();
    EXPECT_TRUE (engine->_metricsRef->resetPending.load()) << "reset 3.0 s after the signal stopped";
    EXPECT_FALSE (engine->stoppedSince.has_value()) << "and only once";
}

TEST_F (EngineFixture, SharedMemorySlotsAreByteIdenticalToTheDatagrams)
{
    platform::net::UdpSocket client, acks;
    platform::net::UdpSocket::Options roomy;
    roomy.receiveBuffer = 4 << 20;
    ASSERT_TRUE (bindBelowFreePorts (client, 2, roomy));
    const int port = client.localPort();
    ASSERT_TRUE (acks.bind ("127.0.0.1", port + 2));

    startAndWaitForRing();
    engine->gonioEnabled = true;
    spectrumSetEnabled (engine->_spectrumRef, true);
    ASSERT_TRUE (engine->connectManually ("127.0.0.1", port));
    engine->udpSender.drainQueue();
    ASSERT_TRUE (engine->clientReady());

    std::atomic<bool> producing { true };
    std::thread producer ([&] {
        int64_t n = 0;
        while (producing)
        {
            if (ring.produce (512, 2, 48000, [&] (int f, int c) { return c == 0 ? sine (n + f, 0.3) : sine (n + f, 0.2); }))
                n += 512;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });
    std::vector<std::vector<uint8_t>> datagrams;
    auto receiveAll = [&] {
        receiveWaiting (client, [&] (const uint8_t* bytes, size_t size) { datagrams.emplace_back (bytes, bytes + size); });
    };
    // Until the 64 slots of the data ring have been written twice over since the audio began to
    // be metered (its first goniometer packet) and the last 64 hold levels, goniometer and
    // spectrum, however slowly a busy machine runs the capture thread and the ticks.
    auto lastKinds = [&] {
        std::set<uint8_t> kinds;
        for (size_t k = datagrams.size() >= 64 ? datagrams.size() - 64 : 0; k < datagrams.size(); ++k)
            kinds.insert (datagrams[k][0]);
        return kinds;
    };
    const bool wentRound = runMainLoopUntil (60000, [&] {
        receiveAll();
        const auto firstTrace = std::find_if (datagrams.begin(), datagrams.end(), [] (const auto& d) { return d[0] == 0xC7; });
        const auto kinds = lastKinds();
        return firstTrace != datagrams.end() && datagrams.end() - firstTrace >= 128 && kinds.count (0xE1) && kinds.count (0xC7)
            && kinds.count (0xCB);
    });
    producing = false;
    producer.join();

    // Ticks run only inside the loop: everything written to the ring has been sent by now.
    receiveAll();
    ASSERT_TRUE (wentRound) << datagrams.size() << " datagrams";

    const auto* data = engine->shmTransport->dataBlockAddress();
    const int write = engine->shmTransport->dataWriteIndex();
    std::set<uint8_t> kinds;
    for (int k = 0; k < 64; ++k)
    {
        const int slot = (write + k) & 63;
        const auto* s = data + link::shm::dataSlotOffset (slot);
        const auto length = link::shm::readBigEndian16 (s);
        const auto& datagram = datagrams[datagrams.size() - 64 + static_cast<size_t> (k)];
        ASSERT_EQ (std::vector<uint8_t> (s + 2, s + 2 + length), datagram) << "slot " << slot;
        kinds.insert (datagram[0]);
    }
    EXPECT_TRUE (kinds.count (0xE1) && kinds.count (0xC7) && kinds.count (0xCB)) << "levels, goniometer and spectrum; seen: " << ::testing::PrintToString (std::vector<int> (kinds.begin(), kinds.end()));
}

TEST_F (EngineFixture, TimecodeGoesThirtyTimesASecondWhileOnAndTheLoudnessPacketCarriesItsPosition)
{
    platform::net::UdpSocket client;
    platform::net::UdpSocket::Options roomy;
    roomy.receiveBuffer = 4 << 20;
    ASSERT_TRUE (client.bind ("127.0.0.1", 0, roomy));
    startAndWaitForRing();
    ASSERT_TRUE (engine->connectManually ("127.0.0.1", client.localPort()));
    engine->udpSender.drainQueue();

    // A full frame of 01:02:03:04 at 25 fps (rate code 1 in the hours byte) from a MIDI source.
    const auto source = coremidi::MIDIInjectionSourceCreate ("Test MTC");
    ASSERT_TRUE (engine->mtc.open ("Test MTC"));
    const uint8_t fullFrame[] = { 0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xF7 };
    coremidi::MIDIInjectionSourceSendBytes (source, fullFrame, sizeof (fullFrame));
    coremidi::MIDIWaitForDelivery();
    ASSERT_EQ (engine->mtc.committed().text(), "01:02:03:04");
    int timecodes = 0, loudness = 0;
    auto receiveAll = [&] {
        receiveWaiting (client, [&] (const uint8_t* bytes, size_t size) {
            const auto packet = link::decodePacket (bytes, size);
            if (bytes[0] == proto::kTimecodeType)
            {
                ++timecodes;
                // 01:02:03:04: 1 x 8 + 2 / 8 = 0x08; 2 x 32 + 3 / 2 = 0x41; 3 x 128 mod 256 + 4 = 0x84.
                EXPECT_EQ (std::vector<uint8_t> (bytes, bytes + size), (std::vector<uint8_t> { 0xFA, 0x08, 0x41, 0x84 }));
            }
            if (packet.kind == link::PacketKind::loudness)
            {
                ++loudness;
                EXPECT_FLOAT_EQ (packet.loudness.time, static_cast<float> (3600 + 120 + 3 + 4 / 25.0));
            }
        });
    };

    // Ticks run only inside the main loop, so the loop's own length bounds them: timecode at
    // most 30 a second while on (however few a busy machine lets through), none once off.
    const auto on = std::chrono::steady_clock::now();
    engine->setTimecodeEnabled (true);
    ASSERT_TRUE (runMainLoopUntil (60000, [&] {
        receiveAll();
        return timecodes >= 20 && loudness > 4;
    })) << timecodes << " timecode and " << loudness << " loudness packets";
    engine->setTimecodeEnabled (false);
    const double onSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - on).count();
    receiveAll();
    const int whileOn = timecodes;
    EXPECT_LE (whileOn, 30.0 * onSeconds + 2.0) << "30 a second at most";
    runMainLoop (200);
    receiveAll();
    EXPECT_EQ (timecodes, whileOn) << "none once off";
    engine->mtc.close();
    coremidi::MIDIInjectionSourceDispose (source);
}

TEST_F (EngineFixture, TrailerNamesTheCaptureBuildItsPortAndTheFormatsChannels)
{
    engine->setMeterFormat (MeterFormat::atmos7_1_4);
    engine->start();
    ASSERT_TRUE (engine->transportActive());
    const auto* data = engine->shmTransport->dataBlockAddress();
    EXPECT_STREQ (reinterpret_cast<const char*> (data + link::shm::trailerNameOffset), "ZelvorinCapture");
    EXPECT_EQ (data[link::shm::trailerPortOffset] | data[link::shm::trailerPortOffset + 1] << 8, 5000);
    EXPECT_EQ (data[link::shm::trailerLayoutOffset], 12);
    EXPECT_EQ (data[link::shm::trailerProfileOffset], 0);
    EXPECT_EQ (engine->shmTransport->names().data, "/zelvorin_data_5000");
}

TEST_F (EngineFixture, TwoEnginesNeverSharePortOrObjectsAndEachRemovesOnlyItsOwn)
{
    ring.destroy();   // one reader per ring
    engine->start();
    CaptureEngine second ([] (const std::string&) {});
    second.start();
    EXPECT_EQ (engine->announcePort, 5000);
    EXPECT_EQ (second.announcePort, 5001) << "5000 is held exclusively";
    ASSERT_TRUE (second.transportActive());
    EXPECT_EQ (second.shmTransport->names().data, "/zelvorin_data_5001");

    // A socket that asks to share the port is refused too.
    platform::net::UdpSocket sharer;
    platform::net::UdpSocket::Options shared;
    shared.reuseAddress = shared.reusePort = true;
    EXPECT_FALSE (sharer.bind ("0.0.0.0", 5000, shared));

    second.stop();
    EXPECT_FALSE (objectExists ("/zelvorin_data_5001"));
    EXPECT_TRUE (objectExists ("/zelvorin_data_5000")) << "the first engine's objects stay";
    EXPECT_TRUE (engine->transportActive());
    engine->stop();
    EXPECT_FALSE (objectExists ("/zelvorin_data_5000"));
    EXPECT_FALSE (objectExists ("/zelvorin_ctrl_5000"));
}

TEST_F (EngineFixture, AllAnnouncePortsBusyClaimsNothingAndOpensNoTransport)
{
    std::vector<platform::net::UdpSocket> holders (16);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE (holders[static_cast<size_t> (i)].bind ("0.0.0.0", 5000 + i));
    engine->start();
    EXPECT_EQ (engine->registrationSocket, -1);
    EXPECT_EQ (engine->shmTransport, nullptr);
    EXPECT_NE (std::find (control.begin(), control.end(), "ERROR: no free announce port in range"), control.end());
    EXPECT_FALSE (engine->beacon.isRunning) << "a port it does not hold is never announced";
    EXPECT_EQ (engine->beacon.sendConn, nullptr);
    EXPECT_FALSE (juce::File (engine->beacon.beaconFilePath()).exists());
}

TEST_F (EngineFixture, ASilentClientIsDroppedThirtySecondsAfterItsLastHeartbeat)
{
    auto now = CaptureEngine::Clock::now();
    engine->setClock ([&now] { return now; });
    engine->start();

    platform::net::UdpSocket client;
    ASSERT_TRUE (bindBelowFreePorts (client, 1));   // the engine listens for its heartbeats one above
    const auto registration = link::registerClientMessage (client.localPort(), "virtual time");
    client.sendTo ("127.0.0.1", 5000, registration.data(), registration.size());
    ASSERT_TRUE (runMainLoopUntil (5000, [this] { return engine->clientRegistered; }));

    now += std::chrono::seconds (20);
    const char heartbeat = '\xBB';
    client.sendTo ("127.0.0.1", client.localPort() + 1, &heartbeat, 1);
    ASSERT_TRUE (runMainLoopUntil (5000, [&] { return engine->lastHeartbeatDate == now; })) << [this] {
        // What the engine said (its control listener's port among it), should the heartbeat go unheard.
        std::string said;
        for (const auto& line : control)
            said += line + "\n";
        return said;
    }();

    now += std::chrono::milliseconds (30000);
    engine->checkHeartbeat();
    EXPECT_TRUE (engine->clientRegistered) << "exactly 30 s is not yet more than 30 s";
    now += std::chrono::milliseconds (1);
    engine->checkHeartbeat();
    EXPECT_FALSE (engine->clientRegistered);
    EXPECT_NE (std::find (control.begin(), control.end(), "⚠️ Heartbeat timeout — disconnecting"), control.end());
    EXPECT_EQ (engine->controlPort, 6001) << "control on 6001 again";
    EXPECT_TRUE (engine->beacon.isRunning);
}

TEST_F (EngineFixture, SyncSettingsSendsALoudnessPacketAtOnceAndAnotherHalfASecondLater)
{
    platform::net::UdpSocket client;
    ASSERT_TRUE (bindBelowFreePorts (client, 2));
    startAndWaitForRing();
    stopTimers();   // no 4 Hz loudness packets: each one that comes is the sync's
    ASSERT_TRUE (engine->connectManually ("127.0.0.1", client.localPort()));
    engine->udpSender.drainQueue();
    ASSERT_TRUE (engine->clientReady());

    std::vector<CaptureEngine::Clock::time_point> loudness;
    auto receive = [&] {
        receiveWaiting (client, [&] (const uint8_t* bytes, size_t size) {
            if (size > 0 && bytes[0] == proto::kLoudnessType)
                loudness.push_back (CaptureEngine::Clock::now());
        });
    };
    const auto asked = CaptureEngine::Clock::now();
    const std::string sync = R"({"type":"sync_settings"})";
    engine->handleControlDatagram (std::vector<uint8_t> (sync.begin(), sync.end()), 0x7F000001u);
    ASSERT_TRUE (runMainLoopUntil (20000, [&] { receive(); return ! loudness.empty(); }));
    ASSERT_TRUE (runMainLoopUntil (20000, [&] { receive(); return loudness.size() >= 2; }));

    // The second is never sooner than half a second after the request (a busy machine makes
    // it later, never earlier).
    ASSERT_EQ (loudness.size(), 2u);
    EXPECT_GE (std::chrono::duration<double> (loudness[1] - asked).count(), 0.5);
}

TEST_F (EngineFixture, TheMachineItselfIsLocalOtherAddressesAreNot)
{
    engine->start();
    EXPECT_TRUE (engine->isLocalSender (0x7F000001u));
    EXPECT_TRUE (engine->isLocalSender (0x7F000002u));
    EXPECT_FALSE (engine->isLocalSender (0x0A010203u));   // 10.1.2.3
    EXPECT_FALSE (engine->isLocalSender (0xC0A80114u));   // 192.168.1.20

    // Before a registration a datagram from elsewhere is dropped unread; from here it is heard.
    engine->handleControlDatagram ({ '{', '"', 'x', '"', '}' }, 0x0A010203u);
    EXPECT_TRUE (control.empty() || control.back().find ("unhandled") == std::string::npos);
    engine->handleControlDatagram ({ '{', '"', 'x', '"', '}' }, 0x7F000001u);
    EXPECT_EQ (control.back(), R"(?? unhandled: {"x"})");
}

TEST (CaptureLifetime, WorkHandedOutByAnEngineThatIsGoneNeverRuns)
{
    int statusAfterDestruction = 0;
    bool destroyed = false;
    {
        CaptureEngine engine ([&] (const std::string&) { statusAfterDestruction += destroyed ? 1 : 0; });
        engine.ringRetrySeconds = 0.1;   // no ring: a retry is waiting on the global queue
        engine.start();
        engine.scheduleSyncSettings();   // three tasks 0.5 s and later
        engine.requestDisconnect();      // a drop 0.1 s later
        engine.postStatus ("queued");
        engine.stop();                   // "Stopped" queued too
        destroyed = true;
    }
    runMainLoop (900);
    EXPECT_EQ (statusAfterDestruction, 0);
}

TEST (CaptureSendRules, ShownLoudnessDecaysTowardTheGateWhileSilent)
{
    SilenceDecayState state;
    // -70 + 50 exp(-0.25 / 0.3)
    EXPECT_NEAR (decayShownLoudness (state, -20.0, 0.25), -70.0 + 50.0 * std::exp (-0.25 / 0.3), 1e-9);
    EXPECT_NEAR (decayShownLoudness (state, -20.0, 0.25), -70.0 + 50.0 * std::exp (-0.5 / 0.3), 1e-9) << "keeps its own value";
    int ticks = 2;
    while (std::isfinite (decayShownLoudness (state, -20.0, 0.25)))
        ++ticks;
    // Within 1 LU of -70 after 50 exp(-t/0.3) <= 1: t >= 0.3 ln 50 = 1.17 s, the fifth tick.
    EXPECT_EQ (ticks, 4);
    EXPECT_TRUE (state.fullyDecayed);
    EXPECT_FALSE (std::isfinite (decayShownLoudness (state, -10.0, 0.25))) << "stays decayed until reset";

    SilenceDecayState quiet;
    EXPECT_FALSE (std::isfinite (decayShownLoudness (quiet, -75.0, 0.25)));
    SilenceDecayState none;
    EXPECT_FALSE (std::isfinite (decayShownLoudness (none, -std::numeric_limits<double>::infinity(), 0.25)));
}

TEST (CaptureSendRules, TimecodeBytesAndLevelTickIntervals)
{
    SMPTETime t { 1, 30, 15, 12, 30.0, true };
    EXPECT_EQ (timecodePacket (t), (std::array<uint8_t, 4> { 0xFA, 0x0B, 0xC7, 0x8C }));

    const std::pair<double, double> rates[] = { { 5, 0.1 }, { 10, 0.1 }, { 30, 1 / 30.0 }, { 45, 1 / 45.0 },
                                                { 59.9, 1 / 59.9 }, { 60, 1 / 60.0 }, { 120, 1 / 60.0 } };
    for (const auto& [hz, interval] : rates)
        EXPECT_DOUBLE_EQ (levelTickInterval (hz), interval) << hz << " Hz";
}

TEST (CaptureThreadNames, ReverseDnsLabelsFitFifteenBytesAndStayRecognisable)
{
    const std::pair<const char*, const char*> cases[] = {
        { "ZelvorinCapture", "ZelvorinCapture" },
        { "com.zelvorin.reg", "zelvorin.reg" },
        { "com.zelvorin.ctrl", "zelvorin.ctrl" },
        { "com.zelvorin.shmctrl", "zv.shmctrl" },
        { "com.zelvorin.sender", "zelvorin.sender" },
        { "com.zelvorin.beacon", "zelvorin.beacon" },
        { "com.zelvorin.driver.srsync", "zv.driver.srsyn" },
    };
    for (const auto& [name, kept] : cases)
        EXPECT_EQ (dispatch::shortThreadName (name), kept);
}

TEST (CaptureInterfaces, ScoresOfThePartsTableWithLinuxNames)
{
    const std::tuple<const char*, const char*, int> cases[] = {
        { "10.0.1.5", "enp3s0", 90 },     { "192.168.1.20", "wlo1", 85 },   { "172.20.3.4", "eth0", 80 },
        { "172.32.0.1", "eth0", 30 },     { "172.x.0.1", "eth0", 30 },      { "100.64.1.1", "eth0", 30 },
        { "192.168.2.1", "docker0", 0 },  { "192.168.2.1", "Docker0", 0 },  { "192.168.2.1", "eno1", 85 },
        { "192.168.122.1", "virbr0", 0 }, { "10.0.3.7", "veth9c1e", 0 },    { "10.8.0.2", "tun0", 0 },
        { "127.0.0.1", "enp3s0", 0 },     { "169.254.10.2", "wlo1", 0 },    { "10.0.0.9", "lo", 0 },
    };
    for (const auto& [ip, name, score] : cases)
        EXPECT_EQ (scoreInterfaceAddress (ip, name), score) << ip << " on " << name;

    // Only loopback here: nothing is listed and the choice is loopback, pinned or not.
    EXPECT_TRUE (listInterfaces().empty());
    EXPECT_EQ (chooseLocalAddress (""), "127.0.0.1");
    EXPECT_EQ (chooseLocalAddress ("192.168.1.10"), "127.0.0.1");
}

TEST (CaptureSender, ConnectsDataAndAcknowledgementPortsAndRefusesPortsWithoutRoom)
{
    platform::net::UdpSocket data, acks;
    ASSERT_TRUE (data.bind ("127.0.0.1", 0));
    ASSERT_TRUE (acks.bind ("127.0.0.1", data.localPort() + 2));

    UDPSender sender;
    EXPECT_FALSE (sender.isConnected());
    sender.disconnect();   // nothing connected: harmless
    EXPECT_FALSE (sender.connect ("127.0.0.1", 0));
    EXPECT_FALSE (sender.connect ("127.0.0.1", 65534));
    EXPECT_FALSE (sender.isConnected());

    ASSERT_TRUE (sender.connect ("127.0.0.1", data.localPort()));
    sender.drainQueue();
    ASSERT_TRUE (sender.isConnected());
    EXPECT_TRUE (sender.sendData ("d", 1));
    EXPECT_TRUE (sender.sendAck ("a", 1));
    char buffer[8];
    // Sent from the sender's queue: wait for each datagram (the deadline only catches a hang).
    auto receiveOne = [&buffer] (platform::net::UdpSocket& socket) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        for (;;)
        {
            const auto read = socket.receive (buffer, sizeof (buffer));
            if (read.status == platform::net::UdpSocket::ReadResult::Status::datagram || std::chrono::steady_clock::now() > deadline)
                return read.bytes;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    };
    EXPECT_EQ (receiveOne (data), 1u);
    EXPECT_EQ (receiveOne (acks), 1u);

    // Connecting again: the old connections are cancelled first; their reports come after the
    // new connection's set-up was queued and must not clear it.
    ASSERT_TRUE (sender.connect ("127.0.0.1", data.localPort()));
    sender.drainQueue();
    EXPECT_TRUE (sender.isConnected()) << "the old connection's cancellation does not clear the new one";

    // A host the system cannot connect to fails.
    ASSERT_TRUE (sender.connect ("not-an-address", 6000));
    sender.drainQueue();
    EXPECT_FALSE (sender.isConnected());
}

TEST (CaptureConnections, ReportStatesInOrderAndStaySilentAfterCancel)
{
    dispatch::SerialQueue queue ("test.connection");
    std::mutex mutex;
    std::vector<network::UdpConnection::State> seen;
    auto record = [&] (network::UdpConnection::State s) {
        const std::lock_guard<std::mutex> lock (mutex);
        seen.push_back (s);
    };
    using S = network::UdpConnection::State;

    auto good = network::UdpConnection::create ("127.0.0.1", 9);
    good->setStateHandler (record);
    good->start (queue);
    queue.drain();
    EXPECT_TRUE (good->send ("x", 1));
    good->cancel();
    queue.drain();
    EXPECT_FALSE (good->send ("x", 1));
    EXPECT_EQ (seen, (std::vector<S> { S::preparing, S::ready, S::cancelled }));

    seen.clear();
    auto bad = network::UdpConnection::create ("300.1.1.1", 9);
    bad->setStateHandler (record);
    bad->start (queue);
    queue.drain();
    EXPECT_EQ (seen, (std::vector<S> { S::preparing, S::failed }));

    seen.clear();
    auto never = network::UdpConnection::create ("127.0.0.1", 9);
    never->setStateHandler (record);
    never->cancel();
    never->start (queue);
    queue.drain();
    EXPECT_TRUE (seen.empty());
    EXPECT_EQ (never->state(), S::cancelled);
}
} // namespace
} // namespace zv::capture
