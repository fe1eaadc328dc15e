#pragma once

#include "tools/halvexon-host/HostOptions.h"
#include "tools/halvexon-host/WavHeader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the host plays into the plug-in and where the plug-in's output goes.
namespace zv::host
{
/** A finite multichannel signal read block by block; silence past its end. */
class SignalSource
{
public:
    virtual ~SignalSource() = default;

    virtual int getNumChannels() const = 0;
    virtual int64_t getLengthInFrames() const = 0;

    /** Fills `numFrames` frames of every channel of `dest`, from frame `start` of the signal
        on; channels and frames the signal does not have are silent. */
    void read (juce::AudioBuffer<float>& dest, int64_t start, int numFrames);

protected:
    /** Writes frames [start, start + numFrames) of the signal, all inside it, to the first
        getNumChannels() channels of `dest` (which has at least that many). */
    virtual void readInside (juce::AudioBuffer<float>& dest, int64_t start, int numFrames) = 0;
};

/** Nothing at all: with --hold, the host plays only silence. */
class NoSignal final : public SignalSource
{
public:
    explicit NoSignal (int channels) : numChannels (channels) {}
    int getNumChannels() const override { return numChannels; }
    int64_t getLengthInFrames() const override { return 0; }

protected:
    void readInside (juce::AudioBuffer<float>&, int64_t, int) override {}

private:
    int numChannels;
};

/** A sine of a given peak level, the same on every channel, starting at phase 0. */
class ToneSignal final : public SignalSource
{
public:
    ToneSignal (const Tone& tone, double sampleRate, int channels);
    int getNumChannels() const override { return numChannels; }
    int64_t getLengthInFrames() const override { return length; }

protected:
    void readInside (juce::AudioBuffer<float>& dest, int64_t start, int numFrames) override;

private:
    double amplitude, radiansPerFrame;
    int numChannels;
    int64_t length;
};

/** A WAV file (see readWavHeader), read as it plays, without allocating. */
class WavFileSignal final : public SignalSource
{
public:
    /** Throws HostError, with the reason, if the file is missing or cannot be played. */
    explicit WavFileSignal (const juce::File& file);
    int getNumChannels() const override { return layout.channels; }
    int64_t getLengthInFrames() const override { return static_cast<int64_t> (layout.frames); }
    double getSampleRate() const { return layout.sampleRate; }

    /** What the host should tell the user about the file (a data chunk cut short), or empty. */
    const std::string& getWarning() const noexcept { return layout.warning; }

protected:
    void readInside (juce::AudioBuffer<float>& dest, int64_t start, int numFrames) override;

private:
    juce::File file;
    std::unique_ptr<juce::FileInputStream> stream;
    WavLayout layout;
    std::vector<uint8_t> bytes; // frames as they are in the file, read ahead
    int64_t windowStart = 0, windowFrames = 0; // the frames `bytes` holds
};

/** A 32-bit float WAV file written block by block. */
class WavFileOutput
{
public:
    /** Creates (replaces) the file. Throws HostError if it cannot be written. */
    WavFileOutput (const juce::File& file, double sampleRate, const juce::AudioChannelSet& channels);
    ~WavFileOutput();

    void write (const juce::AudioBuffer<float>& source, int numFrames);

private:
    std::unique_ptr<juce::AudioFormatWriter> writer;
};
} // namespace zv::host
