// Hearing what is metered: the capture application lists a JACK server's playback device and
// chains the virtual device to it; a file a JACK player plays into "Zelvorin" then arrives at
// the device's playback ports, as a client connected beside them records it.
//
// The programme is a counter (frame k carries k in two 16-bit halves), so that the recording
// shows every lost or repeated frame. A short run here; by hand, longer and at other rates
// (ZELVORIN_CHAIN_SECONDS, ZELVORIN_CHAIN_RATE, ZELVORIN_CHAIN_PERIOD), for example
//   ZELVORIN_CHAIN_SECONDS=600 ZELVORIN_CHAIN_RATE=96000 tools/netns/run-isolated
//       build/tests/driver/driver_process_tests --gtest_filter='JackChain.*'
#include "tests/driver/ChildProcess.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/driver/JackServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/stat.h>

using namespace zv::drivertest;

namespace
{
uint32_t setting (const char* name, uint32_t fallback)
{
    const char* text = std::getenv (name);
    const long value = text != nullptr ? std::atol (text) : 0;
    return value > 0 ? static_cast<uint32_t> (value) : fallback;
}

/** Frame k of the programme: its low and high 16 bits as two 16-bit PCM samples. */
void writeCounterWav (const std::string& path, uint32_t rate, uint64_t frames)
{
    std::vector<unsigned char> data (size_t (frames) * 4);
    for (uint64_t i = 0; i < frames; ++i)
    {
        const uint64_t k = i + 1;
        data[i * 4 + 0] = uint8_t (k);
        data[i * 4 + 1] = uint8_t (k >> 8);
        data[i * 4 + 2] = uint8_t (k >> 16);
        data[i * 4 + 3] = uint8_t (k >> 24);
    }
    writeWav (path, { 1, 2, rate, 16 }, data);
}

/** Checks the counter as it arrives, on the JACK process thread (nothing kept but counts). */
struct CounterRecorder
{
    jack_client_t* client = nullptr;
    jack_port_t* inputs[2] {};
    uint64_t programme = 0;   // frames of the programme

    // Process thread only; read once the client is deactivated.
    uint64_t next = 0;               // the frame expected next; 0 before the programme
    uint64_t first = 0;              // the first frame of the programme that arrived (1 when none was lost)
    jack_nframes_t arrival = 0;      // the JACK frame time at which it arrived
    uint64_t matched = 0;            // frames that came in their place
    uint64_t jumps = 0, lost = 0, repeated = 0, garbled = 0;
    uint64_t noiseBefore = 0, noiseAfter = 0;
    std::atomic<uint64_t> progress { 0 };   // frames of the programme passed

    /** The counter a frame carries; false when the samples are not two exact 16-bit values. */
    static bool decode (float low, float high, uint64_t& k)
    {
        const double a = double (low) * 32768.0, b = double (high) * 32768.0;
        if (a != std::floor (a) || b != std::floor (b))
            return false;
        k = uint64_t (uint16_t (int16_t (b))) << 16 | uint16_t (int16_t (a));
        return true;
    }

