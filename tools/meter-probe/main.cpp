// meter-probe: registers with a meter, sends heartbeats, prints every packet it receives as one
// JSON object per line and unregisters when it stops. With --shm it also reads the meter's
// shared-memory rings (and writes commands into them with --shm-command). With --flood-from it
// also floods the meter's ports with junk from another loopback address and reports how the
// stream held up.
#include "ArrivalStamps.h"
#include "DatagramFlood.h"
#include "ProbeOptions.h"
#include "ShmemClient.h"

#include "link/Announce.h"
#include "link/BeaconFile.h"
#include "link/JsonText.h"
#include "link/PacketDecoder.h"
#include "link/Registration.h"
#include "platform/net/UdpSocket.h"
#include "shared/MeterProtocol.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <string>
#include <vector>

namespace
{
using namespace zv;
using Clock = std::chrono::steady_clock;
using platform::net::UdpSocket;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop (int)
{
    stopRequested = 1;
}

/** When the datagram just read arrived, on the probe's clock (nowMs is that clock now): the
    kernel's receive stamp, so that a probe that is late to read still reports when each came. */
double arrivalMs (const UdpSocket& socket, double nowMs)
{
    const auto age = probe::lastArrivalAgeMs (socket);
    return age ? nowMs - *age : nowMs;
}

class Output
{
public:
    Output (bool quietIn, const std::string& recordPath) : quiet (quietIn)
    {
        if (! recordPath.empty())
        {
            record.open (recordPath, std::ios::out | std::ios::trunc);
            recordOk = record.good();
        }
    }

    bool recordFailed() const { return ! recordOk; }

    /** One line: {"t_ms":..,"from":"..", ...fields of object} */
    void line (double tMs, const std::string& from, const std::string& object, bool always = false)
    {
        std::string text = "{\"t_ms\":" + std::to_string (static_cast<long long> (tMs));
        if (! from.empty())
            text += ",\"from\":\"" + link::jsonEscaped (from) + "\"";
        if (object.size() > 2)
            text += "," + object.substr (1);
        else
            text += "}";
        if (! quiet || always)
            std::cout << text << '\n' << std::flush;
        if (record.is_open())
            record << text << '\n' << std::flush;
    }

private:
    bool quiet;
    bool recordOk = true;
    std::ofstream record;
};

std::string endpointText (const std::string& ip, int port)
{
    return ip + ":" + std::to_string (port);
}

std::string probeEvent (const char* event, const std::string& detail = {})
{
    link::JsonObjectWriter w;
    w.add ("type", "probe").add ("event", event);
    if (! detail.empty())
        w.add ("detail", detail);
    return w.str();
}

bool sendChecked (UdpSocket& socket, const probe::ProbeOptions& options, int port, const std::string& bytes, Output& out,
                  double tMs)
{
    std::string error;
    if (! probe::destinationAllowed (options.meterAddress, options.allowRemote, error))
    {
        out.line (tMs, {}, probeEvent ("refused", error), true);
        return false;
    }
    if (socket.sendTo (options.meterAddress, port, bytes.data(), bytes.size()) < 0)
    {
        out.line (tMs, {}, probeEvent ("send_failed", endpointText (options.meterAddress, port)), true);
        return false;
    }
    return true;
}

void printBeacons (const probe::ProbeOptions& options, Output& out)
{
    const auto folder = options.beaconDir.empty()
                          ? link::beaconFolder (juce::File::getSpecialLocation (juce::File::userHomeDirectory))
                          : juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (options.beaconDir));
    const auto files = link::findBeaconFiles (folder);
    if (files.empty())
        out.line (0.0, {}, probeEvent ("no_beacon_files", folder.getFullPathName().toStdString()), true);
    for (const auto& file : files)
    {
        // A beacon file is small; anything large is not one.
        if (file.getSize() > 4096)
            continue;
        const auto text = file.loadFileAsString().toStdString();
        link::AnnounceInfo info;
        link::JsonObjectWriter w;
        w.add ("type", "beacon").add ("file", file.getFullPathName().toStdString());
        if (link::parseAnnounceMessage (text, info))
            w.add ("device", info.device).add ("ip", info.ip).add ("port", info.port).add ("shmem", info.shmem);
        else
            w.add ("error", "not an announce message");
        out.line (0.0, {}, w.str(), true);
    }
}
} // namespace

