#include "driver/DriverFactory.h"

#include "driver/AudioRingWriter.h"
#include "driver/ConfigBlock.h"
#include "driver/DeviceChainer.h"
#include "driver/SampleRateSync.h"
#include "driver/ZelvorinDevice.h"
#include "driver/ZelvorinIOHandler.h"
#include "platform/aspl/Plugin.h"

#include <chrono>

std::shared_ptr<aspl::Driver> gDriver;

namespace
{
std::mutex factoryMutex;

aspl::DeviceParameters deviceParameters()
{
    aspl::DeviceParameters p;
    p.Name = "Zelvorin";
    p.Manufacturer = "Zelvorin";
    p.DeviceUID = kZelvorinDeviceUID;
    p.ModelUID = "com.zelvorin.output.model";
    p.SerialNumber = "";
    p.FirmwareVersion = "";
    p.IconURL = "file:///System/Library/CoreServices/CoreAudio.framework/Versions/A/Resources/CoreAudio.icns";
    p.ConfigurationApplicationBundleID = "com.zelvorin.capture";
    p.CanBeDefault = true;
    p.CanBeDefaultForSystemSounds = false;
    p.SampleRate = 48000.0;
    p.ChannelCount = 32;
    p.Latency = 1440;
    p.SafetyOffset = 0;
    p.ZeroTimeStampPeriod = 0;
    p.ClockIsStable = true;
    p.ClockAlgorithm = kAudioDeviceClockAlgorithmSimpleIIR;
    p.ClockDomain = 0;
    p.EnableMixing = true;
    p.EnableRealtimeTracing = false;
    return p;
}

std::vector<AudioStreamRangedDescription> streamFormats()
{
    std::vector<AudioStreamRangedDescription> formats;
    for (UInt32 channels = 2; channels <= 32; channels += 2)
        for (double rate : gFullRateSet)
            formats.push_back ({ aspl::MakeFloatFormat (rate, channels), { rate, rate } });
    return formats;
}

/** The one chainer of the process: never freed (a listener call may still be running). */
DeviceChainer* processChainer()
{
    static DeviceChainer* chainer = new DeviceChainer();
    return chainer;
}

/** Guards the queue's lifetime: a request posted from another thread (the chained device's
    listener, the I/O thread) while the driver is taken down finds the queue or nothing. */
std::mutex queueMutex;

void launchSynchronize()
{
    std::lock_guard<std::mutex> lock (queueMutex);
    if (auto& queue = gSrSyncQueue)
        queue->async (&Synchronize);
}

/** The audio server released the driver: stop the timer and the queue, close the chain,
    release the object graph and the shared memory, and return to the state at load. */
void teardown()
{
    gConfigPollTimer.reset();
    gSyncJobLauncher = nullptr;
    std::unique_ptr<zv::dispatch::SerialQueue> queue;
    {
        std::lock_guard<std::mutex> lock (queueMutex);
        queue = std::move (gSrSyncQueue);
    }
    queue.reset();   // waits for a job under way; the jobs still waiting are dropped
    if (gChainer != nullptr)
        gChainer->close();
    gDriver.reset();
    // The cycles gathered last, if the timer had not published them yet.
    Driver_PublishGatheredBlock();
    Driver_ReleaseAudioRing (gAudioRing);
    Driver_CloseConfigBlock (gConfigBlock);
    gIOWasActive = false;
    Driver_ResetGlobals();
}
} // namespace

void* Driver_Create (CFAllocatorRef, CFUUIDRef requestedTypeUUID)
{
    if (! CFEqual (requestedTypeUUID, kAudioServerPlugInTypeUUID))
        return nullptr;

    std::lock_guard<std::mutex> lock (factoryMutex);
    if (gDriver)
    {
        DRIVER_LOG ("[ZelvorinDriver] ZelvorinDriverCreate: driver exists — same driver, one more reference");
        gDriver->GetReference()[0]->AddRef (gDriver->GetReference());
        return gDriver->GetReference();
    }

    gDriverLog = zv::oslog::create ("com.zelvorin.driver", "driver");
    DRIVER_LOG ("[ZelvorinDriver] ZelvorinDriverCreate: starting");

    gAudioRing = Driver_CreateAudioRing();
    gConfigBlock = Driver_OpenConfigBlock();

    gChainer = processChainer();
    gChainerLog = zv::oslog::create ("com.zelvorin.driver", "chainer");

    auto tracer = std::make_shared<aspl::Tracer> (aspl::Tracer::Mode::Noop);
    auto context = std::make_shared<aspl::Context> (tracer);
    gDevice = std::make_shared<ZelvorinDevice> (context, deviceParameters());
    gDevice->SetAvailableSampleRatesAsync ({ { 44100, 44100 }, { 48000, 48000 }, { 88200, 88200 }, { 96000, 96000 } });

    aspl::StreamParameters streamParams;
    streamParams.Direction = kAudioObjectPropertyScopeOutput;
    streamParams.StartingChannel = 1;
    streamParams.Format = aspl::MakeFloatFormat (48000.0, 2);
    gStream = gDevice->AddStreamAsync (streamParams);
    gStream->SetAvailablePhysicalFormatsAsync (streamFormats());
    gStream->SetAvailableVirtualFormatsAsync (streamFormats());

    auto mute = gDevice->AddMuteControlAsync (kAudioObjectPropertyScopeOutput);
    gStream->AttachMuteControl (mute);
    gDevice->SetIOHandler (std::make_shared<ZelvorinIOHandler>());

    auto plugin = std::make_shared<aspl::Plugin> (context);
    plugin->AddDevice (gDevice);
    gDriver = std::make_shared<aspl::Driver> (context, plugin);
    gDriver->SetReleaseHandler (&teardown);

    DRIVER_LOG ("[ZelvorinDriver] ZelvorinDriverCreate: OK");

    // The block's configuration is adopted before any I/O cycle can run; a chained device it
    // names was recorded as a request, queued as soon as the queue exists.
    Driver_PollConfig (48000.0);
    {
        std::lock_guard<std::mutex> queueLock (queueMutex);
        gSrSyncQueue = std::make_unique<zv::dispatch::SerialQueue> ("com.zelvorin.driver.srsync");
    }
    gSyncJobLauncher = &launchSynchronize;
    {
        std::lock_guard<std::mutex> syncLock (gSyncMutex);
        if (gSyncRequest.requestGeneration != 0)
            launchSynchronize();
    }

    if (! gConfigPollTimer)
    {
        gConfigPollTimer = std::make_unique<zv::dispatch::Timer> ("com.zelvorin.driver.poll", std::chrono::milliseconds (0),
                                                                  std::chrono::milliseconds (100), std::chrono::milliseconds (10),
                                                                  &Driver_OnConfigPollTimer);
        gConfigPollTimer->resume();
        DRIVER_LOG ("[ZelvorinDriver] Config poll timer started (100 ms, independent of I/O)");
    }
    return gDriver->GetReference();
}
