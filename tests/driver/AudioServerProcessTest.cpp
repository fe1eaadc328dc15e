// The deliverable as other programs see it: zelvorin-audio-server loads the driver library in
// a process of its own and plays a WAV file, or serves JACK clients, into the device; this
// process reads the audio ring as the capture application would.
#include "tests/driver/ChildProcess.h"
#include "tests/driver/DriverTestSupport.h"

#if ZELVORIN_HAVE_JACK_TESTS
#include "tests/driver/JackServer.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace zv::drivertest;

namespace
{
/** The ring once the driver has created and reset it (the deadline only catches a hang: a
    sanitized server on a busy machine has taken more than 10 s to get there). */
std::unique_ptr<MappedObject> mapReadyRing (const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds (60))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // The object is mapped afresh on each pass, because a mapping that failed or has the wrong
        // size says nothing about the one the driver will make. The order of the tests matters:
        // validity and size come first, so the magic is read only from a view large enough to hold
        // the header.
        auto ring = std::make_unique<MappedObject> (name);
        if (ring->valid() && ring->size() == zv::ring::kAudioRingSize
            && ring->as<zv::ring::AudioShmRing>()->header.magic == zv::ring::kAudioRingMagic)
            return ring;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    // Null means the deadline passed, so callers assert on the result before they dereference it
    // and print the server's log to show why.
    return nullptr;
}

/** A block of the capture application's configuration: 512 bytes, the given map and count. */
void writeAppConfig (const std::string& name, std::vector<int8_t> map, uint8_t count)
{
    // Callers write this block before they start the server, so the map is already in place when
    // the driver comes up.
    createObject (name, zv::config::kAppBlockSize, 0, 0600);
    MappedObject view (name);
    auto* b = view.as<zv::config::DriverConfigShm>();
    b->magic = zv::config::kDriverConfigMagic;
    b->version = 1;
    // Slots past the end of the given map fall back to identity: with { 1, 0 } slots 0 and 1 are
    // swapped and slots 2 to 31 carry their own number.
    for (size_t i = 0; i < 32; ++i)
        b->channelMap[i] = i < map.size() ? map[i] : static_cast<int8_t> (i);
    b->meterChannelCount = count;
    // Stored last, after the map and the count, so that a reader that loads 1 here with acquire
    // ordering also sees the fields above complete.
    b->generation.store (1);
}

const std::string kServer = ZELVORIN_AUDIO_SERVER;

// Ties a test to the processes it starts. One suffix goes into the shared object names, the
// temporary paths and, through the environment, the child, so both sides open the same objects. A
// child started without suffixVariable() would not be told which names to use.
class AudioServerProcess : public ::testing::Test
{
protected:
    std::string tempPath (const std::string& what) const { return "/tmp/zelvorin" + names.suffix() + "_" + what; }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so a test should list its paths before its first
        // assertion. A path that was never created is harmless, since the result of unlink is
        // ignored; a directory is not removed this way.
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
    // Bad options and unusable input end with 2, a driver that cannot be loaded with 1. The values
    // sit just outside what is accepted: 4097 is one above the limit and 3 is odd. The test never
    // creates x.wav, so those cases expect the complaint about the option to come before any about
    // the file.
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
        // The log is read only after the child has ended, when its output is complete.
        EXPECT_EQ (child.wait(), c.exit);
        EXPECT_NE (readFile (log).find (c.says), std::string::npos) << readFile (log);
    }
}

