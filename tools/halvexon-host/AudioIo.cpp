#include "tools/halvexon-host/AudioIo.h"

#include <algorithm>
#include <cmath>

namespace zv::host
{
namespace
{
[[noreturn]] void fail (const juce::String& message)
{
    throw HostError (message.toStdString());
}
} // namespace

void SignalSource::read (juce::AudioBuffer<float>& dest, int64_t start, int numFrames)
{
    dest.clear (0, numFrames);

    // The part of [start, start + numFrames) that lies inside the signal.
    const auto first = std::max<int64_t> (start, 0);
    const auto last = std::min<int64_t> (start + numFrames, getLengthInFrames());
    if (last <= first || getNumChannels() > dest.getNumChannels())
        return;

    const auto offset = static_cast<int> (first - start);
    const auto count = static_cast<int> (last - first);
    juce::AudioBuffer<float> window (dest.getArrayOfWritePointers(), getNumChannels(), offset, count);
    readInside (window, first, count);
}

//==============================================================================
ToneSignal::ToneSignal (const Tone& tone, double sampleRate, int channels)
    : amplitude (std::pow (10.0, tone.peakDbfs / 20.0)),
      radiansPerFrame (2.0 * juce::MathConstants<double>::pi * tone.frequencyHz / sampleRate),
      numChannels (channels),
      length (static_cast<int64_t> (std::llround (tone.seconds * sampleRate)))
{
}

void ToneSignal::readInside (juce::AudioBuffer<float>& dest, int64_t start, int numFrames)
{
    auto* first = dest.getWritePointer (0);
    for (int i = 0; i < numFrames; ++i)
        first[i] = static_cast<float> (amplitude * std::sin (radiansPerFrame * static_cast<double> (start + i)));
    for (int ch = 1; ch < numChannels; ++ch)
        dest.copyFrom (ch, 0, first, numFrames);
}

//==============================================================================
WavFileSignal::WavFileSignal (const juce::File& file)
{
    if (! file.existsAsFile())
        fail ("input file not found: " + file.getFullPathName());

    auto stream = file.createInputStream();
    if (stream == nullptr)
        fail ("cannot open input file: " + file.getFullPathName());

    juce::WavAudioFormat wav;
    reader.reset (wav.createReaderFor (stream.release(), true));
    if (reader == nullptr || reader->numChannels == 0)
        fail ("not a readable WAV file: " + file.getFullPathName());
}

int WavFileSignal::getNumChannels() const { return static_cast<int> (reader->numChannels); }
int64_t WavFileSignal::getLengthInFrames() const { return reader->lengthInSamples; }
double WavFileSignal::getSampleRate() const { return reader->sampleRate; }

void WavFileSignal::readInside (juce::AudioBuffer<float>& dest, int64_t start, int numFrames)
{
    if (! reader->read (dest.getArrayOfWritePointers(), getNumChannels(), start, numFrames))
        dest.clear (0, numFrames);
}

//==============================================================================
WavFileOutput::WavFileOutput (const juce::File& file, double sampleRate, const juce::AudioChannelSet& channels)
{
    if (! file.getParentDirectory().isDirectory())
        fail ("cannot write output file (no such folder): " + file.getFullPathName());

    std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::FileOutputStream> (file);
    auto* fileStream = dynamic_cast<juce::FileOutputStream*> (stream.get());
    if (fileStream == nullptr || ! fileStream->openedOk() || ! fileStream->setPosition (0) || fileStream->truncate().failed())
        fail ("cannot write output file: " + file.getFullPathName());

    // 32 bits are written as IEEE float. Layouts WAV has no speaker mask for are written as
    // plain channels.
    juce::WavAudioFormat wav;
    const auto layout = wav.isChannelLayoutSupported (channels) ? channels
                                                                : juce::AudioChannelSet::discreteChannels (channels.size());
    writer.reset (wav.createWriterFor (stream.get(), sampleRate, layout, 32, {}, 0));
    if (writer == nullptr)
        fail ("cannot write a " + juce::String (channels.size()) + "-channel WAV file: " + file.getFullPathName());
    stream.release(); // now owned by the writer
}

WavFileOutput::~WavFileOutput() = default;

void WavFileOutput::write (const juce::AudioBuffer<float>& source, int numFrames)
{
    writer->writeFromAudioSampleBuffer (source, 0, numFrames);
}
} // namespace zv::host
