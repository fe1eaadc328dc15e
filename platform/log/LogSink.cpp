#include "platform/log/LogSink.h"

#include <atomic>
#include <memory>

namespace zv::log
{
namespace
{
std::mutex receiverMutex;
std::shared_ptr<Receiver> currentReceiver;
std::atomic<bool> receiverInstalled { false };
} // namespace

bool enabled() noexcept
{
    return receiverInstalled.load (std::memory_order_relaxed);
}

void write (std::string_view line)
{
    if (! enabled())
        return;

    std::shared_ptr<Receiver> receiver;
    {
        std::lock_guard<std::mutex> lock (receiverMutex);
        receiver = currentReceiver;
    }

    if (receiver != nullptr && *receiver)
        (*receiver) (line);
}

Receiver setReceiver (Receiver receiver)
{
    std::lock_guard<std::mutex> lock (receiverMutex);
    Receiver previous = currentReceiver != nullptr ? *currentReceiver : Receiver {};
    const bool installed = static_cast<bool> (receiver);
    currentReceiver = installed ? std::make_shared<Receiver> (std::move (receiver)) : nullptr;
    receiverInstalled.store (installed, std::memory_order_relaxed);
    return previous;
}

ScopedCapture::ScopedCapture()
{
    previous = setReceiver ([this] (std::string_view line)
    {
        std::lock_guard<std::mutex> lock (mutex);
        captured.emplace_back (line);
    });
}

ScopedCapture::~ScopedCapture()
{
    setReceiver (std::move (previous));
}

std::vector<std::string> ScopedCapture::lines() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return captured;
}

bool ScopedCapture::contains (std::string_view fragment) const
{
    std::lock_guard<std::mutex> lock (mutex);
    for (const auto& line : captured)
        if (line.find (fragment) != std::string::npos)
            return true;
    return false;
}

void ScopedCapture::clear()
{
    std::lock_guard<std::mutex> lock (mutex);
    captured.clear();
}
} // namespace zv::log
