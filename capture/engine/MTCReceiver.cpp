#include "capture/engine/MTCReceiver.h"

#include <cstdio>

namespace zv::capture
{
std::string SMPTETime::text() const
{
    if (! valid)
        return "--:--:--:--";
    char buffer[48];
    std::snprintf (buffer, sizeof (buffer), "%02d:%02d:%02d:%02d", hours, minutes, seconds, frames);
    return buffer;
}

double SMPTETime::positionSeconds() const noexcept
{
    return hours * 3600.0 + minutes * 60.0 + seconds + (fps > 0.0 ? frames / fps : 0.0);
}

SMPTETime MTCReceiver::committed() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return current;
}

void MTCReceiver::commit (const SMPTETime& time)
{
    const std::lock_guard<std::mutex> guard (lock);
    current = time;
}
} // namespace zv::capture
