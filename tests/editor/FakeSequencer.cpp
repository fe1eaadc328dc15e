/*
 * Replaces the ALSA sequencer inside the test program, so that JUCE lists, opens and reads MIDI
 * inputs the tests make up. Tests change a shared list of sources; the snd_seq_* functions answer
 * from it. send() queues the bytes on each handle connected to the source and writes one byte to
 * its pipe, which wakes the polling input thread; that thread takes the event, decodes and frees
 * it, and the free raises the count behind handled(). One mutex guards sources, connections and
 * queues. setPresent (true) has to come before JUCE opens its client, or the open fails.
 */
#include "tests/editor/FakeSequencer.h"

extern "C"
{
#include <alsa/asoundlib.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

struct _snd_seq
{
    int clientId = 0;
    int pipeFds[2] = { -1, -1 };
    int nextPort = 0;
    struct Pending
    {
        int destPort, sourceClient, sourcePort;
        std::vector<uint8_t> bytes;
    };
    // One wake byte goes into the pipe with each entry, so poll() keeps reporting input while
    // messages wait.
    std::deque<Pending> queue;
    snd_seq_event_t current {};
    // Backs current.data.ext.ptr, which is read after snd_seq_event_input has returned; both are
    // overwritten by the next message taken from this handle.
    std::vector<uint8_t> currentBytes;
};

// This and the two info types below stay plain data: ALSA's alloca macros reserve the size
// reported by the _sizeof functions and zero it, running no constructor.
struct _snd_seq_system_info
{
    int clients;
};

struct _snd_seq_client_info
{
    int client;
    int ports;
};

struct _snd_seq_port_info
{
    int client;
    int port;
    unsigned int capability;
    char name[64];
};

struct snd_midi_event
{
    int unused;
};

namespace
{
// Above 0, where a zeroed client query starts, and below 128, the first id given to an opened
// handle.
constexpr int firstSourceClient = 20;

struct Source
{
    int client;
    std::string name;
    // Above zero it counts down with each port listing, 0 hides the source, and a negative value
    // never runs out. A source added with 2 is listed twice and then gone.
    int listingsLeft;
};

struct Connection
{
    snd_seq_t* handle;
    int port;
    int sourceClient;
};

struct State
{
    std::mutex mutex;
    bool present = false;
    int nextSourceClient = firstSourceClient;
    int nextHandleClient = 128;
    std::vector<Source> sources;
    std::vector<Connection> connections;
};

State& state()
{
    static State s;
    return s;
}

bool visible (const Source& s) { return s.listingsLeft != 0; }

// Runs on through the whole program, as reset() leaves it alone, so callers compare it with an
// earlier reading. Atomic because the input thread raises it without the mutex.
std::atomic<int> handledEvents { 0 };
} // namespace

namespace zv::test
{
// Decides what later snd_seq_open calls return; handles already open are not touched.
void FakeSequencer::setPresent (bool present)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    state().present = present;
}

int FakeSequencer::addSource (const std::string& name, int listings)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    const int client = state().nextSourceClient++;
    state().sources.push_back ({ client, name, listings });
    return client;
}

// Takes the source out of the listings. Connections made to it stay until their port is deleted or
// the handle closed, and send() still reaches them.
void FakeSequencer::removeSource (int id)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    auto& s = state().sources;
    s.erase (std::remove_if (s.begin(), s.end(), [id] (const Source& x) { return x.client == id; }), s.end());
}

// Leaves connections and the id counters alone: the connections belong to handles that may still
// be open, and ids that keep rising cannot be confused with those of an earlier test.
void FakeSequencer::reset()
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    state().sources.clear();
    state().present = false;
}

int FakeSequencer::send (int id, const std::vector<uint8_t>& bytes)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    int reached = 0;
    for (const auto& c : state().connections)
        if (c.sourceClient == id)
        {
            // Queued before the wake byte and under the same lock, so a woken reader finds the
            // message. Source port 0 is the one port that snd_seq_query_next_port reports.
            c.handle->queue.push_back ({ c.port, id, 0, bytes });
            const char wake = 1;
            [[maybe_unused]] const auto written = ::write (c.handle->pipeFds[1], &wake, 1);
            ++reached;
        }
    return reached;
}

