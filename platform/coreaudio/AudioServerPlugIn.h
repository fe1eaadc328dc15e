/*
 * Declares the binary contract between an audio server and a driver plug-in as two tables of C
 * function pointers. The server obtains the driver table through the plug-in's factory and
 * QueryInterface, then calls Initialize to hand over the host table through which the driver calls
 * back. Devices are explored through the property functions, and I/O is bracketed by StartIO and
 * StopIO, with a Begin, Do and End call for each operation the driver accepted. Field order and
 * signatures are the contract, so neither may change on one side alone.
 */
#pragma once

#include "platform/coreaudio/AudioHardwareBase.h"

// The audio-server plug-in model: the driver interface a plug-in hands to the audio server
// (a table of operations reached through a double pointer), the host interface the server
// hands back, the I/O operations of a cycle and the identifiers of the model.
extern "C"
{
typedef UInt32 AudioServerPlugInIOOperation;

// The stages of an I/O cycle. Thread and cycle span the whole I/O thread and one whole cycle; the
// others handle audio data, input from reading to processing, output from the clients' streams
// through the mix to the device.
enum : AudioServerPlugInIOOperation
{
    kAudioServerPlugInIOOperationThread = FourCC ("thrd"),
    kAudioServerPlugInIOOperationCycle = FourCC ("cycl"),
    kAudioServerPlugInIOOperationReadInput = FourCC ("read"),
    kAudioServerPlugInIOOperationConvertInput = FourCC ("cinp"),
    kAudioServerPlugInIOOperationProcessInput = FourCC ("pinp"),
    kAudioServerPlugInIOOperationProcessOutput = FourCC ("pout"),
    // Up to this point output belongs to single clients. Here it is combined, and the later
    // operations work on the one mix of all clients.
    kAudioServerPlugInIOOperationMixOutput = FourCC ("mixo"),
    kAudioServerPlugInIOOperationProcessMix = FourCC ("pmix"),
    kAudioServerPlugInIOOperationConvertMix = FourCC ("cmix"),
    kAudioServerPlugInIOOperationWriteMix = FourCC ("rite")
};

// Describes one client of a device. The client ID, not the process ID, is what the I/O functions
// receive, so a driver that needs the process during I/O has to remember the pairing from
// AddDeviceClient.
struct AudioServerPlugInClientInfo
{
    UInt32 mClientID;
    SInt32 mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
};

// The timing of one cycle: when it began, the time of the input data being read and the time at
// which the output will be played. Input time normally lies before the current time and output
// time after it.
struct AudioServerPlugInIOCycleInfo
{
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mCurrentTime;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    // Converts frames to host ticks. With 1 ns ticks at 48000 Hz it is about 20833.33, so 512
    // frames last about 10666667 ticks, or 10.67 ms.
    Float64 mDeviceHostTicksPerFrame;
};

struct AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

// Functions the server offers the driver. Each takes the host reference as its first argument, so
// the driver has to keep the pointer it received in Initialize.
struct AudioServerPlugInHostInterface
{
    // Tells the server that values changed, so that it can query them again; the new values are
    // not passed along.
    OSStatus (*PropertiesChanged) (AudioServerPlugInHostRef host, AudioObjectID objectID,
                                   UInt32 addressCount, const AudioObjectPropertyAddress* addresses);
    // By the Core Foundation naming rule, the caller owns the returned object and releases it.
    OSStatus (*CopyFromStorage) (AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef* outData);
    OSStatus (*WriteToStorage) (AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef data);
    OSStatus (*DeleteFromStorage) (AudioServerPlugInHostRef host, CFStringRef key);
    // Only a request: the driver must not change the device's format or structure yet. The server
    // stops I/O and then calls PerformDeviceConfigurationChange, or AbortDeviceConfigurationChange
    // if it refuses, with the same action and info.
    OSStatus (*RequestDeviceConfigurationChange) (AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                                  UInt64 changeAction, void* changeInfo);
};

struct AudioServerPlugInDriverInterface;
// A pointer to a pointer to the table, as in COM: a driver object can start with its table pointer
// and be recovered from the reference. A call reads (*driver)->StartIO (driver, ...).
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

// The table is read by offset, so members must not be reordered, removed or inserted.
struct AudioServerPlugInDriverInterface
{
    // Unused, but it holds the first slot, which keeps QueryInterface at offset 8 on a 64-bit
    // platform.
    void* _reserved;

    // These three follow the COM rules: a successful query adds a reference, which the caller
    // gives back with Release. They take a void pointer rather than the typed reference because
    // any COM interface begins with them.
    HRESULT (*QueryInterface) (void* driver, REFIID uuid, LPVOID* outInterface);
    ULONG (*AddRef) (void* driver);
    ULONG (*Release) (void* driver);

    // Comes before the device and I/O calls, and is the point at which the driver learns its host.
    OSStatus (*Initialize) (AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice) (AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                              const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceID);
    OSStatus (*DestroyDevice) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID);
    // Announces a client before it does I/O on the device; RemoveDeviceClient ends what this
    // begins, so per-client state can be created and dropped in this pair.
    OSStatus (*AddDeviceClient) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                 const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*RemoveDeviceClient) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                    const AudioServerPlugInClientInfo* clientInfo);
    // Carries out a change the driver requested earlier. I/O on the device is stopped meanwhile,
    // so formats and stream lists can be replaced here.
    OSStatus (*PerformDeviceConfigurationChange) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                                  UInt64 changeAction, void* changeInfo);
    // The requested change will not happen; anything held in changeInfo has to be released here
    // instead.
    OSStatus (*AbortDeviceConfigurationChange) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                                UInt64 changeAction, void* changeInfo);

    Boolean (*HasProperty) (AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientPID,
                            const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable) (AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientPID,
                                    const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
    OSStatus (*GetPropertyDataSize) (AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientPID,
                                     const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                     const void* qualifierData, UInt32* outDataSize);
    // Capacity and result are separate here: inDataSize is the size of outData in bytes,
    // outDataSize the number of bytes written. AudioObjectGetPropertyData uses a single in-out
    // size for both.
    OSStatus (*GetPropertyData) (AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientPID,
                                 const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                 const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
    OSStatus (*SetPropertyData) (AudioServerPlugInDriverRef driver, AudioObjectID objectID, SInt32 clientPID,
                                 const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                 const void* qualifierData, UInt32 inDataSize, const void* inData);

    // Called once per client, so several starts can be outstanding; the device keeps running until
    // the last of them is matched by StopIO.
    OSStatus (*StartIO) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID);
    OSStatus (*StopIO) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID);
    // Returns a matching pair of sample time and host time, from which the server works out the
    // device's clock. Sample times advance by the zero time stamp period: with a period of 16384
    // they are 0, 16384, 32768. A changed seed tells the server that the timeline was restarted
    // and earlier pairs no longer apply.
    OSStatus (*GetZeroTimeStamp) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
                                  Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
    // Asked for each operation ahead of I/O. Declined operations are not performed by the driver,
    // and the in-place answer decides which buffers DoIOOperation works with.
    OSStatus (*WillDoIOOperation) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
                                   UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
    OSStatus (*BeginIOOperation) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
                                  UInt32 operationID, UInt32 ioBufferFrameSize,
                                  const AudioServerPlugInIOCycleInfo* ioCycleInfo);
    // Runs on the real-time I/O thread between the matching Begin and End calls, so it should not
    // block or allocate. An in-place operation reads and writes the main buffer; otherwise the
    // secondary buffer takes the result. Unlike Begin and End, it names a stream, because it is
    // called per stream.
    OSStatus (*DoIOOperation) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID, AudioObjectID streamID,
                               UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo, void* ioMainBuffer,
                               void* ioSecondaryBuffer);
    OSStatus (*EndIOOperation) (AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32 clientID,
                                UInt32 operationID, UInt32 ioBufferFrameSize,
                                const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};

/** The factory every audio-server plug-in bundle exports under its own name. */
typedef void* (*AudioServerPlugInFactoryFunction) (CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);
}

/** The type of an audio-server plug-in: 443ABAB8-E7B3-491A-B985-BEB9187030DB. */
#define kAudioServerPlugInTypeUUID \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, \
                                    0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)

/** The driver interface: EEA5773D-CC43-49F1-8E00-8F96E7D23B17. */
#define kAudioServerPlugInDriverInterfaceUUID \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, \
                                    0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

/** The base interface every plug-in answers: 00000000-0000-0000-C000-000000000046. */
#define IUnknownUUID \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, \
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
