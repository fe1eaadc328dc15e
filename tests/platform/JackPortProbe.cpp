// jack-port-probe PORT...: a JACK client of its own process (so that what it reads of another
// client's port buffers is outside the test's process) with one input per port given,
// connected to it. Each time the last samples of a period change it prints them, one line:
// "v1 v2 ...". Runs until SIGTERM or SIGINT.
#include <jack/jack.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
std::atomic<bool> stopping { false };

struct Probe
{
    std::vector<jack_port_t*> inputs;
    std::vector<std::atomic<float>> last;
    std::atomic<uint64_t> periods { 0 };

    explicit Probe (size_t n) : inputs (n), last (n) {}

    static int process (jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<Probe*> (arg);
        for (size_t c = 0; c < self.inputs.size(); ++c)
            self.last[c] = static_cast<const float*> (jack_port_get_buffer (self.inputs[c], frames))[frames - 1];
        self.periods.fetch_add (1);
        return 0;
    }
};
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: jack-port-probe PORT...\n");
        return 2;
    }
    std::signal (SIGTERM, [] (int) { stopping = true; });
    std::signal (SIGINT, [] (int) { stopping = true; });
    jack_status_t status {};
    jack_client_t* client = jack_client_open ("probe", JackNoStartServer, &status);
    if (client == nullptr)
    {
        std::fprintf (stderr, "jack-port-probe: no JACK server (status 0x%x)\n", unsigned (status));
        return 1;
    }
    Probe probe (size_t (argc - 1));
    for (int i = 1; i < argc; ++i)
        probe.inputs[size_t (i - 1)] = jack_port_register (client, ("in_" + std::to_string (i)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                           JackPortIsInput, 0);
    jack_set_process_callback (client, &Probe::process, &probe);
    if (jack_activate (client) != 0)
        return 1;
    for (int i = 1; i < argc; ++i)
        if (jack_connect (client, argv[i], jack_port_name (probe.inputs[size_t (i - 1)])) != 0)
        {
            std::fprintf (stderr, "jack-port-probe: cannot connect %s\n", argv[i]);
            return 1;
        }

    std::string previous;
    uint64_t seen = 0;
    while (! stopping)
    {
        const uint64_t periods = probe.periods.load();
        if (periods == seen)
        {
            usleep (1000);
            continue;
        }
        seen = periods;
        std::string line;
        for (const auto& v : probe.last)
            line += (line.empty() ? "" : " ") + std::to_string (v.load());
        if (line != previous)
        {
            std::printf ("%s\n", line.c_str());
            std::fflush (stdout);
            previous = line;
        }
    }
    jack_deactivate (client);
    jack_client_close (client);
    return 0;
}
