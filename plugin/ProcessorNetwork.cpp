// The meter's network side: start-up, the packet sender, the announce and beacon file, client
// registration and the control listener. Everything here runs on the message thread; the sockets
// are non-blocking and each listener tick empties its socket (up to a bound), so that whatever
// strangers send cannot hold back a registration or the registered client's heartbeats.
#include "plugin/ZelvorinAudioProcessor.h"

#include "link/Announce.h"
#include "link/BeaconFile.h"
#include "link/InterfaceChoice.h"
#include "link/Ipv4Text.h"
#include "link/JsonText.h"
#include "link/MeterPackets.h"
#include "link/Registration.h"
#include "platform/clock/Clock.h"
#include "platform/log/LogSink.h"
#include "plugin_ui/ZelvorinAudioProcessorEditor.h"
#include "shared/MeterProtocol.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

namespace
{
const juce::String frameLine (std::string (40, '='));

constexpr const char* allInterfaces = "0.0.0.0";

/** The sockets that only send (packets, replies, the announce) queue nothing that arrives. */
zv::platform::net::UdpSocket::Options sendOnly()
{
    zv::platform::net::UdpSocket::Options options;
    options.sendOnly = true;
    return options;
}
} // namespace

//==============================================================================
void ZelvorinAudioProcessor::initNetwork()
{
    if (initNetworkDone)
        return;

    std::signal (SIGPIPE, SIG_IGN);

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || ! messageManager->isThisTheMessageThread())
    {
        // Carried to the message thread, where it runs only if the processor still lives.
        if (messageManager != nullptr)
        {
            auto token = lifeToken;
            juce::MessageManager::callAsync ([this, token]
            {
                const std::lock_guard<std::mutex> lock (token->mutex);
                if (token->alive)
                    initNetwork();
            });
        }
        return;
    }

    initNetworkDone = true;
    messageThreadId = juce::Thread::getCurrentThreadId();
    detectHost();
    {
        const auto host = zv::HostDetection::current();
        announceDeviceWord = zv::link::deviceWordForHost (host.type, host.description(), hostIsProTools, hostIsMediaComposer);
    }

    // Both only send. They stay bound to every interface, so that packets reach a client on any
    // of them and the announce leaves by whichever interface is chosen at each beacon tick, but
    // the system drops what arrives for them.
    meterSocket.bind (allInterfaces, 0, sendOnly());
    multicastSocket.bind (allInterfaces, 0, sendOnly());

    const auto address = zv::link::chooseSystemLocalAddress (pinnedNicAddress.toStdString());
    if (multicastSocket.isOpen() && address != allInterfaces)
    {
        if (multicastSocket.setMulticastInterface (address))
            ZV_LOG ("Multicast outbound bound to NIC: " + juce::String (address));
        else
            ZV_LOG (juce::String::fromUTF8 ("IP_MULTICAST_IF failed — OS will choose NIC"));
    }

    if (spectrumEnabled.load())
        spectrumFeeder.startTimer (20);

    if (! claimAnnouncePort (false))
    {
        claimedPort = zv::proto::kAnnouncePortNone;
        ZV_LOG (juce::String::fromUTF8 ("Multicast bind failed on all ports — will retry every 2s"));
        retryTimer = std::make_unique<RetryTimer> (*this);
        retryTimer->startTimer (2000);
    }

    // Bound to the client's control port once a client registers.
    controlSocket = std::make_unique<UdpSocket>();
    controlSocketBound = false;
    ZV_LOG ("Control socket created (will bind after client registration)");

    setUpShmemTransport();

    networkReady = true;

    // Parameter changes made before now were taken up by the start-up itself (the sender's
    // period below, the latency by prepare); nobody was there to be acknowledged.
    pendingParameterWork.fetch_and (~static_cast<uint32_t> (workAcks | workUpdateRate));
    parameterFollower.startTimer (20);

    udpSender.startTimer (udpSenderPeriodMs());
    beaconSender.startTimer (zv::proto::kAnnounceIntervalMs);
    clientListener.startTimer (100);
    controlListener.startTimer (100);
    loudnessUpdater.startTimer (250);

    // Announce (and write the beacon file) at once, not only three seconds from now: a client
    // on this machine finds a new meter without waiting a whole period.
    beaconSender.timerCallback();
}

