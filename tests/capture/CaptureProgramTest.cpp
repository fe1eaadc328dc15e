// zelvorin-capture-engine as a program, seen from outside: its trace of start and stop, the ring
// found after it appears, the meters prepared again when the blocks change, and the packets that
// meter-probe receives by UDP and from the shared-memory rings. The audio ring is written by
// this test the way the virtual device writes it, in real time.
#include "CaptureTestSupport.h"

#include "link/JsonText.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace zv::capturetest
{
namespace
{
const std::string engineProgram = CAPTURE_ENGINE_EXECUTABLE;
const std::string probeProgram = METER_PROBE_EXECUTABLE;

double msBetween (Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli> (b - a).count();
}

bool objectExists (const std::string& name)
{
    const int fd = ::shm_open (name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close (fd);
    return true;
}

/** Writes blocks of 512 frames into the ring at the pace of the wall clock (a 1 kHz sine on
    every channel), with the channel count and rate that the test sets meanwhile. */
class RealTimeProducer
{
public:
    explicit RealTimeProducer (TestRing& r) : ring (r) {}
    ~RealTimeProducer() { stop(); }

    void start()
    {
        running = true;
        thread = std::thread ([this] { run(); });
    }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    /** The format of the blocks from now on: both at once, as a driver changes them, so that no
        block has the new channel count at the old rate. */
    void setFormat (uint32_t channels, uint32_t rate) { format = (uint64_t { channels } << 32) | rate; }

    std::atomic<uint64_t> dropped { 0 };

private:
    void run()
    {
        const auto begin = Clock::now();
        double produced = 0.0;   // seconds of audio
        int64_t n = 0;
        while (running)
        {
            const double elapsed = std::chrono::duration<double> (Clock::now() - begin).count();
            while (produced < elapsed)
            {
                const uint64_t packed = format;
                const auto c = static_cast<uint32_t> (packed >> 32), r = static_cast<uint32_t> (packed);
                if (! ring.produce (512, c, r, [&] (int f, int) {
                        return static_cast<float> (0.25 * std::sin (2.0 * M_PI * 1000.0 * static_cast<double> (n + f) / r));
                    }))
                    ++dropped;
                n += 512;
                produced += 512.0 / r;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    TestRing& ring;
    std::atomic<uint64_t> format { (uint64_t { 2 } << 32) | 48000 };
    std::atomic<bool> running { false };
    std::thread thread;
};

class ProgramFixture : public ::testing::Test
{
protected:
    std::vector<std::string> traceOf (const ChildProcess& process)
    {
        std::vector<std::string> steps;
        for (const auto& line : process.lines())
            if (line.text.rfind ("trace: ", 0) == 0 && line.text.find ("meters prepared") == std::string::npos)
                steps.push_back (line.text.substr (7));
            else if (line.text.rfind ("status: ", 0) == 0)
                steps.push_back (line.text);
        return steps;
    }

    ScratchHome home;
    TestRing ring { "_program_" + std::to_string (::getpid()) };
};

TEST_F (ProgramFixture, StartsAndStopsInTheOrderOfItsParts)
{
    ASSERT_TRUE (ring.create());
    ChildProcess engine;
    ASSERT_TRUE (engine.start (engineProgram, { "--trace" }));
    ASSERT_GE (engine.waitForLine ("status: Waiting for client...", 10000), 0) << engine.allText();
    EXPECT_TRUE (objectExists ("/zelvorin_data_5000"));
    const auto beaconFile = home.path() + "/Library/Preferences/Halvexon/zelvorin_beacon_5000.json";
    EXPECT_EQ (juce::File (beaconFile).loadFileAsString().toStdString(),
               R"({"type":"announce","device":"ZelvorinCapture","ip":"127.0.0.1","port":5000,"shmem":true})");

    engine.signal (SIGTERM);
    ASSERT_EQ (engine.waitForExit(), 0) << engine.allText();

    const std::vector<std::string> expected {
        "meters created", "audio ring mapped", "capture thread started", "timers created", "registration listener started",
        "control listener started", "beacon started", "status posted", "status: Waiting for client...",
        // stop
        "running cleared", "timers invalidated", "sockets closed", "beacon stopped", "capture thread left",
        "audio ring unmapped", "meters destroyed", "transport closed", "stopped", "status: Stopped",
    };
    EXPECT_EQ (traceOf (engine), expected) << engine.allText();
    EXPECT_FALSE (objectExists ("/zelvorin_data_5000")) << "the transport's objects are removed";
    EXPECT_FALSE (objectExists ("/zelvorin_ctrl_5000"));
    EXPECT_TRUE (objectExists (ring.name())) << "the ring is the device's: never removed";
    EXPECT_FALSE (juce::File (beaconFile).exists()) << "the beacon file is removed at stop";
}

TEST_F (ProgramFixture, FindsTheRingWithinTwoSecondsOfItsAppearing)
{
    ChildProcess engine;
    ASSERT_TRUE (engine.start (engineProgram, { "--trace" }));
    ASSERT_GE (engine.waitForLine ("status: Waiting for client...", 10000), 0) << engine.allText();
    // Two looks have failed before the ring is made.
    const int firstLook = engine.waitForLine ("audio ring retry scheduled", 30000);
    ASSERT_GE (firstLook, 0) << engine.allText();
    ASSERT_GE (engine.waitForLine ("audio ring retry scheduled", 30000, static_cast<size_t> (firstLook) + 1), 0) << engine.allText();

    const auto created = Clock::now();
    ASSERT_TRUE (ring.create());
    const int found = engine.waitForLine ("audio ring mapped", 8000);
    ASSERT_GE (found, 0) << engine.allText();
    const auto lines = engine.lines();

    // The engine looks every 2 s and finds the ring at its next look: at most one failed look
    // (one already under way when the ring was made) comes after the ring's creation, however
    // late a busy machine runs the looks. They never come sooner than 2 s apart (seen through
    // the lines' arrival, less the reader's own lag).
    std::vector<Clock::time_point> looks;
    int looksAfterCreation = 0;
    for (size_t i = 0; i < static_cast<size_t> (found); ++i)
        if (lines[i].text.find ("audio ring retry scheduled") != std::string::npos)
        {
            looks.push_back (lines[i].at);
            looksAfterCreation += lines[i].at > created ? 1 : 0;
        }
    EXPECT_LE (looksAfterCreation, 1);
    ASSERT_GE (looks.size(), 2u);
    for (size_t i = 1; i < looks.size(); ++i)
        EXPECT_GE (msBetween (looks[i - 1], looks[i]), 2000.0 - 400.0);

    engine.signal (SIGTERM);
    EXPECT_EQ (engine.waitForExit(), 0);
}

TEST_F (ProgramFixture, PreparesTheMetersAgainWhenRateOrChannelCountChanges)
{
    ASSERT_TRUE (ring.create());
    ChildProcess engine;
    ASSERT_TRUE (engine.start (engineProgram, { "--trace" }));
    RealTimeProducer producer (ring);
    producer.start();

    struct Step
    {
        uint32_t channels, rate;
        const char* line;
    };
    const Step steps[] = {
        { 2, 48000, "meters prepared: 2 channels, 2 metered, 48000 Hz" },
        { 2, 96000, "meters prepared: 2 channels, 2 metered, 96000 Hz" },
        { 16, 96000, "meters prepared: 16 channels, 12 metered, 96000 Hz" },   // 7.1.4 meters 12
        { 6, 44100, "meters prepared: 6 channels, 6 metered, 44100 Hz" },
    };
    size_t from = 0;
    for (const auto& step : steps)
    {
        producer.setFormat (step.channels, step.rate);
        const int at = engine.waitForLine (step.line, 30000, from);
        ASSERT_GE (at, 0) << step.line << "\n" << engine.allText();
        from = static_cast<size_t> (at) + 1;
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }
    producer.stop();
    int preparations = 0;
    for (const auto& line : engine.lines())
        preparations += line.text.find ("meters prepared") != std::string::npos ? 1 : 0;
    EXPECT_EQ (preparations, 4) << "only the changes prepare";
    engine.signal (SIGTERM);
    EXPECT_EQ (engine.waitForExit(), 0);
}

/** The counts of meter-probe's summary line ("by_type"). */
struct ProbeSummary
{
    std::string line;
    long count (const std::string& kind) const
    {
        const auto value = link::readJsonInt (line, kind, link::IntRule::leading);
        return value ? static_cast<long> (*value) : 0;
    }
    double number (const std::string& key) const { return link::readJsonNumber (line, key).value_or (-1.0); }
};

ProbeSummary summaryOf (const ChildProcess& probe)
{
    for (const auto& line : probe.lines())
        if (line.text.find ("\"event\":\"summary\"") != std::string::npos)
            return { line.text };
    return {};
}

TEST_F (ProgramFixture, PacketsReachTheClientAtTheirRatesByUdpAndSharedMemory)
{
    ASSERT_TRUE (ring.create());
    ChildProcess engine;
    ASSERT_TRUE (engine.start (engineProgram, { "--connect", "127.0.0.1:6000", "--spectrum", "--goniometer" }));
    ASSERT_GE (engine.waitForLine ("Connected by hand", 10000), 0) << engine.allText();
    RealTimeProducer producer (ring);
    producer.start();
    // The engine sends once it meters: wait until its data ring carries level packets (a
    // busy machine may take seconds), then listen for 4 s.
    const auto deadline = Clock::now() + std::chrono::seconds (60);
    for (bool sending = false; ! sending;)
    {
        ASSERT_LT (Clock::now(), deadline) << engine.allText();
        ChildProcess look;
        ASSERT_TRUE (look.start (probeProgram, { "--no-register", "--shm", "--port", "5000", "--duration", "0.5", "--quiet" }));
        ASSERT_EQ (look.waitForExit (30000), 0) << look.allText();
        sending = summaryOf (look).count ("shm_meter_pair") > 0;
    }

    // One client listens on the data port, the other reads the rings of port 5000.
    ChildProcess probe, local;
    ASSERT_TRUE (probe.start (probeProgram, { "--no-register", "--data-port", "6000", "--duration", "4", "--quiet" }));
    ASSERT_TRUE (local.start (probeProgram, { "--no-register", "--shm", "--port", "5000", "--duration", "4", "--quiet" }));
    ASSERT_EQ (probe.waitForExit (20000), 0) << probe.allText();
    ASSERT_EQ (local.waitForExit (20000), 0) << local.allText();
    producer.stop();
    engine.signal (SIGTERM);
    EXPECT_EQ (engine.waitForExit(), 0);

    const auto summary = summaryOf (probe);
    const auto shm = summaryOf (local);
    ASSERT_FALSE (summary.line.empty()) << probe.allText();
    ASSERT_FALSE (shm.line.empty()) << local.allText();
    SCOPED_TRACE (summary.line + "\n" + shm.line);
    // Every kind of packet reaches both clients. How many ticks the engine's timers get in 4 s
    // is up to the machine (a tick that finds the main thread busy is dropped, not queued; and a
    // producer on a busy machine drops blocks): what the engine itself fixes is checked. Its
    // level ticks never come sooner than 1/30 s apart (the probe's receive stamps, less a fifth
    // for the receiving side's own lag).
    EXPECT_GE (summary.count ("meter_pair"), 2);
    EXPECT_GE (summary.number ("mean_tick_ms"), 0.8 * 1000.0 / 30.0);
    EXPECT_GE (summary.count ("goniometer"), 1);
    EXPECT_GE (summary.count ("loudness"), 1);
    EXPECT_GE (summary.count ("spectrum"), 4);
    // The same packets through the data ring.
    EXPECT_GE (shm.count ("shm_meter_pair"), 2);
    EXPECT_GE (shm.count ("shm_goniometer"), 1);
    EXPECT_GE (shm.count ("shm_loudness"), 1);
    EXPECT_GE (shm.count ("shm_spectrum"), 4);

    const int opened = local.waitForLine ("\"event\":\"shm_open\"", 0);
    ASSERT_GE (opened, 0);
    const auto text = local.lines()[static_cast<size_t> (opened)].text;
    EXPECT_NE (text.find ("\"name\":\"ZelvorinCapture\""), std::string::npos) << text;
    EXPECT_NE (text.find ("\"trailer_port\":5000"), std::string::npos) << text;
    EXPECT_NE (text.find ("\"layout\":12"), std::string::npos) << text;
    EXPECT_NE (text.find ("\"host_profile\":0"), std::string::npos) << text;
}
} // namespace
} // namespace zv::capturetest
