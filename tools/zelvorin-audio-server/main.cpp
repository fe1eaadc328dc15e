// zelvorin-audio-server: plays the system audio server for the virtual output device. It loads
// the driver library, creates the driver through its factory, initialises it with a host
// table and runs I/O cycles (process mix, write mix) whose mixed output comes from a WAV file
// or from a JACK server, where it is the client "Zelvorin" with one input port per stream
// channel, so that any JACK application can play into the device.
#include "tools/zelvorin-audio-server/AudioServerHost.h"
#include "tools/zelvorin-audio-server/WavFile.h"

#include "platform/aspl/Stream.h"
#include "platform/coreaudio/JackHardware.h"
#include "platform/coreaudio/SimulatedHardware.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#if ZELVORIN_HAVE_JACK
#include <jack/jack.h>
#endif

using zv::audioserver::AudioServerHost;

namespace
{
constexpr UInt32 kMaxFrames = 4096;
constexpr UInt32 kMaxChannels = 32;

/** The installed driver (lib/zelvorin beside the folder of this program) when there is one,
    otherwise the one of the build tree. */
std::string defaultDriver()
{
    char self[4096];
    const auto n = ::readlink ("/proc/self/exe", self, sizeof (self) - 1);
    if (n > 0)
    {
        std::string folder (self, size_t (n));
        folder.erase (folder.find_last_of ('/'));
        if (char* installed = ::realpath ((folder + "/../lib/zelvorin/ZelvorinDriver.so").c_str(), nullptr))
        {
            std::string path (installed);
            std::free (installed);
            return path;
        }
    }
    return ZELVORIN_DEFAULT_DRIVER;
}

void usage (std::FILE* to)
{
    std::fprintf (to,
                  "usage: zelvorin-audio-server [--driver LIB] --input FILE.wav [--speed X|max] [--frames N]\n"
                  "       zelvorin-audio-server [--driver LIB] --jack [--channels N]\n"
                  "\n"
                  "Loads the virtual output device's driver (default: %s), creates it through\n"
                  "ZelvorinDriverCreate and runs its I/O cycles.\n"
                  "\n"
                  "  --input FILE.wav  play the file through the device and exit; the device is set to the\n"
                  "                    file's rate and to its channel count (rounded up to an even count)\n"
                  "  --speed X|max     X times real time (default 1); max: as fast as possible\n"
                  "  --frames N        frames per I/O cycle (default 512, at most 4096)\n"
                  "  --jack            run as the JACK client \"Zelvorin\" with input ports Zelvorin:in_1,\n"
                  "                    Zelvorin:in_2, ... at the JACK server's rate and period until\n"
                  "                    SIGINT or SIGTERM (the server is named by JACK_DEFAULT_SERVER)\n"
                  "  --channels N      stream channels in JACK mode (even, 2..32; default 2)\n"
                  "  --help            this text\n"
                  "\n"
                  "The device chains to the output device the capture application chose: a JACK server's\n"
                  "playback device (jack:system, ...), fed through the JACK client \"Zelvorin-out\".\n",
                  defaultDriver().c_str());
}

struct Options
{
    std::string driver = defaultDriver();
    std::string input;
    double speed = 1.0;
    bool maxSpeed = false;
    UInt32 frames = 512;
    bool jack = false;
    UInt32 channels = 2;
};

bool parse (int argc, char** argv, Options& o, int& exitCode)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        auto value = [&] () -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--help" || a == "-h")
        {
            usage (stdout);
            exitCode = 0;
            return false;
        }
        const char* v = nullptr;
        if (a == "--jack")
            o.jack = true;
        else if ((a == "--driver" || a == "--input" || a == "--speed" || a == "--frames" || a == "--channels") && (v = value()) == nullptr)
        {
            std::fprintf (stderr, "zelvorin-audio-server: %s needs a value\n", a.c_str());
            exitCode = 2;
            return false;
        }
        else if (a == "--driver")
            o.driver = v;
        else if (a == "--input")
            o.input = v;
        else if (a == "--speed")
        {
            if (std::string (v) == "max")
                o.maxSpeed = true;
            else if ((o.speed = std::atof (v)) <= 0.0)
            {
                std::fprintf (stderr, "zelvorin-audio-server: --speed takes a positive number or max\n");
                exitCode = 2;
                return false;
            }
        }
        else if (a == "--frames")
        {
            const long n = std::atol (v);
            if (n < 1 || n > long (kMaxFrames))
            {
                std::fprintf (stderr, "zelvorin-audio-server: --frames takes 1..%u\n", kMaxFrames);
                exitCode = 2;
                return false;
            }
            o.frames = UInt32 (n);
        }
        else if (a == "--channels")
        {
            const long n = std::atol (v);
            if (n < 2 || n > long (kMaxChannels) || n % 2 != 0)
            {
                std::fprintf (stderr, "zelvorin-audio-server: --channels takes an even count of 2..32\n");
                exitCode = 2;
                return false;
            }
            o.channels = UInt32 (n);
        }
        else
        {
            std::fprintf (stderr, "zelvorin-audio-server: unknown argument %s\n", a.c_str());
            usage (stderr);
            exitCode = 2;
            return false;
        }
    }
    if (o.jack == ! o.input.empty())
    {
        std::fprintf (stderr, "zelvorin-audio-server: give either --input FILE.wav or --jack\n");
        exitCode = 2;
        return false;
    }
    return true;
}