bool ZelvorinAudioProcessor::claimAnnouncePort (bool retrying)
{
    // A queue as long as the system grants without privileges: between two listener ticks a
    // registration must find room behind whatever junk arrived.
    UdpSocket::Options options;
    options.receiveBuffer = 1 << 20;
    for (int port = zv::proto::kAnnouncePortFirst; port <= zv::proto::kAnnouncePortLast; ++port)
    {
        // Exclusive bind: a port another meter holds is busy, so each instance gets its own.
        if (announceSocket.bind (allInterfaces, port, options))
        {
            claimedPort = port;
            if (retrying)
                ZV_LOG ("Multicast bind succeeded on retry, port " + juce::String (port));
            else
                ZV_LOG ("Announce port claimed: " + juce::String (port));
            return true;
        }
        if (! retrying)
            ZV_LOG ("Port " + juce::String (port) + " busy, trying next");
    }
    return false;
}

void ZelvorinAudioProcessor::RetryTimer::timerCallback()
{
    auto& p = *owner;
    const int placeholder = p.claimedPort;
    if (! p.claimAnnouncePort (true))
    {
        ZV_LOG (juce::String::fromUTF8 ("Multicast bind retry failed — still busy"));
        return;
    }
    stopTimer();

    // A local client reads the port from the beacon and opens the shared-memory objects of
    // that port: the transport moves to the claimed port, and the beacon of the placeholder
    // port goes before the objects it names do. The announce and the new beacon follow at
    // once ("shmem" only if the transport could be made under the new names).
    if (p.initNetworkDone)
        zv::link::removeBeaconFile (zv::link::beaconFileForUser (placeholder));
    p.stopShmemTransport();
    p.setUpShmemTransport();
    p.beaconSender.timerCallback();
}

int ZelvorinAudioProcessor::udpSenderPeriodMs() const
{
    const double rate = updateRateParam != nullptr ? static_cast<double> (updateRateParam->load()) : 30.0;
    return zv::link::senderPeriodMs (rate);
}

//==============================================================================
void ZelvorinAudioProcessor::sendToClient (const uint8_t* data, size_t size, bool registeredOnly)
{
    if (clientIP.isEmpty() || (registeredOnly && ! clientRegistered))
        return;
    // A packet that cannot be sent is lost; the next tick sends fresh values.
    meterSocket.sendTo (clientIP.toStdString(), clientPort, data, size);
}

