#include "plugin/MidiTimecodeReceiver.h"

MidiTimecodeReceiver::~MidiTimecodeReceiver()
{
    closeInput();
}

double MidiTimecodeReceiver::fpsForRateCode (int code) noexcept
{
    switch (code & 3)
    {
        case 0: return 24.0;
        case 1: return 25.0;
        case 2: return 29.97002997002997;
        default: return 30.0;
    }
}

void MidiTimecodeReceiver::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    const auto* b = message.getRawData();
    const int n = message.getRawDataSize();
    if (b == nullptr || n < 1)
        return;

    // Full frame: F0 7F 7F 01 01 hh mm ss ff F7, for every device (7F) only.
    if (n >= 10 && b[0] == 0xF0 && b[1] == 0x7F && b[2] == 0x7F && b[3] == 0x01 && b[4] == 0x01)
    {
        {
            const juce::ScopedLock sl (lock);
            hours = b[5] & 0x1F;
            minutes = b[6] & 0x3F;
            seconds = b[7] & 0x3F;
            frames = b[8] & 0x1F;
            fps = fpsForRateCode ((b[5] >> 5) & 3);
            valid = true;
        }
        quarterFramePieces.fill (0);
        receivedPieces = 0;
        return;
    }

    if (b[0] != 0xF1 || n < 2)
        return;

    // Quarter frame: piece p carries a nibble; a time is complete when all eight arrived and
    // the last was piece 7.
    const int p = (b[1] >> 4) & 7;
    quarterFramePieces[static_cast<size_t> (p)] = b[1] & 0x0F;
    receivedPieces |= 1 << p;
    if (receivedPieces != 0xFF || p != 7)
        return;

    const auto& q = quarterFramePieces;
    {
        const juce::ScopedLock sl (lock);
        frames = q[0] | (q[1] & 1) << 4;
        seconds = q[2] | (q[3] & 7) << 4;
        minutes = q[4] | (q[5] & 7) << 4;
        hours = q[6] | (q[7] & 1) << 4;
        fps = fpsForRateCode ((q[7] >> 1) & 3);
        valid = true;
    }
    receivedPieces = 0;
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
    if (midiTimecodeInput != nullptr)
    {
        midiTimecodeInput->stop();
        midiTimecodeInput.reset();
    }
    deviceName.clear();
    quarterFramePieces.fill (0);
    receivedPieces = 0;
}

bool MidiTimecodeReceiver::openInput (const juce::String& name)
{
    closeInput();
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
