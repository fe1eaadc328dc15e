/*
 * Serves the hardware calls from a JACK server: each JACK client that owns physical playback ports
 * becomes one output device, fed by ports of this process's own client. Control calls take mutex_,
 * open the client on demand and rescan the server's ports. startDevice registers and connects
 * ports, then lists the procedure for JACK's process thread, which runs it each period on JACK's
 * own buffers. That thread only tries ioMutex_; control code that needs both locks takes mutex_
 * first. JACK's other callbacks pass their work to the notification thread.
 */
#include "platform/coreaudio/JackHardware.h"

#include "platform/coreaudio/HardwareBackend.h"

#if ZV_HAVE_JACK
#include <jack/jack.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#endif

namespace zv::coreaudio
{
// The prefix has to stay the same as kUIDPrefix, which deviceForUID strips to get the name back.
std::string jackDeviceUID (const std::string& jackClientName)
{
    return "jack:" + jackClientName;
}

#if ! ZV_HAVE_JACK
// Built without JACK, this leaves the chosen backend as it is, and false tells the caller so.
bool useJackHardware (const std::string&)
{
    return false;
}
#else
namespace
{
constexpr AudioObjectID kFirstDeviceID = 100;
// Counts the ports of all devices together. Ports are not given back when a device stops, so the
// total only grows until the client is dropped.
constexpr uint32_t kMaxPorts = 512;
const std::string kUIDPrefix = "jack:";

// What libjack says while a probe finds no server ("cannot connect to server socket", ...) is
// the expected answer, not an error; everything else goes to standard error (its info lines
// too, which it would otherwise print on standard output).
thread_local bool probing = false;

void jackMessage (const char* text)
{
    if (! probing)
        std::fprintf (stderr, "%s\n", text);
}

// Set while this thread runs the JACK process callback (a procedure stopping itself must not
// wait for its own call).
thread_local bool insideProcess = false;

/** Playback ports of one JACK client: one device. */
struct PortGroup
{
    std::string name;
    // Full JACK names in the order the server lists them; the position is the channel number.
    std::vector<std::string> ports;
};

/** The short name of this client's port for a device's channel: "<device>_<n>". */
std::string outputPortName (const std::string& device, size_t channel)
{
    // A colon separates client and port in a full JACK name, so none may come in with the device
    // name. Device "system" with channel 0 gives "system_1": channels count from 0 here, port
    // names from 1.
    std::string base = device.substr (0, 200);
    for (char& c : base)
        if (c == ':')
            c = '_';
    return base + "_" + std::to_string (channel + 1);
}

// Methods ending in Locked expect the caller to hold mutex_. It is not recursive, so they must not
// call the ones that lock it themselves, such as read, deviceForUID and stopDevice.
class JackBackend final : public HardwareBackend
{
public:
    // Nothing is asked of the server here; the client is opened by the first call that scans for
    // devices.
    explicit JackBackend (std::string clientName) : clientName_ (std::move (clientName)) {}

    /** Leaves the server (procedures stop being called); at exit. */
    void close()
    {
        std::lock_guard<std::mutex> lock (mutex_);
        if (client_ != nullptr)
            dropClientLocked();
    }

    OSStatus getPropertyDataSize (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size) override
    {
        std::vector<unsigned char> bytes;
        const OSStatus status = read (object, address, bytes);
        // A text property is handed out as a CFString reference, so its size is that of the
        // reference and not of the text: "system" has 6 bytes but reports 8 with 64-bit pointers.
        if (status == kAudioHardwareNoError)
            size = static_cast<UInt32> (isText (object, address) ? sizeof (CFStringRef) : bytes.size());
        return status;
    }

    OSStatus getPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size, void* data) override
    {
        // Here data holds input as well as output, which read() has no way to see, so the
        // translation is done apart. No lock may be held at this point, because deviceForUID takes
        // mutex_ itself.
        if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyDeviceForUID)
            return translateUID (size, data, [this] (const std::string& uid) { return deviceForUID (uid); });

