// zelvorin-capture-engine: the capture application's engine without its window. It starts the
// engine with the application's defaults (format 7.1.4, 30 Hz level packets), applies the
// automatic state "__default__.json" of the presets folder when it is there, and runs until
// SIGINT or SIGTERM, then stops the engine in order. Status lines, control-log lines and (with
// --trace) the steps of start and stop are printed one per line.
#include "capture/app/CapturePreset.h"
#include "capture/app/DeviceConfigManager.h"
#include "capture/app/OutputDevices.h"
#include "platform/coreaudio/JackHardware.h"

#include "capture/engine/CaptureEngine.h"
#include "platform/coremidi/CoreMIDI.h"
#include "link/Ipv4Text.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <string>

namespace
{
/** SIGINT and SIGTERM, blocked in every thread and taken by the main loop (sigtimedwait): a
    handler would run on whichever thread the signal lands on, and a sanitizer runtime may hold
    a signal back until that thread next calls into it, which a thread asleep in its own loop
    need never do (under ThreadSanitizer the engine once let a SIGTERM go unanswered). */
sigset_t stopSignals;

// Polls without waiting: with a zero timeout sigtimedwait returns at once, with the signal's
// number if one is pending and -1 if not. It takes the signal off the pending set, so one signal
// is reported once and the caller must act on the first true. It relies on main having filled and
// blocked stopSignals.
bool stopRequested()
{
    const timespec now {};
    return ::sigtimedwait (&stopSignals, nullptr, &now) > 0;
}

/** A MIDI source whose bytes come from a named pipe: whatever is written into the pipe reaches
    the ports connected to the source as MIDI packets. */
class FifoSource
{
public:
    // The source exists before the reader thread starts, and the thread starts last, so run()
    // finds every member ready. The result of mkfifo is not looked at, because a pipe that is
    // already there is simply opened.
    FifoSource (const std::string& path, const std::string& name) : source (zv::coremidi::MIDIInjectionSourceCreate (name))
    {
        ::mkfifo (path.c_str(), 0600);
        // Read and write: the open does not wait for a writer, and the pipe never reports an
        // end while writers come and go.
        fd = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
        // When the open fails there is no reader; the source still exists but sends nothing.
        if (fd >= 0)
            reader = std::thread ([this] { run(); });
    }

    // The order matters: the reader is told to stop and joined before the descriptor is closed and
    // the source disposed of, as run() uses both. The join can take about 100 ms, the longest the
    // reader sleeps in poll.
    ~FifoSource()
    {
        stopping = true;
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            ::close (fd);
        zv::coremidi::MIDIInjectionSourceDispose (source);
    }

private:
    void run()
    {
        uint8_t buffer[256];
        while (! stopping)
        {
            // The time limit lets the loop look at stopping again while nobody writes. A timeout
            // and a poll error are treated alike: back to the loop condition.
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, 100) <= 0)
                continue;
            // Takes what is there, up to 256 bytes, and passes it on as it came. A longer write is
            // therefore sent in several pieces, and a piece may end in the middle of a MIDI
            // message.
            const auto n = ::read (fd, buffer, sizeof (buffer));
            if (n > 0)
                zv::coremidi::MIDIInjectionSourceSendBytes (source, buffer, static_cast<size_t> (n));
        }
    }

    zv::coremidi::MIDIEndpointRef source;
    int fd = -1;
    // Set by the destructor's thread and read by the reader, hence atomic.
    std::atomic<bool> stopping { false };
    std::thread reader;
};

// Goes to stdout when asked for with --help, and to stderr after a bad option.
void usage (std::FILE* to)
{
    std::fprintf (to,
                  "usage: zelvorin-capture-engine [options]\n"
                  "\n"
                  "Runs the capture engine without a window: it reads the audio ring of the virtual output\n"
                  "device, meters it and serves the meter protocol on the first free port of 5000..5015,\n"
                  "until SIGINT or SIGTERM. The automatic state (~/Library/Preferences/Halvexon/Presets/\n"
                  "__default__.json) is applied at start when present.\n"
                  "\n"
                  "  --connect IP:PORT    send the packets to IP:PORT and acknowledgements to PORT+2, as the\n"
                  "                       window's manual connection does (127.0.0.0/8 only, unless --allow-remote)\n"
                  "  --allow-remote       allow --connect to an address outside 127.0.0.0/8\n"
                  "  --format N           meter format by its channel count (2, 6, 8, 10, 12, 14, 16)\n"
                  "  --update-rate HZ     level packet rate (10..60; default 30)\n"
                  "  --spectrum [CH]      switch the spectrum on (channel CH, default 0)\n"
                  "  --goniometer [PAIR]  switch the goniometer on (first channel of the pair, default 0)\n"
                  "  --midi-source NAME   take MIDI timecode from the MIDI source of that name\n"
                  "  --midi-inject FIFO   make a MIDI source \"Zelvorin MTC Inject\" whose bytes are read from the\n"
                  "                       named pipe FIFO (created when missing), and take timecode from it\n"
                  "  --timecode           switch the timecode packets on (with a MIDI source)\n"
                  "  --studio NAME        studio name in the announce message\n"
                  "  --heartbeat-timeout S  drop a registered client after S s without heartbeat (default 30)\n"
                  "  --watchdog-interval S  look at the heartbeat every S s (default 5)\n"
                  "  --no-state           do not apply the automatic state\n"
                  "  --list-output-devices  print the output devices the virtual device can chain to, one a line:\n"
                  "                       UID, a tab, the name; then end\n"
                  "  --output-device UID  chain the virtual device to that output device (none: meter only), as the\n"
                  "                       window's picker does\n"
                  "  --trace              also print each step of start and stop\n"
                  "  --quiet              print nothing but errors\n"
                  "  --help               this text\n");
}

