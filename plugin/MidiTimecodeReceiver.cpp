/*
 * Turns incoming MIDI messages into a stored time that other threads can copy. A full frame is
 * stored at once, while quarter frames pass through the assembler until it yields a complete time.
 * Writing and reading share one lock, so a reader never sees fields of two different times.
 */
#include "plugin/MidiTimecodeReceiver.h"


MidiTimecodeReceiver::~MidiTimecodeReceiver()
{
    closeInput();
}

double MidiTimecodeReceiver::fpsForRateCode (int code) noexcept
{
    return zv::link::fpsForRateCode (code);
}

void MidiTimecodeReceiver::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    const auto* b = message.getRawData();
    const int n = message.getRawDataSize();
    if (b == nullptr || n < 1)
        return;

    auto store = [this] (const zv::link::MidiTimecodeTime& t) {
        const juce::ScopedLock sl (lock);
        hours = t.hours;
        minutes = t.minutes;
        seconds = t.seconds;
        frames = t.frames;
        fps = fpsForRateCode (t.rateCode);
        valid = true;
    };

    if (const auto full = zv::link::decodeFullFrame (b, static_cast<size_t> (n)))
    {
        store (*full);
        // Pieces gathered before a full frame belong to the old position and must not be completed
        // with later ones.
        quarterFrames.reset();
        return;
    }

    if (b[0] == 0xF1 && n >= 2)
        if (const auto time = quarterFrames.add (b[1]))
            store (*time);
}

void MidiTimecodeReceiver::handlePartialSysexMessage (juce::MidiInput*, const juce::uint8*, int, double)
{
}

MidiTimecodeReceiver::Time MidiTimecodeReceiver::currentTime() const
{
    const juce::ScopedLock sl (lock);
    return { hours, minutes, seconds, frames, fps, valid };
}

void MidiTimecodeReceiver::closeInput()
{
    // Stopped before the assembler is reset below, since the callback uses it too. The stored time
    // stays valid.
    if (midiTimecodeInput != nullptr)
    {
        midiTimecodeInput->stop();
        midiTimecodeInput.reset();
    }
    deviceName.clear();
    quarterFrames.reset();
}

bool MidiTimecodeReceiver::openInput (const juce::String& name)
{
    closeInput();
    // The first device with a matching name decides; if it fails to open, no other is tried.
    for (const auto& device : juce::MidiInput::getAvailableDevices())
        if (device.name == name)
        {
            midiTimecodeInput = juce::MidiInput::openDevice (device.identifier, this);
            if (midiTimecodeInput == nullptr)
                return false;
            deviceName = name;
            midiTimecodeInput->start();
            return true;
        }
    return false;
}