/** Whether the device's stream takes this rate with this channel count. */
bool deviceTakes (const AudioServerHost& host, double rate, UInt32 channels)
{
    for (const auto& f : host.getArray<AudioStreamRangedDescription> (host.streamID(), kAudioStreamPropertyAvailablePhysicalFormats))
        if (f.mFormat.mChannelsPerFrame == channels && rate >= f.mSampleRateRange.mMinimum - 0.5 && rate <= f.mSampleRateRange.mMaximum + 0.5)
            return true;
    return false;
}

/** The rates the device's stream takes, as text ("44100, 48000, 88200 or 96000"). */
std::string deviceRatesText (const AudioServerHost& host)
{
    std::vector<double> rates;
    for (const auto& f : host.getArray<AudioStreamRangedDescription> (host.streamID(), kAudioStreamPropertyAvailablePhysicalFormats))
        if (std::find (rates.begin(), rates.end(), f.mFormat.mSampleRate) == rates.end())
            rates.push_back (f.mFormat.mSampleRate);
    std::string text;
    for (size_t i = 0; i < rates.size(); ++i)
        text += (i == 0 ? "" : i + 1 == rates.size() ? " or " : ", ") + std::to_string (static_cast<long> (rates[i]));
    return text;
}

/** Asks for a stream format of this rate and channel count, and waits until it applies; says
    why when it does not. */
bool useFormat (AudioServerHost& host, double rate, UInt32 channels)
{
    const auto current = host.streamFormat();
    if (std::fabs (current.mSampleRate - rate) < 0.5 && current.mChannelsPerFrame == channels)
        return true;
    const AudioStreamBasicDescription wanted = aspl::MakeFloatFormat (rate, channels);
    if (const OSStatus status = host.set (host.streamID(), kAudioStreamPropertyPhysicalFormat, &wanted, sizeof wanted);
        status != kAudioHardwareNoError)
    {
        std::fprintf (stderr, "zelvorin-audio-server: the device refuses %.0f Hz with %u channels (error %d)\n", rate, channels,
                      static_cast<int> (status));
        return false;
    }
    const bool applied = host.waitForFormat ([&] (const AudioStreamBasicDescription& f) {
        return std::fabs (f.mSampleRate - rate) < 0.5 && f.mChannelsPerFrame == channels;
    }, std::chrono::seconds (5));
    if (! applied)
    {
        const auto now = host.streamFormat();
        std::fprintf (stderr, "zelvorin-audio-server: the device did not switch to %.0f Hz with %u channels within 5 s "
                              "(it runs at %.0f Hz with %u channels)\n",
                      rate, channels, now.mSampleRate, now.mChannelsPerFrame);
    }
    return applied;
}

