/*
 * Adapts the link layer's interface rules to the capture engine: the system's addresses go in as
 * link types, are filtered and ranked there, and come back with a score attached.
 */
#include "capture/engine/NetworkInterfaces.h"

#include "link/InterfaceChoice.h"
#include "platform/net/InterfaceList.h"

namespace zv::capture
{
int scoreInterfaceAddress (const std::string& ip, const std::string& name)
{
    return link::scoreInterfaceAddress (ip, name);
}

std::vector<NICInterface> listInterfaces()
{
    std::vector<link::InterfaceAddress> all;
    if (auto system = platform::net::listInterfaceAddresses())
        for (auto& entry : *system)
            all.push_back ({ std::move (entry.ip), std::move (entry.name) });
    std::vector<NICInterface> result;
    for (auto& entry : link::listScoredInterfaces (all))
    {
        // Scored before the next line, which moves both strings out of the entry.
        const int score = link::scoreInterfaceAddress (entry.ip, entry.name);
        result.push_back ({ std::move (entry.ip), std::move (entry.name), score });
    }
    return result;
}

std::string chooseLocalAddress (const std::string& pinned)
{
    return link::chooseSystemLocalAddress (pinned, link::ChoiceRule::capture);
}
} // namespace zv::capture
