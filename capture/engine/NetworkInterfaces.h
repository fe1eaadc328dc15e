#pragma once

#include <string>
#include <vector>

// The local IPv4 address the capture engine announces, and the candidate interfaces for the
// window's picker: every address is scored by the meter link's rules (link/InterfaceChoice);
// addresses scoring 0 (loopback, unassigned, link-local, virtual, bridge and tunnel
// interfaces) are left out. Every call reads the interfaces afresh.
namespace zv::capture
{
struct NICInterface
{
    std::string ip;     // dotted IPv4 text
    std::string name;   // interface name
    int score = 0;      // 1..90
};

/** The score of an address on an interface (0 for those never listed). */
int scoreInterfaceAddress (const std::string& ip, const std::string& name);

/** Every listed interface, best first, equal scores in the system's order. */
std::vector<NICInterface> listInterfaces();

/** The pinned address while a listed interface has it, else the best listed address, else
    "127.0.0.1". Never fails. */
std::string chooseLocalAddress (const std::string& pinned);
} // namespace zv::capture