int playFile (AudioServerHost& host, zv::audioserver::WavReader& wav, const Options& o)
{
    const UInt32 channels = std::clamp<UInt32> ((wav.channels() + 1) / 2 * 2, 2, kMaxChannels);
    if (! deviceTakes (host, wav.sampleRate(), channels))
    {
        std::fprintf (stderr, "zelvorin-audio-server: %s is at %u Hz; the device runs at %s Hz\n", o.input.c_str(), wav.sampleRate(),
                      deviceRatesText (host).c_str());
        return 2;
    }
    if (! useFormat (host, wav.sampleRate(), channels))
        return 1;
    if (! host.startIO())
    {
        std::fprintf (stderr, "zelvorin-audio-server: the device does not start\n");
        return 1;
    }
    if (! wav.warning().empty())
        std::fprintf (stderr, "zelvorin-audio-server: warning: %s\n", wav.warning().c_str());

    zv::coreaudio::sim::useVirtualTime (o.maxSpeed);
    zv::coreaudio::sim::Participant clock;
    const double start = zv::coreaudio::sim::now();
    const auto realStart = std::chrono::steady_clock::now();

    std::vector<float> mix (size_t (kMaxFrames) * kMaxChannels);
    std::vector<float> file (size_t (kMaxFrames) * wav.channels());
    const uint64_t total = wav.frames();
    double elapsed = 0.0;   // seconds of device time played
    for (uint64_t frame = 0; frame < total; frame += o.frames)
    {
        const uint64_t n = wav.read (file.data(), std::min<uint64_t> (o.frames, total - frame));
        if (n == 0)
        {
            host.stopIO();
            std::fprintf (stderr, "zelvorin-audio-server: %s\n", wav.error().c_str());
            return 1;
        }
        const auto format = host.streamFormat();
        const UInt32 streamChannels = std::min<UInt32> (format.mChannelsPerFrame, kMaxChannels);
        std::fill (mix.begin(), mix.begin() + size_t (o.frames) * streamChannels, 0.0f);
        for (uint64_t f = 0; f < n; ++f)
            for (UInt32 c = 0; c < std::min (wav.channels(), streamChannels); ++c)
                mix[f * streamChannels + c] = file[f * wav.channels() + c];
        host.runCycle (mix.data(), o.frames);

        elapsed += double (o.frames) / (format.mSampleRate > 0.0 ? format.mSampleRate : 48000.0);
        if (o.maxSpeed)
            clock.sleepUntil (start + elapsed);
        else
            std::this_thread::sleep_until (realStart + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                                           std::chrono::duration<double> (elapsed / o.speed)));
    }
    host.stopIO();
    std::printf ("zelvorin-audio-server: played %llu frames of %s at %u Hz, %u channels, in %llu cycles of %u frames\n",
                 static_cast<unsigned long long> (total), o.input.c_str(), wav.sampleRate(), channels,
                 static_cast<unsigned long long> ((total + o.frames - 1) / o.frames), o.frames);
    return 0;
}

sigset_t terminationSignals()
{
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    return signals;
}

#if ZELVORIN_HAVE_JACK
struct JackSide
{
    AudioServerHost* host = nullptr;
    jack_client_t* client = nullptr;
    std::atomic<jack_port_t*> ports[kMaxChannels] {};
    std::atomic<UInt32> portCount { 0 };
    std::vector<float> mix = std::vector<float> (size_t (kMaxFrames) * kMaxChannels);
    std::atomic<bool> shutDown { false };
    // What the device did not get as the JACK server ran: xruns the server reported (a period
    // late, or a client that did not finish one; in asynchronous mode the audio of such a period
    // may reach the device lost or repeated), and periods skipped while the device changed its
    // configuration. Counted on JACK's threads, reported by the main thread.
    std::atomic<uint64_t> xruns { 0 };
    std::atomic<uint64_t> skippedPeriods { 0 };
    std::mutex portMutex;   // (un)registering ports, off the process thread

    /** Registers in_1..in_N, unregistering ports beyond N. */
    bool usePorts (UInt32 n)
    {
        std::lock_guard<std::mutex> lock (portMutex);
        UInt32 have = portCount.load();
        for (; have < n; ++have)
        {
            const std::string name = "in_" + std::to_string (have + 1);
            jack_port_t* p = jack_port_register (client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput | JackPortIsTerminal, 0);
            if (p == nullptr)
                return false;
            ports[have].store (p);
            portCount.store (have + 1);
        }
        while (have > n)
        {
            --have;
            portCount.store (have);
            jack_port_t* p = ports[have].exchange (nullptr);
            jack_port_unregister (client, p);
        }
        return true;
    }