// The command line as parse() leaves it. Defaults double as "not given": main acts on a number
// only when it is above 0, or at least 0 for the spectrum channel and goniometer pair, where 0 is
// a real choice and -1 stands for absent.
struct Options
{
    std::string connectIp;
    int connectPort = 0;
    bool allowRemote = false;
    int format = 0;
    double updateRate = 0.0;
    int spectrumChannel = -1;
    int goniometerPair = -1;
    bool applyState = true;
    std::string midiSource;
    std::string midiFifo;
    bool timecode = false;
    std::string studio;
    // Kept apart from the name so that an empty name given with --studio still replaces the one
    // from the automatic state.
    bool hasStudio = false;
    double heartbeatTimeout = 0.0;
    double watchdogInterval = 0.0;
    bool trace = false;
    bool quiet = false;
    bool listOutputDevices = false;
    // An optional, since an empty string is a value the user can pass and differs from leaving the
    // option out.
    std::optional<std::string> outputDevice;
};

// Accepts a complete decimal number within low..high; out is written only on success. The null
// case is an option at the end of the line with its value missing.
bool parseInt (const char* text, long low, long high, int& out)
{
    // An empty text must be refused here: strtol would read nothing, leave end on the terminator
    // and return 0, which could pass as a valid number.
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    const long v = std::strtol (text, &end, 10);
    // Refuses trailing characters, as in "12x". A number too large for long comes back from strtol
    // as the largest long, which the range check then refuses.
    if (*end != '\0' || v < low || v > high)
        return false;
    out = static_cast<int> (v);
    return true;
}

