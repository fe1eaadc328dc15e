/*
 * Checks how one local IPv4 address is picked from a list of interfaces. Each address is scored
 * together with its interface name; the choice then takes a pinned address if the list has it, or
 * else the highest score, with a rule that separates the plugin from the capture build. The text
 * helpers convert between dotted quads and a 32-bit value whose top byte is the first number. The
 * lists are literals, so no result depends on the machine's own network.
 */
#include "link/InterfaceChoice.h"
#include "link/Ipv4Text.h"

#include <gtest/gtest.h>

namespace zv::link
{
namespace
{
struct ScoreCase
{
    const char* ip;
    const char* name;
    int score;
};

TEST (InterfaceScore, AddressesAndInterfaceFamilies)
{
    const ScoreCase cases[] = {
        { "10.0.0.5", "en0", 90 },
        { "10.0.0.5", "enp3s0", 90 },
        { "192.168.1.20", "wlo1", 85 },       // contains "lo" but is a wireless card
        { "192.168.1.20", "wlan0", 85 },
        { "172.20.1.1", "eth0", 80 },
        { "172.16.0.1", "eth0", 80 },
        { "172.31.255.1", "eth0", 80 },
        { "172.32.1.1", "eth0", 30 },
        { "172.x.0.1", "eth0", 30 },
        { "100.64.1.1", "eth0", 30 },
        { "169.254.10.2", "eth0", 0 },
        { "127.0.0.1", "eth0", 0 },
        { "0.0.0.0", "", 0 },
        { "10.0.0.1", "lo", 0 },
        { "127.0.0.1", "lo0", 0 },
        { "10.8.0.2", "utun2", 0 },
        { "192.168.2.1", "bridge100", 0 },
        { "192.168.2.1", "Bridge100", 0 },
        { "172.17.0.1", "docker0", 0 },
        { "192.168.122.1", "virbr0", 0 },
        { "10.0.3.1", "veth1a2b3c", 0 },
        { "172.18.0.1", "br-3f2a9c", 0 },
        { "10.8.0.2", "tun0", 0 },
        { "10.8.0.2", "tap0", 0 },
        { "10.6.0.2", "wg0", 0 },
        { "192.168.1.2", "awdl0", 0 },
        { "10.0.0.7", "", 90 },               // no name: address rules only
    };
    for (const auto& c : cases)
        EXPECT_EQ (scoreInterfaceAddress (c.ip, c.name), c.score) << c.ip << " on " << c.name;
}

TEST (InterfaceChoice, HighestScoreFirstOfEqualScoresAndThePinnedAddress)
{
    const std::vector<InterfaceAddress> mac { { "127.0.0.1", "lo0" }, { "10.0.0.5", "en0" }, { "192.168.1.20", "en1" } };
    EXPECT_EQ (chooseLocalAddress ("", mac), "10.0.0.5");
    EXPECT_EQ (chooseLocalAddress ("192.168.1.20", mac), "192.168.1.20");
    // A pinned address that no interface has is ignored, and the scores decide: 90 for en0 beats
    // 85 for en1.
    EXPECT_EQ (chooseLocalAddress ("192.168.9.9", mac), "10.0.0.5");

    const std::vector<InterfaceAddress> linuxBox { { "127.0.0.1", "lo" }, { "172.17.0.1", "docker0" }, { "192.168.1.23", "wlo1" } };
    EXPECT_EQ (chooseLocalAddress ("", linuxBox), "192.168.1.23");

    const std::vector<InterfaceAddress> loopbackOnly { { "127.0.0.1", "lo" } };
    EXPECT_EQ (chooseLocalAddress ("", loopbackOnly), "127.0.0.1");          // 0 beats none
    EXPECT_EQ (chooseLocalAddress ("", {}), "0.0.0.0");

    const std::vector<InterfaceAddress> twoOthers { { "100.64.0.1", "eth0" }, { "100.64.0.2", "eth1" } };
    // Both score 30, so a later address must be strictly better to replace an earlier one.
    EXPECT_EQ (chooseLocalAddress ("", twoOthers), "100.64.0.1");

    // The capture build lists only addresses scoring above 0 and falls back to loopback.
    EXPECT_EQ (chooseLocalAddress ("", loopbackOnly, ChoiceRule::capture), "127.0.0.1");
    const std::vector<InterfaceAddress> withTunnel { { "10.8.0.2", "utun3" }, { "192.168.1.10", "en0" } };
    // The tunnel scores 0 and is therefore not on the capture build's list, so pinning it has no
    // effect there. The plugin rule accepts a pinned address whatever its score.
    EXPECT_EQ (chooseLocalAddress ("10.8.0.2", withTunnel, ChoiceRule::capture), "192.168.1.10");
    EXPECT_EQ (chooseLocalAddress ("10.8.0.2", withTunnel, ChoiceRule::plugin), "10.8.0.2");

    const auto listed = listScoredInterfaces ({ { "192.168.1.10", "en0" }, { "10.0.0.7", "en1" }, { "127.0.0.1", "lo0" } });
    ASSERT_EQ (listed.size(), 2u);
    EXPECT_EQ (listed[0].ip, "10.0.0.7");
    EXPECT_EQ (listed[1].ip, "192.168.1.10");
}

// Host names, spaces, signs and leading zeros are all refused. 010 is ambiguous because some
// parsers read it as octal 8.
TEST (Ipv4Text, OnlyStrictDottedQuads)
{
    EXPECT_EQ (parseIPv4 ("127.0.0.1"), 0x7F000001u);
    EXPECT_EQ (parseIPv4 ("255.255.255.255"), 0xFFFFFFFFu);
    for (const char* bad : { "", "localhost", "127.0.0", "127.0.0.1.5", "256.0.0.1", "010.0.0.1", " 127.0.0.1",
                             "127.0.0.1 ", "1..2.3", "1234.0.0.1", "-1.0.0.1", "::1" })
        EXPECT_FALSE (parseIPv4 (bad).has_value()) << bad;
    EXPECT_TRUE (isLoopbackIPv4 ("127.0.0.2"));
    EXPECT_FALSE (isLoopbackIPv4 ("128.0.0.1"));
    EXPECT_FALSE (isLoopbackIPv4 ("239.255.0.1"));
    EXPECT_EQ (formatIPv4 (0xEFFF0001u), "239.255.0.1");
}
} // namespace
} // namespace zv::link
