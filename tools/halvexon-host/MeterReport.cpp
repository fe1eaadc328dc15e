#include "tools/halvexon-host/MeterReport.h"

#include "tools/halvexon-host/HostOptions.h"

#include "link/Announce.h"
#include "link/BeaconFile.h"
#include "link/JsonText.h"
#include "link/Registration.h"
#include "shared/MeterProtocol.h"

#include <juce_events/juce_events.h>

#include <poll.h>

#include <cmath>
#include <cstdio>

namespace zv::host
{
namespace
{
constexpr const char* loopback = "127.0.0.1";

[[noreturn]] void fail (const juce::String& message)
{
    throw HostError (message.toStdString());
}

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

void pump (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

/** A data port P on loopback whose P + 1 (the meter's control socket) and P + 2 (the
    acknowledgements) are free as well. */
bool bindClientPorts (platform::net::UdpSocket& socket)
{
    for (int p = 47000; p < 47600; p += 3)
    {
        platform::net::UdpSocket control, ack;
        if (! control.bind (loopback, p + 1) || ! ack.bind (loopback, p + 2))
            continue;
        control.close();
        ack.close();
        if (socket.bind (loopback, p))
            return true;
    }
    return false;
}
} // namespace

MeterReportClient::~MeterReportClient()
{
    disconnect();
}

void MeterReportClient::connect (const juce::File& beaconFolder, int timeoutMs)
{
    const auto deadline = nowMs() + timeoutMs;

    // The meter writes its beacon file every three seconds once its network side is up.
    while (port == 0)
    {
        for (const auto& file : link::findBeaconFiles (beaconFolder))
        {
            link::AnnounceInfo info;
            if (file.getSize() <= 4096 && link::parseAnnounceMessage (file.loadFileAsString().toStdString(), info)
                && info.port >= proto::kAnnouncePortFirst && info.port <= proto::kAnnouncePortLast)
                port = info.port;
        }
        if (port != 0)
            break;
        if (nowMs() > deadline)
            fail ("--report: the meter wrote no beacon file in " + beaconFolder.getFullPathName());
        pump (50);
    }

    if (! bindClientPorts (data))
        fail ("--report: no free client ports on loopback");

    running = true;
    reader = std::thread ([this] { readLoop(); });

    const auto message = link::registerClientMessage (data.localPort(), "halvexon-host", loopback);
    data.sendTo (loopback, port, message.data(), message.size());
    while (! registered.load())
    {
        if (nowMs() > deadline)
            fail ("--report: the meter on port " + juce::String (port) + " sent nothing after the registration");
        pump (20);
    }
}

void MeterReportClient::readLoop()
{
    std::vector<uint8_t> buffer (2048);
    double lastHeartbeat = 0.0;
    while (running.load())
    {
        // Heartbeats to the meter's control port keep the registration.
        const auto now = nowMs();
        if (registered.load() && now - lastHeartbeat >= 1000.0)
        {
            const uint8_t heartbeat = proto::kHeartbeatByte;
            data.sendTo (loopback, data.localPort() + 1, &heartbeat, 1);
            lastHeartbeat = now;
        }

        pollfd fd { data.handle(), POLLIN, 0 };
        if (::poll (&fd, 1, 20) <= 0)
            continue;
        for (;;)
        {
            const auto read = data.receive (buffer.data(), buffer.size());
            if (read.status != platform::net::UdpSocket::ReadResult::Status::datagram)
                break;
            registered = true;
            const auto packet = link::decodePacket (buffer.data(), read.bytes);
            if (packet.kind == link::PacketKind::loudness)
            {
                const std::lock_guard<std::mutex> lock (mutex);
                loudnessPackets.push_back ({ nowMs(), packet.loudness });
            }
        }
    }
}

link::DecodedLoudness MeterReportClient::loudnessAfter (double sinceMs, int timeoutMs)
{
    const auto deadline = nowMs() + timeoutMs;
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            int seen = 0;
            for (const auto& received : loudnessPackets)
                if (received.arrivedMs >= sinceMs + 50.0 && ++seen == 2)
                    return received.loudness;
        }
        if (nowMs() > deadline)
            fail ("--report: no loudness packet from the meter after the run (is loudness, dialogue or Leq on?)");
        pump (20);
    }
}

void MeterReportClient::disconnect()
{
    if (running.exchange (false))
    {
        reader.join();
        const auto message = link::unregisterClientMessage();
        data.sendTo (loopback, port, message.data(), message.size());
    }
    data.close();
}

std::string reportJson (const link::DecodedLoudness& l)
{
    const bool loudnessOn = (l.flags & 0x01) != 0;
    const bool dialogueOn = (l.flags & 0x02) != 0;
    const bool leqOn = (l.flags & 0x1c) != 0;

    link::JsonObjectWriter w;
    const auto value = [&w] (const char* key, bool on, float v, bool leq = false) {
        if (! on || ! std::isfinite (v) || (leq && v <= -999.0f))
        {
            w.addRaw (key, "null");
            return;
        }
        char text[32];
        std::snprintf (text, sizeof (text), "%.4f", static_cast<double> (v));
        w.addRaw (key, text);
    };
    value ("integrated", loudnessOn, l.integrated);
    value ("short_term", loudnessOn, l.loudness);
    value ("lra", loudnessOn, l.range);
    value ("true_peak", loudnessOn, l.truePeak);
    value ("dialogue_integrated", dialogueOn, l.anchorIntegrated);
    value ("dialogue_short_term", dialogueOn, l.anchorShortTerm);
    value ("speech_percent", dialogueOn, l.speechPercent);
    value ("leq", leqOn, l.leq, true);
    value ("leq_integrated", leqOn, l.leqIntegrated, true);
    return w.str();
}
} // namespace zv::host
