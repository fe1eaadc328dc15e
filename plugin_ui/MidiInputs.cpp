/*
 * Lists and opens MIDI inputs through JUCE, each call made under a scope object that silences
 * ALSA's error reports for the calling thread on Linux and does nothing elsewhere.
 */
#include "plugin_ui/MidiInputs.h"

#if JUCE_LINUX
extern "C"
{
 #include <alsa/asoundlib.h>
}
#endif

namespace zv::ui
{
namespace
{
#if JUCE_LINUX
void discardAlsaError (const char*, int, const char*, int, const char*, va_list)
{
}

/** ALSA reports a missing sequencer on stderr; this thread's reports go nowhere while it lives. */
class QuietAlsa
{
public:
    QuietAlsa() : previous (snd_lib_error_set_local (discardAlsaError)) {}
    ~QuietAlsa() { snd_lib_error_set_local (previous); }

    QuietAlsa (const QuietAlsa&) = delete;
    QuietAlsa& operator= (const QuietAlsa&) = delete;

private:
    snd_local_error_handler_t previous;
};
#else
struct QuietAlsa
{
};
#endif
} // namespace

juce::Array<juce::MidiDeviceInfo> availableMidiInputs()
{
    // Named so that it lives until the return expression has been evaluated; an unnamed temporary
    // would restore the old handler before the call.
    const QuietAlsa quiet;
    return juce::MidiInput::getAvailableDevices();
}

std::unique_ptr<juce::MidiInput> openMidiInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    const QuietAlsa quiet;
    return juce::MidiInput::openDevice (identifier, callback);
}
} // namespace zv::ui
