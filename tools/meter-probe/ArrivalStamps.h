#pragma once

#include "platform/net/UdpSocket.h"

#include <optional>

namespace zv::probe
{
/** Turns on the kernel's receive stamps for a socket: from then on each datagram is stamped as
    it arrives, so a reader that is late (a busy machine, a full output pipe) can still tell when
    it came. */
void stampArrivals (const platform::net::UdpSocket& socket);

/** How long ago the datagram last read from the socket arrived, in milliseconds, or nothing when
    the socket has no stamp for it (stamps not turned on before it came) or the stamp is not
    plausible (from the future, or older than maxAgeMs: the wall clock was set meanwhile). */
std::optional<double> lastArrivalAgeMs (const platform::net::UdpSocket& socket, double maxAgeMs = 10000.0);
} // namespace zv::probe