    static int process (jack_nframes_t frames, void* arg)
    {
        auto* self = static_cast<JackSide*> (arg);
        if (frames == 0 || frames > kMaxFrames)
            return 0;
        const UInt32 channels = self->host->streamFormat().mChannelsPerFrame;
        if (channels == 0 || channels > kMaxChannels)
            return 0;
        const UInt32 ports = std::min (self->portCount.load (std::memory_order_acquire), channels);
        float* mix = self->mix.data();
        std::fill (mix, mix + size_t (frames) * channels, 0.0f);
        for (UInt32 c = 0; c < ports; ++c)
        {
            jack_port_t* port = self->ports[c].load (std::memory_order_acquire);
            if (port == nullptr)
                continue;
            const auto* in = static_cast<const float*> (jack_port_get_buffer (port, frames));
            for (jack_nframes_t f = 0; f < frames; ++f)
                mix[size_t (f) * channels + c] = in[f];
        }
        if (! self->host->tryRunCycle (mix, frames))   // skipped while the device changes its configuration
            self->skippedPeriods.fetch_add (1, std::memory_order_relaxed);
        return 0;
    }

    static int xrun (void* arg)
    {
        static_cast<JackSide*> (arg)->xruns.fetch_add (1, std::memory_order_relaxed);
        return 0;
    }

    /** A line with what changed since the last one and the totals: when the counts changed, or
        always (at the end). */
    void reportLosses (bool always)
    {
        const uint64_t x = xruns.load (std::memory_order_relaxed), s = skippedPeriods.load (std::memory_order_relaxed);
        if (! always && x == reportedXruns && s == reportedSkipped)
            return;
        std::fprintf (stderr,
                      "zelvorin-audio-server: JACK xruns: %llu (%llu since start); periods not passed to the device while it "
                      "changed its configuration: %llu (%llu since start)\n",
                      static_cast<unsigned long long> (x - reportedXruns), static_cast<unsigned long long> (x),
                      static_cast<unsigned long long> (s - reportedSkipped), static_cast<unsigned long long> (s));
        reportedXruns = x;
        reportedSkipped = s;
    }
    uint64_t reportedXruns = 0, reportedSkipped = 0;   // main thread

    static void shutdown (void* arg)
    {
        static_cast<JackSide*> (arg)->shutDown = true;
        ::kill (::getpid(), SIGTERM);   // to the process: the main thread waits for it
    }
};

