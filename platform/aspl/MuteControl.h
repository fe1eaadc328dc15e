#pragma once

#include "platform/aspl/Object.h"

#include <atomic>

namespace aspl
{
/** A mute switch of a device in one scope. The stream it is attached to silences its mix
    while it is on. */
class MuteControl : public Object
{
public:
    explicit MuteControl (std::shared_ptr<const Context> context,
                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeOutput);

    AudioObjectPropertyScope GetScope() const noexcept { return scope_; }
    bool GetIsMuted() const noexcept { return muted_.load (std::memory_order_relaxed); }
    void SetIsMuted (bool muted);

protected:
    OSStatus ReadProperty (const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize, const void* qualifierData,
                           PropertyWriter& out) const override;
    bool IsWritableProperty (const AudioObjectPropertyAddress& address) const override;
    OSStatus WriteProperty (const AudioObjectPropertyAddress& address, UInt32 inDataSize, const void* inData) override;

private:
    const AudioObjectPropertyScope scope_;
    std::atomic<bool> muted_ { false };
};
} // namespace aspl
