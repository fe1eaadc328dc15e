#pragma once

#include "platform/aspl/MuteControl.h"
#include "platform/aspl/Object.h"
#include "platform/aspl/SeqValue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace aspl
{
class Device;

/** Interleaved 32-bit float, packed, native endian, one frame per packet. */
AudioStreamBasicDescription MakeFloatFormat (Float64 sampleRate, UInt32 channels);

struct StreamParameters
{
    AudioObjectPropertyScope Direction = kAudioObjectPropertyScopeOutput;
    UInt32 StartingChannel = 1;
    AudioStreamBasicDescription Format = MakeFloatFormat (48000.0, 2);
    UInt32 Latency = 0;
    UInt32 TerminalType = kAudioStreamTerminalTypeLine;
};

/** One stream of a device. Its physical format (what the I/O buffers hold) can be read
    from any thread without a lock; changes go through the device's configuration-change
    request, so they take effect between I/O cycles. */
class Stream : public Object
{
public:
    Stream (std::shared_ptr<const Context> context, std::shared_ptr<Device> device, const StreamParameters& params = {});

    AudioObjectPropertyScope GetDirection() const noexcept { return params_.Direction; }
    UInt32 GetStartingChannel() const noexcept { return params_.StartingChannel; }
    UInt32 GetLatency() const noexcept { return params_.Latency; }

    /** The current physical format. Lock-free. */
    AudioStreamBasicDescription GetPhysicalFormat() const noexcept { return physicalFormat_.Load(); }
    AudioStreamBasicDescription GetVirtualFormat() const noexcept { return virtualFormat_.Load(); }

    /** Asks for a new physical format (the virtual format follows). A format outside the
        available physical formats gives kAudioDeviceUnsupportedFormatError. Applied through
        the device's configuration-change request, at once when there is no audio server. */
    OSStatus SetPhysicalFormatAsync (const AudioStreamBasicDescription& format);
    OSStatus SetVirtualFormatAsync (const AudioStreamBasicDescription& format);

    std::vector<AudioStreamRangedDescription> GetAvailablePhysicalFormats() const;
    std::vector<AudioStreamRangedDescription> GetAvailableVirtualFormats() const;
    OSStatus SetAvailablePhysicalFormatsAsync (std::vector<AudioStreamRangedDescription> formats);
    OSStatus SetAvailableVirtualFormatsAsync (std::vector<AudioStreamRangedDescription> formats);

    /** A format that one of the listed descriptions covers. */
    static bool FormatIsListed (const AudioStreamBasicDescription& format, const std::vector<AudioStreamRangedDescription>& list);

    /** The stream's mix is silenced while this control is on. */
    void AttachMuteControl (std::shared_ptr<MuteControl> control);
    bool IsMuted() const noexcept;

    /** Applies the stream's own processing to a mix (the mute). I/O thread. */
    void ApplyProcessing (Float32* frames, UInt32 frameCount, UInt32 channelCount) const noexcept;

    /** Changes applied inside a configuration change. */
    void SetPhysicalFormatImpl (const AudioStreamBasicDescription& format);
    void SetSampleRateImpl (Float64 rate);

protected:
    OSStatus ReadProperty (const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize, const void* qualifierData,
                           PropertyWriter& out) const override;
    bool IsWritableProperty (const AudioObjectPropertyAddress& address) const override;
    OSStatus WriteProperty (const AudioObjectPropertyAddress& address, UInt32 inDataSize, const void* inData) override;

private:
    OSStatus RequestChange (std::function<void()> change);

    const StreamParameters params_;
    const std::weak_ptr<Device> device_;
    SeqValue<AudioStreamBasicDescription> physicalFormat_;
    SeqValue<AudioStreamBasicDescription> virtualFormat_;
    std::vector<AudioStreamRangedDescription> availablePhysical_;   // objectMutex_
    std::vector<AudioStreamRangedDescription> availableVirtual_;    // objectMutex_
    std::shared_ptr<MuteControl> mute_;
    std::atomic<const MuteControl*> muteRaw_ { nullptr };
};
} // namespace aspl
