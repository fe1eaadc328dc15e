#pragma once

#include <string>
#include <vector>

namespace zv::probe
{
struct ProbeOptions
{
    std::string meterAddress = "127.0.0.1";
    int meterPort = 5000;
    int dataPort = 6000;
    std::string bindAddress;            // empty: 127.0.0.1, or 0.0.0.0 with allowRemote
    std::string name = "meter-probe";
    std::string clientIp;               // sent as "client_ip" when set
    int heartbeatMs = 2000;
    double durationSeconds = 0.0;       // 0: until interrupted
    long maxPackets = 0;                // 0: no limit
    std::string recordFile;
    bool quiet = false;
    bool withBins = false;
    bool discover = false;
    std::string discoverInterface = "127.0.0.1";
    bool readBeacons = false;
    std::string beaconDir;              // empty: the user's beacon folder
    bool registerWithMeter = true;
    bool historyRequest = false;
    std::vector<std::string> controlMessages;
    bool allowRemote = false;
    std::string floodFrom;              // empty: no flood; else a 127.0.0.0/8 address to flood from
    int floodRate = 1000;               // datagrams a second to the meter's port and to P+1 each
    double floodLeadSeconds = 1.0;      // the flood runs this long before the registration
    bool readShm = false;               // also read the meter's shared-memory rings (port --port)
    std::vector<std::string> shmCommands; // written into the command ring once the rings are open
    bool showHelp = false;
};

/** Parses the command line; false with a message in error on a bad argument. */
bool parseProbeOptions (const std::vector<std::string>& args, ProbeOptions& options, std::string& error);

/** The usage text. */
std::string probeUsage();

/** Refuses any destination outside 127.0.0.0/8 unless remote destinations are allowed. */
bool destinationAllowed (const std::string& address, bool allowRemote, std::string& error);
} // namespace zv::probe
