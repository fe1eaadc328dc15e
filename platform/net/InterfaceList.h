#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zv::platform::net
{
struct NetInterface
{
    std::string ip;     // dotted IPv4 text
    std::string name;   // interface name
};

/** Every IPv4 address of the machine's interfaces, in the order the system lists them
    (getifaddrs); nothing when the list cannot be read. */
std::optional<std::vector<NetInterface>> listInterfaceAddresses();
} // namespace zv::platform::net
