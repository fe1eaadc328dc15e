/*
 * Holds a stream's current and available formats and silences its audio while muted. Format
 * changes are validated against the available list, then wrapped in a closure and handed to the
 * device, which decides when it runs; without a device it runs at once. The closure stores the new
 * state first and notifies the server afterwards. Physical and virtual format are kept equal, as
 * samples are not converted. Muting takes a separate, lock-free path through an atomic pointer.
 */
#include "platform/aspl/Stream.h"

#include "platform/aspl/Device.h"

#include <cmath>
#include <cstring>

namespace aspl
{
// Describes packed, interleaved 32-bit float PCM, where a packet is one frame holding a sample of
// every channel: stereo gives 4 * 2 = 8 bytes per frame and per packet.
AudioStreamBasicDescription MakeFloatFormat (Float64 sampleRate, UInt32 channels)
{
    AudioStreamBasicDescription f {};
    f.mSampleRate = sampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    f.mBytesPerPacket = 4 * channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4 * channels;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

Stream::Stream (std::shared_ptr<const Context> context, std::shared_ptr<Device> device, const StreamParameters& params)
    : Object (std::move (context), kAudioStreamClassID, kAudioObjectClassID),
      params_ (params),
      device_ (device),
      physicalFormat_ (params.Format),
      virtualFormat_ (params.Format)
{
}

// The layout fields must match exactly, while the rate may lie half a hertz outside the range to
// absorb rounding: a range of 44100 to 48000 takes 48000.4 but not 48001. Callers pass a list
// guarded by objectMutex_ and hold the lock meanwhile.
bool Stream::FormatIsListed (const AudioStreamBasicDescription& format, const std::vector<AudioStreamRangedDescription>& list)
{
    for (const auto& d : list)
    {
        const auto& f = d.mFormat;
        if (f.mFormatID == format.mFormatID && f.mFormatFlags == format.mFormatFlags
            && f.mChannelsPerFrame == format.mChannelsPerFrame && f.mBitsPerChannel == format.mBitsPerChannel
            && f.mBytesPerFrame == format.mBytesPerFrame && f.mBytesPerPacket == format.mBytesPerPacket
            && f.mFramesPerPacket == format.mFramesPerPacket
            && format.mSampleRate >= d.mSampleRateRange.mMinimum - 0.5
            && format.mSampleRate <= d.mSampleRateRange.mMaximum + 0.5)
            return true;
    }
    return false;
}

// Call this without objectMutex_ held: with no device left the change runs right here, and some
// changes lock that mutex themselves. With a device, the result is the status of the request.
OSStatus Stream::RequestChange (std::function<void()> change)
{
    if (auto device = device_.lock())
        return device->RequestConfigurationChange (std::move (change));
    change();
    return kAudioHardwareNoError;
}

OSStatus Stream::SetPhysicalFormatAsync (const AudioStreamBasicDescription& format)
{
    {
        std::lock_guard<std::mutex> lock (objectMutex_);
        // An empty list means no restriction, so any format is accepted until one has been set.
        if (! availablePhysical_.empty() && ! FormatIsListed (format, availablePhysical_))
            return kAudioDeviceUnsupportedFormatError;
    }
    return RequestChange ([this, format] { SetPhysicalFormatImpl (format); });
}

OSStatus Stream::SetVirtualFormatAsync (const AudioStreamBasicDescription& format)
{
    {
        std::lock_guard<std::mutex> lock (objectMutex_);
        if (! availableVirtual_.empty() && ! FormatIsListed (format, availableVirtual_))
            return kAudioDeviceUnsupportedFormatError;
    }
    // The stream does no conversion: the virtual format is the physical one.
    return RequestChange ([this, format] { SetPhysicalFormatImpl (format); });
}

void Stream::SetPhysicalFormatImpl (const AudioStreamBasicDescription& format)
{
    // Read before the stores, as the rate comparison below needs the previous value.
    const AudioStreamBasicDescription old = physicalFormat_.Load();
    physicalFormat_.Store (format);
    virtualFormat_.Store (format);
    // Both formats are announced together, after both stores, so a server that reads back at once
    // sees the new pair.
    NotifyPropertiesChanged ({ { kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain },
                               { kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain } });
    // The device hears only of rate changes: going from 44100 to 48000 calls it, going from two
    // channels to one at the same rate does not.
    if (std::fabs (old.mSampleRate - format.mSampleRate) > 0.0)
        if (auto device = device_.lock())
            device->OnStreamSampleRateChanged (format.mSampleRate);
}

// Changes the rate alone and keeps the sample layout. Unlike SetPhysicalFormatImpl() it does not
// report to the device, and an unchanged rate returns without a notification.
void Stream::SetSampleRateImpl (Float64 rate)
{
    AudioStreamBasicDescription f = physicalFormat_.Load();
    if (f.mSampleRate == rate)
        return;
    f.mSampleRate = rate;
    physicalFormat_.Store (f);
    virtualFormat_.Store (f);
    NotifyPropertiesChanged ({ { kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain },
                               { kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain } });
}

std::vector<AudioStreamRangedDescription> Stream::GetAvailablePhysicalFormats() const
{
    std::lock_guard<std::mutex> lock (objectMutex_);
    return availablePhysical_;
}

std::vector<AudioStreamRangedDescription> Stream::GetAvailableVirtualFormats() const
{
    std::lock_guard<std::mutex> lock (objectMutex_);
    return availableVirtual_;
}

// The new list replaces the old one whole and is not compared with the current format, which stays
// as it is.
OSStatus Stream::SetAvailablePhysicalFormatsAsync (std::vector<AudioStreamRangedDescription> formats)
{
    return RequestChange ([this, formats = std::move (formats)] {
        {
            // The inner block frees the mutex before the notification, because reading the
            // property back locks it again in GetAvailablePhysicalFormats().
            std::lock_guard<std::mutex> lock (objectMutex_);
            availablePhysical_ = formats;
        }
        NotifyPropertyChanged (kAudioStreamPropertyAvailablePhysicalFormats);
    });
}

OSStatus Stream::SetAvailableVirtualFormatsAsync (std::vector<AudioStreamRangedDescription> formats)
{
    return RequestChange ([this, formats = std::move (formats)] {
        {
            std::lock_guard<std::mutex> lock (objectMutex_);
            availableVirtual_ = formats;
        }
        NotifyPropertyChanged (kAudioStreamPropertyAvailableVirtualFormats);
    });
}

// mute_ owns the control, while muteRaw_ gives IsMuted() a plain pointer to read without a lock or
// a reference count. The release store pairs with the acquire load there, so a thread that sees
// the pointer also sees the finished control. Null detaches the control.
void Stream::AttachMuteControl (std::shared_ptr<MuteControl> control)
{
    mute_ = std::move (control);
    muteRaw_.store (mute_.get(), std::memory_order_release);
}

bool Stream::IsMuted() const noexcept
{
    const MuteControl* m = muteRaw_.load (std::memory_order_acquire);
    return m != nullptr && m->GetIsMuted();
}

void Stream::ApplyProcessing (Float32* frames, UInt32 frameCount, UInt32 channelCount) const noexcept
{
    // All-zero bytes are 0.0 in Float32, so clearing memory gives silence. The cast to size_t
    // comes first so that the product is not computed in 32 bits; 512 stereo frames clear 512 * 2
    // * 4 = 4096 bytes.
    if (frames != nullptr && IsMuted())
        std::memset (frames, 0, size_t (frameCount) * channelCount * sizeof (Float32));
}

OSStatus Stream::ReadProperty (const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize, const void* qualifierData,
                               PropertyWriter& out) const
{
    switch (address.mSelector)
    {
        case kAudioStreamPropertyIsActive: return out.Value<UInt32> (1);
        case kAudioStreamPropertyDirection:
            // The property uses 1 for input and 0 for output; any scope other than input reads as
            // output.
            return out.Value<UInt32> (params_.Direction == kAudioObjectPropertyScopeInput ? 1u : 0u);
        case kAudioStreamPropertyTerminalType: return out.Value<UInt32> (params_.TerminalType);
        case kAudioStreamPropertyStartingChannel: return out.Value<UInt32> (params_.StartingChannel);
        case kAudioStreamPropertyLatency: return out.Value<UInt32> (params_.Latency);
        case kAudioStreamPropertyVirtualFormat: return out.Value (GetVirtualFormat());
        case kAudioStreamPropertyPhysicalFormat: return out.Value (GetPhysicalFormat());
        case kAudioStreamPropertyAvailableVirtualFormats: return out.Array (GetAvailableVirtualFormats());
        case kAudioStreamPropertyAvailablePhysicalFormats: return out.Array (GetAvailablePhysicalFormats());
        default: return Object::ReadProperty (address, qualifierDataSize, qualifierData, out);
    }
}

// Keep this in step with WriteProperty(): SetPropertyData() asks here first and turns other
// selectors away.
bool Stream::IsWritableProperty (const AudioObjectPropertyAddress& address) const
{
    return address.mSelector == kAudioStreamPropertyPhysicalFormat || address.mSelector == kAudioStreamPropertyVirtualFormat;
}

OSStatus Stream::WriteProperty (const AudioObjectPropertyAddress& address, UInt32 inDataSize, const void* inData)
{
    AudioStreamBasicDescription format {};
    // The payload must hold a complete description; a shorter one is refused before the selector
    // is looked at.
    if (! ReadPayload (inDataSize, inData, format))
        return kAudioHardwareBadPropertySizeError;
    if (address.mSelector == kAudioStreamPropertyPhysicalFormat)
        return SetPhysicalFormatAsync (format);
    if (address.mSelector == kAudioStreamPropertyVirtualFormat)
        return SetVirtualFormatAsync (format);
    return kAudioHardwareUnknownPropertyError;
}
} // namespace aspl