void ZelvorinAudioProcessor::UDPSender::timerCallback()
{
    auto& p = *owner;
    if (! p.networkReady.load() || ! (p.clientRegistered || p.shmActive()))
        return;

    // No audio callback for a while: the host stopped processing.
    const auto age = zv::platform::wallClockMs() - p.lastProcessBlockTime.load();
    const bool stale = age >= zv::proto::kStaleAudioMs;
    if (stale)
    {
        p.transportPlaying = false;
        p.momentaryLoudness = noLoudness;
    }

    // Transport edges: after a stop the held levels fall.
    const bool playing = p.transportPlaying.load();
    if (! playing && p.wasPlaying)
    {
        p.gainEnvelopeTimer.sampleRate = static_cast<int> (p.getSampleRate());
        p.gainEnvelopeTimer.startTimer (16);
        p.wasPlaying = false;
    }
    else if (playing && ! p.wasPlaying)
    {
        p.gainEnvelopeTimer.stopTimer();
        p.wasPlaying = true;
    }

    const int channels = p.getTotalNumInputChannels();
    const auto plan = zv::link::choosePairPlan (p.layoutMode.load(), channels,
                                                { p.hostIsProTools.load() || p.hostIsSteinberg.load(), p.hostIsResolve.load() });

    // The audio thread writes the meter records without a lock; the tick takes one copy.
    std::array<zv::link::ChannelReading, zv::loudness::blockMeterChannels> readings {};
    for (size_t c = 0; c < readings.size(); ++c)
    {
        const auto& meter = p.blockMeters.channelMeters[c];
        readings[c] = { meter.peak, meter.rms, meter.correlation };
    }

    zv::link::MeterFrame frame;
    frame.readings = readings.data();
    frame.readingCount = static_cast<int> (readings.size());
    frame.channelCount = std::min (channels, zv::loudness::blockMeterChannels);
    frame.layoutMode = p.layoutMode.load();
    frame.stale = stale;

    zv::link::MeterPairBatch batch;
    zv::link::encodeMeterPairs (plan, frame, zv::link::EncoderFlavour::plugin, batch);
    for (int i = 0; i < batch.count; ++i)
    {
        const auto* bytes = batch.packets[static_cast<size_t> (i)].data();
        const auto size = batch.sizes[static_cast<size_t> (i)];
        p.writeToDataRing (bytes, size);
        p.sendToClient (bytes, size, false);
    }

    if (p.goniometerEnabled.load() && p.goniometerPoints.held() > 0)
    {
        std::array<zv::GoniometerTrace::Point, zv::GoniometerTrace::capacity> taken {};
        const int n = std::min (p.goniometerPoints.take (taken.data()), zv::proto::kGoniometerMaxPoints);
        std::array<zv::link::GonioPoint, zv::proto::kGoniometerMaxPoints> points {};
        for (int k = 0; k < n; ++k)
            points[static_cast<size_t> (k)] = { taken[static_cast<size_t> (k)].x, taken[static_cast<size_t> (k)].y };

        auto gonio = zv::link::pluginGoniometerFrame (plan, p.goniometerPair.load(), frame);
        gonio.points = points.data();
        gonio.pointCount = n;
        std::array<uint8_t, zv::proto::kGoniometerMaxSize> bytes {};
        if (const auto size = zv::link::encodeGoniometer (gonio, zv::link::EncoderFlavour::plugin, bytes.data(), bytes.size()))
        {
            p.writeToDataRing (bytes.data(), size);
            p.sendToClient (bytes.data(), size, false);
        }
    }

    if (p.spectrumEnabled.load())
        p.sendSpectrumPackets();

    // Timecode: from the MIDI source while one is in use (none this tick until it has a
    // complete time), else the host's.
    if (p.transport.transmitTimecode.load())
    {
        zv::link::Timecode timecode;
        bool have = false;
        if (p.useMidiTimecode.load() && p.mtcReceiver.hasOpenInput())
        {
            const auto midi = p.mtcReceiver.currentTime();
            timecode = { midi.hours, midi.minutes, midi.seconds, midi.frames };
            have = midi.valid;
        }
        else if (const auto host = p.transport.hostTimecode(); host.valid)
        {
            timecode = { host.hours, host.minutes, host.seconds, host.frames };
            have = true;
        }
        if (have)
        {
            uint8_t bytes[zv::proto::kTimecodeSize];
            zv::link::encodeTimecode (timecode, bytes);
            p.writeToDataRing (bytes, sizeof (bytes));
            p.sendToClient (bytes, sizeof (bytes));
        }
    }

    p.signalDataRing();
}

void ZelvorinAudioProcessor::sendSpectrumPackets()
{
    const juce::ScopedLock lock (spectrumMutex);
    if (spectrumDb.size() < static_cast<size_t> (zv::proto::kSpectrumBins))
        return;

    if (! transportPlaying.load())
        zv::link::lowerSpectrumWhileStopped (spectrumDb.data(), zv::proto::kSpectrumBins);

    std::array<uint8_t, zv::proto::kSpectrumPacketSize> bytes {};
    for (int fragment = 0; fragment < zv::proto::kSpectrumFragments; ++fragment)
        if (const auto size = zv::link::encodeSpectrumFragment (spectrumDb.data(), fragment, spectrumChannel, bytes.data(), bytes.size()))
        {
            sendToClient (bytes.data(), size);
            writeToDataRing (bytes.data(), size);
        }
    signalDataRing();
}

//==============================================================================
std::string ZelvorinAudioProcessor::buildAnnounceText (const std::string& localAddress) const
{
    zv::link::AnnounceFields fields;
    fields.deviceWord = announceDeviceWord;
    fields.studioName = getStudioName().toStdString();
    fields.ip = localAddress;
    fields.port = claimedPort;
    fields.shmem = shmActive();
    return zv::link::buildAnnounceMessage (fields);
}

juce::File ZelvorinAudioProcessor::currentBeaconFile() const
{
    return zv::link::beaconFileForUser (claimedPort);
}

