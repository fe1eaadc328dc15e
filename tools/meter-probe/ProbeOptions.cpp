/*
 * Reads the probe's command line from left to right into the options, then checks the addresses
 * once all arguments are known, so the order of the options does not affect those checks. Failures
 * return false with a message and leave the options partly filled, so they are usable only after
 * true. Whether an address may be sent to is a separate question, answered by
 * destinationAllowed(), while the parser itself holds a flood to loopback.
 */
#include "ProbeOptions.h"

#include "link/Ipv4Text.h"
#include "shared/MeterProtocol.h"

#include <cerrno>
#include <cstdlib>

namespace zv::probe
{
namespace
{
// Accepts a text only if all of it is one decimal number within low..high, so "12x" fails on the
// character left over. On failure out keeps its old value.
bool toInt (const std::string& text, long long low, long long high, long long& out)
{
    // Needed because strtoll turns an empty text into 0 and leaves the end pointer on the closing
    // zero byte, which would pass the test below.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so a value left by an earlier call
    // would look like a failure.
    errno = 0;
    const long long value = std::strtoll (text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

// Takes fractions as well, so "0.5" is half a second, and zero is allowed.
bool toSeconds (const std::string& text, double& out)
{
    char* end = nullptr;
    const double value = std::strtod (text.c_str(), &end);
    // The negated comparison is deliberate: NaN, which strtod accepts as a word, fails every
    // comparison and would slip through a plain "value < 0". Infinity is stopped by the upper
    // limit, about 115 days.
    if (text.empty() || end == nullptr || *end != '\0' || ! (value >= 0.0) || value > 1.0e7)
        return false;
    out = value;
    return true;
}
} // namespace

std::string probeUsage()
{
    // The defaults and limits in this text are written out by hand, so a change to an option's
    // default or range has to be repeated here.
    return "usage: meter-probe [options]\n"
           "  --meter ADDRESS        meter address (default 127.0.0.1)\n"
           "  --port N               meter registration port (default 5000)\n"
           "  --data-port P          data port to receive packets on; control goes to P+1 on the meter,\n"
           "                         acknowledgements arrive on P+2 (default 6000, at most 65533)\n"
           "  --bind ADDRESS         local address of the data and acknowledgement sockets\n"
           "                         (default 127.0.0.1, or 0.0.0.0 with --allow-remote)\n"
           "  --name NAME            client name sent with the registration (default meter-probe)\n"
           "  --client-ip ADDRESS    send this \"client_ip\" with the registration\n"
           "  --heartbeat-ms N       heartbeat interval (default 2000; 0 sends none)\n"
           "  --duration SECONDS     unregister and stop after this time (default: until Ctrl-C)\n"
           "  --count N              stop after N packets\n"
           "  --record FILE          also write every line to FILE\n"
           "  --quiet                print nothing but the summary\n"
           "  --bins                 include all spectrum bins in spectrum lines\n"
           "  --send-control JSON    send a control message to P+1 once registered, that is at the\n"
           "                         meter's first packet or reply (repeatable)\n"
           "  --history-request      send the history request byte once registered\n"
           "  --discover             listen for the multicast announce (239.255.0.1:5000)\n"
           "  --discover-interface A interface address to join the group on (default 127.0.0.1)\n"
           "  --beacons              print the beacon files found\n"
           "  --beacon-dir DIR       folder of the beacon files (default ~/Library/Preferences/Halvexon)\n"
           "  --no-register          only listen; send nothing to the meter\n"
           "  --allow-remote         allow sending to addresses outside 127.0.0.0/8\n"
           "  --flood-from ADDRESS   meanwhile flood the meter's port and P+1 with junk from this\n"
           "                         loopback address (127.0.0.0/8; the meter must be on loopback)\n"
           "  --flood-rate N         datagrams a second to each of the two ports (default 1000)\n"
           "  --flood-lead SECONDS   flood this long before registering (default 1)\n"
           "  --shm                  also read the meter's shared-memory rings of port --port: every\n"
           "                         packet of the data ring and every acknowledgement, printed with\n"
           "                         \"from\":\"shm:PORT\" (with --no-register: the rings only)\n"
           "  --shm-command JSON     write a command into the command ring (repeatable; implies --shm)\n"
           "  --help                 this text\n";
}

// A single-valued option given twice keeps the last value, while the repeatable ones add to their
// lists in the order given. Parsing stops at the first error.
bool parseProbeOptions (const std::vector<std::string>& args, ProbeOptions& options, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        // Moves the loop's own index on, so the value is not read again as an option. It takes
        // whatever comes next, dashes or not: "--name --quiet" sets the name to "--quiet".
        auto value = [&] (std::string& out) {
            if (i + 1 >= args.size())
            {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // Either step can fail with its own message: value() reports a missing argument, this one
        // a bad number, as in "--port: expected a whole number 1..65535". The name in it is still
        // the option's, since arg refers to that element even after the index has moved.
        auto integer = [&] (long long low, long long high, long long& out) {
            std::string text;
            if (! value (text))
                return false;
            if (! toInt (text, low, high, out))
            {
                error = arg + ": expected a whole number " + std::to_string (low) + ".." + std::to_string (high);
                return false;
            }
            return true;
        };

        // Numbers land here first, so they are range-checked before they are narrowed and stored.
        long long number = 0;
        std::string text;
        // Help does not end the parsing: a bad argument after it still makes the call fail.
        if (arg == "--help" || arg == "-h")
            options.showHelp = true;
        else if (arg == "--meter")
        {
            // Stored as given; the address is tested after the loop, together with the defaults.
            if (! value (options.meterAddress))
                return false;
        }
        else if (arg == "--port")
        {
            if (! integer (1, 65535, number))
                return false;
            options.meterPort = static_cast<int> (number);
        }
        else if (arg == "--data-port")
        {
            // The two ports above this one are used as well, so the limit has to leave room for
            // them: 65533 + 2 = 65535.
            if (! integer (1, proto::kMaxClientPort, number))
                return false;
            options.dataPort = static_cast<int> (number);
        }
        else if (arg == "--bind")
        {
            if (! value (options.bindAddress))
                return false;
        }
        else if (arg == "--name")
        {
            if (! value (options.name))
                return false;
        }
        else if (arg == "--client-ip")
        {
            if (! value (options.clientIp))
                return false;
        }
        else if (arg == "--heartbeat-ms")
        {
            // Zero is in range because it turns the heartbeat off; the upper end is one hour.
            if (! integer (0, 3600000, number))
                return false;
            options.heartbeatMs = static_cast<int> (number);
        }
        else if (arg == "--duration")
        {
            if (! value (text))
                return false;
            if (! toSeconds (text, options.durationSeconds))
            {
                error = "--duration: expected seconds";
                return false;
            }
        }
        else if (arg == "--count")
        {
            // The upper limit also fits a long of 32 bits, so the cast below loses nothing.
            if (! integer (1, 1000000000, number))
                return false;
            options.maxPackets = static_cast<long> (number);
        }
        else if (arg == "--record")
        {
            if (! value (options.recordFile))
                return false;
        }
        else if (arg == "--quiet")
            options.quiet = true;
        else if (arg == "--bins")
            options.withBins = true;
        else if (arg == "--send-control")
        {
            if (! value (text))
                return false;
            // The limit is a shared constant but the message spells out 511, so the two have to be
            // changed together.
            if (text.empty() || text.size() > proto::kMaxDatagramRead)
            {
                error = "--send-control: the message must be 1..511 bytes";
                return false;
            }
            options.controlMessages.push_back (text);
        }
        else if (arg == "--history-request")
            options.historyRequest = true;
        else if (arg == "--discover")
            options.discover = true;
        else if (arg == "--discover-interface")
        {
            if (! value (options.discoverInterface))
                return false;
        }
        else if (arg == "--beacons")
            options.readBeacons = true;
        else if (arg == "--beacon-dir")
        {
            if (! value (options.beaconDir))
                return false;
            // Naming a folder switches the beacon reading on, so --beacons is not needed as well.
            options.readBeacons = true;
        }
        else if (arg == "--shm")
            options.readShm = true;
        else if (arg == "--shm-command")
        {
            if (! value (text))
                return false;
            // This limit is a number of its own, one less than the 511 named for control messages,
            // and it is repeated in the message below.
            if (text.empty() || text.size() > 510)
            {
                error = "--shm-command: the command must be 1..510 bytes";
                return false;
            }
            options.shmCommands.push_back (text);
            // A command needs the rings, so it turns their reading on without --shm.
            options.readShm = true;
        }
        else if (arg == "--no-register")
            options.registerWithMeter = false;
        else if (arg == "--allow-remote")
            options.allowRemote = true;
        else if (arg == "--flood-from")
        {
            if (! value (options.floodFrom))
                return false;
        }
        else if (arg == "--flood-rate")
        {
            if (! integer (1, 100000, number))
                return false;
            options.floodRate = static_cast<int> (number);
        }
        else if (arg == "--flood-lead")
        {
            if (! value (text))
                return false;
            // toSeconds stores what it accepts before the second test runs: a lead of 601 is
            // already in the options when the call fails.
            if (! toSeconds (text, options.floodLeadSeconds) || options.floodLeadSeconds > 600.0)
            {
                error = "--flood-lead: expected seconds (at most 600)";
                return false;
            }
        }
        else
        {
            error = "unknown option " + arg;
            return false;
        }
    }

    // Decided after the loop because it depends on --allow-remote, which may come after --bind or
    // without it. A socket bound to loopback could not reach another machine. An address that was
    // given stays, but an empty one counts as not given.
    if (options.bindAddress.empty())
        options.bindAddress = options.allowRemote ? "0.0.0.0" : "127.0.0.1";
    // These three are tested even when the option that uses them is off, so a bad
    // --discover-interface fails without --discover too.
    for (const auto* address : { &options.meterAddress, &options.bindAddress, &options.discoverInterface })
        if (! link::isNumericIPv4 (*address))
        {
            error = "not a numeric IPv4 address: " + *address;
            return false;
        }
    // Empty means that no client address was given, so only a text that is present has to be
    // numeric.
    if (! options.clientIp.empty() && ! link::isNumericIPv4 (options.clientIp))
    {
        error = "--client-ip: not a numeric IPv4 address";
        return false;
    }
    // A flood never leaves the machine, whatever else is allowed.
    if (! options.floodFrom.empty()
        && (! link::isLoopbackIPv4 (options.floodFrom) || ! link::isLoopbackIPv4 (options.meterAddress)))
    {
        error = "--flood-from: the flood's source and the meter must both be in 127.0.0.0/8";
        return false;
    }
    return true;
}

// Has to be asked before anything is sent: parseProbeOptions() accepts a numeric meter address
// outside loopback even without --allow-remote, and the refusal is made here.
bool destinationAllowed (const std::string& address, bool allowRemote, std::string& error)
{
    // Tested first, so a host name is reported as not numeric and not as a remote address, and
    // --allow-remote does not let it through.
    if (! link::isNumericIPv4 (address))
    {
        error = "not a numeric IPv4 address: " + address;
        return false;
    }
    if (! allowRemote && ! link::isLoopbackIPv4 (address))
    {
        error = "refusing to send to " + address + " (outside 127.0.0.0/8); pass --allow-remote to allow it";
        return false;
    }
    return true;
}
} // namespace zv::probe
