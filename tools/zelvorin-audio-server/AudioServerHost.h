#pragma once

#include "platform/aspl/SeqValue.h"
#include "platform/coreaudio/AudioServerPlugIn.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::audioserver
{
/** The audio server's side of one audio-server plug-in: it creates the driver through the
    plug-in's factory, initialises it with a host table, finds its output device and stream,
    runs I/O cycles on the mixed output and carries out the configuration changes the driver
    asks for between cycles, on a thread of its own. */
class AudioServerHost
{
public:
    using Factory = AudioServerPlugInFactoryFunction;

    /** The factory exported by a plug-in library (the library stays loaded). */
    static Factory loadFactory (const std::string& libraryPath, std::string& error);

    explicit AudioServerHost (Factory factory);
    ~AudioServerHost();

    AudioServerHost (const AudioServerHost&) = delete;
    AudioServerHost& operator= (const AudioServerHost&) = delete;

    /** Creates and initialises the driver and finds the first device and its output stream. */
    bool start (std::string& error);

    AudioServerPlugInDriverRef driver() const noexcept { return driver_; }
    AudioObjectID deviceID() const noexcept { return device_; }
    AudioObjectID streamID() const noexcept { return stream_; }

    // Properties, as a client of the server reads and sets them.
    OSStatus getData (AudioObjectID object, AudioObjectPropertySelector selector, std::vector<unsigned char>& out,
                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal, UInt32 qualifierSize = 0,
                      const void* qualifier = nullptr) const;
    template <typename T>
    bool get (AudioObjectID object, AudioObjectPropertySelector selector, T& value,
              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const
    {
        std::vector<unsigned char> bytes;
        if (getData (object, selector, bytes, scope) != kAudioHardwareNoError || bytes.size() < sizeof (T))
            return false;
        std::memcpy (&value, bytes.data(), sizeof (T));
        return true;
    }
    template <typename T>
    std::vector<T> getArray (AudioObjectID object, AudioObjectPropertySelector selector,
                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const
    {
        std::vector<unsigned char> bytes;
        std::vector<T> values;
        if (getData (object, selector, bytes, scope) == kAudioHardwareNoError)
        {
            values.resize (bytes.size() / sizeof (T));
            if (! values.empty())
                std::memcpy (values.data(), bytes.data(), values.size() * sizeof (T));
        }
        return values;
    }
    /** A CFString or CFURL property as text ("" when missing). */
    std::string getText (AudioObjectID object, AudioObjectPropertySelector selector) const;
    OSStatus set (AudioObjectID object, AudioObjectPropertySelector selector, const void* data, UInt32 size,
                  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

    /** The stream's physical format as last seen (after the last configuration change). */
    AudioStreamBasicDescription streamFormat() const noexcept { return format_.Load(); }
    /** Waits for the stream's format to satisfy the test. */
    bool waitForFormat (const std::function<bool (const AudioStreamBasicDescription&)>& test, std::chrono::milliseconds timeout);
    /** Called on the configuration thread after each change the driver asked for. */
    void onConfigurationChanged (std::function<void (const AudioStreamBasicDescription&)> observer);

    // I/O.
    bool startIO();
    void stopIO();
    /** One I/O cycle on the mix (interleaved, the stream's channel count): process-mix and
        write-mix. Waits while a configuration change is carried out. */
    void runCycle (float* mix, UInt32 frames);
    /** The same from a real-time thread: false (nothing done) while a change is carried out. */
    bool tryRunCycle (float* mix, UInt32 frames);

private:
    struct HostTable
    {
        AudioServerPlugInHostInterface table;
        AudioServerHost* self;
    };
    static OSStatus hostPropertiesChanged (AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*);
    static OSStatus hostCopyFromStorage (AudioServerPlugInHostRef, CFStringRef, CFTypeRef*);
    static OSStatus hostWriteToStorage (AudioServerPlugInHostRef, CFStringRef, CFTypeRef);
    static OSStatus hostDeleteFromStorage (AudioServerPlugInHostRef, CFStringRef);
    static OSStatus hostRequestConfigurationChange (AudioServerPlugInHostRef, AudioObjectID, UInt64, void*);

    void configurationThread();
    void refreshFormat();
    void cycleLocked (float* mix, UInt32 frames);

    Factory factory_;
    HostTable host_ {};
    AudioServerPlugInDriverRef driver_ = nullptr;
    AudioObjectID device_ = 0, stream_ = 0;
    AudioServerPlugInClientInfo client_ {};
    bool ioRunning_ = false;
    uint64_t cycleCounter_ = 0;
    double sampleTime_ = 0.0;

    aspl::SeqValue<AudioStreamBasicDescription> format_;
    std::mutex cycleMutex_;   // one cycle or one configuration change at a time

    std::mutex changeMutex_;
    std::condition_variable changeWake_;
    std::deque<std::pair<UInt64, void*>> changes_;
    std::function<void (const AudioStreamBasicDescription&)> observer_;
    bool stopping_ = false;
    std::thread changeThread_;
};
} // namespace zv::audioserver
