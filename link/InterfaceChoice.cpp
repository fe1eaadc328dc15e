/*
 * Ranks IPv4 addresses by their text and interface name and picks one to use locally.
 * chooseSystemLocalAddress gathers the machine's list and hands it to chooseLocalAddress, which
 * applies the pinned address first and the scores second. The two rules differ in whether
 * addresses scoring 0 stay eligible and in what is returned when nothing is found. Scoring is pure
 * text work with no shared state, so a list can be ranked without touching the network.
 */
#include "link/InterfaceChoice.h"

#include "platform/net/InterfaceList.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace zv::link
{
namespace
{
bool startsWith (std::string_view text, std::string_view prefix) noexcept
{
    // substr shortens the count at the end of the text, so a text shorter than the prefix simply
    // compares unequal.
    return text.substr (0, prefix.size()) == prefix;
}

/** The second number of "172.N...." when it is a plain decimal number. */
int secondComponent (std::string_view ip) noexcept
{
    const auto first = ip.find ('.');
    if (first == std::string_view::npos)
        return -1;
    const auto second = ip.find ('.', first + 1);
    const auto part = ip.substr (first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    // At most three digits are accepted, which keeps the value below 1000 and the sum below from
    // overflowing.
    if (part.empty() || part.size() > 3)
        return -1;
    int value = 0;
    for (const char c : part)
    {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}
} // namespace

bool isVirtualInterfaceName (std::string_view name)
{
    std::string lower (name);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform (lower.begin(), lower.end(), lower.begin(),
                    [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });

    // Loopback: "lo", "lo0", "lo1"... but not "wlo1" or "lowpan0".
    if (startsWith (lower, "lo")
        && std::all_of (lower.begin() + 2, lower.end(), [] (char c) { return c >= '0' && c <= '9'; }))
        return true;

    static constexpr std::array<std::string_view, 16> families {
        "bridge", "vmnet", "vnet", "utun", "llw", "awdl", "gif", "stf", "p2p", "tun", "tap",
        "docker", "virbr", "veth", "br-", "wg"
    };
    return std::any_of (families.begin(), families.end(),
                        [&lower] (std::string_view family) { return startsWith (lower, family); });
}

int scoreInterfaceAddress (std::string_view ip, std::string_view name)
{
    if (startsWith (ip, "169.254."))
        return 0;
    if (! name.empty() && isVirtualInterfaceName (name))
        return 0;
    if (ip == "127.0.0.1" || ip == "0.0.0.0")
        return 0;
    if (startsWith (ip, "10."))
        return 90;
    if (startsWith (ip, "192.168."))
        return 85;
    if (startsWith (ip, "172."))
    {
        const int second = secondComponent (ip);
        if (second >= 16 && second <= 31)
            return 80;
    }
    return 30;
}

std::vector<InterfaceAddress> listScoredInterfaces (const std::vector<InterfaceAddress>& interfaces)
{
    std::vector<std::pair<int, InterfaceAddress>> scored;
    for (const auto& entry : interfaces)
        if (const int score = scoreInterfaceAddress (entry.ip, entry.name); score > 0)
            scored.emplace_back (score, entry);
    // The sort must be stable: equal scores keep the order of the interface list, so the first of
    // two 192.168.x addresses stays in front.
    std::stable_sort (scored.begin(), scored.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });

    std::vector<InterfaceAddress> result;
    result.reserve (scored.size());
    for (auto& entry : scored)
        result.push_back (std::move (entry.second));
    return result;
}

std::string chooseLocalAddress (std::string_view pinned, const std::vector<InterfaceAddress>& interfaces, ChoiceRule rule)
{
    if (rule == ChoiceRule::capture)
    {
        // The pinned address is looked up in the filtered list, so one that scores 0 is ignored
        // here even if an interface has it.
        const auto listed = listScoredInterfaces (interfaces);
        if (! pinned.empty())
            for (const auto& entry : listed)
                if (entry.ip == pinned)
                    return std::string (pinned);
        return listed.empty() ? std::string ("127.0.0.1") : listed.front().ip;
    }

    // Here the pinned address is compared with the unfiltered list, so a loopback address can be
    // pinned as long as it is listed.
    if (! pinned.empty())
        for (const auto& entry : interfaces)
            if (entry.ip == pinned)
                return std::string (pinned);

    std::string result = "0.0.0.0";
    int best = -1;
    for (const auto& entry : interfaces)
    {
        const int score = scoreInterfaceAddress (entry.ip, entry.name);
        if (score > best)
        {
            best = score;
            result = entry.ip;
        }
    }
    return result;
}

std::string chooseSystemLocalAddress (std::string_view pinned, ChoiceRule rule)
{
    auto interfaces = platform::net::listInterfaceAddresses();
    if (! interfaces && rule == ChoiceRule::plugin)
    {
        std::vector<InterfaceAddress> fallback;
        for (const auto& address : juce::IPAddress::getAllAddresses (false))
            fallback.push_back ({ address.toString().toStdString(), {} });
        return chooseLocalAddress (pinned, fallback, rule);
    }
    std::vector<InterfaceAddress> list;
    if (interfaces)
        for (auto& entry : *interfaces)
            list.push_back ({ std::move (entry.ip), std::move (entry.name) });
    return chooseLocalAddress (pinned, list, rule);
}
} // namespace zv::link
