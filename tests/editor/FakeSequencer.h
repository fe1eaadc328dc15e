#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A MIDI sequencer for the tests, in place of the system's (this machine has no sound devices):
// the ALSA sequencer calls that JUCE's MIDI inputs make are answered here, in this program, so
// that the editor lists, opens and reads MIDI inputs through JUCE exactly as it would on a
// machine with MIDI hardware. Each source is a client of its own with one readable port.
// Absent until a test makes it present: then the device list is empty, as on this machine.
namespace zv::test
{
class FakeSequencer
{
public:
    /** Present or absent (opening the sequencer fails while it is absent). */
    static void setPresent (bool present);

    /** Adds a MIDI source; it disappears after it was listed `listings` times (-1: never), as a
        device unplugged between two looks at the list. Returns its id. */
    static int addSource (const std::string& name, int listings = -1);

    static void removeSource (int id);

    /** Removes every source and makes the sequencer absent. */
    static void reset();

    /** Delivers one message from a source to every input connected to it; the number of
        inputs it reached. */
    static int send (int id, const std::vector<uint8_t>& bytes);

    /** Messages the inputs have finished with (handed to their callbacks) so far. */
    static int handled();

    /** Inputs connected to a source now. */
    static int connections (int id);
};
} // namespace zv::test