int FakeSequencer::handled()
{
    return handledEvents.load();
}

int FakeSequencer::connections (int id)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    return static_cast<int> (std::count_if (state().connections.begin(), state().connections.end(),
                                            [id] (const Connection& c) { return c.sourceClient == id; }));
}
} // namespace zv::test

//==============================================================================
// The sequencer calls JUCE makes. Defined in the program, they are used in place of the
// library's.
extern "C"
{
int snd_seq_open (snd_seq_t** handle, const char*, int, int)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    if (! state().present)
        return -ENOENT;
    auto* h = new _snd_seq();
    if (::pipe2 (h->pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
    {
        delete h;
        return -errno;
    }
    h->clientId = state().nextHandleClient++;
    *handle = h;
    return 0;
}

// Connections go first, under the mutex, so that send() can no longer reach the pipe and the
// memory released after it.
int snd_seq_close (snd_seq_t* handle)
{
    {
        const std::lock_guard<std::mutex> lock (state().mutex);
        auto& c = state().connections;
        c.erase (std::remove_if (c.begin(), c.end(), [handle] (const Connection& x) { return x.handle == handle; }), c.end());
    }
    ::close (handle->pipeFds[0]);
    ::close (handle->pipeFds[1]);
    delete handle;
    return 0;
}

int snd_seq_nonblock (snd_seq_t*, int) { return 0; }
int snd_seq_set_client_name (snd_seq_t*, const char*) { return 0; }
int snd_seq_client_id (snd_seq_t* handle) { return handle->clientId; }

int snd_seq_create_simple_port (snd_seq_t* handle, const char*, unsigned int, unsigned int)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    return handle->nextPort++;
}

int snd_seq_delete_simple_port (snd_seq_t* handle, int port)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    auto& c = state().connections;
    c.erase (std::remove_if (c.begin(), c.end(), [=] (const Connection& x) { return x.handle == handle && x.port == port; }), c.end());
    return 0;
}

int snd_seq_connect_from (snd_seq_t* handle, int myPort, int sourceClient, int)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    state().connections.push_back ({ handle, myPort, sourceClient });
    return 0;
}

int snd_seq_connect_to (snd_seq_t*, int, int, int) { return 0; }

size_t snd_seq_system_info_sizeof() { return sizeof (_snd_seq_system_info); }
int snd_seq_system_info_get_cur_clients (const snd_seq_system_info_t* info) { return info->clients; }

int snd_seq_system_info (snd_seq_t*, snd_seq_system_info_t* info)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    info->clients = static_cast<int> (std::count_if (state().sources.begin(), state().sources.end(), visible));
    return 0;
}

size_t snd_seq_client_info_sizeof() { return sizeof (_snd_seq_client_info); }
int snd_seq_client_info_get_client (const snd_seq_client_info_t* info) { return info->client; }
int snd_seq_client_info_get_num_ports (const snd_seq_client_info_t* info) { return info->ports; }

// info->client is the cursor: the last client found, or 0 at the start. Ids rise along the list,
// so with 20 and 22 left the calls give 20, 22 and then -ENOENT.
int snd_seq_query_next_client (snd_seq_t*, snd_seq_client_info_t* info)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    for (const auto& s : state().sources) // in client order
        if (s.client > info->client && visible (s))
        {
            info->client = s.client;
            info->ports = 1;
            return 0;
        }
    return -ENOENT;
}

size_t snd_seq_port_info_sizeof() { return sizeof (_snd_seq_port_info); }
void snd_seq_port_info_set_client (snd_seq_port_info_t* info, int client) { info->client = client; }
void snd_seq_port_info_set_port (snd_seq_port_info_t* info, int port) { info->port = port; }
int snd_seq_port_info_get_port (const snd_seq_port_info_t* info) { return info->port; }
const char* snd_seq_port_info_get_name (const snd_seq_port_info_t* info) { return info->name; }
unsigned int snd_seq_port_info_get_capability (const snd_seq_port_info_t* info) { return info->capability; }