int runJack (AudioServerHost& host, const Options& o)
{
    const sigset_t signals = terminationSignals();

    JackSide side;
    side.host = &host;
    jack_status_t status {};
    side.client = jack_client_open ("Zelvorin", jack_options_t (JackNoStartServer | JackUseExactName), &status);
    if (side.client == nullptr)
    {
        std::fprintf (stderr, "zelvorin-audio-server: no JACK server to join as \"Zelvorin\" (status 0x%x)\n", unsigned (status));
        return 1;
    }
    const double rate = jack_get_sample_rate (side.client);
    const jack_nframes_t period = jack_get_buffer_size (side.client);
    if (! deviceTakes (host, rate, o.channels))
    {
        std::fprintf (stderr, "zelvorin-audio-server: the JACK server runs at %.0f Hz; the device runs at %s Hz\n", rate,
                      deviceRatesText (host).c_str());
        jack_client_close (side.client);
        return 1;
    }

    // The stream's rate and channel count first, in one change; then the JACK rate as the
    // device's nominal rate, as a client of the device asks for it. The synchronisation that
    // follows finds the stream at that rate already and has nothing to switch (a switch of its
    // own, asked for while the stream still had its first channel count, could undo the count).
    if (! useFormat (host, rate, o.channels))
    {
        jack_client_close (side.client);
        return 1;
    }
    const Float64 wantedRate = rate;
    if (const OSStatus s = host.set (host.deviceID(), kAudioDevicePropertyNominalSampleRate, &wantedRate, sizeof wantedRate);
        s != kAudioHardwareNoError)
    {
        std::fprintf (stderr, "zelvorin-audio-server: the device does not run at the JACK rate %.0f Hz (error %d)\n", rate, int (s));
        jack_client_close (side.client);
        return 1;
    }
    // Let the device's synchronisation settle (its rate reported), so that the cycles start
    // with no configuration change under way.
    const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds (3);
    for (Float64 nominal = 0.0; std::chrono::steady_clock::now() < settleBy; std::this_thread::sleep_for (std::chrono::milliseconds (5)))
        if (host.get (host.deviceID(), kAudioDevicePropertyNominalSampleRate, nominal) && std::fabs (nominal - rate) < 0.5)
            break;

    host.onConfigurationChanged ([&side, rate] (const AudioStreamBasicDescription& format) {
        if (format.mChannelsPerFrame != side.portCount.load())
            side.usePorts (format.mChannelsPerFrame);
        if (std::fabs (format.mSampleRate - rate) >= 0.5)
            std::fprintf (stderr, "zelvorin-audio-server: the device now runs at %.0f Hz, the JACK server at %.0f Hz\n",
                          format.mSampleRate, rate);
    });
    if (! side.usePorts (host.streamFormat().mChannelsPerFrame))
    {
        std::fprintf (stderr, "zelvorin-audio-server: cannot register the input ports\n");
        jack_client_close (side.client);
        return 1;
    }
    jack_set_process_callback (side.client, &JackSide::process, &side);
    jack_set_xrun_callback (side.client, &JackSide::xrun, &side);
    jack_on_shutdown (side.client, &JackSide::shutdown, &side);
    if (! host.startIO() || jack_activate (side.client) != 0)
    {
        std::fprintf (stderr, "zelvorin-audio-server: cannot start\n");
        jack_client_close (side.client);
        return 1;
    }
    std::printf ("zelvorin-audio-server: JACK client \"Zelvorin\" at %.0f Hz, %u frames per period, %u input ports\n", rate,
                 unsigned (period), side.portCount.load());
    std::fflush (stdout);

    // Until SIGINT or SIGTERM, the losses once a second when there are new ones.
    int signal = 0;
    for (;;)
    {
        const timespec second { 1, 0 };
        signal = sigtimedwait (&signals, nullptr, &second);
        if (signal > 0)
            break;
        side.reportLosses (false);
    }

    host.onConfigurationChanged (nullptr);
    const bool serverGone = side.shutDown.load();
    if (! serverGone)
        jack_deactivate (side.client);
    jack_client_close (side.client);
    host.stopIO();
    side.reportLosses (true);
    if (serverGone)
    {
        std::fprintf (stderr, "zelvorin-audio-server: the JACK server shut down\n");
        return 1;
    }
    std::printf ("zelvorin-audio-server: stopped (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}
#endif
} // namespace

int main (int argc, char** argv)
{
    Options options;
    int exitCode = 0;
    if (! parse (argc, argv, options, exitCode))
        return exitCode;

    // The file first: what cannot be played is refused before anything starts.
    zv::audioserver::WavReader wav;
    std::string error;
    if (! options.input.empty() && ! wav.open (options.input, error))
    {
        std::fprintf (stderr, "zelvorin-audio-server: %s\n", error.c_str());
        return 2;
    }

    // In JACK mode the main thread waits for SIGINT and SIGTERM: blocked before any thread
    // starts (the driver's, JACK's), so that every thread leaves them to it.
    if (options.jack)
    {
        const sigset_t signals = terminationSignals();
        pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    }

    // Chained output devices are the JACK server's playback devices, fed by this client.
    zv::coreaudio::useJackHardware ("Zelvorin-out");

    const auto factory = AudioServerHost::loadFactory (options.driver, error);
    if (factory == nullptr)
    {
        std::fprintf (stderr, "zelvorin-audio-server: %s\n", error.c_str());
        return 1;
    }
    int result = 1;
    {
        AudioServerHost host (factory);
        if (! host.start (error))
        {
            std::fprintf (stderr, "zelvorin-audio-server: %s\n", error.c_str());
            return 1;
        }
        if (options.jack)
        {
#if ZELVORIN_HAVE_JACK
            result = runJack (host, options);
#else
            std::fprintf (stderr, "zelvorin-audio-server: built without JACK\n");
            result = 1;
#endif
        }
        else
        {
            result = playFile (host, wav, options);
        }
    }
    return result;
}
