/*
 * Supplies the audio played into the plug-in and stores what comes out. SignalSource::read clears
 * the block, clips the request to the signal's length and passes the remainder to readInside, so a
 * source handles only frames it really has. A WAV source parses the header once in its
 * constructor, then converts samples from a read-ahead window that is refilled when a request
 * falls outside it. Problems found while opening a file throw HostError; a read that fails during
 * playback gives silence.
 */
#include "tools/halvexon-host/AudioIo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zv::host
{
namespace
{
[[noreturn]] void fail (const juce::String& message)
{
    throw HostError (message.toStdString());
}

constexpr uint64_t maxHeaderBytes = 1 << 20; // the chunks before the samples
constexpr int maxInputChannels = 64;
constexpr int readAheadBytes = 1 << 21;

// The three little-endian bytes go into the top 24 bits so that the sign lands in bit 31. The
// result is 256 times the sample, hence the division by 2^31: FF FF FF becomes -256, which is
// -1/8388608.
int32_t s24 (const uint8_t* p) noexcept
{
    return static_cast<int32_t> (static_cast<uint32_t> (p[0]) << 8 | static_cast<uint32_t> (p[1]) << 16 | static_cast<uint32_t> (p[2]) << 24);
}

/** One channel of `count` interleaved frames of `frameBytes` bytes each, as floats in [-1, 1). */
void convertSamples (WavSampleFormat format, const uint8_t* frames, int frameBytes, int channel, int count, float* out) noexcept
{
    switch (format)
    {
        // 8-bit WAV samples are unsigned around 128: 0 becomes -1, 128 becomes 0 and 255 becomes
        // 127/128.
        case WavSampleFormat::pcm8:
            for (int i = 0; i < count; ++i)
                out[i] = static_cast<float> (frames[i * frameBytes + channel] - 128) / 128.0f;
            break;
        case WavSampleFormat::pcm16:
            for (int i = 0; i < count; ++i)
            {
                // Copied with memcpy because a sample may sit at an unaligned address in the byte
                // buffer.
                int16_t v;
                std::memcpy (&v, frames + i * frameBytes + 2 * channel, 2);
                out[i] = static_cast<float> (v) / 32768.0f;
            }
            break;
        case WavSampleFormat::pcm24:
            for (int i = 0; i < count; ++i)
                out[i] = static_cast<float> (static_cast<double> (s24 (frames + i * frameBytes + 3 * channel)) / 2147483648.0);
            break;
        case WavSampleFormat::pcm32:
            for (int i = 0; i < count; ++i)
            {
                int32_t v;
                std::memcpy (&v, frames + i * frameBytes + 4 * channel, 4);
                out[i] = static_cast<float> (static_cast<double> (v) / 2147483648.0);
            }
            break;
        // Float samples are taken as stored, without clamping, so they may exceed full scale.
        case WavSampleFormat::float32:
            for (int i = 0; i < count; ++i)
                std::memcpy (out + i, frames + i * frameBytes + 4 * channel, 4);
            break;
        case WavSampleFormat::float64:
            for (int i = 0; i < count; ++i)
            {
                double v;
                std::memcpy (&v, frames + i * frameBytes + 8 * channel, 8);
                out[i] = static_cast<float> (v);
            }
            break;
    }
}
} // namespace

void SignalSource::read (juce::AudioBuffer<float>& dest, int64_t start, int numFrames)
{
    // Clearing first makes silence the default; the steps below overwrite only what the signal
    // covers.
    dest.clear (0, numFrames);

    // The part of [start, start + numFrames) that lies inside the signal.
    const auto first = std::max<int64_t> (start, 0);
    // For a signal of 1000 frames, start 900 and 256 frames give first 900 and last 1000: 100
    // frames are read and 156 stay silent. A start of -100 puts the signal at offset 100 in the
    // block.
    const auto last = std::min<int64_t> (start + numFrames, getLengthInFrames());
    // A signal with more channels than dest is not partly played: the block stays silent.
    if (last <= first || getNumChannels() > dest.getNumChannels())
        return;

    const auto offset = static_cast<int> (first - start);
    const auto count = static_cast<int> (last - first);
    // This buffer refers to dest's own memory, so readInside can write from index 0 and still land
    // at the right offset.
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
    // The phase comes from the absolute frame number, not a running sum, so consecutive blocks
    // join smoothly and a jump lands on the right phase.
    for (int i = 0; i < numFrames; ++i)
        first[i] = static_cast<float> (amplitude * std::sin (radiansPerFrame * static_cast<double> (start + i)));
    for (int ch = 1; ch < numChannels; ++ch)
        dest.copyFrom (ch, 0, first, numFrames);
}

//==============================================================================
WavFileSignal::WavFileSignal (const juce::File& fileToRead) : file (fileToRead)
{
    if (! file.existsAsFile())
        fail ("input file not found: " + file.getFullPathName());

    stream = std::make_unique<juce::FileInputStream> (file);
    if (! stream->openedOk())
        fail ("cannot open input file " + file.getFullPathName() + ": " + stream->getStatus().getErrorMessage());

    const auto fileSize = static_cast<uint64_t> (stream->getTotalLength());
    // Only the start of the file is loaded, up to 1 MiB; readWavHeader also gets the full file
    // size.
    std::vector<uint8_t> header (static_cast<size_t> (std::min<uint64_t> (fileSize, maxHeaderBytes)));
    if (stream->read (header.data(), static_cast<int> (header.size())) != static_cast<int> (header.size()))
        fail ("cannot read input file " + file.getFullPathName());
    if (const auto problem = readWavHeader (header.data(), header.size(), fileSize, maxInputChannels, layout); ! problem.empty())
        fail ("cannot play input file " + file.getFullPathName() + ": " + juce::String (problem));

    // Rounded down to whole frames, but at least one: at 6 bytes per frame, 2097152 bytes give
    // 349525 frames. Sizing the buffer here spares readInside an allocation.
    bytes.resize (static_cast<size_t> (layout.bytesPerFrame) * static_cast<size_t> (std::max (1, readAheadBytes / layout.bytesPerFrame)));
}

void WavFileSignal::readInside (juce::AudioBuffer<float>& dest, int64_t start, int numFrames)
{
    const auto frameBytes = layout.bytesPerFrame;
    const auto windowCapacity = static_cast<int64_t> (bytes.size()) / frameBytes;
    for (int done = 0; done < numFrames;)
    {
        const auto position = start + done;
        // Also true after a jump backwards, so reads need not be sequential; the new window starts
        // exactly at the wanted frame.
        if (position < windowStart || position >= windowStart + windowFrames)
        {
            // The file is read ahead in large pieces: a block then costs no system call.
            const auto count = std::min<int64_t> (windowCapacity, getLengthInFrames() - position);
            const auto wanted = static_cast<int> (count * frameBytes);
            windowStart = position;
            // Marked empty before reading, so a failed read cannot leave old bytes passing for the
            // new position. The next call tries the file again.
            windowFrames = 0;
            if (count <= 0 || ! stream->setPosition (static_cast<juce::int64> (layout.dataOffset) + position * frameBytes)
                || stream->read (bytes.data(), wanted) != wanted)
            {
                // The file changed under the host: what cannot be read is silence.
                for (int ch = 0; ch < layout.channels; ++ch)
                    juce::FloatVectorOperations::clear (dest.getWritePointer (ch, done), numFrames - done);
                return;
            }
            windowFrames = count;
        }
        const auto offset = position - windowStart;
        // A block may straddle two windows. With a first window of 349525 frames, a 512-frame
        // block at 349184 takes 341 frames from it, and the next pass refills and takes 171.
        const auto count = static_cast<int> (std::min<int64_t> (numFrames - done, windowFrames - offset));
        for (int ch = 0; ch < layout.channels; ++ch)
            convertSamples (layout.format, bytes.data() + offset * frameBytes, frameBytes, ch, count, dest.getWritePointer (ch, done));
        done += count;
    }
}

//==============================================================================
WavFileOutput::WavFileOutput (const juce::File& file, double sampleRate, const juce::AudioChannelSet& channels)
{
    if (! file.getParentDirectory().isDirectory())
        fail ("cannot write output file (no such folder): " + file.getFullPathName());

    std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::FileOutputStream> (file);
    auto* fileStream = dynamic_cast<juce::FileOutputStream*> (stream.get());
    // JUCE opens an existing file for appending, so the position is moved to 0 and the old
    // contents are cut off.
    if (fileStream == nullptr || ! fileStream->openedOk() || ! fileStream->setPosition (0) || fileStream->truncate().failed())
        fail ("cannot write output file: " + file.getFullPathName());

    // 32 bits are written as IEEE float. Layouts WAV has no speaker mask for are written as
    // plain channels.
    juce::WavAudioFormat wav;
    const auto layout = wav.isChannelLayoutSupported (channels) ? channels
                                                                : juce::AudioChannelSet::discreteChannels (channels.size());
    // JUCE's writer takes over the stream only on success. If this returns null, `stream` still
    // owns the file and closes it when fail throws.
    writer.reset (wav.createWriterFor (stream.get(), sampleRate, layout, 32, {}, 0));
    if (writer == nullptr)
        fail ("cannot write a " + juce::String (channels.size()) + "-channel WAV file: " + file.getFullPathName());
    stream.release(); // now owned by the writer
}

// Destroying the writer makes JUCE complete the WAV header with the final length, so the file
// should be read only after this object is gone.
WavFileOutput::~WavFileOutput() = default;

void WavFileOutput::write (const juce::AudioBuffer<float>& source, int numFrames)
{
    writer->writeFromAudioSampleBuffer (source, 0, numFrames);
}
} // namespace zv::host
