#pragma once

#include "platform/coreaudio/AudioHardwareBase.h"

// The hardware calls a process makes on audio objects: properties of the system object and of
// devices, property listeners and device I/O procedures. Here they are served by the
// simulated hardware of SimulatedHardware.h.
extern "C"
{
typedef OSStatus (*AudioObjectPropertyListenerProc) (AudioObjectID objectID, UInt32 addressCount,
                                                     const AudioObjectPropertyAddress* addresses, void* clientData);

typedef OSStatus (*AudioDeviceIOProc) (AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* inputData,
                                       const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                                       const AudioTimeStamp* outputTime, void* clientData);

typedef struct OpaqueAudioDeviceIOProcID* AudioDeviceIOProcID;

Boolean AudioObjectHasProperty (AudioObjectID objectID, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectGetPropertyDataSize (AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                         UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData (AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize, void* outData);
OSStatus AudioObjectSetPropertyData (AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize, const void* data);

/** Listeners are called on the hardware's notification thread. Removing one does not wait for
    a call of it that is under way. */
OSStatus AudioObjectAddPropertyListener (AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                         AudioObjectPropertyListenerProc listener, void* clientData);
OSStatus AudioObjectRemovePropertyListener (AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                            AudioObjectPropertyListenerProc listener, void* clientData);

/** I/O procedures run on the device's I/O thread, once per device buffer, with zeroed output
    buffers to add to. Stopping or destroying one from another thread waits for a call of it
    that is under way; from within the procedure it does not. */
OSStatus AudioDeviceCreateIOProcID (AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID* outProcID);
OSStatus AudioDeviceDestroyIOProcID (AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStart (AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStop (AudioObjectID device, AudioDeviceIOProcID procID);
}