void ZelvorinAudioProcessor::BeaconSender::timerCallback()
{
    auto& p = *owner;
    if (! p.networkReady.load())
        return;

    const bool registered = p.clientRegistered;

    // The address is chosen again every time, so a changed network or pinned interface is
    // picked up within one period.
    const auto address = zv::link::chooseSystemLocalAddress (p.pinnedNicAddress.toStdString());
    if (p.multicastSocket.isOpen() && address != allInterfaces)
        p.multicastSocket.setMulticastInterface (address);

    const auto text = p.buildAnnounceText (address);

    if (! registered
        && p.multicastSocket.sendTo (zv::proto::kMulticastGroup, zv::proto::kMulticastPort, text.data(), text.size()) < 0)
        ZV_LOG ("Failed to send announce");

    const auto file = p.currentBeaconFile();
    if (zv::link::writeBeaconFile (file, text))
        ZV_LOG ("Local beacon written: " + file.getFullPathName());
    else
        ZV_LOG ("Warning: could not write local beacon file: " + file.getFullPathName());
}

//==============================================================================
void ZelvorinAudioProcessor::ClientListener::timerCallback()
{
    auto& p = *owner;
    if (! p.networkReady.load() || ! p.announceSocket.isOpen())
        return;

    // Everything waiting is read, so junk arriving faster than one datagram a tick cannot push
    // a registration back. Anybody may register, but a datagram without the message name in it
    // can be neither a registration nor an unregistration: it is dropped before anything else
    // is done with it.
    static constexpr std::string_view messageName { "register_client" };
    char buffer[UdpSocket::kMaxClientDatagram + 1];
    for (int i = 0; i < maxDatagramsPerTick; ++i)
    {
        const auto read = p.announceSocket.receiveRaw (buffer, UdpSocket::kMaxClientDatagram);
        if (read.status != UdpSocket::RawRead::Status::datagram)
            return;
        if (! read.hasSender || ::memmem (buffer, read.bytes, messageName.data(), messageName.size()) == nullptr)
            continue;

        const auto text = zv::link::datagramText (buffer, read.bytes);
        p.handleClientRegistration (text, zv::link::formatIPv4 (read.senderAddress), read.senderPort);
    }
}

void ZelvorinAudioProcessor::handleClientRegistration (std::string_view message, const std::string& senderIp, int senderPort)
{
    const zv::link::CurrentClient current { clientRegistered, clientIP.toStdString(), clientPort };
    const auto decision = zv::link::evaluateRegistration (message, { senderIp, senderPort }, current);
    const auto from = juce::String (senderIp) + ":" + juce::String (senderPort);

    switch (decision.action)
    {
        case zv::link::RegistrationAction::ignore:
            ZV_LOG (juce::String::fromUTF8 (decision.note.c_str()));
            return;

        case zv::link::RegistrationAction::unregister:
            ZV_LOG ("Received de-registration from " + from);
            disconnectClient (false);
            return;

        case zv::link::RegistrationAction::reject:
        {
            ZV_LOG ("Received registration from " + from);
            ZV_LOG (juce::String::fromUTF8 (decision.note.c_str()));
            if (decision.reply.empty())
                return;

            const auto now = zv::platform::wallClockMs();
            if (now - rejectionWindowStartMs >= 1000 || now < rejectionWindowStartMs)
            {
                rejectionWindowStartMs = now;
                rejectionRepliesInWindow = 0;
            }
            if (rejectionRepliesInWindow >= maxRejectionRepliesPerSecond)
            {
                ZV_LOG ("Rejection not answered: too many this second");
                return;
            }
            ++rejectionRepliesInWindow;
            meterSocket.sendTo (decision.replyTo.ip, decision.replyTo.port, decision.reply.data(), decision.reply.size());
            return;
        }

        case zv::link::RegistrationAction::accept:
            break;
    }

    ZV_LOG ("Received registration from " + from);
    ZV_LOG (frameLine + "\nCLIENT REGISTRATION\n   From: " + from + "\n   JSON: " + juce::String::fromUTF8 (message.data(), static_cast<int> (message.size())));
    ZV_LOG (juce::String::fromUTF8 (decision.note.c_str()));

    // A registration always starts with a fresh control socket, even on the same port: the old
    // one goes first, so that setting the destination opens the new one, once.
    closeControlSocket();
    const auto address = juce::String (decision.clientIp);
    setUDPDestination (address, decision.clientPort);
    clientName = juce::String::fromUTF8 (decision.clientName.c_str());

    ZV_LOG (frameLine + "\nCLIENT REGISTRATION COMPLETE\n   Client: " + clientName + "\n   IP: " + address
            + "\n   Meter data port (plugin -> client): " + juce::String (clientPort)
            + "\n   ACK port (plugin -> client): " + juce::String (clientPort + zv::proto::kAckPortOffset)
            + "\n   Control port (client -> plugin): " + juce::String (controlPort) + " (listening)"
            + "\n   Control socket bound: " + (controlSocketBound ? "YES" : "NO"));

    lastHeartbeatMs = zv::platform::wallClockMs();

    // An open editor shows the new client at once rather than at its next refresh.
    if (auto* editor = dynamic_cast<ZelvorinAudioProcessorEditor*> (getActiveEditor()))
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<ZelvorinAudioProcessorEditor> (editor)] {
            if (auto* e = safe.getComponent())
                e->updateConnectionFields();
        });

    // The new client gets the whole history and, three times, the state of every switch.
    callAfterDelayWhileAlive (500, [this] { sendHistoryBurst(); });
    syncTimer.restart();
}

