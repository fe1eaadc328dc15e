#pragma once

#include <string>
#include <string_view>
#include <vector>

// Choice of the local IPv4 address that the meter announces and sends its multicast from.
// Every address gets a score from its text and its interface name; loopback, link-local,
// virtual, bridge and tunnel interfaces score 0.
namespace zv::link
{
struct InterfaceAddress
{
    std::string ip;     // dotted IPv4 text
    std::string name;   // interface name ("en0", "eth0", "wlo1", ...); may be empty
};

/** 0 for addresses no display client can reach (127.0.0.1, 0.0.0.0, 169.254.x.x) and for
    loopback, virtual, bridge and tunnel interfaces; 90 for 10.x, 85 for 192.168.x, 80 for
    172.16-31.x, 30 for any other address. */
int scoreInterfaceAddress (std::string_view ip, std::string_view name);

/** True for the names of loopback, virtual, bridge and tunnel interfaces. A family is matched
    at the start of the lower-cased name: "lo" only as "lo" or "lo" + digits, so "wlo1" is not
    loopback; the others as prefixes (bridge, vmnet, vnet, utun, llw, awdl, gif, stf, p2p, tun,
    tap, docker, virbr, veth, br-, wg). */
bool isVirtualInterfaceName (std::string_view name);

/** How an address is chosen from the interface list. */
enum class ChoiceRule
{
    /** A pinned address that any interface has; else the highest score, the first of equal
        scores, an address scoring 0 still taken over none; none at all: "0.0.0.0". */
    plugin,
    /** A pinned address among the interfaces scoring above 0; else the best of those; none:
        "127.0.0.1". */
    capture
};

std::string chooseLocalAddress (std::string_view pinned, const std::vector<InterfaceAddress>& interfaces,
                                ChoiceRule rule = ChoiceRule::plugin);

/** The interfaces scoring above 0, best first, equal scores in list order. */
std::vector<InterfaceAddress> listScoredInterfaces (const std::vector<InterfaceAddress>& interfaces);

/** chooseLocalAddress over the machine's interfaces (platform::listInterfaceAddresses; with the
    plug-in rule, JUCE's address list without names when the interfaces cannot be read). */
std::string chooseSystemLocalAddress (std::string_view pinned, ChoiceRule rule = ChoiceRule::plugin);
} // namespace zv::link
