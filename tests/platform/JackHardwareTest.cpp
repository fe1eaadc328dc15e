// The hardware calls served by a JACK server of the test's own (dummy backend): its playback
// devices as they come and go, their properties, and an I/O procedure that plays through this
// process's client into the playback ports.
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/JackHardware.h"
#include "tests/driver/JackServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using zv::drivertest::Child;
using zv::drivertest::JackServer;

namespace
{
AudioObjectPropertyAddress address (AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    return { selector, scope, kAudioObjectPropertyElementMain };
}

// Asks for the size first, then for the IDs. A failed call gives an empty list too, so callers
// that poll simply try again.
std::vector<AudioObjectID> devices()
{
    const auto a = address (kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize (kAudioObjectSystemObject, &a, 0, nullptr, &size) != kAudioHardwareNoError)
        return {};
    std::vector<AudioObjectID> ids (size / sizeof (AudioObjectID));
    if (! ids.empty() && AudioObjectGetPropertyData (kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != kAudioHardwareNoError)
        return {};
    // The second call writes back the size it filled, which may be smaller if a device went in
    // between: 8 bytes asked for and 4 returned leaves one ID, not one ID and a zero.
    ids.resize (size / sizeof (AudioObjectID));
    return ids;
}

// An unknown UID is not an error here: the call must still succeed, and the answer is then
// kAudioObjectUnknown.
AudioObjectID deviceForUID (const std::string& uid)
{
    CFStringRef text = CFStringCreateWithCString (nullptr, uid.c_str(), kCFStringEncodingUTF8);
    AudioObjectID device = kAudioObjectUnknown;
    // The translation holds addresses: its input is the variable that holds the string reference,
    // its output is the device variable. Both must stay alive through the call, and the result
    // arrives in device rather than in t itself.
    AudioValueTranslation t { &text, sizeof text, &device, sizeof device };
    UInt32 size = sizeof t;
    const auto a = address (kAudioHardwarePropertyDeviceForUID);
    EXPECT_EQ (AudioObjectGetPropertyData (kAudioObjectSystemObject, &a, 0, nullptr, &size, &t), kAudioHardwareNoError);
    CFRelease (text);
    return device;
}

// Gives "(none)" on failure or a null string, so that a comparison in a test fails with readable
// text.
std::string text (AudioObjectID object, AudioObjectPropertySelector selector)
{
    const auto a = address (selector);
    CFStringRef value = nullptr;
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData (object, &a, 0, nullptr, &size, &value) != kAudioHardwareNoError || value == nullptr)
        return "(none)";
    // Copied before the release, because the pointer belongs to the string object.
    std::string result = CFStringGetCStringPtr (value, kCFStringEncodingUTF8);
    CFRelease (value);
    return result;
}

// Reads a fixed-size property and checks the status. With an error as the expected status, the
// check is the whole point and the result can be dropped; v starts zeroed.
template <typename T>
T value (AudioObjectID object, AudioObjectPropertySelector selector, OSStatus expected = kAudioHardwareNoError)
{
    const auto a = address (selector);
    T v {};
    UInt32 size = sizeof v;
    EXPECT_EQ (AudioObjectGetPropertyData (object, &a, 0, nullptr, &size, &v), expected);
    return v;
}

/** Channels per buffer of the device's stream configuration in a scope. */
std::vector<UInt32> streamConfiguration (AudioObjectID device, AudioObjectPropertyScope scope)
{
    const auto a = address (kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    EXPECT_EQ (AudioObjectGetPropertyDataSize (device, &a, 0, nullptr, &size), kAudioHardwareNoError);
    // AudioBufferList has a variable length, so the size comes from the device. The floor of one
    // whole list keeps mNumberBuffers readable when a scope has no streams, and the zeroed bytes
    // then read as no buffers.
    std::vector<unsigned char> bytes (std::max<size_t> (size, sizeof (AudioBufferList)));
    EXPECT_EQ (AudioObjectGetPropertyData (device, &a, 0, nullptr, &size, bytes.data()), kAudioHardwareNoError);
    const auto* list = reinterpret_cast<const AudioBufferList*> (bytes.data());
    std::vector<UInt32> channels;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
        channels.push_back (list->mBuffers[i].mNumberChannels);
    return channels;
}

// Polls every 10 ms. The condition is tested before the deadline, so it is evaluated at least
// once, and a change during the last sleep still counts.
bool waitFor (const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds (20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return true;
}

// A file that does not exist yet reads as an empty string, so this can be polled while a child
// process is still starting.
std::string readAll (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/** The hardware calls of this process on a JACK server named for it (none runs yet). */
class JackHardware : public ::testing::Test
{
protected:
    // The environment has to be in place before the first JACK client opens: it picks this test's
    // server and keeps the JACK library from starting one itself, which would spoil the checks
    // made with no server.
    void SetUp() override
    {
        ::setenv ("JACK_DEFAULT_SERVER", server.c_str(), 1);
        ::setenv ("JACK_NO_START_SERVER", "1", 1);
        ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        // The name given here is the client's name, and so the prefix of its ports:
        // "Zelvorin-test:system_1".
        ASSERT_TRUE (zv::coreaudio::useJackHardware ("Zelvorin-test"));
    }
    void TearDown() override { ::unlink (log.c_str()); }

    // The caller owns the server, and dropping the pointer takes it down. The check is an EXPECT
    // because ASSERT can only be used in a function that returns void.
    std::unique_ptr<JackServer> startServer (uint32_t rate, uint32_t period, uint32_t playback)
    {
        auto s = std::make_unique<JackServer> (server, rate, period, std::vector<std::string> {}, log, playback);
        EXPECT_TRUE (s->waitUntilUp()) << readAll (log);
        return s;
    }

    // The process ID keeps test processes that run at the same time on separate servers and logs.
    // It must be declared before log, which is built from it.
    const std::string server = "zvhal" + std::to_string (::getpid());
    const std::string log = "/tmp/" + server + "_jackd.log";
};
} // namespace

// Goes through no server, a first server, its loss and two restarts. The ID found in the first
// round is kept outside the block and compared in the later ones.
TEST_F (JackHardware, PlaybackDevicesComeAndGoWithTheServerUnderOneUIDAndID)
{
    EXPECT_TRUE (devices().empty()) << "no server: no device, and no failure";
    EXPECT_EQ (deviceForUID ("jack:system"), kAudioObjectUnknown);

    AudioObjectID system = 0;
    {
        auto jackd = startServer (44100, 128, 4);
        // Found by a later call (nothing caches its absence). Not necessarily the very next: a
        // client's first connection to a server that has just come up was refused once, in a
        // run where another test's server started at the same moment.
        ASSERT_TRUE (waitFor ([] { return devices().size() == 1u; })) << "found once the server answers";
        system = devices()[0];
        EXPECT_EQ (text (system, kAudioObjectPropertyName), "system");
        EXPECT_EQ (text (system, kAudioDevicePropertyDeviceUID), "jack:system");
        EXPECT_EQ (deviceForUID ("jack:system"), system);
        // A UID is "jack:" followed by the device's name. Neither an unknown name nor the bare
        // name without the prefix may find the device.
        EXPECT_EQ (deviceForUID ("jack:absent"), kAudioObjectUnknown);
        EXPECT_EQ (deviceForUID ("system"), kAudioObjectUnknown);

        EXPECT_EQ (streamConfiguration (system, kAudioObjectPropertyScopeOutput), (std::vector<UInt32> { 1, 1, 1, 1 }))
            << "one output stream of one channel per playback port";
        EXPECT_TRUE (streamConfiguration (system, kAudioObjectPropertyScopeInput).empty());
        EXPECT_EQ (value<AudioClassID> (system, kAudioObjectPropertyClass), kAudioDeviceClassID);
        EXPECT_EQ (value<Float64> (system, kAudioDevicePropertyNominalSampleRate), 44100.0);
        const auto range = value<AudioValueRange> (system, kAudioDevicePropertyAvailableNominalSampleRates);
        EXPECT_EQ (range.mMinimum, 44100.0);
        EXPECT_EQ (range.mMaximum, 44100.0);
        EXPECT_EQ (value<UInt32> (system, kAudioDevicePropertyBufferFrameSize), 128u);
        EXPECT_EQ (value<UInt32> (system, kAudioDevicePropertyDeviceIsRunning), 0u);
        // Latency is not offered: the expected status is the check, and the value is ignored.
        value<UInt32> (system, kAudioDevicePropertyLatency, kAudioHardwareUnknownPropertyError);

        // The server's rate is the only one: a client of the server cannot change it.
        const auto rate = address (kAudioDevicePropertyNominalSampleRate);
        // Setting the rate that already holds succeeds, while another rate is refused. The read
        // after the loop makes sure that the refused one left no trace.
        for (const auto& [wanted, status] : { std::pair { 44100.0, kAudioHardwareNoError }, std::pair { 48000.0, kAudioDeviceUnsupportedFormatError } })
        {
            const Float64 r = wanted;
            EXPECT_EQ (AudioObjectSetPropertyData (system, &rate, 0, nullptr, sizeof r, &r), OSStatus (status)) << wanted;
        }
        EXPECT_EQ (value<Float64> (system, kAudioDevicePropertyNominalSampleRate), 44100.0);
    }
    // The server ended with the block above. Its loss may take a moment to be noticed, hence the
    // wait.
    EXPECT_TRUE (waitFor ([] { return devices().empty(); })) << "the server went: so did its devices";
    // The old ID must fail as a bad object instead of answering with the last known rate.
    value<Float64> (system, kAudioDevicePropertyNominalSampleRate, kAudioHardwareBadObjectError);

    // A server that restarts (more than once: the client of a server gone is left behind).
    for (const uint32_t rate : { 48000u, 96000u })
    {
        SCOPED_TRACE (rate);
        auto jackd = startServer (rate, 256, 2);
        ASSERT_TRUE (waitFor ([] { return devices().size() == 1u; }));
        EXPECT_EQ (devices()[0], system) << "the same device, the same ID";
        EXPECT_EQ (deviceForUID ("jack:system"), system);
        EXPECT_EQ (streamConfiguration (system, kAudioObjectPropertyScopeOutput), (std::vector<UInt32> { 1, 1 }));
        EXPECT_EQ (value<Float64> (system, kAudioDevicePropertyNominalSampleRate), double (rate));
        // Stopped before the next round, which starts a server under the same name.
        jackd.reset();
        EXPECT_TRUE (waitFor ([] { return devices().empty(); }));
    }
}

namespace
{
/** An I/O procedure that checks what it is handed and writes a level per channel. */
struct Procedure
{
    // Atomic, because the I/O thread writes these while the test's thread reads them.
    std::atomic<uint64_t> calls { 0 };
    std::atomic<uint32_t> frames { 0 }, buffers { 0 }, channels { 0 };
    std::atomic<bool> dirty { false };   // a buffer not zeroed at entry
    std::atomic<bool> onCallerThread { false };
    // Taken when the object is constructed, so it has to be made on the thread that starts the
    // device.
    std::thread::id caller = std::this_thread::get_id();

    static OSStatus run (AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
                         const AudioTimeStamp*, void* data)
    {
        auto& self = *static_cast<Procedure*> (data);
        if (std::this_thread::get_id() == self.caller)
            self.onCallerThread = true;
        self.buffers = out->mNumberBuffers;
        for (UInt32 b = 0; b < out->mNumberBuffers; ++b)
        {
            auto* samples = static_cast<float*> (out->mBuffers[b].mData);
            // The size is in bytes: 256 frames of one float channel are 1024 bytes, so n is 256.
            // It equals the frame count only while a buffer holds a single channel.
            const UInt32 n = out->mBuffers[b].mDataByteSize / sizeof (float);
            self.frames = n;
            self.channels = out->mBuffers[b].mNumberChannels;
            for (UInt32 i = 0; i < n; ++i)
            {
                // Looked at before it is overwritten. In a buffer reused without clearing, the
                // level from the previous call would show up here.
                if (samples[i] != 0.0f)
                    self.dirty = true;
                // A different level per buffer shows up swapped channels: the first plays 0.25,
                // the second 0.5. Both are exact in a float, so their printed text can be
                // compared.
                samples[i] = 0.25f * float (b + 1);
            }
        }
        // Counted last, so a reader that sees the new count also sees what this call stored.
        self.calls.fetch_add (1);
        return 0;
    }
};

// Uses the "all" variant of the JACK call because the port belongs to another client than the one
// asking. JACK returns null when there are no connections; otherwise the list ends with a null
// pointer and is freed with jack_free once the names are copied.
std::vector<std::string> connections (jack_client_t* client, const std::string& port)
{
    std::vector<std::string> names;
    if (const char** list = jack_port_get_all_connections (client, jack_port_by_name (client, port.c_str())))
    {
        for (size_t i = 0; list[i] != nullptr; ++i)
            names.emplace_back (list[i]);
        jack_free (list);
    }
    return names;
}
} // namespace

TEST_F (JackHardware, IOProcedureRunsOnTheJackThreadAndPlaysThroughPortsConnectedToThePlaybackPorts)
{
    auto jackd = startServer (48000, 256, 2);
    AudioObjectID system = kAudioObjectUnknown;
    // Keeps the ID as a side effect of the condition. Each poll also checks, inside deviceForUID,
    // that the call itself succeeded.
    ASSERT_TRUE (waitFor ([&] { return (system = deviceForUID ("jack:system")) != kAudioObjectUnknown; }));

    jack_client_t* observer = jackd->open ("observer");   // looks at the connections and the clock
    ASSERT_NE (observer, nullptr);
    ASSERT_EQ (jack_activate (observer), 0);

    // Its address is handed back on each call from the I/O thread, so it must stay in place until
    // the procedure ID is destroyed.
    Procedure procedure;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ (AudioDeviceCreateIOProcID (system, &Procedure::run, &procedure, &id), kAudioHardwareNoError);
    ASSERT_EQ (AudioDeviceStart (system, id), kAudioHardwareNoError);
    EXPECT_EQ (value<UInt32> (system, kAudioDevicePropertyDeviceIsRunning), 1u);
    for (int c = 1; c <= 2; ++c)
    {
        const std::vector<std::string> ours { "Zelvorin-test:system_" + std::to_string (c) };
        // Compares the whole list, so a second source on the playback port would fail as well. The
        // wait also ensures that the client's ports exist before the probe, which exits if it
        // cannot connect, is started.
        EXPECT_TRUE (waitFor ([&] { return connections (observer, "system:playback_" + std::to_string (c)) == ours; }))
            << "the playback port is fed by the client's port";
    }

    // What the ports play, as another process hears it (one line each time it changes).
    const std::string heard = "/tmp/" + server + "_probe.log";
    Child probe ({ ZELVORIN_JACK_PORT_PROBE, "Zelvorin-test:system_1", "Zelvorin-test:system_2" },
                 { "JACK_DEFAULT_SERVER=" + server }, heard);
    // Reads the log afresh on each poll. The line break is part of the search, so a line still
    // being written does not match.
    auto hears = [&heard] (const std::string& line) { return readAll (heard).find (line + "\n") != std::string::npos; };
    ASSERT_TRUE (waitFor ([&] { return hears ("0.250000 0.500000"); })) << readAll (heard) << "what the procedure played";
    EXPECT_EQ (procedure.buffers.load(), 2u);
    EXPECT_EQ (procedure.channels.load(), 1u);
    EXPECT_EQ (procedure.frames.load(), 256u) << "one JACK period";
    EXPECT_FALSE (procedure.dirty) << "buffers come zeroed";
    EXPECT_FALSE (procedure.onCallerThread);

    ASSERT_EQ (AudioDeviceStop (system, id), kAudioHardwareNoError);
    // Read after the stop has returned: from here on the count must not move.
    const uint64_t callsAtStop = procedure.calls.load();
    EXPECT_TRUE (waitFor ([&] { return hears ("0.000000 0.000000"); })) << readAll (heard)
        << "the ports play silence once stopped, not their last buffer";
    const jack_nframes_t stoppedAt = jack_frame_time (observer);
    // Lets more than 8 periods pass, 2048 frames or about 43 ms at 48 kHz, so that a late call
    // would have shown. The frame counter is unsigned, so the difference holds even if it wraps.
    ASSERT_TRUE (waitFor ([&] { return jack_frame_time (observer) - stoppedAt > 8 * 256; }));
    EXPECT_EQ (procedure.calls.load(), callsAtStop) << "not called once stopped";
    EXPECT_TRUE (waitFor ([&] { return connections (observer, "system:playback_1").empty(); })) << "disconnected from the device";
    EXPECT_EQ (value<UInt32> (system, kAudioDevicePropertyDeviceIsRunning), 0u);

    // Started again, it plays again; destroyed, it is gone.
    ASSERT_EQ (AudioDeviceStart (system, id), kAudioHardwareNoError);
    // The same object goes on counting, so anything above the old count comes from the second
    // start.
    EXPECT_TRUE (waitFor ([&] { return procedure.calls.load() > callsAtStop; }));
    // Destroyed while running, with no stop first. The ID is invalid afterwards, and starting it
    // again must be refused.
    ASSERT_EQ (AudioDeviceDestroyIOProcID (system, id), kAudioHardwareNoError);
    EXPECT_EQ (AudioDeviceStart (system, id), kAudioHardwareIllegalOperationError);
    jack_deactivate (observer);
    jack_client_close (observer);
    // SIGTERM ends the probe's loop, and it then closes its JACK client. The wait comes before its
    // log is removed and the server goes down.
    probe.signal (SIGTERM);
    probe.wait();
    ::unlink (heard.c_str());
}

#ifdef ZELVORIN_CAPTURE_EXECUTABLE
// Both programs have to give the same answers, first without a server and then with one.
TEST_F (JackHardware, ProgramsListThePlaybackDevicesAndRefuseAnUnknownChoice)
{
    const std::string out = "/tmp/" + server + "_programs.log";
    struct Case
    {
        std::vector<std::string> args;
        int exit;
        std::string prints;   // the whole output
    };
    // A session of its own for the application (instance lock, preferences), with no display.
    const std::string session = "/tmp/" + server + "_session";
    ::mkdir (session.c_str(), 0700);
    const std::vector<std::string> env { "HOME=" + session, "XDG_RUNTIME_DIR=" + session, "XDG_CONFIG_HOME=" + session, "DISPLAY=" };
    // On success the output must match exactly, so an empty expectation means that nothing was
    // printed. On failure the message only has to appear somewhere in it.
    auto run = [&] (const Case& c) {
        Child child (c.args, env, out);
        EXPECT_EQ (child.wait(), c.exit) << readAll (out);
        const std::string printed = zv::drivertest::withoutJackStoreNotices (readAll (out));
        if (c.exit == 0)
            EXPECT_EQ (printed, c.prints);
        else
            EXPECT_NE (printed.find (c.prints), std::string::npos) << printed;
    };
    const std::vector<std::string> programs { ZELVORIN_CAPTURE_EXECUTABLE, ZELVORIN_CAPTURE_ENGINE };
    for (const auto& program : programs)
    {
        SCOPED_TRACE (program);
        // The last part of the path, as the programs put it before their messages. Without a
        // slash, npos + 1 wraps to 0 and the whole string is kept.
        const std::string name = program.substr (program.rfind ('/') + 1);
        run ({ { program, "--list-output-devices" }, 0, "" });   // no server: no device
        run ({ { program, "--output-device", "jack:system" }, 2,
               name + ": no output device has the UID jack:system (--list-output-devices lists them)\n" });
    }
    auto jackd = startServer (48000, 256, 6);
    for (const auto& program : programs)
    {
        SCOPED_TRACE (program);
        // One line per device, not per port: six playback ports still give a single line, the UID
        // and the name separated by a tab.
        run ({ { program, "--list-output-devices" }, 0, "jack:system\tsystem\n" });
    }
    ::unlink (out.c_str());
    // Each child has been waited for by now, so none is still using the folder.
    std::system (("rm -rf '" + session + "'").c_str());
}
#endif
