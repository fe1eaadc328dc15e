// zelvorin-capture-engine with clients, seen from outside: meter-probe registers, steers the
// engine and receives acknowledgements, the settings sync, the announce and the beacon file;
// strangers on 127.0.0.2 are ignored and their flood does not cost the client its registration;
// MIDI timecode written into the engine's injection pipe reaches the timecode and loudness
// packets.
#include "CaptureTestSupport.h"

#include "link/JsonText.h"
#include "link/Registration.h"
#include "platform/net/UdpSocket.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zv::capturetest
{
namespace
{
const std::string engineProgram = CAPTURE_ENGINE_EXECUTABLE;
const std::string probeProgram = METER_PROBE_EXECUTABLE;

struct ProbeLine
{
    double tMs = 0.0;
    std::string text;
};

/** meter-probe's JSON lines with their own time stamps. */
/** Waits until a UDP socket of this network namespace is bound to the port (a child that must
    hold it before the next one starts). */
bool waitForUdpPort (int port)
{
    char wanted[16];
    std::snprintf (wanted, sizeof (wanted), ":%04X ", port);
    const auto deadline = Clock::now() + std::chrono::seconds (20);
    while (Clock::now() < deadline)
    {
        const auto table = juce::File ("/proc/net/udp").loadFileAsString() + juce::File ("/proc/net/udp6").loadFileAsString();
        juce::StringArray rows;
        rows.addLines (table);
        for (const auto& row : rows)
        {
            // "  sl  local_address rem_address ...": the local address is the second field.
            const auto fields = juce::StringArray::fromTokens (row.trim(), " ", "");
            if (fields.size() > 1 && (fields[1] + " ").contains (wanted))
                return true;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return false;
}

std::vector<ProbeLine> probeLines (const ChildProcess& probe)
{
    std::vector<ProbeLine> result;
    for (const auto& line : probe.lines())
        if (line.text.rfind ("{\"t_ms\":", 0) == 0)
            result.push_back ({ link::readJsonNumber (line.text, "t_ms").value_or (-1.0), line.text });
    return result;
}

std::vector<ProbeLine> acksOf (const std::vector<ProbeLine>& lines)
{
    std::vector<ProbeLine> acks;
    for (const auto& line : lines)
        if (line.text.find ("\"type\":\"ack\"") != std::string::npos)
            acks.push_back ({ line.tMs, juce::JSON::parse (juce::String (line.text))["text"].toString().toStdString() });
    return acks;
}

/** The acknowledgement's text (acksOf has taken it out of meter-probe's line already). */
const std::string& unescape (const std::string& text)
{
    return text;
}

double timeOf (const std::vector<ProbeLine>& lines, const std::string& event)
{
    for (const auto& line : lines)
        if (line.text.find ("\"event\":\"" + event + "\"") != std::string::npos)
            return line.tMs;
    return -1.0;
}

class ClientFixture : public ::testing::Test
{
protected:
    void startEngine (std::vector<std::string> extra = {})
    {
        ASSERT_TRUE (ring.create());
        extra.insert (extra.begin(), "--trace");
        ASSERT_TRUE (engine.start (engineProgram, extra));
        ASSERT_GE (engine.waitForLine ("status: Waiting for client...", 10000), 0) << engine.allText();
    }

    void TearDown() override
    {
        engine.signal (SIGTERM);
        engine.waitForExit();
    }

    ScratchHome home;
    TestRing ring { "_client_" + std::to_string (::getpid()) };
    ChildProcess engine;
};

const std::vector<std::string> syncTypes { "loudness_ack", "loudness_gating_mode_ack", "dialogue_anchor_ack", "timecode_ack",
                                           "leq_ack", "leq_mode_ack", "spectrum_channel_ack", "goniometer_pair_ack" };

TEST_F (ClientFixture, RegistrationIsFollowedByThreeSettingsSyncsAtHalfASecond)
{
    startEngine();
    ChildProcess probe;
    // Listening well past the third sync (0.66 s after the registration), however late a busy
    // machine runs the engine's timers; nothing more comes.
    ASSERT_TRUE (probe.start (probeProgram, { "--port", "5000", "--data-port", "6000", "--duration", "4" }));
    ASSERT_EQ (probe.waitForExit (15000), 0) << probe.allText();

    const auto lines = probeLines (probe);
    const double registered = timeOf (lines, "register_sent");
    ASSERT_GE (registered, 0.0);
    const auto acks = acksOf (lines);
    ASSERT_EQ (acks.size(), 24u) << probe.allText();

    std::vector<double> bursts;
    for (size_t b = 0; b < 3; ++b)
    {
        for (size_t k = 0; k < 8; ++k)
            EXPECT_EQ (link::readJsonString (unescape (acks[b * 8 + k].text), "type").value_or (""), syncTypes[k]) << b;
        bursts.push_back (acks[b * 8].tMs - registered);
    }
    EXPECT_EQ (unescape (acks[0].text), R"({"type":"loudness_ack","enabled":true})");
    EXPECT_EQ (unescape (acks[6].text), R"({"type":"spectrum_channel_ack","channel":0})");
    std::printf ("settings syncs at %.0f, %.0f and %.0f ms after the registration\n", bursts[0], bursts[1], bursts[2]);
    // 0.5, 0.58 and 0.66 s after the registration: never sooner (the probe's clock, less its
    // own lag); a busy machine only makes them later, and may send two that are both due at once.
    EXPECT_GE (bursts[0], 500.0 - 50.0);
    EXPECT_GE (bursts[1], 580.0 - 50.0);
    EXPECT_GE (bursts[2], 660.0 - 50.0);

    // Each burst ends with a loudness packet (besides the 4 Hz ones).
    int withBurst = 0;
    for (size_t b = 0; b < 3; ++b)
        for (const auto& line : lines)
            if (line.text.find ("\"type\":\"loudness\"") != std::string::npos && std::abs (line.tMs - acks[b * 8 + 7].tMs) <= 15.0)
            {
                ++withBurst;
                break;
            }
    EXPECT_EQ (withBurst, 3);
    EXPECT_GE (engine.waitForLine ("Registered: meter-probe @ 127.0.0.1:6000  ctrl:6001", 0), 0) << engine.allText();
}

TEST_F (ClientFixture, ControlMessagesAreAnsweredWithTheValuesTheEngineTook)
{
    startEngine();
    struct Case
    {
        const char* command;
        std::vector<const char*> acks;
    };
    const std::vector<Case> cases {
        { R"({"type":"loudness_gating_mode","mode":7})", { R"({"type":"loudness_gating_mode_ack","mode":2})" } },
        { R"({"type":"loudness_gating_mode","mode":-1})", { R"({"type":"loudness_gating_mode_ack","mode":0})" } },
        { R"({"type":"loudness","enabled":false})", { R"({"type":"loudness_ack","enabled":false})" } },
        { R"({"type":"loudness"})", { R"({"type":"loudness_ack","enabled":true})" } },
        { R"({"type":"leq_mode","mode":9})", { R"({"type":"leq_mode_ack","mode":2})" } },
        { R"({"type":"leq","enabled":true})", { R"({"type":"leq_ack","enabled":true})" } },
        { R"({"type":"spectrum_channel"})", { R"({"type":"spectrum_channel_ack","channel":2})" } },
        { R"({"type":"histo_target"})", { R"({"type":"histo_target_ack","index":5})", R"({"type":"histo_zone_ack","zone":2})" } },
        { R"({"type":"histo_zone","zone":9})", { R"({"type":"histo_target_ack","index":5})", R"({"type":"histo_zone_ack","zone":3})" } },
        { R"({"type":"goniometer_pair","pair":31})", {} },
        { R"({"type":"goniometer_pair","pair":30})", { R"({"type":"goniometer_pair_ack","pair":30})" } },
        { R"({"type":"gonio_enabled","enabled":true})", { R"({"type":"gonio_enabled_ack","enabled":true})" } },
        { R"({"type":"spectrum_enabled","enabled":true})", { R"({"type":"spectrum_enabled_ack","enabled":true})" } },
        { R"({"type":"dial_anchor","enabled":false})", { R"({"type":"dialogue_anchor_ack","enabled":false})" } },
        { R"({"type":"timecode","enabled":true})", { R"({"type":"timecode_ack","enabled":true})" } },
        { R"({"type":"loudness_reset"})", { R"({"type":"loudness_reset_ack"})" } },
        { R"({"type":"sync_settings"})",
          { R"({"type":"loudness_ack","enabled":true})", R"({"type":"loudness_gating_mode_ack","mode":0})",
            R"({"type":"dialogue_anchor_ack","enabled":false})", R"({"type":"timecode_ack","enabled":true})",
            R"({"type":"leq_ack","enabled":true})", R"({"type":"leq_mode_ack","mode":2})",
            R"({"type":"spectrum_channel_ack","channel":2})", R"({"type":"goniometer_pair_ack","pair":30})" } },
        { R"({"type":"no_such_command"})", {} },
    };
    // Long enough for every answer on a busy machine (the answers' order is what is checked).
    std::vector<std::string> args { "--port", "5000", "--data-port", "6000", "--duration", "6" };
    std::vector<std::string> expected;
    for (const auto& c : cases)
    {
        args.push_back ("--send-control");
        args.push_back (c.command);
        expected.insert (expected.end(), c.acks.begin(), c.acks.end());
    }
    ChildProcess probe;
    ASSERT_TRUE (probe.start (probeProgram, args));
    ASSERT_EQ (probe.waitForExit (15000), 0) << probe.allText();

    // The answers come in order; the registration's own syncs may fall between them.
    const auto acks = acksOf (probeLines (probe));
    size_t next = 0;
    for (const auto& ack : acks)
        if (next < expected.size() && unescape (ack.text) == expected[next])
            ++next;
    EXPECT_EQ (next, expected.size()) << "missing from here: " << (next < expected.size() ? expected[next] : "") << "\n"
                                      << probe.allText();
    EXPECT_GE (engine.waitForLine (R"(?? unhandled: {"type":"no_such_command"})", 1000), 0) << engine.allText();
}

TEST_F (ClientFixture, AnnounceStopsWhileAClientIsRegisteredAndTheBeaconFileKeepsBeingWritten)
{
    // A listener holds the multicast port first, so the engine serves on 5001.
    ChildProcess listener;
    ASSERT_TRUE (listener.start (probeProgram, { "--discover", "--no-register", "--duration", "20" }));
    ASSERT_TRUE (waitForUdpPort (5000)) << listener.allText();
    startEngine();
    ASSERT_GE (engine.waitForLine ("Registration listener on port 5001", 0), 0) << engine.allText();
    const auto file = juce::File (home.path() + "/Library/Preferences/Halvexon/zelvorin_beacon_5001.json");
    ASSERT_TRUE (file.existsAsFile());

    // Two announces (at start and 3 s later) before the client registers.
    const int firstAnnounce = listener.waitForLine ("\"type\":\"announce\"", 20000);
    ASSERT_GE (firstAnnounce, 0) << listener.allText();
    ASSERT_GE (listener.waitForLine ("\"type\":\"announce\"", 20000, static_cast<size_t> (firstAnnounce) + 1), 0) << listener.allText();
    ChildProcess client;
    ASSERT_TRUE (client.start (probeProgram, { "--port", "5001", "--data-port", "6000", "--duration", "4.5", "--quiet" }));
    // While registered: the file is rewritten every 3 s.
    ASSERT_GE (engine.waitForLine ("Registered: meter-probe", 20000), 0) << engine.allText();
    const auto writtenBefore = file.getLastModificationTime();
    const auto deadline = Clock::now() + std::chrono::seconds (20);
    while (file.getLastModificationTime() <= writtenBefore && Clock::now() < deadline
           && client.waitForLine ("unregister_sent", 20) < 0)
        ;
    EXPECT_GT (file.getLastModificationTime(), writtenBefore) << "rewritten while registered";
    ASSERT_EQ (client.waitForExit (15000), 0);
    ASSERT_EQ (listener.waitForExit (15000), 0);

    // Announces before the registration, none while the client is registered, again after,
    // from the probes' own stamps (each on its own clock: which side of a registration a line
    // was read on says nothing on a busy machine). The client was registered for `registered`
    // ms; the listener's announces, stamped on arrival, then fall silent at least as long,
    // where one comes every 3 s otherwise.
    double registerSent = -1.0, unregisterSent = -1.0;
    for (const auto& line : probeLines (client))
    {
        if (line.text.find ("\"event\":\"register_sent\"") != std::string::npos)
            registerSent = line.tMs;
        if (line.text.find ("\"event\":\"unregister_sent\"") != std::string::npos)
            unregisterSent = line.tMs;
    }
    ASSERT_GE (registerSent, 0.0) << client.allText();
    ASSERT_GT (unregisterSent, registerSent) << client.allText();
    const double registered = unregisterSent - registerSent;
    ASSERT_GT (registered, 4000.0) << "registered longer than an announce period";

    std::vector<double> announces;
    for (const auto& line : probeLines (listener))
    {
        if (line.text.find ("\"type\":\"announce\"") == std::string::npos)
            continue;
        EXPECT_NE (line.text.find ("\"device\":\"ZelvorinCapture\""), std::string::npos) << line.text;
        EXPECT_NE (line.text.find ("\"port\":5001"), std::string::npos) << line.text;
        announces.push_back (line.tMs);
    }
    size_t silenceEnds = 0;
    double longestSilence = 0.0;
    for (size_t i = 1; i < announces.size(); ++i)
        if (announces[i] - announces[i - 1] > longestSilence)
        {
            longestSilence = announces[i] - announces[i - 1];
            silenceEnds = i;
        }
    // The registration and the unregistration each reach the engine a moment after they were
    // sent: the silence may be that much shorter.
    EXPECT_GE (longestSilence, registered - 500.0) << "an announce while the client was registered\n" << listener.allText();
    EXPECT_GE (silenceEnds, 2u) << "at start and 3 s later\n" << listener.allText();
    EXPECT_GE (announces.size() - silenceEnds, 1u) << "announcing again after the client left\n" << listener.allText() << engine.allText();
}

TEST_F (ClientFixture, StrangersChangeNothingAndTheirFloodDoesNotCostTheClientItsRegistration)
{
    startEngine ({ "--heartbeat-timeout", "2", "--watchdog-interval", "0.25" });
    ChildProcess client;
    ASSERT_TRUE (client.start (probeProgram, { "--port", "5000", "--data-port", "6000", "--heartbeat-ms", "400", "--duration", "9" }));
    ASSERT_GE (engine.waitForLine ("Registered: meter-probe", 20000), 0) << engine.allText();

    // A stranger on this machine floods the registration port and the client's control port
    // with junk (among it registrations and unregistrations, heartbeats and commands) ...
    ChildProcess flood;
    ASSERT_TRUE (flood.start (probeProgram, { "--no-register", "--bind", "127.0.0.2", "--port", "5000", "--data-port", "6000",
                                              "--flood-from", "127.0.0.2", "--flood-rate", "5000", "--flood-lead", "0",
                                              "--duration", "5", "--quiet" }));
    // ... and sends control messages, a heartbeat, an unregistration and a registration naming
    // the client's address.
    platform::net::UdpSocket stranger;
    ASSERT_TRUE (stranger.bind ("127.0.0.2", 0));
    const std::string messages[] = { R"({"type":"loudness","enabled":false})", std::string (1, '\xBB'),
                                     R"({"type":"leq_mode","mode":1})" };
    for (const auto& m : messages)
        stranger.sendTo ("127.0.0.1", 6001, m.data(), m.size());
    const auto unregister = link::unregisterClientMessage();
    stranger.sendTo ("127.0.0.1", 5000, unregister.data(), unregister.size());
    const auto hijack = link::registerClientMessage (6100, "hijack", "127.0.0.1");
    stranger.sendTo ("127.0.0.1", 5000, hijack.data(), hijack.size());

    ASSERT_EQ (flood.waitForExit (20000), 0) << flood.allText();
    ASSERT_EQ (client.waitForExit (20000), 0) << client.allText();
    const auto lines = probeLines (client);
    EXPECT_EQ (engine.waitForLine ("Heartbeat timeout", 0), -1) << "the client's heartbeats got through the flood";
    EXPECT_EQ (engine.waitForLine ("hijack", 0), -1);
    EXPECT_GE (engine.waitForLine ("Registration rejected — client already connected (127.0.0.1). Rejecting 127.0.0.2", 0), 0)
        << engine.allText();
    // The probe prints (and flushes) each line as it goes and sends its unregistration only after
    // its last received packet's line, so a drop caused by that unregistration is read after the
    // line just before "unregister_sent". Its summary is printed after the send, so it may come later.
    const auto disconnected = engine.waitForLine ("Client disconnected", 0);
    const auto unregisterLine = client.waitForLine ("unregister_sent", 0);
    ASSERT_GT (unregisterLine, 0) << client.allText();
    const auto lastBeforeUnregister = client.lines()[static_cast<size_t> (unregisterLine - 1)].at;
    EXPECT_TRUE (disconnected < 0 || engine.lines()[static_cast<size_t> (disconnected)].at >= lastBeforeUnregister)
        << "only the client's own unregistration at its end drops it";
    for (const auto& ack : acksOf (lines))
    {
        EXPECT_NE (ack.text, R"({"type":"loudness_ack","enabled":false})") << "a stranger's switch was applied";
        EXPECT_NE (ack.text, R"({"type":"leq_mode_ack","mode":1})") << "a stranger's mode was applied";
    }

    // The stream went on through the flood: meter packets still reach the client after the
    // flood's last line (its summary, printed once it has stopped sending), as the test's
    // reader received both.
    ASSERT_FALSE (flood.lines().empty());
    const auto floodEnded = flood.lines().back().at;
    int packetsAfterFlood = 0;
    for (const auto& line : client.lines())
        if (line.text.find ("\"type\":\"meter_pair\"") != std::string::npos && line.at > floodEnded)
            ++packetsAfterFlood;
    EXPECT_GE (packetsAfterFlood, 1) << client.allText();
    for (const auto& line : probeLines (flood))
    {
        if (line.text.find ("\"event\":\"summary\"") != std::string::npos)
        {
            EXPECT_GT (link::readJsonInt (line.text, "flood_to_control_port", link::IntRule::leading).value_or (0), 10000) << line.text;
        }
    }
}

TEST_F (ClientFixture, AClientWithoutHeartbeatsIsDroppedAfterTheTimeout)
{
    startEngine ({ "--heartbeat-timeout", "2", "--watchdog-interval", "0.25" });
    ChildProcess client;
    ASSERT_TRUE (client.start (probeProgram, { "--port", "5000", "--data-port", "6000", "--heartbeat-ms", "0", "--duration", "4",
                                               "--quiet" }));
    const int registered = engine.waitForLine ("Registered: meter-probe", 20000);
    ASSERT_GE (registered, 0);
    const int dropped = engine.waitForLine ("Heartbeat timeout", 30000);
    ASSERT_GE (dropped, 0) << engine.allText();
    const auto lines = engine.lines();
    const double after = std::chrono::duration<double, std::milli> (lines[static_cast<size_t> (dropped)].at
                                                                     - lines[static_cast<size_t> (registered)].at)
                             .count();
    // Not before the timeout (seen through the lines' arrival, less the reader's own lag); how
    // late the watchdog's tick comes on a busy machine is not this test's business.
    EXPECT_GE (after, 2000.0 - 250.0);
    EXPECT_GE (engine.waitForLine ("Client disconnected — beaconing on port 5000", 1000), 0);
    client.waitForExit (10000);
}

TEST_F (ClientFixture, MidiTimecodeReachesTheTimecodeAndLoudnessPackets)
{
    const std::string fifo = home.path() + "/mtc.fifo";
    ASSERT_EQ (::mkfifo (fifo.c_str(), 0600), 0);
    startEngine ({ "--midi-inject", fifo, "--timecode", "--connect", "127.0.0.1:6000" });
    ASSERT_GE (engine.waitForLine ("MIDI timecode from Zelvorin MTC Inject", 0), 0) << engine.allText();

    ChildProcess probe;
    ASSERT_TRUE (probe.start (probeProgram, { "--no-register", "--data-port", "6000", "--duration", "1.5" }));
    const int pipe = ::open (fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE (pipe, 0);
    // 01:02:03:04 at 25 fps as a full frame (hours byte: rate code 1 in bits 5-6).
    const uint8_t fullFrame[] = { 0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xF7 };
    ASSERT_EQ (::write (pipe, fullFrame, sizeof (fullFrame)), static_cast<ssize_t> (sizeof (fullFrame)));
    ::close (pipe);
    ASSERT_EQ (probe.waitForExit (10000), 0);

    int timecodes = 0;
    bool position = false;
    for (const auto& line : probeLines (probe))
    {
        if (line.text.find ("\"type\":\"timecode\"") != std::string::npos)
        {
            ++timecodes;
            EXPECT_NE (line.text.find ("\"text\":\"01:02:03:04\""), std::string::npos) << line.text;
        }
        if (line.text.find ("\"type\":\"loudness\"") != std::string::npos && line.text.find ("\"time\":3723.160") != std::string::npos)
            position = true;
    }
    // Sent on each level tick once the time is known (how many ticks 1.5 s hold is the machine's
    // business: the engine's own test bounds the rate).
    EXPECT_GE (timecodes, 2) << "sent on every tick once the time is known";
    EXPECT_TRUE (position) << "01:02:03:04 at 25 fps is 3723.16 s";
}
} // namespace
} // namespace zv::capturetest
