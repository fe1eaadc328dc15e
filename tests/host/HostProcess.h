#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>
#include <string>
#include <vector>

// Runs the built halvexon-host as a child process, and the files the runs exchange.
namespace zv::test
{
struct HostRun
{
    int exitCode = -1;
    std::string out, err;

    /** The text after "<key>: " in the summary, or empty. */
    std::string summary (const std::string& key) const;

    /** The text a --verbose run shows for the parameter named `name` after playing. */
    std::string parameterText (const std::string& name) const;

    /** The normalised value a --verbose run shows for the parameter named `name`, or -1. */
    double parameterValue (const std::string& name) const;
};

/** The number after "key": in the --report line; nothing for null or a missing line. */
std::optional<double> reportReading (const HostRun& run, const std::string& key);

/** Which X display a run may draw on. */
enum class HostDisplay
{
    privateServer, ///< none set: an editor snapshot starts a private server of its own, so no other
                   ///< window (another test's, or the user's) can lie over the one it pictures
    asSet          ///< the display DISPLAY names in the test process
};

/** Runs halvexon-host with these arguments and waits for it. */
HostRun runHost (const std::vector<std::string>& args, HostDisplay display = HostDisplay::privateServer);

/** stderr without the version line debug builds of JUCE print when they start. */
std::vector<std::string> errorLines (const HostRun& run);

/** Expects a run that went well: exit status 0 and nothing on stderr (no error, no JUCE
    assertion). */
void expectClean (const HostRun& run);

/** A folder that is removed with everything in it at the end of the test. */
class ScratchFolder
{
public:
    ScratchFolder();
    ~ScratchFolder();
    std::string path (const std::string& name) const;
    juce::File file (const std::string& name) const { return folder.getChildFile (name); }

private:
    juce::File folder;
};

struct WavContents
{
    juce::AudioBuffer<float> samples;
    double sampleRate = 0.0;
    unsigned int bitsPerSample = 0;
    bool isFloat = false;
};

/** Writes a 32-bit float WAV file. */
void writeWav (const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate);

/** Reads a whole WAV file; an empty buffer if it cannot. */
WavContents readWav (const juce::File& file);

/** The plug-in's state bytes without the meter's readings blob ("readings_v1"), which holds the
    values at the moment the state was taken; what follows the blob list stays. Bytes that are
    not the meter's container come back unchanged. */
std::vector<uint8_t> withoutReadings (const std::vector<uint8_t>& pluginState);

/** Uniform noise in [-1, 1), reproducible from the seed. */
juce::AudioBuffer<float> noise (int channels, int frames, juce::int64 seed);
} // namespace zv::test
