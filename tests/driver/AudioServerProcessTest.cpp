// The deliverable as other programs see it: zelvorin-audio-server loads the driver library in
// a process of its own and plays a WAV file, or serves JACK clients, into the device; this
// process reads the audio ring as the capture application would.
#include "tests/driver/DriverTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#if ZELVORIN_HAVE_JACK_TESTS
#include <jack/jack.h>
#endif

extern char** environ;

using namespace zv::drivertest;

namespace
{
/** A child process with extra environment variables and its output in a file. */
class Child
{
public:
    Child (const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment, const std::string& logPath)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back (*e);
        for (const auto& e : extraEnvironment)
            env.push_back (e);
        std::vector<char*> argv, envp;
        for (const auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);
        for (auto& e : env)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        if (posix_spawn (&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy (&actions);
    }

    ~Child()
    {
        if (pid_ > 0 && running())
        {
            // Asked first, so that a JACK server removes its shared memory; then forced.
            kill (pid_, SIGTERM);
            if (wait (std::chrono::seconds (3)) == -1 && running())
            {
                kill (pid_, SIGKILL);
                waitpid (pid_, nullptr, 0);
            }
        }
    }

    bool started() const { return pid_ > 0; }
    void signal (int s) const { kill (pid_, s); }

    /** The exit status, or -1 when it does not end in time (or ends by a signal). */
    int wait (std::chrono::milliseconds timeout = std::chrono::seconds (30))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (running())
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
                continue;
            }
            return WIFEXITED (status_) ? WEXITSTATUS (status_) : -1;
        }
        return -1;
    }

    bool running()
    {
        if (exited_)
            return false;
        if (waitpid (pid_, &status_, WNOHANG) == pid_)
            exited_ = true;
        return ! exited_;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

/** The ring once the driver has created and reset it. */
std::unique_ptr<MappedObject> mapReadyRing (const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds (10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        auto ring = std::make_unique<MappedObject> (name);
        if (ring->valid() && ring->size() == zv::ring::kAudioRingSize
            && ring->as<zv::ring::AudioShmRing>()->header.magic == zv::ring::kAudioRingMagic)
            return ring;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return nullptr;
}

/** A block of the capture application's configuration: 512 bytes, the given map and count. */
void writeAppConfig (const std::string& name, std::vector<int8_t> map, uint8_t count)
{
    createObject (name, zv::config::kAppBlockSize, 0, 0666);
    MappedObject view (name);
    auto* b = view.as<zv::config::DriverConfigShm>();
    b->magic = zv::config::kDriverConfigMagic;
    b->version = 1;
    for (size_t i = 0; i < 32; ++i)
        b->channelMap[i] = i < map.size() ? map[i] : static_cast<int8_t> (i);
    b->meterChannelCount = count;
    b->generation.store (1);
}

const std::string kServer = ZELVORIN_AUDIO_SERVER;

class AudioServerProcess : public ::testing::Test
{
protected:
    std::string tempPath (const std::string& what) const { return "/tmp/zelvorin" + names.suffix() + "_" + what; }
    void TearDown() override
    {
        for (const auto& p : files)
            unlink (p.c_str());
    }
    std::string suffixVariable() const { return std::string ("ZELVORIN_TEST_NAME_SUFFIX=") + names.suffix(); }

    ScopedObjectNames names;
    std::vector<std::string> files;
};
} // namespace

TEST_F (AudioServerProcess, HelpAndBadArguments)
{
    const std::string log = tempPath ("help.log");
    files.push_back (log);
    struct Case
    {
        std::vector<std::string> args;
        int exit;
        const char* says;
    };
    const Case cases[] = {
        { { kServer, "--help" }, 0, "usage: zelvorin-audio-server" },
        { { kServer }, 2, "give either --input FILE.wav or --jack" },
        { { kServer, "--input", "x.wav", "--speed", "0" }, 2, "--speed takes a positive number or max" },
        { { kServer, "--input", "x.wav", "--frames", "4097" }, 2, "--frames takes 1..4096" },
        { { kServer, "--jack", "--channels", "3" }, 2, "--channels takes an even count" },
        { { kServer, "--bogus" }, 2, "unknown argument --bogus" },
        { { kServer, "--driver", "/nonexistent/ZelvorinDriver.so", "--jack" }, 1, "cannot load" },
        { { kServer, "--input", "/nonexistent.wav" }, 2, "cannot open /nonexistent.wav" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.args.size() > 1 ? c.args[1] : "(no arguments)");
        Child child (c.args, { suffixVariable() }, log);
        ASSERT_TRUE (child.started());
        EXPECT_EQ (child.wait(), c.exit);
        EXPECT_NE (readFile (log).find (c.says), std::string::npos) << readFile (log);
    }
}

TEST_F (AudioServerProcess, WavFileLandsInTheRingBlockByBlockThroughTheConfiguredMap)
{
    constexpr uint32_t kRate = 48000, kFrames = 48000;
    const auto audio = sineFrames (750.0, kRate, 2, 0, kFrames, { 0.5, 0.25 }, { 0.3, 1.1 });
    const std::string wav = tempPath ("sine.wav"), log = tempPath ("server.log");
    files = { wav, log };
    writeFloatWav (wav, kRate, 2, audio);
    writeAppConfig (names.configName(), { 1, 0 }, 2);   // the capture application swapped the channels

    Child server ({ kServer, "--input", wav, "--speed", "2" }, { suffixVariable() }, log);
    ASSERT_TRUE (server.started());
    auto ringView = mapReadyRing (names.ringName());
    ASSERT_NE (ringView, nullptr) << readFile (log);
    auto& ring = *ringView->as<zv::ring::AudioShmRing>();

    std::vector<ReadBlock> blocks;
    ReadBlock b;
    while (server.running())
    {
        while (readNextBlock (ring, b))
            blocks.push_back (b);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    while (readNextBlock (ring, b))
        blocks.push_back (b);
    ASSERT_EQ (server.wait(), 0) << readFile (log);
    EXPECT_EQ (MappedObject (names.ringName()).mode(), 0666u);

    ASSERT_EQ (blocks.size(), (kFrames + 511) / 512) << "every cycle's block, none dropped";
    for (size_t k = 0; k < blocks.size(); ++k)
    {
        SCOPED_TRACE (k);
        ASSERT_EQ (blocks[k].frames, 512u);
        ASSERT_EQ (blocks[k].channels, 2u);
        ASSERT_EQ (blocks[k].sampleRate, kRate);
        ASSERT_EQ (blocks[k].sequence, k);
        for (uint32_t f = 0; f < 512; ++f)
        {
            const size_t frame = k * 512 + f;
            const float left = frame < kFrames ? audio[frame * 2] : 0.0f;
            const float right = frame < kFrames ? audio[frame * 2 + 1] : 0.0f;
            ASSERT_EQ (blocks[k].samples[f * 2], right) << "frame " << frame;
            ASSERT_EQ (blocks[k].samples[f * 2 + 1], left) << "frame " << frame;
        }
    }
    EXPECT_EQ (readFile (names.sentinelPath()), "1");
}

#if ZELVORIN_HAVE_JACK_TESTS
TEST_F (AudioServerProcess, JackPlayerPlaysIntoZelvorinAndTheRingGetsItAtTheJackRate)
{
    constexpr uint32_t kRate = 44100, kPeriod = 256, kFrames = 44100;
    const auto audio = sineFrames (750.0, kRate, 2, 0, kFrames, { 0.5, 0.25 }, { 0.3, 1.1 });
    const std::string wav = tempPath ("jack.wav"), serverLog = tempPath ("server.log"), jackLog = tempPath ("jackd.log"),
                      playerLog = tempPath ("player.log");
    files = { wav, serverLog, jackLog, playerLog };
    writeFloatWav (wav, kRate, 2, audio);
    writeAppConfig (names.configName(), { 1, 0, -1 }, 3);   // swapped, and a third meter channel left silent

    const std::string serverName = "zvtest" + names.suffix();
    const std::vector<std::string> env { suffixVariable(), "JACK_DEFAULT_SERVER=" + serverName, "JACK_NO_AUDIO_RESERVATION=1",
                                         "JACK_NO_START_SERVER=1" };
    // Synchronous mode: each period waits for the whole graph, so a loaded machine delays
    // periods rather than letting a client miss one.
    Child jackd ({ ZELVORIN_JACKD, "--no-realtime", "--sync", "--timeout", "5000", "-n", serverName, "-d", "dummy", "-r",
                   std::to_string (kRate), "-p", std::to_string (kPeriod) },
                 env, jackLog);
    ASSERT_TRUE (jackd.started());

    // The audio server joins once the JACK server is up (it does not start one).
    bool jackUp = false;
    jack_set_error_function ([] (const char*) {});   // "not running yet" while it starts
    for (int attempt = 0; attempt < 100 && ! jackUp; ++attempt)
    {
        jack_status_t status {};
        if (jack_client_t* probe = jack_client_open ("probe", jack_options_t (JackNoStartServer | JackServerName), &status,
                                                     serverName.c_str()))
        {
            jack_client_close (probe);
            jackUp = true;
        }
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    ASSERT_TRUE (jackUp) << readFile (jackLog);
    auto server = std::make_unique<Child> (std::vector<std::string> { kServer, "--jack" }, env, serverLog);
    auto ringView = mapReadyRing (names.ringName());
    ASSERT_NE (ringView, nullptr) << readFile (serverLog) << readFile (jackLog);
    auto& ring = *ringView->as<zv::ring::AudioShmRing>();

    // Wait until the ports exist and audio cycles arrive steadily.
    ReadBlock b;
    int arrived = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (arrived < 20 && std::chrono::steady_clock::now() < deadline)
    {
        if (readNextBlock (ring, b))
            ++arrived;
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    ASSERT_EQ (arrived, 20) << readFile (serverLog);

    Child player ({ ZELVORIN_JACK_WAV_PLAYER, wav, "Zelvorin:in_" }, env, playerLog);
    ASSERT_TRUE (player.started());
    std::vector<float> left, right, third;
    std::vector<ReadBlock> blocks;
    while (player.running())
    {
        while (readNextBlock (ring, b))
            blocks.push_back (b);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    EXPECT_EQ (player.wait(), 0) << readFile (playerLog);
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    while (readNextBlock (ring, b))
        blocks.push_back (b);

    server->signal (SIGTERM);
    EXPECT_EQ (server->wait (std::chrono::seconds (10)), 0) << "SIGTERM ends it cleanly\n" << readFile (serverLog);
    EXPECT_NE (readFile (serverLog).find ("stopped (SIGTERM)"), std::string::npos);
    jackd.signal (SIGTERM);
    jackd.wait (std::chrono::seconds (10));

    uint32_t previousSequence = blocks.empty() ? 0 : blocks.front().sequence - 1;
    for (const auto& block : blocks)
    {
        ASSERT_EQ (block.frames, kPeriod) << "one block per JACK period";
        ASSERT_EQ (block.channels, 3u);
        ASSERT_EQ (block.sampleRate, kRate);
        ASSERT_EQ (block.sequence, previousSequence + 1) << "no block lost";
        previousSequence = block.sequence;
        for (uint32_t f = 0; f < block.frames; ++f)
        {
            left.push_back (block.samples[f * 3 + 1]);
            right.push_back (block.samples[f * 3]);
            third.push_back (block.samples[f * 3 + 2]);
        }
    }
    // The file arrives whole and in order, from the first period the player played into.
    size_t start = 0;
    while (start < left.size() && left[start] == 0.0f && right[start] == 0.0f)
        ++start;
    ASSERT_GE (left.size(), start + kFrames) << "the whole file arrived";
    for (size_t f = 0; f < kFrames; ++f)
    {
        ASSERT_EQ (left[start + f], audio[f * 2]) << "frame " << f;
        ASSERT_EQ (right[start + f], audio[f * 2 + 1]) << "frame " << f;
    }
    for (float v : third)
        ASSERT_EQ (v, 0.0f);
    EXPECT_EQ (start % kPeriod, 0u) << "the player starts on a period boundary";
}
#endif