void ZelvorinAudioProcessor::closeControlSocket()
{
    if (controlSocket != nullptr)
    {
        controlSocket.reset();
        controlSocketBound = false;
    }
}

void ZelvorinAudioProcessor::rebindControlSocket()
{
    // The old socket is closed first; its port is free again at once, so nothing waits here.
    closeControlSocket();

    // Bound exclusively: on this platform a shared port would hand some of the datagrams for
    // this client to another socket on the same port. Only the client's address gets through:
    // the system drops the rest before it is queued (and pollControlSocket checks again).
    UdpSocket::Options options;
    if (zv::link::isNumericIPv4 (clientIP.toStdString()))
        options.onlyFrom = clientIP.toStdString();
    controlSocket = std::make_unique<UdpSocket>();
    controlSocketBound = controlSocket->bind (allInterfaces, controlPort, options);
    if (controlSocketBound)
    {
        ZV_LOG ("SUCCESS: Control socket bound to port " + juce::String (controlPort));
    }
    else
    {
        ZV_LOG ("FAILED: Could not bind control socket to port " + juce::String (controlPort));
        ZV_LOG ("Control messages will not work for this client");
    }
}

void ZelvorinAudioProcessor::setUDPDestination (const juce::String& address, int port)
{
    ZV_LOG (frameLine + "\nsetUDPDestination called:\n   IP: " + address + "\n   Port: " + juce::String (port));

    const bool sameAddress = clientIP == address;
    clientIP = address;
    clientPort = port;

    if (port <= 0 || address.isEmpty())
    {
        clientRegistered = false;
        clientName.clear();
        ZV_LOG ("UDP destination cleared");
        if (controlSocket != nullptr)
            ZV_LOG ("Shutting down control socket...");
        closeControlSocket();
        return;
    }

    clientRegistered = true;
    ZV_LOG ("UDP destination set: " + address + ":" + juce::String (port));

    // The socket takes datagrams from its client's address only, so a new address needs a new one.
    if (controlPort == port + zv::proto::kControlPortOffset && controlSocketBound && sameAddress)
    {
        ZV_LOG ("Control port unchanged " + juce::String (controlPort) + ", keeping existing socket");
    }
    else
    {
        ZV_LOG ("Setting up control socket for manual connection...");
        controlPort = port + zv::proto::kControlPortOffset;
        rebindControlSocket();
        ZV_LOG ("MANUAL CONNECTION PORT MAPPING:\n   Plugin SENDS meter data TO:    " + address + ":" + juce::String (port)
                + "\n   Plugin SENDS ACKs TO:          " + address + ":" + juce::String (port + zv::proto::kAckPortOffset)
                + "\n   Plugin LISTENS for control ON: 0.0.0.0:" + juce::String (controlPort)
                + "\n   Control socket bound: " + (controlSocketBound ? "YES" : "NO"));
    }

    syncTimer.restart();
}

