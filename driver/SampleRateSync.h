#pragma once

#include "driver/DriverGlobals.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/dispatch/Dispatch.h"

#include <memory>
#include <vector>

// Keeps the virtual device and the chained physical device at one nominal rate, keeps the
// driver's copy of the configuration block current, and opens, retunes or closes the chain.

/** The rates the device offers while nothing is chained. */
extern const std::vector<double> gFullRateSet;

/** The serial queue "com.zelvorin.driver.srsync" and the 100 ms poll timer. */
extern std::unique_ptr<zv::dispatch::SerialQueue> gSrSyncQueue;
extern std::unique_ptr<zv::dispatch::Timer> gConfigPollTimer;
extern bool gIOWasActive;

/** One synchronisation job: reads the latest request and carries it out. */
void Synchronize();

/** The poll timer's handler (every 100 ms). */
void Driver_OnConfigPollTimer();

/** Switches the virtual stream's physical format to the rate. False when the stream refused
    it (a rate it does not offer); the driver's rate changes only once the stream has it. */
bool Driver_SetSampleRate (double rate);

/** Offers only this rate (when it is one the device runs at). */
void Driver_UpdateAvailableRatesForLinkedSR (double rate);

/** Whether the device's available nominal rates include this one (within 0.5 Hz). */
bool Driver_DeviceSupportsRate (AudioObjectID device, double rate);

/** Whether the virtual device runs at this rate (one of gFullRateSet, within 0.5 Hz). */
bool Driver_IsOfferedRate (double rate);

/** Waits (up to about 1.5 s) until the stream runs at the rate, then records it as the
    driver's rate (sync state and ring header). False when it never did. */
bool Driver_ConfirmStreamRate (double rate);
