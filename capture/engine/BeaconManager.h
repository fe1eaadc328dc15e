#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/network/UdpConnection.h"

#include <cstdint>
#include <memory>
#include <string>

// Makes the capture engine findable: the announce message, multicast every 3 s to
// 239.255.0.1:5000 while no client is registered, and the beacon file
// ~/Library/Preferences/Halvexon/zelvorin_beacon_<port>.json, rewritten every 3 s from start to
// stop. Everything runs on the main thread; the multicast connection runs on its own queue.
namespace zv::capture
{
class BeaconManager
{
public:
    BeaconManager();
    ~BeaconManager();

    BeaconManager (const BeaconManager&) = delete;
    BeaconManager& operator= (const BeaconManager&) = delete;

    void start();
    void stop();

    /** At a registration: no more multicast; the file goes on. */
    void stopAnnouncing();

    void buildAnnounceJSON();
    void writeBeaconFile();
    void sendAnnounce();
    void removeBeaconFile();

    /** The beacon file of the current port (its folder is created when missing); empty when
        there is no home folder. */
    std::string beaconFilePath() const;

    std::string studioName;
    bool shmemActive = false;
    std::string pinnedNIC;
    uint16_t announcePort = 5000;
    bool isRunning = false;
    std::string localIP = "127.0.0.1";
    std::string announceJSON;

    std::unique_ptr<dispatch::MainTimer> multicastTimer, fileTimer;
    std::shared_ptr<network::UdpConnection> sendConn;

    /** Multicast datagrams handed to the connection so far (tests). */
    uint64_t announcesSent = 0;

private:
    void announceTick();
    void beaconFileTick();
    void refreshAddress();

    dispatch::SerialQueue queue { "com.zelvorin.beacon" };
    dispatch::Lifetime life;
};
} // namespace zv::capture
