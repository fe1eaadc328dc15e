// Another local user against the system-wide path. The audio server plays a -20 dBFS stereo
// sine (-20.0 LUFS, -20.0 dBTP) into the driver in real time, the capture engine meters the
// ring and a client receives its loudness packets. The user "nobody" squats the usual names of
// the ring and the configuration block before anything starts, puts a link at the sentinel's
// path, and then, while the path runs, truncates, fills with junk, replaces and links every
// object of the path it can name in /dev/shm and /tmp. Nothing of that may stop the audio
// server, the engine or the metering.
#include "CaptureTestSupport.h"
#include "link/JsonText.h"
#include "shared/ObjectNames.h"
#include "tests/driver/DriverTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::capturetest
{
namespace
{
const std::string engineProgram = CAPTURE_ENGINE_EXECUTABLE;
const std::string probeProgram = METER_PROBE_EXECUTABLE;
const std::string serverProgram = ZELVORIN_AUDIO_SERVER_EXECUTABLE;

void writeSineWav (const std::string& path, double seconds)
{
    constexpr uint32_t rate = 48000;
    const auto frames = static_cast<uint32_t> (seconds * rate);
    std::vector<float> samples (size_t { frames } * 2);
    for (uint32_t f = 0; f < frames; ++f)
        samples[2 * f] = samples[2 * f + 1] = static_cast<float> (0.1 * std::sin (2.0 * M_PI * 1000.0 * f / rate));
    drivertest::writeFloatWav (path, rate, 2, samples);
}

/** Runs a shell command as nobody; its failures (permission denied) are the point. */
void asNobody (const std::string& command)
{
    const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "' >/dev/null 2>&1";
    (void) std::system (line.c_str());
}

struct Loudness
{
    double tMs, shortTerm, integrated;
};

std::vector<Loudness> loudnessOf (const ChildProcess& probe)
{
    std::vector<Loudness> result;
    for (const auto& line : probe.lines())
        if (line.text.find ("\"type\":\"loudness\"") != std::string::npos)
            result.push_back ({ link::readJsonNumber (line.text, "t_ms").value_or (-1.0),
                                link::readJsonNumber (line.text, "short_term").value_or (-1000.0),
                                link::readJsonNumber (line.text, "integrated").value_or (-1000.0) });
    return result;
}
} // namespace

TEST (SecondUser, CannotStopTheAudioServerTheEngineOrTheMetering)
{
    if (::geteuid() != 0 || ::getpwuid (65534) == nullptr || std::system ("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root, the user nobody and setpriv";

    const std::string suffix = "_second_user_" + std::to_string (::getpid());
    const std::string env = std::string (names::kTestSuffixVariable) + "=" + suffix;
    ScratchHome home;
    const std::string wav = home.path() + "/sine.wav";
    writeSineWav (wav, 40.0);

    // Before anything starts: the usual names are nobody's (junk of the wrong size, a block cut
    // to nothing), and the sentinel's path is a link to a file of ours.
    const std::string ring = "/dev/shm/zelvorin_audio" + suffix, config = "/dev/shm/zelvorin_config" + suffix;
    const std::string sentinel = "/tmp/zelvorin_driver_active" + suffix, precious = home.path() + "/precious";
    { std::FILE* f = std::fopen (precious.c_str(), "w"); std::fputs ("keep", f); std::fclose (f); }
    ::chmod (home.path().c_str(), 0755);
    asNobody ("head -c 4096 /dev/urandom > " + ring + "; chmod 666 " + ring + "; : > " + config + "; chmod 666 " + config
              + "; ln -s " + precious + " " + sentinel);
    struct stat squat {};
    ASSERT_EQ (::lstat (ring.c_str(), &squat), 0);
    ASSERT_EQ (squat.st_uid, 65534u);

    ChildProcess server, engine, probe;
    ASSERT_TRUE (server.start (serverProgram, { "--input", wav, "--speed", "1" }, { env }));
    // With its trace: a pause shows what the engine did with the ring meanwhile.
    ASSERT_TRUE (engine.start (engineProgram, { "--format", "2", "--trace" }, { env, "HOME=" + home.path() }));
    ASSERT_GE (engine.waitForLine ("status: Waiting for client...", 10000), 0) << engine.allText();
    ASSERT_TRUE (probe.start (probeProgram, { "--port", "5000", "--data-port", "6000" }));

    // Metering first: a loudness packet that reads the sine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (15);
    auto metering = [&] {
        for (const auto& l : loudnessOf (probe))
            if (std::fabs (l.shortTerm + 20.0) < 0.3)
                return true;
        return false;
    };
    while (! metering() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    ASSERT_TRUE (metering()) << engine.allText() << server.allText();
    const size_t attacksFrom = loudnessOf (probe).size() - 1;

    // The attacks, as nobody, on everything of the path in /dev/shm and /tmp, a few rounds.
    const std::string everything = "/dev/shm/zelvorin_* /dev/shm/sem.zelvorin_* /tmp/zelvorin_*";
    for (int round = 0; round < 3; ++round)
        asNobody ("for f in " + everything + "; do truncate -s 0 \"$f\"; head -c 65536 /dev/urandom | dd of=\"$f\" conv=notrunc; "
                  "rm -f \"$f\"; ln -sf /dev/zero \"$f\"; head -c 100 /dev/urandom > \"$f\"; done");
    // Replacing the usual name with an object of the ring's size, as a squatter would.
    asNobody ("truncate -s 33555520 " + ring + "; chmod 666 " + ring);

    // Metering goes on: eight more loudness packets (2 s) after the last attack.
    const size_t attacksUntil = loudnessOf (probe).size();
    const auto more = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (loudnessOf (probe).size() < attacksUntil + 8 && std::chrono::steady_clock::now() < more)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    probe.signal (SIGTERM);
    probe.waitForExit();
    const auto packets = loudnessOf (probe);
    ASSERT_GE (packets.size(), attacksUntil + 8) << engine.allText() << server.allText();

    // The engine kept the ring it mapped at the start: an attack that made it take another one
    // would have cost audio. Packets came on (every 0.25 s) through the
    // attacks: a pause of seconds would be an engine blocked on something nobody planted; a
    // shorter one is a busy machine's scheduling, as the probe's stamps cannot tell them apart.
    const std::string trace = engine.allText();
    EXPECT_EQ (trace.find ("audio ring mapped again"), std::string::npos) << trace;
    bool paused = false;
    for (size_t i = attacksFrom + 1; i < packets.size(); ++i)
        if (packets[i].tMs - packets[i - 1].tMs >= 5000.0)
        {
            ADD_FAILURE() << "loudness packets paused for " << packets[i].tMs - packets[i - 1].tMs << " ms at " << packets[i].tMs
                          << " ms of the probe" << (paused ? "" : "\n" + trace);
            paused = true;
        }
    EXPECT_NEAR (packets.back().shortTerm, -20.0, 0.3);
    EXPECT_NEAR (packets.back().integrated, -20.0, 0.3);

    // Both programs ran on and stop in order (the audio server may have finished its file by
    // now; it must not have died).
    const int serverStatus = server.waitForExit (0.0);
    EXPECT_TRUE (serverStatus < 0 || serverStatus == 0) << "the audio server ended with " << serverStatus << "\n" << server.allText();
    engine.signal (SIGTERM);
    EXPECT_EQ (engine.waitForExit(), 0) << engine.allText();
    server.signal (SIGTERM);
    server.waitForExit();

    // What nobody planted is still nobody's, and the link's target was never written.
    EXPECT_EQ (::lstat (ring.c_str(), &squat), 0);
    EXPECT_EQ (squat.st_uid, 65534u);
    std::FILE* f = std::fopen (precious.c_str(), "r");
    char text[8] {};
    ASSERT_NE (f, nullptr);
    EXPECT_EQ (std::fread (text, 1, sizeof text, f), 4u);
    std::fclose (f);
    EXPECT_STREQ (text, "keep");
    ::unlink (sentinel.c_str());
    ::unlink (ring.c_str());
    ::unlink (config.c_str());
}
} // namespace zv::capturetest
