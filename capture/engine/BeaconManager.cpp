/*
 * Builds one announce string from the public fields and the chosen local address, and gives that
 * string to the multicast connection and the beacon file. start sends it once and sets two timers:
 * announceTick serves both outputs, beaconFileTick the file alone, so the file stays fresh after
 * stopAnnouncing drops the multicast side. A changed field reaches the outputs only through
 * buildAnnounceJSON, which each tick runs again.
 */
#include "capture/engine/BeaconManager.h"

#include "capture/engine/NetworkInterfaces.h"
#include "link/Announce.h"
#include "link/BeaconFile.h"
#include "shared/MeterProtocol.h"

namespace zv::capture
{
namespace
{
constexpr double beaconPeriodSeconds = 3.0;
}

BeaconManager::BeaconManager() = default;

BeaconManager::~BeaconManager()
{
    // Ending the lifetime first turns any later timer callback into a no-op; the drain then lets
    // the connection's queued work finish before the members go.
    life.end();
    stop();
    queue.drain();
}

void BeaconManager::refreshAddress()
{
    localIP = chooseLocalAddress (pinnedNIC);
}

void BeaconManager::buildAnnounceJSON()
{
    link::AnnounceFields fields;
    fields.deviceWord = "ZelvorinCapture";
    fields.studioName = studioName;
    fields.style = link::DeviceNameStyle::spaced;
    fields.ip = localIP;
    fields.port = announcePort;
    fields.shmem = shmemActive;
    announceJSON = link::buildAnnounceMessage (fields);
}

std::string BeaconManager::beaconFilePath() const
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    if (home.getFullPathName().isEmpty())
        return {};
    return link::beaconFile (home, announcePort).getFullPathName().toStdString();
}

void BeaconManager::writeBeaconFile()
{
    const auto path = beaconFilePath();
    if (! path.empty())
        link::writeBeaconFile (juce::File (path), announceJSON);   // a failure waits for the next tick
}

void BeaconManager::removeBeaconFile()
{
    // The path is derived from announcePort, so the file is found only while the port is the one
    // it was written under.
    const auto path = beaconFilePath();
    if (! path.empty())
        link::removeBeaconFile (juce::File (path));
}

void BeaconManager::sendAnnounce()
{
    if (sendConn != nullptr && sendConn->send (announceJSON.data(), announceJSON.size()))
        ++announcesSent;
}

void BeaconManager::start()
{
    // Makes start usable as a restart: the old connection is cancelled before a new one replaces
    // it.
    stop();
    refreshAddress();
    buildAnnounceJSON();
    isRunning = true;

    sendConn = network::UdpConnection::create (proto::kMulticastGroup, proto::kMulticastPort);
    sendConn->start (queue);
    // The first announce goes out once the connection is ready (it sets itself up on its queue).
    queue.drain();

    writeBeaconFile();
    sendAnnounce();

    multicastTimer = std::make_unique<dispatch::MainTimer> (dispatch::Seconds (beaconPeriodSeconds), [weak = life.weak(), this] {
        if (auto alive = weak.lock())
            announceTick();
    });
    if (fileTimer != nullptr)
        fileTimer->invalidate();
    fileTimer = std::make_unique<dispatch::MainTimer> (dispatch::Seconds (beaconPeriodSeconds), [weak = life.weak(), this] {
        if (auto alive = weak.lock())
            beaconFileTick();
    });
}

void BeaconManager::stop()
{
    isRunning = false;
    multicastTimer.reset();
    fileTimer.reset();
    if (sendConn != nullptr)
        sendConn->cancel();
    sendConn.reset();
}

void BeaconManager::stopAnnouncing()
{
    // isRunning and fileTimer are left alone, and the file is rewritten at once.
    multicastTimer.reset();
    if (sendConn != nullptr)
        sendConn->cancel();
    sendConn.reset();
    refreshAddress();
    buildAnnounceJSON();
    writeBeaconFile();
}

void BeaconManager::announceTick()
{
    refreshAddress();
    buildAnnounceJSON();
    writeBeaconFile();
    sendAnnounce();
}

void BeaconManager::beaconFileTick()
{
    refreshAddress();
    buildAnnounceJSON();
    writeBeaconFile();
}
} // namespace zv::capture