    static int process (jack_nframes_t frames, void* arg)
    {
        auto& r = *static_cast<CounterRecorder*> (arg);
        const auto* a = static_cast<const float*> (jack_port_get_buffer (r.inputs[0], frames));
        const auto* b = static_cast<const float*> (jack_port_get_buffer (r.inputs[1], frames));
        const jack_nframes_t now = jack_last_frame_time (r.client);
        for (jack_nframes_t f = 0; f < frames; ++f)
        {
            const bool silent = a[f] == 0.0f && b[f] == 0.0f;
            uint64_t k = 0;
            const bool exact = decode (a[f], b[f], k);
            if (r.next == 0)
            {
                if (silent)
                    continue;
                if (exact && k >= 1 && k <= r.programme)
                {
                    r.first = k;
                    r.arrival = now + f;
                    r.matched = 1;
                    r.next = k + 1;
                }
                else
                    ++r.noiseBefore;
            }
            else if (r.next <= r.programme)
            {
                if (exact && k == r.next)
                    ++r.matched;
                else if (! exact || k == 0 || k > r.programme)
                    ++r.garbled;
                else
                {
                    ++r.jumps;
                    (k > r.next ? r.lost : r.repeated) += k > r.next ? k - r.next : r.next - k;
                    r.next = k;
                }
                ++r.next;
            }
            else if (! silent)
                ++r.noiseAfter;
        }
        r.progress.store (r.next, std::memory_order_relaxed);
        return 0;
    }
};

size_t count (const std::string& text, const std::string& fragment)
{
    size_t n = 0;
    for (size_t at = text.find (fragment); at != std::string::npos; at = text.find (fragment, at + 1))
        ++n;
    return n;
}

bool waitForText (const std::string& path, const std::string& fragment, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readFile (path).find (fragment) == std::string::npos)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return true;
}

class JackChain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = "/tmp/zelvorin" + names.suffix() + "_chain";
        ASSERT_EQ (mkdir (folder.c_str(), 0700), 0);
        for (const char* sub : { "/home", "/run", "/home/.config" })
            ASSERT_EQ (mkdir ((folder + sub).c_str(), 0700), 0);
    }
    void TearDown() override { std::system (("rm -rf '" + folder + "'").c_str()); }

    ScopedObjectNames names;
    std::string folder;
};
} // namespace