        std::vector<unsigned char> bytes;
        if (const OSStatus status = read (object, address, bytes); status != kAudioHardwareNoError)
            return status;
        if (isText (object, address))
        {
            // Checked before the string is created; deliver would refuse the size as well, but by
            // then the new string would have no owner.
            if (size < sizeof (CFStringRef))
                return kAudioHardwareBadPropertySizeError;
            const std::string value (bytes.begin(), bytes.end());
            // The string goes out with its first reference, so the caller has to release it.
            return deliver (CFStringCreateWithCString (nullptr, value.c_str(), kCFStringEncodingUTF8), size, data);
        }
        if (address.mSelector == kAudioHardwarePropertyDevices || address.mSelector == kAudioDevicePropertyAvailableNominalSampleRates)
        {
            // Lists: as many whole entries as fit.
            const size_t unit = address.mSelector == kAudioHardwarePropertyDevices ? sizeof (AudioObjectID) : sizeof (AudioValueRange);
            // Rounds the caller's size down to whole entries: 10 bytes of room for 4-byte IDs
            // gives 8, so two IDs are copied even if there are three.
            const size_t n = std::min (bytes.size(), size_t (size) / unit * unit);
            std::memcpy (data, bytes.data(), n);
            size = static_cast<UInt32> (n);
            return kAudioHardwareNoError;
        }
        return deliverBytes (bytes, size, data);
    }

    OSStatus setPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data) override
    {
        std::lock_guard<std::mutex> lock (mutex_);
        PortGroup group;
        if (! presentLocked (object, group))
            return kAudioHardwareBadObjectError;
        if (address.mSelector != kAudioDevicePropertyNominalSampleRate)
            return kAudioHardwareUnknownPropertyError;
        if (data == nullptr || size < sizeof (Float64))
            return kAudioHardwareBadPropertySizeError;
        Float64 rate = 0.0;
        // Copied out because data comes with no promise of alignment. The test below allows for
        // rounding: with the server at 48000, a request for 48000.4 succeeds and one for 44100 is
        // refused.
        std::memcpy (&rate, data, sizeof rate);
        // A client of the server cannot change its rate: the rate it runs at is the only one.
        return std::fabs (rate - serverRateLocked()) < 0.5 ? kAudioHardwareNoError : kAudioDeviceUnsupportedFormatError;
    }

    OSStatus addPropertyListener (AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerProc listener, void* clientData) override
    {
        {
            // A device seen once is accepted even while it is away, so a listener can be added
            // before it returns. The lock ends with this block, as the registry has a mutex of its
            // own.
            std::lock_guard<std::mutex> lock (mutex_);
            if (object != kAudioObjectSystemObject && ! knownLocked (object))
                return kAudioHardwareBadObjectError;
        }
        return listeners_.add (object, address.mSelector, listener, clientData);
    }

    OSStatus removePropertyListener (AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     AudioObjectPropertyListenerProc listener, void* clientData) override
    {
        return listeners_.remove (object, address.mSelector, listener, clientData);
    }

    OSStatus createIOProcID (AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID& out) override
    {
        std::lock_guard<std::mutex> lock (mutex_);
        PortGroup group;
        if (! presentLocked (device, group))
            return kAudioHardwareBadDeviceError;
        // The record's address is the handle the caller gets. Holding it by unique_ptr keeps that
        // address fixed when procs_ grows.
        auto record = std::make_unique<OpaqueAudioDeviceIOProcID>();
        record->proc = proc;
        record->clientData = clientData;
        record->device = device;
        out = record.get();
        procs_.push_back (std::move (record));
        return kAudioHardwareNoError;
    }

    OSStatus destroyIOProcID (AudioObjectID device, AudioDeviceIOProcID proc) override
    {
        // stopDevice locks mutex_ itself, so it has to return before the lock below is taken.
        if (const OSStatus status = stopDevice (device, proc); status != kAudioHardwareNoError)
            return status;
        std::lock_guard<std::mutex> lock (mutex_);
        procs_.erase (std::remove_if (procs_.begin(), procs_.end(), [proc] (const auto& p) { return p.get() == proc; }), procs_.end());
        return kAudioHardwareNoError;
    }

    OSStatus startDevice (AudioObjectID device, AudioDeviceIOProcID proc) override
    {
        std::lock_guard<std::mutex> lock (mutex_);
        if (! ownsLocked (device, proc))
            return kAudioHardwareIllegalOperationError;
        // Starting a procedure that already runs is a success and must not list it a second time,
        // or it would be called twice per period.
        if (proc->started.load())
            return kAudioHardwareNoError;
        PortGroup group;
        if (! presentLocked (device, group))
            return kAudioHardwareBadDeviceError;

        // Looked up only after presentLocked, which may find the server gone, drop the client and
        // clear outputs_; a reference taken earlier would dangle. An entry left from an earlier
        // start is used again, with its ports and its sample time.
        auto& slot = outputs_[device];
        if (! slot)
            slot = std::make_unique<Output>();
        Output& output = *slot;
        output.device = device;
        if (! registerPortsLocked (output, group))
            return kAudioHardwareUnspecifiedError;
        if (! active_)
        {
            // Comes before connectLocked because JACK only connects ports of an active client.
            // Once per client is enough; dropClientLocked resets active_ for the next one.
            if (jack_activate (client_) != 0)
                return kAudioHardwareUnspecifiedError;
            active_ = true;
        }
        output.targets = group.ports;
        connectLocked (output);
        {
            // Taken only now that the slow calls to the server are done: while it is held, the
            // process thread gives up its period and plays silence.
            std::lock_guard<std::mutex> io (ioMutex_);
            proc->started.store (true, std::memory_order_release);
            output.running.push_back (proc);
            // An output is listed once however many procedures it runs. Listed twice, it would
            // call each of them twice and advance its sample time by two periods.
            if (std::find (live_.begin(), live_.end(), &output) == live_.end())
                live_.push_back (&output);
        }
        return kAudioHardwareNoError;
    }

    OSStatus stopDevice (AudioObjectID device, AudioDeviceIOProcID proc) override
    {
        if (insideProcess)
        {
            // From within a procedure: it is not called again; the record stays in place.
            proc->started.store (false, std::memory_order_release);
            return kAudioHardwareNoError;
        }
        std::lock_guard<std::mutex> lock (mutex_);
        if (! ownsLocked (device, proc))
            return kAudioHardwareIllegalOperationError;
        Output* idle = nullptr;
        {
            std::lock_guard<std::mutex> io (ioMutex_);   // waits for a call under way
            proc->started.store (false, std::memory_order_release);
            if (auto it = outputs_.find (device); it != outputs_.end())
            {
                Output& output = *it->second;
                output.running.erase (std::remove (output.running.begin(), output.running.end(), proc), output.running.end());
                if (output.running.empty())
                {
                    live_.erase (std::remove (live_.begin(), live_.end(), &output), live_.end());
                    idle = &output;
                }
            }
        }
        // The ports are only disconnected and stay registered for the next start. This happens
        // after ioMutex_ is released, so the process thread is not held up; mutex_ is still held
        // and keeps the output alive.
        if (idle != nullptr && client_ != nullptr && ! serverGone_.load())
            for (uint32_t index : idle->portIndex)
                jack_port_disconnect (client_, ports_[index].load (std::memory_order_relaxed));
        return kAudioHardwareNoError;
    }

