// jack-wav-player FILE.wav PORT_PREFIX: a small JACK client for the tests. It connects its
// outputs out_1..out_N to PORT_PREFIX1..PORT_PREFIXN (for example "Zelvorin:in_"), plays the
// file once from the first period after the connections are made, prints the JACK frame time
// of the file's first frame ("first frame at T") and exits.
#include "tools/zelvorin-audio-server/WavFile.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
struct Player
{
    zv::audioserver::WavAudio wav;
    std::vector<jack_port_t*> ports;
    std::atomic<bool> armed { false };
    std::atomic<uint64_t> position { 0 };
    jack_client_t* client = nullptr;
    std::atomic<jack_nframes_t> firstFrame { 0 };

    static int process (jack_nframes_t frames, void* arg)
    {
        auto* self = static_cast<Player*> (arg);
        const uint64_t total = self->wav.frames();
        const uint64_t pos = self->position.load();
        const bool playing = self->armed.load();   // once per period: the file starts on a period boundary
        for (size_t c = 0; c < self->ports.size(); ++c)
        {
            auto* out = static_cast<float*> (jack_port_get_buffer (self->ports[c], frames));
            for (jack_nframes_t f = 0; f < frames; ++f)
                out[f] = (playing && pos + f < total) ? self->wav.samples[(pos + f) * self->wav.channels + c] : 0.0f;
        }
        if (playing && pos == 0)
            self->firstFrame.store (jack_last_frame_time (self->client));
        if (playing)
            self->position.store (pos + frames);
        return 0;
    }
};
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: jack-wav-player FILE.wav PORT_PREFIX\n");
        return 2;
    }
    Player player;
    std::string error;
    if (! zv::audioserver::readWav (argv[1], player.wav, error))
    {
        std::fprintf (stderr, "jack-wav-player: %s\n", error.c_str());
        return 2;
    }
    jack_status_t status {};
    const std::string name = "wavplayer" + std::to_string (getpid());
    jack_client_t* client = jack_client_open (name.c_str(), JackNoStartServer, &status);
    if (client == nullptr)
    {
        std::fprintf (stderr, "jack-wav-player: no JACK server (status 0x%x)\n", unsigned (status));
        return 1;
    }
    player.client = client;
    for (uint32_t c = 0; c < player.wav.channels; ++c)
        player.ports.push_back (jack_port_register (client, ("out_" + std::to_string (c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                    JackPortIsOutput, 0));
    jack_set_process_callback (client, &Player::process, &player);
    if (jack_activate (client) != 0)
        return 1;
    for (uint32_t c = 0; c < player.wav.channels; ++c)
    {
        const std::string target = std::string (argv[2]) + std::to_string (c + 1);
        if (jack_connect (client, jack_port_name (player.ports[c]), target.c_str()) != 0)
        {
            std::fprintf (stderr, "jack-wav-player: cannot connect to %s\n", target.c_str());
            jack_client_close (client);
            return 1;
        }
    }
    // The connections reach the server's running graph a period or two after jack_connect
    // returns: the file starts once they are there and two more periods have begun.
    const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (std::chrono::steady_clock::now() < settleBy)
    {
        bool all = true;
        for (auto* port : player.ports)
            all = all && jack_port_connected (port) > 0;
        if (all)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    const jack_nframes_t connectedAt = jack_frame_time (client);
    while (jack_frame_time (client) - connectedAt < 2 * jack_get_buffer_size (client) && std::chrono::steady_clock::now() < settleBy)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    player.armed = true;

    const uint64_t total = player.wav.frames() + 4 * jack_get_buffer_size (client);
    // A loaded machine runs a dummy server's periods late: room for three times the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60)
                        + 3 * std::chrono::seconds (player.wav.frames() / jack_get_sample_rate (client));
    while (player.position.load() < total && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    jack_deactivate (client);
    jack_client_close (client);
    std::printf ("jack-wav-player: first frame at %u\n", unsigned (player.firstFrame.load()));
    return player.position.load() >= total ? 0 : 1;
}