TEST_F (AudioServerProcess, FilesItCannotPlayAreRefusedInOneLineAndDamagedOnesPlayWithAWarning)
{
    const std::string log = tempPath ("input.log"), driverLog = tempPath ("driver.log"), folder = tempPath ("folder"),
                      fifo = tempPath ("fifo"), text = tempPath ("text.wav");
    files = { log, driverLog, fifo, text };
    // Left out of `files` because unlink does not remove directories; the rmdir after the cases
    // does it.
    ASSERT_EQ (mkdir (folder.c_str(), 0700), 0);
    ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);   // no writer: opening it to read would wait for one
    std::ofstream (text) << "not audio at all";
    // 64 frames of 4-byte samples in 2 channels, 512 bytes in all. The warning about cut-short
    // files further down quotes this size.
    const std::vector<unsigned char> someFrames (64 * 4 * 2, 0);

    struct Case
    {
        const char* name;
        std::string path;
        // Left empty for paths that must not be written as a WAV file: the folder, the device, the
        // pipe, the absent file and the text file. The others share one path, which is rewritten
        // for each case.
        std::optional<WavShape> shape;   // a WAV file of this header at `path`
        std::vector<unsigned char> data;
        const char* says;
    };
    const std::string wav = tempPath ("case.wav");
    files.push_back (wav);
    WavShape noData;
    noData.dataChunk = false;
    WavShape badAlign;
    // Two channels of 32 bits need 8 bytes per frame, so 6 contradicts the other header fields.
    badAlign.blockAlign = 6;
    WavShape bareExtensible { 0xFFFE, 2, 48000, 32 };
    // The extensible format keeps its real sample format in the extension, so a size of 0 leaves
    // the player nothing to tell it how to read the samples.
    bareExtensible.extensionSize = 0;
    // 64 frames of 4 bytes in 64 channels, 16384 bytes: the data agrees with its header, which
    // leaves the channel count as the only reason to refuse the file.
    const std::vector<unsigned char> wide (64 * 4 * 64, 0);
    const Case cases[] = {
        { "a folder", folder, {}, {}, " is a folder, not a WAV file" },
        { "a device", "/dev/zero", {}, {}, "/dev/zero is a device, not a WAV file" },
        { "a pipe", fifo, {}, {}, " is a pipe, not a WAV file" },
        { "missing", tempPath ("absent.wav"), {}, {}, "absent.wav: No such file or directory" },
        { "not RIFF", text, {}, {}, " is not a WAV file (no RIFF/WAVE header)" },
        { "no data chunk", wav, noData, {}, " has no data chunk" },
        { "64 channels", wav, WavShape { 3, 64, 48000, 32 }, wide, " has 64 channels; the device plays 1 to 32" },
        { "no channels", wav, WavShape { 3, 0, 48000, 32 }, someFrames, " has 0 channels; the device plays 1 to 32" },
        { "7-bit PCM", wav, WavShape { 1, 2, 48000, 7 }, someFrames, ": 7-bit PCM is not supported" },
        { "ADPCM", wav, WavShape { 2, 2, 48000, 4 }, someFrames, ": WAV format 0x0002 is not supported" },
        { "inconsistent block size", wav, badAlign, someFrames, " has an inconsistent fmt chunk (6 bytes per frame for 2 channels of 32 bits)" },
        { "extensible without a sub-format", wav, bareExtensible, someFrames, " has an extensible fmt chunk without its sub-format" },
        { "a rate the device does not run at", wav, WavShape { 3, 2, 22050, 32 }, someFrames,
          " is at 22050 Hz; the device runs at 44100, 48000, 88200 or 96000 Hz" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.shape)
            writeWav (c.path, *c.shape, c.data);
        // The driver's log gets a file of its own, because the checks below require that `log`
        // holds exactly one line, the server's message.
        Child child ({ kServer, "--input", c.path, "--speed", "max" }, { suffixVariable(), "ZELVORIN_OSLOG_FILE=" + driverLog }, log);
        ASSERT_TRUE (child.started());
        EXPECT_EQ (child.wait(), 2) << readFile (log);
        const std::string said = readFile (log);
        // rfind with position 0 can match only at the very start, so this tests a prefix and fails
        // if anything is printed before the message.
        EXPECT_EQ (said.rfind ("zelvorin-audio-server: ", 0), 0u) << said;
        EXPECT_NE (said.find (c.says), std::string::npos) << said;
        EXPECT_EQ (std::count (said.begin(), said.end(), '\n'), 1) << "one line: " << said;
    }
    rmdir (folder.c_str());

    // A data chunk that claims more than the file holds (cut short, or a length never filled in)
    // plays what there is and says so.
    for (const uint32_t claimed : { uint32_t (someFrames.size() * 2), 0xFFFFFFF0u })
    {
        SCOPED_TRACE (claimed);
        WavShape shortData;
        // Only the size field lies; the file still holds 512 bytes. The first pass claims 1024, so
        // the warning must read "512 of 1024", and the second claims a length close to 4 GiB. Both
        // play 512 / 8 = 64 frames and exit with 0.
        shortData.dataSizeField = claimed;
        writeWav (wav, shortData, someFrames);
        Child child ({ kServer, "--input", wav, "--speed", "max" }, { suffixVariable(), "ZELVORIN_OSLOG_FILE=" + driverLog }, log);
        ASSERT_TRUE (child.started());
        EXPECT_EQ (child.wait(), 0) << readFile (log);
        const std::string said = readFile (log);
        EXPECT_NE (said.find ("zelvorin-audio-server: warning: " + wav + ": the data chunk is cut short (512 of " + std::to_string (claimed)
                              + " bytes are there); playing what there is"),
                   std::string::npos)
            << said;
        EXPECT_NE (said.find ("played 64 frames"), std::string::npos) << said;
    }
}