int main (int argc, char** argv)
{
    probe::ProbeOptions options;
    std::string error;
    if (! probe::parseProbeOptions (std::vector<std::string> (argv + 1, argv + argc), options, error))
    {
        std::cerr << "meter-probe: " << error << "\n\n" << probe::probeUsage();
        return 2;
    }
    if (options.showHelp)
    {
        std::cout << probe::probeUsage();
        return 0;
    }
    if (options.registerWithMeter && ! probe::destinationAllowed (options.meterAddress, options.allowRemote, error))
    {
        std::cerr << "meter-probe: " << error << "\n";
        return 2;
    }

    Output out (options.quiet, options.recordFile);
    if (out.recordFailed())
    {
        std::cerr << "meter-probe: cannot write " << options.recordFile << "\n";
        return 2;
    }

    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);
    std::signal (SIGPIPE, SIG_IGN);

    if (options.readBeacons)
        printBeacons (options, out);

    // Data on P, acknowledgements (and a rejection of the registration, which goes to the
    // registering socket's port + 2) on P + 2. The registration is sent from the data socket.
    UdpSocket data, acks, announces;
    const bool needData = options.registerWithMeter || (! options.discover && ! options.readShm);
    if (needData)
    {
        if (! data.bind (options.bindAddress, options.dataPort))
        {
            std::cerr << "meter-probe: cannot bind data port " << endpointText (options.bindAddress, options.dataPort)
                      << " (" << std::strerror (data.lastError()) << ")\n";
            return 1;
        }
        if (! acks.bind (options.bindAddress, options.dataPort + proto::kAckPortOffset))
        {
            std::cerr << "meter-probe: cannot bind acknowledgement port "
                      << endpointText (options.bindAddress, options.dataPort + proto::kAckPortOffset) << " ("
                      << std::strerror (acks.lastError()) << ")\n";
            return 1;
        }
    }
    if (options.discover)
    {
        // The group address itself, shared with other listeners; a meter on this machine that
        // holds the announce port exclusively makes the bind fail: its beacon file finds it.
        if (! announces.bind (proto::kMulticastGroup, proto::kMulticastPort, UdpSocket::Options::sharedAddress())
            || ! announces.joinMulticastGroup (proto::kMulticastGroup, options.discoverInterface))
        {
            out.line (0.0, {}, probeEvent ("discover_unavailable",
                                           std::string ("cannot listen on ") + proto::kMulticastGroup + ":"
                                               + std::to_string (proto::kMulticastPort) + " ("
                                               + std::strerror (announces.lastError()) + "); try --beacons"),
                      true);
            announces.close();
        }
    }

    for (const auto* socket : { &data, &acks, &announces })
        probe::stampArrivals (*socket);

    const auto start = Clock::now();
    auto elapsedMs = [&start] {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    };

    // The meter listens for control messages and heartbeats on P + 1.
    const int meterControlPort = options.dataPort + proto::kControlPortOffset;

    std::unique_ptr<probe::DatagramFlood> flood;
    if (! options.floodFrom.empty())
    {
        flood = std::make_unique<probe::DatagramFlood> (options.floodFrom, options.meterAddress,
                                                        std::vector<int> { options.meterPort, meterControlPort },
                                                        options.floodRate);
        if (! flood->start (error))
        {
            std::cerr << "meter-probe: " << error << "\n";
            return 1;
        }
        link::JsonObjectWriter w;
        w.add ("type", "probe").add ("event", "flood_started").add ("from", options.floodFrom)
            .add ("rate_per_port", options.floodRate).add ("meter_port", options.meterPort)
            .add ("control_port", meterControlPort);
        out.line (elapsedMs(), {}, w.str(), true);
        // The registration goes out into a flood that is already running.
        while (stopRequested == 0 && elapsedMs() < options.floodLeadSeconds * 1000.0)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    double registerSentMs = -1.0;
    if (options.registerWithMeter)
    {
        const auto registration = link::registerClientMessage (options.dataPort, options.name, options.clientIp);
        // Stamped as it goes out, not once the call returns: a busy machine may run something
        // else in between, and a delay measured from a late stamp would look too short.
        registerSentMs = elapsedMs();
        if (! sendChecked (data, options, options.meterPort, registration, out, registerSentMs))
            return 1;
        out.line (registerSentMs, {}, probeEvent ("register_sent", endpointText (options.meterAddress, options.meterPort)), true);

    }

    // Control messages and the history request go out once the meter has taken the
    // registration (its first packet): before that its control port is not listening yet.
    bool controlsSent = ! options.registerWithMeter;
    auto sendControls = [&] {
        controlsSent = true;
        for (const auto& message : options.controlMessages)
            if (sendChecked (data, options, meterControlPort, message, out, elapsedMs()))
                out.line (elapsedMs(), {}, probeEvent ("control_sent", message), true);
        if (options.historyRequest)
        {
            const std::string request (1, static_cast<char> (proto::kHistoryRequestByte));
            if (sendChecked (data, options, meterControlPort, request, out, elapsedMs()))
                out.line (elapsedMs(), {}, probeEvent ("history_request_sent"), true);
        }
    };

    // The shared-memory rings of the meter's port: packets and acknowledgements as they come.
    probe::ShmemClient shm;
    const std::string shmFrom = "shm:" + std::to_string (options.meterPort);
    if (options.readShm)
    {
        if (! shm.open (options.meterPort, error))
        {
            out.line (elapsedMs(), {}, probeEvent ("shm_unavailable", error), true);
            if (! options.registerWithMeter && ! options.discover)
                return 1;
        }
        else
        {
            link::JsonObjectWriter w;
            w.add ("type", "probe").add ("event", "shm_open").add ("port", options.meterPort)
                .add ("name", shm.trailerName()).add ("trailer_port", shm.trailerPort())
                .add ("layout", shm.trailerLayout()).add ("host_profile", shm.trailerProfile());
            out.line (elapsedMs(), {}, w.str(), true);
            shm.takePackets(); // what was written before now is not this run's
            for (const auto& command : options.shmCommands)
                if (shm.sendCommand (command))
                    out.line (elapsedMs(), {}, probeEvent ("shm_command_sent", command), true);
        }
    }

    std::map<std::string, long> counts;
    long total = 0;
    long ticks = 0;
    double firstTickMs = -1.0, lastTickMs = -1.0, longestGapMs = 0.0;
    std::vector<long> ticksPerSecond; // whole seconds counted from the first tick
    double lastHeartbeatMs = elapsedMs();
    std::vector<uint8_t> buffer (65536);

    while (stopRequested == 0)
    {
        const double now = elapsedMs();
        if (options.durationSeconds > 0.0 && now >= options.durationSeconds * 1000.0)
            break;
        if (options.maxPackets > 0 && total >= options.maxPackets)
            break;

        if (options.registerWithMeter && options.heartbeatMs > 0 && now - lastHeartbeatMs >= options.heartbeatMs)
        {
            const std::string heartbeat (1, static_cast<char> (proto::kHeartbeatByte));
            sendChecked (data, options, meterControlPort, heartbeat, out, now);
            lastHeartbeatMs = now;
        }

        if (shm.isOpen())
        {
            shm.takeDataPosts();
            shm.takeAckPosts();
            for (const auto& bytes : shm.takePackets())
            {
                const auto packet = link::decodePacket (bytes.data(), bytes.size());
                ++counts["shm_" + std::string (link::packetKindName (packet.kind))];
                ++total;
                out.line (elapsedMs(), shmFrom, link::packetToJson (packet, options.withBins));
            }
            for (const auto& body : shm.takeAcks())
            {
                ++counts["shm_ack"];
                link::JsonObjectWriter w;
                w.add ("type", "ack").add ("ack_type", link::readJsonString (body, "type").value_or ("")).add ("text", body);
                out.line (elapsedMs(), shmFrom, w.str(), true);
            }
        }

        pollfd fds[3];
        int n = 0;
        for (auto* socket : { &data, &acks, &announces })
            if (socket->isOpen())
                fds[n++] = { socket->handle(), POLLIN, 0 };
        if (n == 0)
        {
            if (! shm.isOpen())
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            continue;
        }
        if (::poll (fds, static_cast<nfds_t> (n), shm.isOpen() ? 5 : 20) <= 0)
            continue;

        // Packets.
        while (data.isOpen())
        {
            const auto read = data.receive (buffer.data(), buffer.size());
            if (read.status != UdpSocket::ReadResult::Status::datagram)
                break;
            const auto packet = link::decodePacket (buffer.data(), read.bytes);
            const double t = arrivalMs (data, elapsedMs());
            ++counts[link::packetKindName (packet.kind)];
            ++total;
            if (packet.kind == link::PacketKind::meterPair && packet.meterPair.hasLayout)
            {
                ++ticks;
                if (firstTickMs < 0.0)
                    firstTickMs = t;
                else
                    longestGapMs = std::max (longestGapMs, t - lastTickMs);
                lastTickMs = t;
                const auto second = static_cast<size_t> ((t - firstTickMs) / 1000.0);
                if (ticksPerSecond.size() <= second)
                    ticksPerSecond.resize (second + 1, 0);
                ++ticksPerSecond[second];
            }
            out.line (t, endpointText (read.senderIp, read.senderPort), link::packetToJson (packet, options.withBins));
            if (! controlsSent)
                sendControls();
        }

        // Acknowledgements and replies: JSON text, printed as received (escaped).
        while (acks.isOpen())
        {
            const auto read = acks.receive (buffer.data(), buffer.size());
            if (read.status != UdpSocket::ReadResult::Status::datagram)
                break;
            const auto body = link::datagramText (buffer.data(), read.bytes);
            const auto type = link::readJsonString (body, "type").value_or ("");
            ++counts["ack"];
            link::JsonObjectWriter w;
            w.add ("type", "ack").add ("ack_type", type).add ("text", body);
            out.line (arrivalMs (acks, elapsedMs()), endpointText (read.senderIp, read.senderPort), w.str(), true);
            if (! controlsSent)
                sendControls();
        }

        while (announces.isOpen())
        {
            const auto read = announces.receive (buffer.data(), buffer.size());
            if (read.status != UdpSocket::ReadResult::Status::datagram)
                break;
            const auto body = link::datagramText (buffer.data(), read.bytes);
            link::AnnounceInfo info;
            link::JsonObjectWriter w;
            w.add ("type", "announce");
            if (link::parseAnnounceMessage (body, info))
                w.add ("device", info.device).add ("ip", info.ip).add ("port", info.port).add ("shmem", info.shmem);
            else
                w.add ("error", "not an announce message");
            ++counts["announce"];
            out.line (arrivalMs (announces, elapsedMs()), endpointText (read.senderIp, read.senderPort), w.str(), true);
        }
    }

    const double endMs = elapsedMs();
    if (flood != nullptr)
        flood->stop();

    if (options.registerWithMeter)
    {
        const double unregisterSentMs = elapsedMs();
        sendChecked (data, options, options.meterPort, link::unregisterClientMessage(), out, unregisterSentMs);
        out.line (unregisterSentMs, {}, probeEvent ("unregister_sent", endpointText (options.meterAddress, options.meterPort)), true);
    }

    link::JsonObjectWriter summary;
    summary.add ("type", "probe").add ("event", "summary").add ("packets", static_cast<long long> (total))
        .add ("ticks", static_cast<long long> (ticks));
    if (ticks > 1)
    {
        summary.add ("mean_tick_ms", (lastTickMs - firstTickMs) / static_cast<double> (ticks - 1), 2);
        summary.add ("longest_gap_ms", longestGapMs, 1);
    }
    if (registerSentMs >= 0.0 && firstTickMs >= 0.0)
        summary.add ("first_tick_after_register_ms", firstTickMs - registerSentMs, 1);
    // Ticks in each whole second from the first tick up to the end (the last, partial one left out).
    if (firstTickMs >= 0.0)
    {
        const auto whole = static_cast<size_t> (std::max (0.0, (endMs - firstTickMs) / 1000.0));
        ticksPerSecond.resize (std::max (whole, static_cast<size_t> (0)), 0);
        if (! ticksPerSecond.empty())
        {
            const auto [low, high] = std::minmax_element (ticksPerSecond.begin(), ticksPerSecond.end());
            summary.add ("whole_seconds", static_cast<long long> (ticksPerSecond.size()))
                .add ("min_ticks_per_s", static_cast<long long> (*low))
                .add ("max_ticks_per_s", static_cast<long long> (*high));
        }
    }
    if (flood != nullptr)
    {
        const auto sent = flood->sentPerPort();
        summary.add ("flood_to_meter_port", sent[0]).add ("flood_to_control_port", sent[1])
            .add ("flood_send_failures", flood->failedSends());
    }
    std::string byKind = "{";
    for (const auto& [kind, count] : counts)
        byKind += (byKind.size() > 1 ? "," : "") + std::string ("\"") + kind + "\":" + std::to_string (count);
    summary.addRaw ("by_type", byKind + "}");
    out.line (elapsedMs(), {}, summary.str(), true);
    return 0;
}
