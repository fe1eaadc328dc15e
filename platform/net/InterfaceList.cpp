/*
 * Walks the system's interface list once and turns each IPv4 entry into address text and a name.
 */
#include "platform/net/InterfaceList.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace zv::platform::net
{
std::optional<std::vector<NetInterface>> listInterfaceAddresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs (&list) != 0)
        return std::nullopt;

    std::vector<NetInterface> result;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in address {};
        std::memcpy (&address, entry->ifa_addr, sizeof (address));
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop (AF_INET, &address.sin_addr, text, sizeof (text)) == nullptr)
            continue;
        result.push_back ({ text, entry->ifa_name != nullptr ? entry->ifa_name : "" });
    }
    // The names were copied into strings above, so the list can go.
    freeifaddrs (list);
    return result;
}
} // namespace zv::platform::net