// Fills o from the arguments, left to right, so a repeated option keeps its last value. False
// means that main must end at once with exitCode: 0 after --help, 2 after an error, which has then
// been printed.
bool parse (int argc, char** argv, Options& o, int& exitCode)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Moves i onto the value, so the loop does not read it again as an option. At the end of
        // the line it gives null, and i stays.
        auto next = [&] () -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        // Takes the next argument as the number unless it starts with a dash. "--spectrum 3" gives
        // 3; "--spectrum --trace" gives 0 and leaves --trace for the next turn.
        auto optionalNumber = [&] (int& out) {
            if (i + 1 < argc && argv[i + 1][0] != '-')
                return parseInt (next(), 0, 255, out);
            out = 0;
            return true;
        };
        bool ok = true;
        if (a == "--help" || a == "-h")
        {
            usage (stdout);
            exitCode = 0;
            return false;
        }
        else if (a == "--connect")
        {
            const char* v = next();
            const std::string text = v != nullptr ? v : "";
            const auto colon = text.rfind (':');
            ok = colon != std::string::npos && zv::link::isNumericIPv4 (text.substr (0, colon))
                 && parseInt (text.c_str() + colon + 1, 1, 65533, o.connectPort);
            if (ok)
                o.connectIp = text.substr (0, colon);
        }
        else if (a == "--allow-remote")
            o.allowRemote = true;
        else if (a == "--format")
            ok = parseInt (next(), 2, 16, o.format) && zv::capture::meterFormatFromRaw (o.format).has_value();
        else if (a == "--update-rate")
        {
            const char* v = next();
            char* end = nullptr;
            o.updateRate = v != nullptr ? std::strtod (v, &end) : 0.0;
            // Here end was set by strtod, as v is not null. Zero is refused too, since main reads
            // 0.0 as "not given".
            ok = v != nullptr && *end == '\0' && o.updateRate > 0.0;
        }
        else if (a == "--spectrum")
            ok = optionalNumber (o.spectrumChannel);
        else if (a == "--goniometer")
            ok = optionalNumber (o.goniometerPair) && o.goniometerPair <= 30;
        else if (a == "--midi-source")
        {
            const char* v = next();
            ok = v != nullptr && *v != '\0';
            if (ok)
                o.midiSource = v;
        }
        else if (a == "--midi-inject")
        {
            const char* v = next();
            ok = v != nullptr && *v != '\0';
            if (ok)
                o.midiFifo = v;
        }
        else if (a == "--timecode")
            o.timecode = true;
        else if (a == "--studio")
        {
            const char* v = next();
            ok = v != nullptr;
            if (ok)
            {
                o.studio = v;
                o.hasStudio = true;
            }
        }
        else if (a == "--heartbeat-timeout" || a == "--watchdog-interval")
        {
            const char* v = next();
            char* end = nullptr;
            const double seconds = v != nullptr ? std::strtod (v, &end) : 0.0;
            // Both options share this check: a complete number above 0 and below 3600 seconds. The
            // value is stored even when refused, but parse then returns false and main does not
            // use it.
            ok = v != nullptr && *end == '\0' && seconds > 0.0 && seconds < 3600.0;
            (a == "--heartbeat-timeout" ? o.heartbeatTimeout : o.watchdogInterval) = seconds;
        }
        else if (a == "--no-state")
            o.applyState = false;
        else if (a == "--list-output-devices")
            o.listOutputDevices = true;
        else if (a == "--output-device")
        {
            const char* v = next();
            ok = v != nullptr;
            if (ok)
                o.outputDevice = std::string (v);
        }
        else if (a == "--trace")
            o.trace = true;
        else if (a == "--quiet")
            o.quiet = true;
        else
        {
            std::fprintf (stderr, "zelvorin-capture-engine: unknown option %s\n\n", a.c_str());
            usage (stderr);
            exitCode = 2;
            return false;
        }
        if (! ok)
        {
            std::fprintf (stderr, "zelvorin-capture-engine: bad value for %s\n\n", a.c_str());
            usage (stderr);
            exitCode = 2;
            return false;
        }
    }
    // Checked after the loop, so --allow-remote counts whether it stands before or after
    // --connect. Searching backwards from position 0 is a test for the prefix "127.".
    if (! o.connectIp.empty() && ! o.allowRemote && o.connectIp.rfind ("127.", 0) != 0)
    {
        std::fprintf (stderr, "zelvorin-capture-engine: %s is outside 127.0.0.0/8 (use --allow-remote)\n", o.connectIp.c_str());
        exitCode = 2;
        return false;
    }
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    int exitCode = 0;
    if (! parse (argc, argv, options, exitCode))
        return exitCode;

    // Before any thread is made, so that every thread inherits the mask.
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGINT);
    sigaddset (&stopSignals, SIGTERM);
    ::pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    // Output devices: the JACK server's playback devices.
    zv::coreaudio::useJackHardware ("Zelvorin-engine");
    // Ends before JUCE and the engine are set up, but after the JACK hardware is selected, which
    // the listing draws on.
    if (options.listOutputDevices)
    {
        std::fputs (zv::captureapp::outputDeviceListing().c_str(), stdout);
        return 0;
    }
    std::optional<std::string> chosenOutputDevice;
    // Resolved before the engine starts, so an unknown UID ends the program with 2 and nothing has
    // to be stopped. The choice is applied much later, after the automatic state.
    if (options.outputDevice.has_value())
    {
        chosenOutputDevice = zv::captureapp::outputDeviceChoice (*options.outputDevice);
        if (! chosenOutputDevice.has_value())
        {
            std::fprintf (stderr, "zelvorin-capture-engine: no output device has the UID %s (--list-output-devices lists them)\n",
                          options.outputDevice->c_str());
            return 2;
        }
    }

    // Writing to a pipe or socket whose reader is gone then fails with an error instead of ending
    // the process.
    std::signal (SIGPIPE, SIG_IGN);

    // Declared before the engine, so JUCE is shut down after the engine is destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    std::mutex printing;   // the capture thread and the ring's retry trace too
    // The lock keeps lines from different threads whole, and the flush brings each line out at
    // once when stdout is a pipe or a file.
    auto print = [&options, &printing] (const char* kind, const std::string& text) {
        if (options.quiet)
            return;
        const std::lock_guard<std::mutex> lock (printing);
        std::cout << kind << ": " << text << '\n' << std::flush;
    };

    // The engine's callbacks hold print by reference, and print holds options and printing, so all
    // three must be declared above the engine and outlive it.
    zv::capture::CaptureEngine engine ([&print] (const std::string& line) { print ("status", line); });
    engine.onControlMessage = [&print] (const std::string& line) { print ("control", line); };
    engine.onLog = [&print] (const std::string& line) { print ("log", line); };
    if (options.trace)
        engine.onTrace = [&print] (const std::string& step) { print ("trace", step); };

    // Set before start(). Without the option, the engine keeps its own value.
    if (options.heartbeatTimeout > 0.0)
        engine.heartbeatTimeoutSeconds = options.heartbeatTimeout;
    if (options.watchdogInterval > 0.0)
        engine.watchdogIntervalSeconds = options.watchdogInterval;

    // A MIDI source fed from a named pipe, for timecode without a MIDI device.
    std::unique_ptr<FifoSource> fifoSource;
    if (! options.midiFifo.empty())
    {
        // Made before the engine opens its MIDI source below, so the name can be found by then. If
        // --midi-source is given as well, that name wins and the pipe's source is merely offered.
        fifoSource = std::make_unique<FifoSource> (options.midiFifo, "Zelvorin MTC Inject");
        if (options.midiSource.empty())
            options.midiSource = "Zelvorin MTC Inject";
    }

    // What the window applies while it is built: the format picker's format and 30 Hz.
    engine.setMeterFormat (zv::capture::initialMeterFormat);
    engine.start();
    engine.setUpdateRate (30.0);

    // The state comes after the defaults and before the options below, so each later step
    // overrides the earlier one: default, automatic state, command line.
    if (options.applyState)
    {
        const auto state = zv::captureapp::readAutomaticState (zv::captureapp::presetsDirectory());
        if (state.preset)
        {
            const double rate = zv::captureapp::applyPresetToEngine (engine, *state.preset).updateRateHz;
            // The cast cuts off the fraction for the message alone: a rate of 29.97 is shown as
            // 29.
            print ("control", "Automatic state applied (" + std::to_string (static_cast<int> (rate)) + " Hz)");
        }
        else if (! state.message.empty())
            print ("control", state.message);
    }

    // A source that does not open is reported, and the engine runs on without it.
    if (! options.midiSource.empty())
        print ("control", engine.mtc.open (options.midiSource) ? "MIDI timecode from " + options.midiSource
                                                                : "MIDI source " + options.midiSource + " (open FAILED)");
    if (options.timecode)
        engine.setTimecodeEnabled (true);
    if (options.hasStudio)
    {
        // The announce message has to be built again after the name changes.
        engine.beacon.studioName = options.studio;
        engine.beacon.buildAnnounceJSON();
    }
    // parse() accepted the number only if it names a format, so the optional holds a value here.
    if (options.format != 0)
        engine.setMeterFormat (*zv::capture::meterFormatFromRaw (options.format));
    if (options.updateRate > 0.0)
        engine.setUpdateRate (options.updateRate);
    if (options.spectrumChannel >= 0 && engine._spectrumRef != nullptr)
    {
        // The channel is set before the spectrum is switched on, so it does not begin on another
        // channel.
        zv::capture::spectrumSetChannel (engine._spectrumRef, options.spectrumChannel);
        zv::capture::spectrumSetEnabled (engine._spectrumRef, true);
    }
    if (options.goniometerPair >= 0)
    {
        // The pair is stored before the switch, for the same reason as the spectrum channel.
        engine.gonioPairIndex.store (options.goniometerPair);
        engine.gonioEnabled.store (true);
    }
    if (chosenOutputDevice.has_value())
    {
        // After the automatic state: the command line wins.
        zv::captureapp::chooseOutputDevice (zv::captureapp::DeviceConfigManager::shared(), engine, *chosenOutputDevice);
        print ("control", "Output device \xe2\x86\x92 " + (chosenOutputDevice->empty() ? std::string ("none") : *chosenOutputDevice));
    }
    if (! options.connectIp.empty())
    {
        engine.connectManually (options.connectIp, options.connectPort);
        print ("control", "Connected by hand to " + options.connectIp + ":" + std::to_string (options.connectPort));
    }

    auto* messages = juce::MessageManager::getInstance();
    // Each turn runs the message loop for up to 50 ms and then looks for a signal. A blocked
    // signal stays pending meanwhile, so a stop is noticed at the next look and not lost.
    while (! stopRequested())
        messages->runDispatchLoopUntil (50);

    // Called while print, the MIDI source and the message loop still exist, as stopping can still
    // produce lines.
    engine.stop();
    // The last status line goes through the main queue.
    messages->runDispatchLoopUntil (50);
    // Locals go in reverse order: the pipe's MIDI source first, then the engine, then print and
    // its mutex, and JUCE last.
    return 0;
}
