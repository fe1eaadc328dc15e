#pragma once

#include <string>

// The output devices of a JACK server (jackd, or PipeWire's JACK) as the hardware calls'
// devices. The server's physical playback ports are grouped into devices the way it offers
// them: by the client that owns them ("system" with system:playback_1..N; under PipeWire one
// client per sink). A device
//   - has the UID "jack:" followed by that client's name (the same in every process and across
//     restarts of the server) and the client's name as its name;
//   - has one output stream of one channel per playback port, in the server's order;
//   - runs at the server's sample rate, the only one it offers; its rate listeners hear of the
//     server's rate changes;
//   - runs its I/O procedures on the JACK process thread of a client of this process (named as
//     given, for example "Zelvorin-out"), whose output ports "<device>_1".. "<device>_N" are
//     connected to the device's playback ports while an I/O procedure of it runs.
// Without a JACK server the device list is empty, and nothing fails; a server that starts
// later is found at the next call.
namespace zv::coreaudio
{
/** Makes the hardware calls of this process serve the JACK server named by
    JACK_DEFAULT_SERVER (or the default one) through a client of this name. Call it before any
    other hardware call; false (nothing changes) when built without JACK. */
bool useJackHardware (const std::string& clientName);

/** The UID of the device a JACK client's playback ports make. */
std::string jackDeviceUID (const std::string& jackClientName);
} // namespace zv::coreaudio
