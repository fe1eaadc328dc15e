#pragma once

// Drives processors over real loopback sockets: a session prepares a processor as a host does
// and plays blocks paced by the wall clock while the message loop runs its timers; a test
// client registers, sends heartbeats and collects the packets it receives.
#include "plugin/ZelvorinAudioProcessor.h"

#include "link/PacketDecoder.h"
#include "platform/net/UdpSocket.h"
#include "tests/support/TestPlayHead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zv::nettest
{
// Sockets are opened only inside a loopback-only namespace (tools/netns/run-isolated, or any other).
#define REQUIRE_ISOLATED_NETWORK()                                                               \
    do                                                                                           \
    {                                                                                            \
        if (! ::zv::nettest::insideIsolatedNetwork())                                            \
            GTEST_SKIP() << "opens sockets: run inside tools/netns/run-isolated";                \
    } while (false)

bool insideIsolatedNetwork();

using Clock = std::chrono::steady_clock;

/** Points HOME at a fresh temporary folder for the life of the object, so beacon files land
    there and never in the real home folder. */
class TemporaryHome
{
public:
    TemporaryHome();
    ~TemporaryHome();

    juce::File beaconFile (int port) const;
    const juce::File& folder() const { return home; }

private:
    juce::File home;
    std::string previous;
    bool hadPrevious = false;
};

using TestPlayHead = zv::test::TestPlayHead;

/** One received datagram with its arrival time (the kernel's receive stamp). */
struct Received
{
    std::vector<uint8_t> bytes;
    Clock::time_point at;
};

/** A display client on a loopback address: data socket P (registrations are sent from it),
    acknowledgement socket P + 2. The meter's control port for it is P + 1. */
class TestClient
{
public:
    explicit TestClient (const std::string& address = "127.0.0.1");

    bool valid() const { return data.isOpen() && acks.isOpen(); }
    int dataPort() const { return data.localPort(); }
    const std::string& address() const { return ip; }

    void sendTo (int port, const std::string& bytes);
    void registerWith (int meterPort, const std::string& name = "test client");
    void unregisterFrom (int meterPort);
    void heartbeat();

    /** Sends a datagram to the meter's control port for this client (P + 1). */
    void sendControl (const std::string& bytes);

    /** Reads everything waiting on both sockets. */
    void drain();

    std::vector<Received> packets;   // on P
    std::vector<std::string> replies; // on P + 2, as text
    std::vector<Clock::time_point> replyTimes;

private:
    std::string ip;
    platform::net::UdpSocket data, acks;
};

/** A prepared processor and the way to play audio into it in real time. */
struct Session
{
    explicit Session (int updateRateHz = 30, const juce::AudioChannelSet& layout = juce::AudioChannelSet::stereo());
    ~Session();

    ZelvorinAudioProcessor& p() { return *processor; }

    /** The signal: (sample index of the programme, channel) -> value. Silence by default. */
    std::function<float (int64_t, int)> signal;

    /** Runs the message loop for ms milliseconds; with audio, blocks are played at the pace of
        the wall clock. Clients are drained as it goes. */
    void run (double ms, bool audio, std::initializer_list<TestClient*> clients = {});

    /** Runs until the condition holds or ms pass; returns the condition. */
    bool runUntil (double ms, bool audio, std::initializer_list<TestClient*> clients, const std::function<bool()>& done);

    /** Runs for at least ms, then on until the condition holds (for 20 s more at most, which
        only catches a hang); returns the condition. */
    bool runAtLeast (double ms, bool audio, std::initializer_list<TestClient*> clients, const std::function<bool()>& done);

    std::unique_ptr<ZelvorinAudioProcessor> processor;
    TestPlayHead playHead;
    double rate = 48000.0;
    int blockSize = 512;

private:
    void playBlock();

    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int64_t programmePosition = 0;
};

/** Square wave of 1 kHz at 48 kHz: exactly +-amplitude, so peak and RMS are both the amplitude. */
float square (int64_t index, float amplitude);

/** The packets of one kind among a client's packets. */
std::vector<Received> packetsOf (const std::vector<Received>& all, link::PacketKind kind);

/** The first meter packets of each tick (10 bytes, with the layout byte). */
std::vector<Received> firstMeterPackets (const std::vector<Received>& all);

/** Mean interval in ms between the first and the last of a run of packets. */
double meanIntervalMs (const std::vector<Received>& run);
} // namespace zv::nettest