private:
    /** This client's ports that feed one device. */
    struct Output
    {
        AudioObjectID device = 0;
        std::vector<uint32_t> portIndex;                    // into ports_, one per channel
        std::vector<std::string> targets;                   // the device's playback ports
        std::vector<unsigned char> listMemory;              // the buffer list the procedures get
        std::vector<OpaqueAudioDeviceIOProcID*> running;    // started procedures
        // Frames played so far: with periods of 256 the procedures see 0, 256, 512. It stands
        // still while the device is stopped and starts again from 0 when a new client replaces the
        // old one.
        Float64 sampleTime = 0.0;
    };

    static bool isText (AudioObjectID object, const AudioObjectPropertyAddress& address)
    {
        return object != kAudioObjectSystemObject
            && (address.mSelector == kAudioObjectPropertyName || address.mSelector == kAudioDevicePropertyDeviceUID);
    }

    // ---- Server ----

    bool ensureClientLocked()
    {
        // The shutdown callback only sets the flag; the dead client is dropped here, by the next
        // call that needs the server.
        if (client_ != nullptr && serverGone_.load())
            dropClientLocked();
        if (client_ != nullptr)
            return true;
        listeners_.notifier().start();   // from this thread, not from one of libjack's
        // The flag belongs to this thread, so messages that libjack prints from other threads
        // meanwhile still come through.
        probing = true;
        // JackNoStartServer keeps a mere question about devices from launching a server. On
        // failure client_ stays null, so the next call tries again.
        jack_status_t status {};
        jack_client_t* client = jack_client_open (clientName_.c_str(), JackNoStartServer, &status);
        probing = false;
        if (client == nullptr)
            return false;
        client_ = client;
        // Cleared before the shutdown callback is installed, so a shutdown reported by the new
        // client cannot be overwritten.
        serverGone_ = false;
        rate_ = jack_get_sample_rate (client);
        // The callbacks are set while the client is still inactive, as JACK requires; startDevice
        // activates it later. The rate is already stored, so a first report of that same rate does
        // not count as a change.
        jack_set_process_callback (client, &JackBackend::process, this);
        jack_set_sample_rate_callback (client, &JackBackend::rateChanged, this);
        jack_set_port_registration_callback (client, &JackBackend::portRegistered, this);
        jack_on_info_shutdown (client, &JackBackend::serverShutDown, this);
        return true;
    }

    /** Leaves the server (or what is left of it): no procedure is called any more. */
    void dropClientLocked()
    {
        {
            std::lock_guard<std::mutex> io (ioMutex_);   // waits for a call under way
            // live_ points into outputs_, so both are emptied under the same lock and the process
            // thread cannot meet a pointer to a deleted output.
            live_.clear();
            outputs_.clear();
            // The port handles belong to the client being left, so the table fills again from
            // index 0 for the next one.
            portCount_.store (0, std::memory_order_release);
            // The records themselves stay, so the callers' handles remain valid. With the flag
            // still set, startDevice would return early and the procedure would not play on the
            // new client.
            for (auto& proc : procs_)
                proc->started.store (false, std::memory_order_release);   // their device stopped
        }
        // A client whose server went away is left as it is: closing it can crash libjack (seen
        // with JACK2 1.9.21 once a second server has come and gone), and it holds no more than
        // its memory.
        if (! serverGone_.load())
            jack_client_close (client_);
        client_ = nullptr;
        active_ = false;
    }

    double serverRateLocked()
    {
        // Without a server the last known rate is returned, or 0 if there has been none.
        if (client_ != nullptr && ! serverGone_.load())
            rate_ = jack_get_sample_rate (client_);
        return rate_.load();
    }

    // ---- Devices ----

    std::vector<PortGroup> scanLocked()
    {
        std::vector<PortGroup> groups;
        if (! ensureClientLocked())
            return groups;
        // The flags take the server's view: a port that receives input is one we can play into,
        // and the physical flag leaves out ordinary applications.
        const char** names = jack_get_ports (client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput | JackPortIsPhysical);
        if (names == nullptr)
            return groups;
        for (size_t i = 0; names[i] != nullptr; ++i)
        {
            const std::string full = names[i];
            const auto colon = full.find (':');
            if (colon == std::string::npos || colon == 0)
                continue;
            // The part before the first colon names the device: "system:playback_1" and
            // "system:playback_2" become one device "system" with two channels.
            const std::string owner = full.substr (0, colon);
            auto it = std::find_if (groups.begin(), groups.end(), [&owner] (const PortGroup& g) { return g.name == owner; });
            if (it == groups.end())
            {
                groups.push_back ({ owner, {} });
                it = groups.end() - 1;
            }
            // The full name is kept because jack_connect needs it.
            it->ports.push_back (full);
        }
        jack_free (names);
        // An ID is given at first sight and not taken back, so a device that goes away and returns
        // keeps its number. The first one seen gets 100, the next 101.
        for (const auto& g : groups)
            if (ids_.find (g.name) == ids_.end())
                ids_[g.name] = nextID_++;
        return groups;
    }

    bool knownLocked (AudioObjectID id) const
    {
        return std::any_of (ids_.begin(), ids_.end(), [id] (const auto& entry) { return entry.second == id; });
    }

    /** The device as the server offers it now. */
    bool presentLocked (AudioObjectID id, PortGroup& out)
    {
        // An ID that was not given out fails here, without asking the server.
        if (! knownLocked (id))
            return false;
        for (auto& g : scanLocked())
            if (ids_[g.name] == id)
            {
                out = std::move (g);
                return true;
            }
        return false;
    }

    AudioObjectID deviceForUID (const std::string& uid)
    {
        // "jack:system" leaves "system" to look for. A UID shorter than the prefix fails the
        // comparison too.
        if (uid.compare (0, kUIDPrefix.size(), kUIDPrefix) != 0)
            return kAudioObjectUnknown;
        const std::string name = uid.substr (kUIDPrefix.size());
        std::lock_guard<std::mutex> lock (mutex_);
        for (const auto& g : scanLocked())
            if (g.name == name)
                return ids_[g.name];
        return kAudioObjectUnknown;
    }

    bool ownsLocked (AudioObjectID device, AudioDeviceIOProcID proc) const
    {
        // Membership first: a handle already destroyed is not read.
        return std::any_of (procs_.begin(), procs_.end(), [proc] (const auto& p) { return p.get() == proc; }) && proc->device == device;
    }

    /** A property's value as bytes (text properties as their UTF-8). */
    OSStatus read (AudioObjectID object, const AudioObjectPropertyAddress& address, std::vector<unsigned char>& out)
    {
        std::lock_guard<std::mutex> lock (mutex_);
        if (object == kAudioObjectSystemObject)
        {
            switch (address.mSelector)
            {
                case kAudioHardwarePropertyDevices:
                {
                    std::vector<AudioObjectID> ids;
                    for (const auto& g : scanLocked())
                        ids.push_back (ids_[g.name]);
                    out.resize (ids.size() * sizeof (AudioObjectID));
                    if (! ids.empty())
                        std::memcpy (out.data(), ids.data(), out.size());
                    return kAudioHardwareNoError;
                }
                // Only the size is answered here, for getPropertyDataSize; the translation itself
                // is done in getPropertyData.
                case kAudioHardwarePropertyDeviceForUID: out.resize (sizeof (AudioValueTranslation)); return kAudioHardwareNoError;
                default: return kAudioHardwareUnknownPropertyError;
            }
        }
        PortGroup group;
        if (! presentLocked (object, group))
            return kAudioHardwareBadObjectError;
        // The size of the argument's type becomes the size of the property, which is why the
        // values below are cast to the exact type the caller expects.
        auto value = [&out] (const auto& v) {
            out.resize (sizeof v);
            std::memcpy (out.data(), &v, sizeof v);
            return kAudioHardwareNoError;
        };
        switch (address.mSelector)
        {
            case kAudioObjectPropertyName: out.assign (group.name.begin(), group.name.end()); return kAudioHardwareNoError;
            case kAudioDevicePropertyDeviceUID:
            {
                const std::string uid = jackDeviceUID (group.name);
                out.assign (uid.begin(), uid.end());
                return kAudioHardwareNoError;
            }
            case kAudioObjectPropertyClass: return value (AudioClassID (kAudioDeviceClassID));
            case kAudioDevicePropertyNominalSampleRate: return value (Float64 (serverRateLocked()));
            case kAudioDevicePropertyAvailableNominalSampleRates:
            {
                const double rate = serverRateLocked();
                // Lower and upper bound are equal because the server runs at one rate: at 48000
                // the single range is 48000 to 48000.
                return value (AudioValueRange { rate, rate });
            }
            // client_ cannot be null here, since presentLocked has just found the device through
            // it.
            case kAudioDevicePropertyBufferFrameSize: return value (UInt32 (jack_get_buffer_size (client_)));
            case kAudioDevicePropertyDeviceIsRunning:
            {
                // An entry in outputs_ outlives a stop, so finding one is not enough; it must also
                // list a procedure.
                const auto it = outputs_.find (object);
                return value (UInt32 (it != outputs_.end() && ! it->second->running.empty() ? 1 : 0));
            }
            case kAudioDevicePropertyStreamConfiguration:
                // One buffer with one channel per port, as JACK's buffers are not interleaved. A
                // stereo device gives two buffers in output scope; any other scope gives a count
                // of 0 and no buffers.
                out = bufferListBytes (address.mScope == kAudioObjectPropertyScopeOutput
                                           ? std::vector<UInt32> (group.ports.size(), 1u)
                                           : std::vector<UInt32> {});
                return kAudioHardwareNoError;
            default: return kAudioHardwareUnknownPropertyError;
        }
    }

    // ---- Ports ----

    /** One port of this client per channel of the device (ports are never unregistered while
        the client lives: the process thread reads the table without a lock). */
    bool registerPortsLocked (Output& output, const PortGroup& group)
    {
        std::vector<uint32_t> added;
        // Starts after the ports the output already has. If a device comes back with 4 channels
        // where it had 2, only channels 2 and 3 are registered; with the same number or fewer,
        // none are.
        for (size_t channel = output.portIndex.size(); channel < group.ports.size(); ++channel)
        {
            const uint32_t index = portCount_.load (std::memory_order_relaxed);
            if (index >= kMaxPorts)
                return false;
            const std::string name = outputPortName (group.name, channel);
            jack_port_t* port = jack_port_register (client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            if (port == nullptr)
                return false;
            ports_[index].store (port, std::memory_order_relaxed);
            // Released after the handle is stored, so once the process thread reads the new count,
            // it also finds the port behind it.
            portCount_.store (index + 1, std::memory_order_release);
            added.push_back (index);
        }
        // The process thread walks portIndex and writes listMemory, so both change under one lock
        // and always fit each other. Sizing the list here also spares that thread an allocation.
        std::lock_guard<std::mutex> io (ioMutex_);
        output.portIndex.insert (output.portIndex.end(), added.begin(), added.end());
        output.listMemory.assign (AudioBufferListSize (static_cast<UInt32> (output.portIndex.size())), 0);
        return true;
    }

    void connectLocked (const Output& output)
    {
        // If the device now has fewer ports than we registered for it, our spare ones stay
        // unconnected.
        for (size_t k = 0; k < std::min (output.portIndex.size(), output.targets.size()); ++k)
        {
            jack_port_t* port = ports_[output.portIndex[k]].load (std::memory_order_relaxed);
            // Asked first because this also runs for devices that are already playing, where most
            // or all links may still stand.
            if (! jack_port_connected_to (port, output.targets[k].c_str()))
                jack_connect (client_, jack_port_name (port), output.targets[k].c_str());
        }
    }

    /** Devices whose ports came back (a sink plugged in again, a restarted bridge) are fed
        again. */
    void reconnectRunning()
    {
        std::lock_guard<std::mutex> lock (mutex_);
        if (client_ == nullptr || serverGone_.load() || ! active_)
            return;
        for (auto& [device, output] : outputs_)
        {
            // Stopped outputs were disconnected on purpose and must not be linked again.
            if (output->running.empty())
                continue;
            PortGroup group;
            if (presentLocked (device, group) && registerPortsLocked (*output, group))
            {
                output->targets = group.ports;
                connectLocked (*output);
            }
        }
    }

    // ---- JACK's threads ----

    static int process (jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<JackBackend*> (arg);
        // Every port plays silence unless a procedure adds to it, whatever the lock says.
        const uint32_t ports = self.portCount_.load (std::memory_order_acquire);
        for (uint32_t i = 0; i < ports; ++i)
        {
            // Fetched anew each period, because JACK may hand out a different buffer address every
            // time.
            auto* buffer = static_cast<float*> (jack_port_get_buffer (self.ports_[i].load (std::memory_order_relaxed), frames));
            self.buffers_[i] = buffer;
            if (buffer != nullptr)
                std::memset (buffer, 0, sizeof (float) * frames);
        }
        // The process thread must not wait for a control thread. The buffers are already silent,
        // so leaving early is harmless to the sound.
        std::unique_lock<std::mutex> lock (self.ioMutex_, std::try_to_lock);
        if (! lock.owns_lock())
            return 0;   // a procedure is being started or stopped: this period stays silent
        insideProcess = true;
        for (Output* output : self.live_)
        {
            auto* list = reinterpret_cast<AudioBufferList*> (output->listMemory.data());
            list->mNumberBuffers = static_cast<UInt32> (output->portIndex.size());
            for (size_t k = 0; k < output->portIndex.size(); ++k)
            {
                const uint32_t index = output->portIndex[k];
                // A port can be registered and added to portIndex after the count was read above.
                // If ports is 2 and the new index is 2, it has no buffer yet this period, and the
                // procedure gets a null pointer with a size of 0.
                float* buffer = index < ports ? self.buffers_[index] : nullptr;
                // One channel per buffer, its size in bytes: 256 frames give 1024.
                list->mBuffers[k] = { 1, buffer != nullptr ? UInt32 (sizeof (float) * frames) : 0u, buffer };
            }
            AudioTimeStamp stamp {};
            // The one stamp serves as current, input and output time. Only its sample time is
            // flagged valid; the other fields are 0 and mean nothing.
            stamp.mSampleTime = output->sampleTime;
            stamp.mFlags = kAudioTimeStampSampleTimeValid;
            // Procedures of one device share its buffers, which are not cleared in between, so a
            // later one finds what an earlier one wrote. The flag is tested because one that
            // stopped itself is still in the list.
            for (OpaqueAudioDeviceIOProcID* proc : output->running)
                if (proc->started.load (std::memory_order_acquire))
                    proc->proc (output->device, &stamp, nullptr, &stamp, list, &stamp, proc->clientData);
            output->sampleTime += frames;
        }
        insideProcess = false;
        return 0;
    }

    static int rateChanged (jack_nframes_t rate, void* arg)
    {
        auto& self = *static_cast<JackBackend*> (arg);
        const double previous = self.rate_.exchange (double (rate));
        // A repeat of the known rate is told to nobody, and a previous 0 means no rate was known
        // yet. Going from 48000 to 44100 posts the job, which takes mutex_ on the notification
        // thread instead of JACK's.
        if (previous != double (rate) && previous > 0.0)
            self.listeners_.notifier().post ([&self] {
                std::vector<AudioObjectID> ids;
                {
                    std::lock_guard<std::mutex> lock (self.mutex_);
                    for (const auto& entry : self.ids_)
                        ids.push_back (entry.second);
                }
                // The IDs were copied so that mutex_ is free again while the listeners are
                // notified.
                for (AudioObjectID id : ids)
                    self.listeners_.notify (id, kAudioDevicePropertyNominalSampleRate);
            });
        return 0;
    }

    static void portRegistered (jack_port_id_t, int, void* arg)
    {
        auto& self = *static_cast<JackBackend*> (arg);
        // Reconnecting makes requests of the server, which JACK does not allow from its own
        // notification callback, so it is posted as a job.
        self.listeners_.notifier().post ([&self] { self.reconnectRunning(); });
        self.listeners_.notify (kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    }

    static void serverShutDown (jack_status_t, const char*, void* arg)
    {
        auto& self = *static_cast<JackBackend*> (arg);
        // Set before the listeners are told, so one that asks for the devices in response does not
        // get the dead client's.
        self.serverGone_ = true;
        self.listeners_.notify (kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    }

    const std::string clientName_;

    // Control side: the client, the devices' IDs, the procedures and outputs. Never taken by
    // the process thread.
    std::mutex mutex_;
    jack_client_t* client_ = nullptr;
    bool active_ = false;
    std::atomic<bool> serverGone_ { false };
    std::atomic<double> rate_ { 0.0 };
    std::map<std::string, AudioObjectID> ids_;   // device (JACK client) name -> ID, for the life of the process
    AudioObjectID nextID_ = kFirstDeviceID;
    std::vector<std::unique_ptr<OpaqueAudioDeviceIOProcID>> procs_;
    std::map<AudioObjectID, std::unique_ptr<Output>> outputs_;

    // Process side: the process thread try-locks ioMutex_ for its whole call; the control
    // side takes it only to change what that thread reads (outputs, their procedures).
    std::mutex ioMutex_;
    // Raw pointers to outputs owned by outputs_; an entry has to leave this list before its output
    // is deleted.
    std::vector<Output*> live_;   // outputs with a started procedure
    std::array<std::atomic<jack_port_t*>, kMaxPorts> ports_ {};
    std::atomic<uint32_t> portCount_ { 0 };
    std::array<float*, kMaxPorts> buffers_ {};   // process thread only

    ListenerRegistry listeners_;
};

// A plain pointer at namespace scope because the function given to std::atexit can capture
// nothing.
JackBackend* theBackend = nullptr;
} // namespace

bool useJackHardware (const std::string& clientName)
{
    // The first call's client name counts for the whole process; a later call with another name
    // keeps the existing backend.
    static std::once_flag once;
    std::call_once (once, [&clientName] {
        // Installed before the first client is opened, so the messages of the first probe are
        // filtered too.
        jack_set_error_function (&jackMessage);
        jack_set_info_function (&jackMessage);
        theBackend = new JackBackend (clientName);   // lives to the end of the process
        std::atexit ([] { theBackend->close(); });
    });
    // Outside the once block, so a later call selects JACK again if another backend was chosen in
    // between.
    useBackend (*theBackend);
    return true;
}
#endif
} // namespace zv::coreaudio
