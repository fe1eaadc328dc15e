/*
 * Checks how argument strings become a ProbeOptions and which destination addresses pass the
 * guard. parseProbeOptions fills the options given by reference and returns false with a text in
 * the error string when it refuses; destinationAllowed judges one address against the remote
 * permission and explains itself through the same string.
 */
#include "ProbeOptions.h"

#include <gtest/gtest.h>

namespace zv::probe
{
namespace
{
TEST (MeterProbeOptions, DefaultsToLoopbackAndRefusesRemoteDestinations)
{
    ProbeOptions options;
    std::string error;
    ASSERT_TRUE (parseProbeOptions ({}, options, error));
    EXPECT_EQ (options.meterAddress, "127.0.0.1");
    EXPECT_EQ (options.meterPort, 5000);
    EXPECT_EQ (options.bindAddress, "127.0.0.1");

    EXPECT_TRUE (destinationAllowed ("127.0.0.2", false, error));
    EXPECT_FALSE (destinationAllowed ("192.168.1.50", false, error));
    // Read before the next call, since all calls here share one error string.
    EXPECT_NE (error.find ("--allow-remote"), std::string::npos);
    EXPECT_FALSE (destinationAllowed ("239.255.0.1", false, error));
    // Permission does not help a host name: the address must be numeric.
    EXPECT_FALSE (destinationAllowed ("localhost", true, error));
    EXPECT_TRUE (destinationAllowed ("192.168.1.50", true, error));

    ProbeOptions remote;
    ASSERT_TRUE (parseProbeOptions ({ "--allow-remote", "--meter", "192.168.1.50" }, remote, error));
    EXPECT_EQ (remote.bindAddress, "0.0.0.0");
}

TEST (MeterProbeOptions, ValuesAreCheckedBeforeAnythingIsSent)
{
    // Each list has one reason to fail. For the first, 65534 + 2 = 65536, one above the highest
    // port. The second flood case is refused for its destination, even with --allow-remote.
    const std::vector<std::vector<std::string>> bad {
        { "--data-port", "65534" },    // no room for P + 2
        { "--data-port", "0" },
        { "--port", "70000" },
        { "--meter", "meter.local" },
        { "--duration", "-1" },
        { "--duration" },
        { "--send-control", "" },
        { "--send-control", std::string (512, 'x') },
        { "--client-ip", "host" },
        { "--flood-from", "192.168.1.9" },                               // a flood stays on loopback
        { "--flood-from", "127.0.0.2", "--allow-remote", "--meter", "10.0.0.5" },
        { "--flood-rate", "0" },
        { "--shm-command", "" },
        { "--shm-command", std::string (511, 'x') },   // a command slot holds 510 bytes
        { "--frobnicate" },
    };
    for (const auto& args : bad)
    {
        // Fresh for each case, so an error text left by an earlier one cannot satisfy the check
        // below.
        ProbeOptions options;
        std::string error;
        EXPECT_FALSE (parseProbeOptions (args, options, error)) << args[0];
        EXPECT_FALSE (error.empty());
    }

    ProbeOptions options;
    std::string error;
    // A repeated --send-control adds a message instead of replacing the one before.
    ASSERT_TRUE (parseProbeOptions ({ "--port", "5001", "--data-port", "7000", "--duration", "2.5", "--send-control",
                                      R"({"type":"spectrum_enabled","enabled":true})", "--send-control",
                                      R"({"type":"timecode","enabled":true})", "--record", "out.jsonl" },
                                    options, error));
    EXPECT_EQ (options.meterPort, 5001);
    EXPECT_EQ (options.dataPort, 7000);
    EXPECT_EQ (options.durationSeconds, 2.5);
    EXPECT_EQ (options.controlMessages.size(), 2u);
    EXPECT_EQ (options.recordFile, "out.jsonl");
    EXPECT_FALSE (options.readShm);

    // A command for the ring implies reading the rings.
    ProbeOptions local;
    ASSERT_TRUE (parseProbeOptions ({ "--no-register", "--shm-command", R"({"type":"sync_settings"})" }, local, error));
    EXPECT_TRUE (local.readShm);
    EXPECT_EQ (local.shmCommands.size(), 1u);
    EXPECT_FALSE (local.registerWithMeter);
}
} // namespace
} // namespace zv::probe
