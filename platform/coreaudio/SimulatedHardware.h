#pragma once

#include "platform/coreaudio/AudioHardware.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The simulated audio hardware behind the hardware calls: output devices that a process (a
// test, the audio-server stand-in) adds, each with its own clock, rate behaviour and I/O
// thread, and the clock they all run on: real time, or virtual time in which the threads
// that wait for it take turns and a long run takes as long as its computation.
namespace zv::coreaudio::sim
{
enum class RateChange
{
    immediate,   // a set nominal rate applies at once
    delayed,     // applies after rateChangeDelay
    never,       // the set is accepted but the rate never changes
    refused      // the set fails
};

struct DeviceSpec
{
    std::string uid;
    std::string name = "Simulated Output";
    std::vector<UInt32> outputBuffers { 2 };   // channels of each output buffer (stream)
    double nominalRate = 48000.0;
    std::vector<AudioValueRange> availableRates { { 44100, 44100 }, { 48000, 48000 }, { 88200, 88200 }, { 96000, 96000 } };
    RateChange rateChange = RateChange::immediate;
    std::chrono::milliseconds rateChangeDelay { 200 };
    double ppm = 0.0;            // the device's clock runs at rate x (1 + ppm / 1e6)
    UInt32 bufferFrames = 512;   // frames per I/O procedure call
    AudioClassID classID = kAudioDeviceClassID;   // kAudioAggregateDeviceClassID for an aggregate
};

/** Adds a device to the system's device list; returns its object ID. */
AudioObjectID addDevice (const DeviceSpec& spec);
/** Removes a device (stopping its I/O first). */
void removeDevice (AudioObjectID device);
/** Removes every device. */
void removeAllDevices();

/** The device changes its own nominal rate (as from its front panel); listeners are told. */
void changeRateFromDevice (AudioObjectID device, double rate);
void setRateChange (AudioObjectID device, RateChange behaviour, std::chrono::milliseconds delay = std::chrono::milliseconds (200));
void setClockDrift (AudioObjectID device, double ppm);
double nominalRate (AudioObjectID device);

/** The device calls no I/O procedure for this long of its own time, then goes on. */
void stall (AudioObjectID device, double seconds);

/** Records what the device plays (all output channels of all buffers, interleaved). */
void captureOutput (AudioObjectID device, bool enable);
std::vector<float> capturedOutput (AudioObjectID device);
UInt32 outputChannels (AudioObjectID device);

bool isRunning (AudioObjectID device);
/** Requests to set the device's nominal rate so far (whatever came of them). */
uint64_t rateRequests (AudioObjectID device);
size_t listenerCount (AudioObjectID device);
uint64_t ioCycles (AudioObjectID device);

/** Clock. */
void useVirtualTime (bool enable);
bool virtualTime();
/** Seconds since the clock started (virtual or monotonic). */
double now();

/** A thread that waits for the clock. In virtual time the clock moves on only when every
    participant waits, to the earliest deadline, and wakes that participant alone. */
class Participant
{
public:
    Participant();
    ~Participant();
    Participant (const Participant&) = delete;
    Participant& operator= (const Participant&) = delete;

    /** Waits until the clock reaches `time` (seconds). */
    void sleepUntil (double time);

private:
    uint64_t id_;
};
} // namespace zv::coreaudio::sim
