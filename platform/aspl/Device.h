#pragma once

#include "platform/aspl/Client.h"
#include "platform/aspl/IORequestHandler.h"
#include "platform/aspl/MuteControl.h"
#include "platform/aspl/Object.h"
#include "platform/aspl/Stream.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace aspl
{
struct DeviceParameters
{
    std::string Name = "Audio Device";
    std::string Manufacturer;
    std::string DeviceUID;
    std::string ModelUID;
    std::string SerialNumber;
    std::string FirmwareVersion;
    std::string IconURL;
    std::string ConfigurationApplicationBundleID;
    bool CanBeDefault = true;
    bool CanBeDefaultForSystemSounds = true;
    Float64 SampleRate = 44100.0;
    UInt32 ChannelCount = 2;
    UInt32 Latency = 0;
    UInt32 SafetyOffset = 0;
    UInt32 ZeroTimeStampPeriod = 0;   // 0: one second of frames at the nominal rate
    bool ClockIsStable = true;
    UInt32 ClockAlgorithm = kAudioDeviceClockAlgorithm12PtMovingWindowAverage;
    UInt32 ClockDomain = 0;
    bool EnableMixing = true;
    bool EnableRealtimeTracing = false;
};

/** An audio device: its identity and clock properties, its nominal rate and the rates it
    offers, its streams and controls, its clients, and the I/O operations of its cycles,
    which it hands to its I/O request handler.

    Changes that the I/O thread could see half-done (streams, formats, rates) go through
    RequestConfigurationChange: the audio server runs them between I/O cycles (at once when
    the driver has no audio server yet). */
class Device : public Object
{
public:
    explicit Device (std::shared_ptr<const Context> context, const DeviceParameters& params = {});
    ~Device() override;

    const DeviceParameters& GetParameters() const noexcept { return params_; }
    std::string GetName() const { return params_.Name; }
    std::string GetDeviceUID() const { return params_.DeviceUID; }

    OSStatus SetPropertyData (AudioObjectID objectID, SInt32 clientPID, const AudioObjectPropertyAddress* address,
                              UInt32 qualifierDataSize, const void* qualifierData, UInt32 inDataSize,
                              const void* inData) override;

    /** The nominal sample rate reported to the audio server. */
    virtual Float64 GetNominalSampleRate() const;

    /** Asks for a new nominal rate; one outside the available rates gives
        kAudioDeviceUnsupportedFormatError. Runs SetNominalSampleRateImpl in a configuration
        change. */
    OSStatus SetNominalSampleRateAsync (Float64 rate);

    std::vector<AudioValueRange> GetAvailableSampleRates() const;
    OSStatus SetAvailableSampleRatesAsync (std::vector<AudioValueRange> rates);

    /** Streams and controls. */
    std::shared_ptr<Stream> AddStreamAsync (const StreamParameters& params);
    OSStatus AddStreamAsync (std::shared_ptr<Stream> stream);
    std::shared_ptr<MuteControl> AddMuteControlAsync (AudioObjectPropertyScope scope);
    std::shared_ptr<Stream> GetStreamByIndex (AudioObjectPropertyScope direction, UInt32 index) const;
    std::shared_ptr<Stream> GetStreamByID (AudioObjectID id) const;

    void SetIOHandler (std::shared_ptr<IORequestHandler> handler);
    IORequestHandler* GetIOHandler() const noexcept { return ioHandlerRaw_.load (std::memory_order_acquire); }

    /** Clients and I/O, called by the audio server through the driver. */
    virtual OSStatus AddClient (const AudioServerPlugInClientInfo* info);
    virtual OSStatus RemoveClient (const AudioServerPlugInClientInfo* info);
    virtual OSStatus StartIO (UInt32 clientID);
    virtual OSStatus StopIO (UInt32 clientID);
    bool IsRunning() const noexcept { return ioClients_.load (std::memory_order_relaxed) > 0; }
    virtual OSStatus GetZeroTimeStamp (UInt32 clientID, Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
    virtual OSStatus WillDoIOOperation (UInt32 clientID, UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
    virtual OSStatus BeginIOOperation (UInt32 clientID, UInt32 operationID, UInt32 frames, const AudioServerPlugInIOCycleInfo* info);
    virtual OSStatus DoIOOperation (AudioObjectID streamID, UInt32 clientID, UInt32 operationID, UInt32 frames,
                                    const AudioServerPlugInIOCycleInfo* info, void* mainBuffer, void* secondaryBuffer);
    virtual OSStatus EndIOOperation (UInt32 clientID, UInt32 operationID, UInt32 frames, const AudioServerPlugInIOCycleInfo* info);

    /** Configuration changes. */
    OSStatus RequestConfigurationChange (std::function<void()> change);
    OSStatus PerformConfigurationChange (UInt64 action, void* changeInfo);
    OSStatus AbortConfigurationChange (UInt64 action, void* changeInfo);

    /** A stream's physical format changed its rate: the nominal rate follows. */
    void OnStreamSampleRateChanged (Float64 rate);

protected:
    /** Applies a nominal rate to the device and its streams (inside a configuration change). */
    virtual OSStatus SetNominalSampleRateImpl (Float64 rate);

    OSStatus ReadProperty (const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize, const void* qualifierData,
                           PropertyWriter& out) const override;
    bool IsWritableProperty (const AudioObjectPropertyAddress& address) const override;
    OSStatus WriteProperty (const AudioObjectPropertyAddress& address, UInt32 inDataSize, const void* inData) override;

private:
    std::shared_ptr<Client> FindClient (UInt32 clientID) const noexcept;
    std::vector<UInt8> StreamConfiguration (AudioObjectPropertyScope scope) const;

    const DeviceParameters params_;
    std::atomic<Float64> sampleRate_;
    std::vector<AudioValueRange> availableRates_;            // objectMutex_
    std::vector<std::shared_ptr<Stream>> streams_;           // changed in configuration changes only
    std::vector<std::shared_ptr<MuteControl>> controls_;     // objectMutex_
    std::shared_ptr<IORequestHandler> ioHandler_;
    std::atomic<IORequestHandler*> ioHandlerRaw_ { nullptr };

    mutable std::mutex clientMutex_;                         // try-locked on the I/O thread
    std::vector<std::shared_ptr<Client>> clients_;

    std::atomic<int> ioClients_ { 0 };
    std::atomic<UInt64> anchorHostTime_ { 0 };
};
} // namespace aspl
