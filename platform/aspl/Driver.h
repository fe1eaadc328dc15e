#pragma once

#include "platform/aspl/Context.h"
#include "platform/aspl/Plugin.h"

#include <atomic>
#include <functional>
#include <memory>

namespace aspl
{
/** The driver: the interface the audio server talks to. It answers the server's calls by
    finding the object an ID names and handing the call to it. GetReference() is what the
    plug-in's factory returns; it holds one reference for the server. */
class Driver
{
public:
    explicit Driver (std::shared_ptr<Context> context = nullptr, std::shared_ptr<Plugin> plugin = nullptr);
    ~Driver();

    Driver (const Driver&) = delete;
    Driver& operator= (const Driver&) = delete;

    AudioServerPlugInDriverRef GetReference() noexcept;
    const std::shared_ptr<Context>& GetContext() const noexcept { return context_; }
    const std::shared_ptr<Plugin>& GetPlugin() const noexcept { return plugin_; }

    /** Called (once) when the server releases its last reference. */
    void SetReleaseHandler (std::function<void()> handler) { releaseHandler_ = std::move (handler); }

    /** The driver behind a reference the kit handed out, or null. */
    static Driver* FromReference (const void* reference) noexcept;

private:
    struct Reference
    {
        const AudioServerPlugInDriverInterface* table;
        Driver* self;
        UInt32 tag;
    };

    friend struct DriverCalls;

    std::shared_ptr<Context> context_;
    std::shared_ptr<Plugin> plugin_;
    Reference reference_;
    std::atomic<ULONG> refCount_ { 1 };
    std::function<void()> releaseHandler_;
};
} // namespace aspl
