#pragma once

#include "link/PacketDecoder.h"
#include "platform/net/UdpSocket.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zv::host
{
/** The host's own display client for --report: finds the meter of this run by its beacon file,
    registers with it on loopback, keeps it with heartbeats and keeps the loudness packets it
    receives, each with the time it arrived. Reads on a thread of its own. */
class MeterReportClient
{
public:
    MeterReportClient() = default;
    ~MeterReportClient();

    /** Waits (pumping the message loop of this, the message thread) until a beacon file in
        `beaconFolder` names the meter's port, then registers and waits for the first packet.
        Throws HostError when no meter shows up within timeoutMs. */
    void connect (const juce::File& beaconFolder, int timeoutMs);

    /** Waits (pumping the message loop) for the second loudness packet that arrives at least
        50 ms after `sinceMs` (a monotonic millisecond time): the publisher read every value it
        carries after that moment. Throws HostError after timeoutMs. */
    link::DecodedLoudness loudnessAfter (double sinceMs, int timeoutMs);

    /** Unregisters and stops reading. */
    void disconnect();

    int meterPort() const noexcept { return port; }

private:
    void readLoop();

    platform::net::UdpSocket data;
    int port = 0;
    std::thread reader;
    std::atomic<bool> running { false };
    std::atomic<bool> registered { false };

    struct Received
    {
        double arrivedMs = 0.0;
        link::DecodedLoudness loudness;
    };
    std::mutex mutex;
    std::vector<Received> loudnessPackets;
};

/** One line of JSON with the final readings of a loudness packet: "integrated",
    "short_term", "lra", "true_peak", "dialogue_integrated", "dialogue_short_term",
    "speech_percent", "leq", "leq_integrated"; null where the packet carries none. */
std::string reportJson (const link::DecodedLoudness& loudness);
} // namespace zv::host