TEST_F (AudioServerProcess, WavFileLandsInTheRingBlockByBlockThroughTheConfiguredMap)
{
    constexpr uint32_t kRate = 48000, kFrames = 48000;
    // The two channels are given different parameters, so a swap that is missing or done twice
    // shows up in the sample comparison.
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
    // The ring is drained while the server plays, so that this reader keeps up with it. Blocks may
    // still arrive between the last read and the server's exit; the second drain below collects
    // them, which works because this process holds its own mapping of the ring.
    while (server.running())
    {
        while (readNextBlock (ring, b))
            blocks.push_back (b);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    while (readNextBlock (ring, b))
        blocks.push_back (b);
    ASSERT_EQ (server.wait(), 0) << readFile (log);
    // Opened by name once more after the server has exited, so this also needs the driver to leave
    // the object in place.
    EXPECT_EQ (MappedObject (names.ringName()).mode(), 0600u);

    // A reader that falls behind (a busy machine) is given several cycles gathered into one
    // block: every cycle's frames arrive once and in order, in blocks numbered one after another.
    std::vector<float> played;
    for (size_t k = 0; k < blocks.size(); ++k)
    {
        SCOPED_TRACE (k);
        // The server's cycle here is 512 frames, so a block of 1024 is two cycles gathered into
        // one.
        ASSERT_EQ (blocks[k].frames % 512, 0u);
        ASSERT_EQ (blocks[k].channels, 2u);
        ASSERT_EQ (blocks[k].sampleRate, kRate);
        // Counting starts at 0, so this also proves that the reader missed nothing before its
        // first block.
        ASSERT_EQ (blocks[k].sequence, k);
        played.insert (played.end(), blocks[k].samples.begin(), blocks[k].samples.begin() + blocks[k].frames * 2);
    }
    // The last cycle is filled up: 48000 / 512 is 93.75, so 94 cycles carry 48128 frames, the
    // final 128 of them silence.
    ASSERT_EQ (played.size() / 2, size_t ((kFrames + 511) / 512) * 512) << "every cycle's frames, none dropped";
    for (size_t frame = 0; frame < played.size() / 2; ++frame)
    {
        const float left = frame < kFrames ? audio[frame * 2] : 0.0f;
        const float right = frame < kFrames ? audio[frame * 2 + 1] : 0.0f;
        // Exact float equality is intended: the samples must pass through without scaling or
        // resampling. Slot 0 holds the right channel because the map is { 1, 0 }.
        ASSERT_EQ (played[frame * 2], right) << "frame " << frame;
        ASSERT_EQ (played[frame * 2 + 1], left) << "frame " << frame;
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
    // A server name unique to this test keeps it away from a JACK server already running on the
    // machine, and JACK_NO_START_SERVER stops the client library from launching one itself.
    const std::vector<std::string> env { suffixVariable(), "JACK_DEFAULT_SERVER=" + serverName, "JACK_NO_AUDIO_RESERVATION=1",
                                         "JACK_NO_START_SERVER=1" };
    JackServer jackd (serverName, kRate, kPeriod, env, jackLog);
    ASSERT_TRUE (jackd.waitUntilUp()) << readFile (jackLog);
    auto server = std::make_unique<Child> (std::vector<std::string> { kServer, "--jack" }, env, serverLog);
    auto ringView = mapReadyRing (names.ringName());
    ASSERT_NE (ringView, nullptr) << readFile (serverLog) << readFile (jackLog);
    auto& ring = *ringView->as<zv::ring::AudioShmRing>();

    // Wait until the ports exist and audio cycles arrive steadily.
    ReadBlock b;
    // These warm-up blocks are counted and thrown away. At 256 frames and 44100 Hz a period lasts
    // about 5.8 ms, so 20 of them take roughly 116 ms.
    int arrived = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (arrived < 20 && std::chrono::steady_clock::now() < deadline)
    {
        if (readNextBlock (ring, b))
            ++arrived;
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    ASSERT_EQ (arrived, 20) << readFile (serverLog);

    // Started only now, because the player connects to ports by this prefix and they must already
    // exist.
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
    // JACK goes on running periods: a few more blocks after the player's end mean everything
    // it played has passed through (the deadline only ends a wait for blocks that never come).
    const size_t blocksAtEnd = blocks.size();
    const auto tailDeadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (blocks.size() < blocksAtEnd + 8 && std::chrono::steady_clock::now() < tailDeadline)
    {
        while (readNextBlock (ring, b))
            blocks.push_back (b);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // Sent while jackd is still up, so the exit checked here comes from the signal and not from
    // losing the JACK server.
    server->signal (SIGTERM);
    EXPECT_EQ (server->wait (std::chrono::seconds (30)), 0) << "SIGTERM ends it cleanly\n" << readFile (serverLog);
    EXPECT_NE (readFile (serverLog).find ("stopped (SIGTERM)"), std::string::npos);
    jackd.stop();

    // The warm-up loop consumed the earlier blocks, so numbering is checked from whatever comes
    // first here. If that is 0, the subtraction wraps to the largest uint32_t and the + 1 below
    // wraps back to 0.
    uint32_t previousSequence = blocks.empty() ? 0 : blocks.front().sequence - 1;
    for (const auto& block : blocks)
    {
        // One block per JACK period, or whole periods gathered while this reader was 8 or more
        // blocks behind (a loaded machine).
        ASSERT_EQ (block.frames % kPeriod, 0u) << "whole JACK periods";
        ASSERT_LE (block.frames, zv::ring::kMaxFrames);
        ASSERT_EQ (block.channels, 3u);
        ASSERT_EQ (block.sampleRate, kRate);
        ASSERT_EQ (block.sequence, previousSequence + 1) << "no block lost";
        previousSequence = block.sequence;
        for (uint32_t f = 0; f < block.frames; ++f)
        {
            // Samples are interleaved by three. The map { 1, 0, -1 } puts the right channel in
            // slot 0, the left in slot 1 and silence in slot 2.
            left.push_back (block.samples[f * 3 + 1]);
            right.push_back (block.samples[f * 3]);
            third.push_back (block.samples[f * 3 + 2]);
        }
    }
    // The file arrives whole and in order, from the first period the player played into.
    size_t start = 0;
    // Skips the silence recorded before the player began. Both channels must be zero to be
    // skipped, and the file's first frame must not be silent in both, or `start` would land too
    // late and shift the whole comparison.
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
    // The recording is made of whole periods, so an index into it shows the position within a
    // period: 512 means two silent periods came first, while 500 would mean a start in mid-period.
    EXPECT_EQ (start % kPeriod, 0u) << "the player starts on a period boundary";
}

/** The losses line the audio server wrote last: the xruns in it and in all. */
bool lastXrunReport (const std::string& log, uint64_t& recent, uint64_t& total)
{
    // Searches from the end, because the server may have written several such lines. From "JACK
    // xruns: 3 (12 since start)" it takes recent = 3 and total = 12.
    const auto at = log.rfind ("JACK xruns: ");
    if (at == std::string::npos)
        return false;
    // %llu needs unsigned long long, which need not be the same type as uint64_t, hence the
    // copies. A line that is only partly written yields fewer than two numbers; the function then
    // returns false with the outputs untouched, and a polling caller tries again.
    unsigned long long r = 0, t = 0;
    if (std::sscanf (log.c_str() + at, "JACK xruns: %llu (%llu since start)", &r, &t) != 2)
        return false;
    recent = r;
    total = t;
    return true;
}

TEST_F (AudioServerProcess, JackXrunsAreCountedAndReportedWhileItRunsAndAtTheEnd)
{
    constexpr uint32_t kRate = 48000, kPeriod = 256;
    const std::string serverLog = tempPath ("server.log"), jackLog = tempPath ("jackd.log");
    files = { serverLog, jackLog };
    const std::string serverName = "zvtest" + names.suffix();
    const std::vector<std::string> env { suffixVariable(), "JACK_DEFAULT_SERVER=" + serverName, "JACK_NO_AUDIO_RESERVATION=1",
                                         "JACK_NO_START_SERVER=1" };
    JackServer jackd (serverName, kRate, kPeriod, env, jackLog);
    ASSERT_TRUE (jackd.waitUntilUp()) << readFile (jackLog);
    Child server ({ kServer, "--jack" }, env, serverLog);
    const auto startBy = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    // The audio server must be a JACK client before the overruns begin. Otherwise it would miss
    // some of them, and its total could stay below the number the slow client saw.
    while (readFile (serverLog).find ("JACK client \"Zelvorin\" at") == std::string::npos && std::chrono::steady_clock::now() < startBy)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    ASSERT_NE (readFile (serverLog).find ("JACK client \"Zelvorin\" at"), std::string::npos) << readFile (serverLog);

    // A client that overruns every tenth period by four periods: the server reports each as an
    // xrun to every client, this one and the audio server alike.
    struct Slow
    {
        // Atomic because JACK's threads update the counters while the test thread reads them. The
        // callbacks hold the address of `slow`, so it has to outlive the open client.
        std::atomic<uint64_t> cycles { 0 }, xruns { 0 };
    } slow;
    jack_client_t* client = jackd.open ("slow");
    ASSERT_NE (client, nullptr);
    jack_set_process_callback (client, [] (jack_nframes_t, void* arg) {
        // fetch_add returns the value before the increment, so the cycles that sleep are those
        // numbered 9, 19, 29 and so on.
        if (static_cast<Slow*> (arg)->cycles.fetch_add (1) % 10 == 9)
            std::this_thread::sleep_for (std::chrono::microseconds (4 * 1000000 * kPeriod / kRate));
        return 0;
    }, &slow);
    jack_set_xrun_callback (client, [] (void* arg) {
        static_cast<Slow*> (arg)->xruns.fetch_add (1);
        return 0;
    }, &slow);
    ASSERT_EQ (jack_activate (client), 0);
    const auto xrunsBy = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (slow.xruns.load() < 5 && std::chrono::steady_clock::now() < xrunsBy)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    // Deactivated and closed before the count is read, so `seen` is final and no later xrun of
    // this client can raise it.
    jack_deactivate (client);
    jack_client_close (client);
    const uint64_t seen = slow.xruns.load();
    ASSERT_GE (seen, 5u) << readFile (jackLog);

    // Within a second or so, a line with them, while it runs.
    uint64_t recent = 0, total = 0;
    const auto reportBy = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    // Waits for the running total, not for `recent`: the overruns may be spread over several
    // report lines, each of which gives only its own share as recent.
    while (! (lastXrunReport (readFile (serverLog), recent, total) && total >= seen) && std::chrono::steady_clock::now() < reportBy)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    // The log is read again here and may have gained a newer line since the loop ended, so the
    // checks below use lower bounds and not exact counts.
    ASSERT_TRUE (lastXrunReport (readFile (serverLog), recent, total)) << readFile (serverLog);
    EXPECT_GE (total, seen) << readFile (serverLog);
    EXPECT_GE (recent, 1u);

    // And the total at the end, with the stop.
    server.signal (SIGTERM);
    EXPECT_EQ (server.wait (std::chrono::seconds (30)), 0) << readFile (serverLog);
    const std::string log = readFile (serverLog);
    uint64_t lastRecent = 0, lastTotal = 0;
    ASSERT_TRUE (lastXrunReport (log, lastRecent, lastTotal)) << log;
    // The total covers the whole run, so the last line may repeat or exceed the earlier figure but
    // never fall below it.
    EXPECT_GE (lastTotal, total) << log;
    EXPECT_GT (log.rfind ("stopped (SIGTERM)"), log.rfind ("JACK xruns: ")) << log;
}
#endif
