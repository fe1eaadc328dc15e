#include "ArrivalStamps.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>

namespace zv::probe
{
void stampArrivals (const platform::net::UdpSocket& socket)
{
    // The first request for a stamp turns stamping on for the socket (it has none to give yet);
    // the kernel then keeps the stamp of the datagram last read. SO_TIMESTAMPNS would not do:
    // it hands the stamps over as control messages instead and leaves this request without one.
    timespec none {};
    if (socket.isOpen())
        ::ioctl (socket.handle(), SIOCGSTAMPNS, &none);
}

std::optional<double> lastArrivalAgeMs (const platform::net::UdpSocket& socket, double maxAgeMs)
{
    timespec stamp {}, now {};
    if (! socket.isOpen() || ::ioctl (socket.handle(), SIOCGSTAMPNS, &stamp) != 0 || ::clock_gettime (CLOCK_REALTIME, &now) != 0)
        return std::nullopt;
    const double ageMs = static_cast<double> (now.tv_sec - stamp.tv_sec) * 1000.0
                         + static_cast<double> (now.tv_nsec - stamp.tv_nsec) / 1.0e6;
    if (ageMs < 0.0 || ageMs > maxAgeMs)
        return std::nullopt;
    return ageMs;
}
} // namespace zv::probe