TEST_F (JackChain, ChosenJackPlaybackDeviceGetsThePlayedFileSampleContinuousAtAConstantLag)
{
    const uint32_t rate = setting ("ZELVORIN_CHAIN_RATE", 48000), period = setting ("ZELVORIN_CHAIN_PERIOD", 256),
                   seconds = setting ("ZELVORIN_CHAIN_SECONDS", 20);
    const uint64_t programme = uint64_t (rate) * seconds;
    const std::string wav = folder + "/counter.wav", jackLog = folder + "/jackd.log", serverLog = folder + "/server.log",
                      appLog = folder + "/app.log", listLog = folder + "/list.log", playerLog = folder + "/player.log";
    writeCounterWav (wav, rate, programme);

    const std::string serverName = "zvchain" + names.suffix();
    const std::vector<std::string> env { "ZELVORIN_TEST_NAME_SUFFIX=" + names.suffix(), "JACK_DEFAULT_SERVER=" + serverName,
                                         "JACK_NO_AUDIO_RESERVATION=1", "JACK_NO_START_SERVER=1", "HOME=" + folder + "/home",
                                         "XDG_RUNTIME_DIR=" + folder + "/run", "XDG_CONFIG_HOME=" + folder + "/home/.config",
                                         "DISPLAY=" };
    JackServer jackd (serverName, rate, period, env, jackLog);
    ASSERT_TRUE (jackd.waitUntilUp()) << readFile (jackLog);
    Child server ({ ZELVORIN_AUDIO_SERVER, "--jack" }, env, serverLog);
    ASSERT_TRUE (waitForText (serverLog, "JACK client \"Zelvorin\" at", std::chrono::seconds (30))) << readFile (serverLog);

    // The capture application lists the server's playback device ...
    {
        Child list ({ ZELVORIN_CAPTURE_EXECUTABLE, "--list-output-devices" }, env, listLog);
        ASSERT_EQ (list.wait(), 0) << readFile (listLog);
        EXPECT_EQ (withoutJackStoreNotices (readFile (listLog)), "jack:system\tsystem\n");
    }
    // ... and, chosen, the driver chains to it.
    Child app ({ ZELVORIN_CAPTURE_EXECUTABLE, "--no-login-item", "--output-device", "jack:system" }, env, appLog);
    ASSERT_TRUE (waitForText (serverLog, "[DeviceChainer] Opened uid=jack:system srcCh=2 physCh=2 sr=" + std::to_string (rate),
                              std::chrono::seconds (30)))
        << readFile (serverLog) << readFile (appLog);

    // The recorder beside the playback ports: connected to whatever feeds them.
    CounterRecorder recorder;
    recorder.programme = programme;
    recorder.client = jackd.open ("recorder");
    ASSERT_NE (recorder.client, nullptr);
    for (int c = 0; c < 2; ++c)
        recorder.inputs[c] = jack_port_register (recorder.client, ("in_" + std::to_string (c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                 JackPortIsInput, 0);
    jack_set_process_callback (recorder.client, &CounterRecorder::process, &recorder);
    ASSERT_EQ (jack_activate (recorder.client), 0);
    for (int c = 0; c < 2; ++c)
    {
        jack_port_t* playback = jack_port_by_name (recorder.client, ("system:playback_" + std::to_string (c + 1)).c_str());
        ASSERT_NE (playback, nullptr);
        const char** feeding = jack_port_get_all_connections (recorder.client, playback);
        ASSERT_NE (feeding, nullptr) << "nothing plays into system:playback_" << c + 1;
        const std::string source = feeding[0];
        jack_free (feeding);
        EXPECT_EQ (source.rfind ("Zelvorin", 0), 0u) << source;
        ASSERT_EQ (jack_connect (recorder.client, source.c_str(), jack_port_name (recorder.inputs[c])), 0);
    }

    Child player ({ ZELVORIN_JACK_WAV_PLAYER, wav, "Zelvorin:in_" }, env, playerLog);
    EXPECT_EQ (player.wait (std::chrono::seconds (3 * seconds + 120)), 0) << readFile (playerLog);
    // Then until the programme has come out of the chain (its cushion is under a second).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (recorder.progress.load() <= programme && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    jack_deactivate (recorder.client);
    jack_client_close (recorder.client);

    unsigned firstFrame = 0;
    ASSERT_EQ (std::sscanf (readFile (playerLog).c_str(), "jack-wav-player: first frame at %u", &firstFrame), 1) << readFile (playerLog);
    const auto lag = static_cast<int32_t> (recorder.arrival - jack_nframes_t (firstFrame));
    std::cout << "chain at " << rate << " Hz, " << period << "-frame periods: " << recorder.matched << " of " << programme
              << " frames in place from frame " << recorder.first << ", lag " << lag << " frames (" << 1000.0 * lag / rate << " ms), "
              << recorder.jumps << " jumps (" << recorder.lost << " frames lost, " << recorder.repeated << " repeated), "
              << recorder.garbled << " garbled\n";

    EXPECT_EQ (recorder.noiseBefore, 0u) << "silence before the programme";
    EXPECT_EQ (recorder.first, 1u) << "from its first frame";
    EXPECT_EQ (recorder.matched, programme) << "every frame, in order, at one lag\n" << readFile (serverLog) << readFile (playerLog);
    EXPECT_EQ (recorder.jumps, 0u);
    EXPECT_EQ (recorder.garbled, 0u);
    EXPECT_EQ (recorder.noiseAfter, 0u) << "silence after it";
    // The chain's cushion (8192 frames) and its resampler's one frame, give or take the order in
    // which the clients of one period run.
    EXPECT_GE (lag, int32_t (8192 + 1 - 2 * period));
    EXPECT_LE (lag, int32_t (8192 + 1 + 2 * period));

    app.signal (SIGTERM);
    EXPECT_EQ (app.wait(), 0) << readFile (appLog);
    server.signal (SIGTERM);
    EXPECT_EQ (server.wait(), 0) << readFile (serverLog);
    const std::string log = readFile (serverLog);
    EXPECT_EQ (count (log, "[DeviceChainer] Opened"), 1u) << log;
    EXPECT_EQ (log.find ("ring overrun"), std::string::npos) << log;
    EXPECT_EQ (log.find ("drift state reset"), std::string::npos) << log;
    EXPECT_EQ (log.find ("cushion laid again"), std::string::npos) << log;
}
