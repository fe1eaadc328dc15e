// Parameters a host sets reach the meter under either plug-in format: the built bundle is played
// by the host stand-in, and the meter's shared-memory data ring is read from outside while it
// plays. Transmit Timecode set by the host sends timecode packets; Latency Adjust set by the host
// delays the audio and is reported as the plug-in's latency (an LV2 host sets its parameters
// only from the first block on, on the audio thread).
#include "NetworkHarness.h"

#include "ShmemClient.h"
#include "link/Announce.h"
#include "link/BeaconFile.h"
#include "link/PacketDecoder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

extern char** environ;

namespace zv::nettest
{
namespace
{
struct HostResult
{
    int status = -1;
    std::string output;
    // The timecode packets each meter wrote into its data ring, in order.
    std::map<int, std::vector<std::vector<uint8_t>>> timecodePacketsByPort;
};

/** Runs the host stand-in; while it runs, reads the data ring of every meter that announced a
    shared-memory transport in a beacon file. */
HostResult runHostReadingRings (const std::vector<std::string>& arguments, const TemporaryHome& home)
{
    HostResult result;
    const auto outputFile = home.folder().getChildFile ("host-output.txt");
    std::vector<std::string> argvStrings { HALVEXON_HOST_EXECUTABLE };
    argvStrings.insert (argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, outputFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);
    pid_t pid = 0;
    const bool spawned = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy (&actions);
    if (! spawned)
        return result;

    std::map<int, std::unique_ptr<probe::ShmemClient>> rings;
    int status = 0;
    for (;;)
    {
        const auto done = waitpid (pid, &status, WNOHANG);
        for (const auto& file : link::findBeaconFiles (link::beaconFolder (home.folder())))
        {
            link::AnnounceInfo info;
            if (! link::parseAnnounceMessage (file.loadFileAsString().toStdString(), info) || ! info.shmem || rings.count (info.port) > 0)
                continue;
            auto ring = std::make_unique<probe::ShmemClient>();
            std::string error;
            if (ring->open (info.port, error))
                rings[info.port] = std::move (ring);
        }
        for (auto& [port, ring] : rings)
            for (const auto& packet : ring->takePackets())
                if (! packet.empty() && packet[0] == proto::kTimecodeType)
                    result.timecodePacketsByPort[port].push_back (packet);
        if (done == pid)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    result.status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    result.output = outputFile.loadFileAsString().toStdString();
    return result;
}

/** The delay (0..maxLag frames) that best explains the end of the output as the host's tone. */
int delayOfTone (const juce::File& wav, double frequency, double peakDbfs, int maxLag)
{
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.createInputStream().release(), true));
    if (reader == nullptr)
        return -1;
    const auto length = static_cast<int> (reader->lengthInSamples);
    juce::AudioBuffer<float> audio (static_cast<int> (reader->numChannels), length);
    reader->read (&audio, 0, length, 0, true, true);

    const double amplitude = std::pow (10.0, peakDbfs / 20.0);
    const double radians = 6.283185307179586 * frequency / reader->sampleRate;
    int best = -1;
    double bestError = 1.0e30;
    for (int lag = 0; lag <= maxLag; ++lag)
    {
        double error = 0.0;
        for (int n = length - 24000; n < length; ++n)
        {
            const double d = static_cast<double> (audio.getSample (0, n)) - amplitude * std::sin (radians * static_cast<double> (n - lag));
            error += d * d;
        }
        if (error < bestError)
        {
            bestError = error;
            best = lag;
        }
    }
    return best;
}

class HostParameters : public ::testing::TestWithParam<const char*>
{
};

TEST_P (HostParameters, TimecodeAndLatencySetByTheHostTakeEffect)
{
    REQUIRE_ISOLATED_NETWORK();
    TemporaryHome home;
    const auto wav = home.folder().getChildFile ("out.wav");

    const auto result = runHostReadingRings ({ "--format", GetParam(), "--tone", "997:-20:3", "--speed", "1",
                                               "--param", "timecodeEnabled=on", "--param", "latencyCompensation=10",
                                               "--output", wav.getFullPathName().toStdString() },
                                             home);
    ASSERT_EQ (result.status, 0) << result.output;

    // The timecode follows the host's transport: read from the packets' own stamps, it never
    // goes back, moves on while the 3 s programme plays and stays within it. How many packets a
    // second the message thread's timer manages is the machine's business, not this test's.
    ASSERT_FALSE (result.timecodePacketsByPort.empty()) << result.output;
    for (const auto& [port, packets] : result.timecodePacketsByPort)
    {
        SCOPED_TRACE (port);
        std::vector<int> stamps;   // frames from zero, in the packet's own frame count
        for (const auto& bytes : packets)
        {
            const auto decoded = link::decodePacket (bytes.data(), bytes.size());
            ASSERT_EQ (decoded.kind, link::PacketKind::timecode) << (decoded.error != nullptr ? decoded.error : "");
            const auto& t = decoded.timecode;
            EXPECT_EQ (t.hours, 0);
            EXPECT_EQ (t.minutes, 0);
            EXPECT_LE (t.seconds, 3);
            EXPECT_LT (t.frames, 31);
            stamps.push_back (t.seconds * 128 + t.frames);
        }
        EXPECT_TRUE (std::is_sorted (stamps.begin(), stamps.end())) << "the timecode never goes back";
        EXPECT_GT (stamps.back(), stamps.front()) << "the timecode moves while the host plays";
    }

    EXPECT_NE (result.output.find ("latency: 480 samples"), std::string::npos) << result.output;
    EXPECT_EQ (delayOfTone (wav, 997.0, -20.0, 1000), 480);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostParameters, ::testing::Values ("vst3", "lv2"),
                          [] (const auto& format) { return std::string (format.param); });
} // namespace
} // namespace zv::nettest
