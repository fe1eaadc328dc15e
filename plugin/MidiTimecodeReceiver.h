#pragma once

#include "link/MidiTimecode.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <memory>

/** Decodes MIDI timecode (full-frame SysEx and quarter-frame messages) from the MIDI input the
    user chose as the timecode source, and keeps the last complete time. Owned by the
    processor, so timecode keeps flowing while the editor is closed. */
class MidiTimecodeReceiver : public juce::MidiInputCallback
{
public:
    MidiTimecodeReceiver() = default;
    ~MidiTimecodeReceiver() override;

    /** One decoded time. */
    struct Time
    {
        int hours = 0, minutes = 0, seconds = 0, frames = 0;
        double fps = 25.0;
        bool valid = false;
    };

    /** MIDI input thread: decodes one message. */
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;
    void handlePartialSysexMessage (juce::MidiInput* source, const juce::uint8* messageData, int numBytesSoFar,
                                    double timestamp) override;

    /** The last complete time, read whole under the receiver's lock (any thread). */
    Time currentTime() const;

    /** Frame rate of a rate code: 0 -> 24, 1 -> 25, 2 -> 29.97 (drop frame), 3 -> 30. */
    static double fpsForRateCode (int code) noexcept;

    /** Stops and closes the open input, and forgets its name and the pieces gathered so far
        (message thread). */
    void closeInput();

    /** Closes the open input and opens the named one (message thread); false when it cannot be
        opened (the receiver then has no input). */
    bool openInput (const juce::String& name);

    bool hasOpenInput() const noexcept { return midiTimecodeInput != nullptr; }
    const juce::String& getDeviceName() const noexcept { return deviceName; }

    std::unique_ptr<juce::MidiInput> midiTimecodeInput;
    juce::String deviceName;

private:
    zv::link::QuarterFrameAssembler quarterFrames;   // MIDI input thread

    juce::CriticalSection lock;
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
    double fps = 25.0;
    bool valid = false;
};