// Each source has one port. A caller that starts from port -1 gets 0, and its next call fails
// because 0 is not below zero. Success uses up one listing.
int snd_seq_query_next_port (snd_seq_t*, snd_seq_port_info_t* info)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    for (auto& s : state().sources)
        if (s.client == info->client && info->port < 0 && visible (s))
        {
            info->port = 0;
            // Readable and open to subscription makes the port an input for JUCE; without write
            // capability it is not offered as an output.
            info->capability = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
            std::strncpy (info->name, s.name.c_str(), sizeof (info->name) - 1);
            info->name[sizeof (info->name) - 1] = '\0';
            if (s.listingsLeft > 0)
                --s.listingsLeft;
            return 0;
        }
    return -ENOENT;
}

int snd_seq_poll_descriptors_count (snd_seq_t*, short) { return 1; }

int snd_seq_poll_descriptors (snd_seq_t* handle, struct pollfd* pfds, unsigned int space, short events)
{
    if (space < 1)
        return 0;
    pfds[0].fd = handle->pipeFds[0];
    pfds[0].events = events;
    pfds[0].revents = 0;
    return 1;
}

int snd_seq_event_input (snd_seq_t* handle, snd_seq_event_t** ev)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    if (handle->queue.empty())
        return -EAGAIN;
    auto next = std::move (handle->queue.front());
    handle->queue.pop_front();
    // One byte leaves the pipe per message: with three queued, two bytes remain and poll() fires
    // again.
    char wake = 0;
    [[maybe_unused]] const auto read = ::read (handle->pipeFds[0], &wake, 1);

    handle->currentBytes = std::move (next.bytes);
    auto& e = handle->current;
    std::memset (&e, 0, sizeof (e));
    // Quarter frames are sent as SysEx too, since snd_midi_event_decode below copies the bytes
    // whatever the type.
    e.type = SND_SEQ_EVENT_SYSEX;
    e.flags = SND_SEQ_EVENT_LENGTH_VARIABLE;
    e.source.client = static_cast<unsigned char> (next.sourceClient);
    e.source.port = static_cast<unsigned char> (next.sourcePort);
    e.dest.client = static_cast<unsigned char> (handle->clientId);
    e.dest.port = static_cast<unsigned char> (next.destPort);
    e.data.ext.len = static_cast<unsigned int> (handle->currentBytes.size());
    e.data.ext.ptr = handle->currentBytes.data();
    *ev = &e;
    return static_cast<int> (handle->queue.size());
}

int snd_seq_event_input_pending (snd_seq_t* handle, int)
{
    const std::lock_guard<std::mutex> lock (state().mutex);
    return static_cast<int> (handle->queue.size());
}

// JUCE frees an event once it has handed it to the input's callback.
int snd_seq_free_event (snd_seq_event_t*)
{
    ++handledEvents;
    return 0;
}
int snd_seq_event_output_direct (snd_seq_t*, snd_seq_event_t*) { return 0; }

int snd_midi_event_new (size_t, snd_midi_event_t** dev)
{
    *dev = new snd_midi_event();
    return 0;
}

void snd_midi_event_free (snd_midi_event_t* dev) { delete dev; }
void snd_midi_event_reset_encode (snd_midi_event_t*) {}
void snd_midi_event_reset_decode (snd_midi_event_t*) {}
long snd_midi_event_encode (snd_midi_event_t*, const unsigned char*, long count, snd_seq_event_t*) { return count; }

// Copies at most count bytes and returns how many: a 10-byte full frame gives 10, and a message
// longer than the buffer is cut.
long snd_midi_event_decode (snd_midi_event_t*, unsigned char* buf, long count, const snd_seq_event_t* ev)
{
    const auto n = std::min<long> (count, static_cast<long> (ev->data.ext.len));
    std::memcpy (buf, ev->data.ext.ptr, static_cast<size_t> (n));
    return n;
}
} // extern "C"