void ZelvorinAudioProcessor::disconnectClient (bool sendAck)
{
    ZV_LOG ("Disconnecting client...");

    if (sendAck && clientRegistered && clientIP.isNotEmpty())
    {
        const auto ack = zv::link::disconnectAckMessage();
        const int ackPort = clientPort + zv::proto::kAckPortOffset;
        meterSocket.sendTo (clientIP.toStdString(), ackPort, ack.data(), ack.size());
        ZV_LOG ("Sent disconnect_ack to " + clientIP + ":" + juce::String (ackPort));
    }

    clientRegistered = false;
    clientIP.clear();
    clientName.clear();
    lastHeartbeatMs = 0;
    ZV_LOG (juce::String::fromUTF8 ("Beacon restarted — client disconnected"));

    closeControlSocket();
    ZV_LOG ("Client disconnected");
}

//==============================================================================
void ZelvorinAudioProcessor::ControlListener::timerCallback()
{
    auto& p = *owner;
    if (p.networkReady.load())
        p.pollControlSocket();
}

void ZelvorinAudioProcessor::pollControlSocket()
{
    // A history request of the last tick (or one that had to wait for the burst interval).
    if (historyRequestPending.load())
    {
        const auto now = zv::platform::wallClockMs();
        if (lastHistoryBurstMs == 0 || now < lastHistoryBurstMs || now - lastHistoryBurstMs >= minHistoryBurstIntervalMs)
        {
            historyRequestPending = false;
            sendHistoryBurst();
            return;
        }
    }

    if (controlSocket == nullptr)
        return;

    static std::atomic<uint32_t> ticksOfAllInstances { 0 };
    const bool statusTick = (ticksOfAllInstances.fetch_add (1) + 1) % 100 == 0;
    if (statusTick)
        ZV_LOG ("Control listener active. Bound: " + juce::String (controlSocketBound ? "YES" : "NO") + ", Port: "
                + juce::String (controlPort) + ", Client: " + (clientRegistered ? "YES" : "NO"));

    const auto now = zv::platform::wallClockMs();

    // Everything waiting is read before the timeout is judged, so a heartbeat that arrived in
    // time is never lost behind other datagrams. Only the registered client's address counts:
    // anything else is dropped before a byte of it is looked at.
    if (controlSocket->isOpen())
    {
        const auto client = clientRegistered ? zv::link::parseIPv4 (clientIP.toStdString()) : std::nullopt;
        uint8_t buffer[UdpSocket::kMaxClientDatagram + 1];
        int strangers = 0;
        for (int i = 0; i < maxDatagramsPerTick && controlSocket != nullptr; ++i)
        {
            const auto read = controlSocket->receiveRaw (buffer, UdpSocket::kMaxClientDatagram);
            if (read.status == UdpSocket::RawRead::Status::nothing)
                break;
            if (read.status == UdpSocket::RawRead::Status::error)
            {
                if (statusTick)
                    ZV_LOG ("Control socket read error: " + juce::String (read.errorCode));
                break;
            }
            if (! client || ! read.hasSender || read.senderAddress != *client)
            {
                ++strangers;
                continue;
            }

            if (read.bytes == 1 && buffer[0] == zv::proto::kHeartbeatByte)
            {
                lastHeartbeatMs = now;
                continue;
            }
            if (read.bytes == 1 && buffer[0] == zv::proto::kHistoryRequestByte)
            {
                historyRequestPending = true;
                continue;
            }

            const auto text = zv::link::datagramText (buffer, read.bytes);
            if (zv::log::enabled())
                ZV_LOG (frameLine + "\nCONTROL MESSAGE RECEIVED!\n   From: " + juce::String (zv::link::formatIPv4 (read.senderAddress))
                        + ":" + juce::String (read.senderPort) + "\n   Length: " + juce::String (static_cast<int> (read.bytes))
                        + "\n   Content: " + juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()))
                        + "\n   Control port: " + juce::String (controlPort)
                        + "\n   Bound: " + (controlSocketBound ? "YES" : "NO"));
            handleControlMessage (text);
        }
        if (strangers > 0)
            ZV_LOG ("Control port: " + juce::String (strangers) + " datagrams from other addresses discarded");
    }

    if (clientRegistered && lastHeartbeatMs > 0 && now - lastHeartbeatMs > zv::proto::kHeartbeatTimeoutMs)
    {
        ZV_LOG (juce::String::fromUTF8 ("⚠️ Heartbeat timeout (") + juce::String (now - lastHeartbeatMs)
                + juce::String::fromUTF8 (" ms) — disconnecting client and restarting beacon"));
        lastHeartbeatMs = 0;
        disconnectClient (false);
    }
}
