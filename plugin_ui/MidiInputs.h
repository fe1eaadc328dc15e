#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

// The machine's MIDI inputs, asked for on the message thread. On Linux the inputs are ALSA
// sequencer ports; where there is no sequencer (no sound devices) the list is empty, and the
// library's complaint about the missing device is kept off the host's stderr (on this thread
// only, while the call lasts).
namespace zv::ui
{
/** The MIDI inputs the system lists now, in its order. */
juce::Array<juce::MidiDeviceInfo> availableMidiInputs();

/** Opens an input by its identifier for a callback; null when it cannot be opened. */
std::unique_ptr<juce::MidiInput> openMidiInput (const juce::String& identifier, juce::MidiInputCallback* callback);
} // namespace zv::ui
