/*
 * Starts the host executable, blocks until it ends and returns its exit code and both output
 * streams as a HostRun. The summary, parameter and report helpers then search that captured text,
 * while errorLines and expectClean judge the exit code and stderr. ScratchFolder holds the
 * redirected streams during a run and the files tests hand to the host. The remaining helpers
 * create reproducible audio, write and read it as WAV, and strip one blob from saved plug-in state
 * so that two states can be compared.
 */
#include "tests/host/HostProcess.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zv::test
{
namespace
{
// Gives the text between the first marker and the next end after it. A missing marker gives an
// empty string. A missing end gives the rest of the text, because substr clamps the huge count
// that npos produces.
std::string valueAfter (const std::string& text, const std::string& marker, const std::string& end)
{
    const auto start = text.find (marker);
    if (start == std::string::npos)
        return {};
    const auto from = start + marker.size();
    return text.substr (from, text.find (end, from) - from);
}
} // namespace

std::optional<double> reportReading (const HostRun& run, const std::string& key)
{
    std::smatch m;
    // The key goes into the pattern unescaped, so regex metacharacters in it keep their special
    // meaning.
    const std::regex pattern ("\"" + key + "\":(-?[0-9.]+|null)");
    if (! std::regex_search (run.out, m, pattern) || m[1] == "null")
        return std::nullopt;
    return std::stod (m[1]);
}

std::string HostRun::summary (const std::string& key) const
{
    // The newline put in front lets a key on the very first line match, while a key in the middle
    // of a line does not.
    return valueAfter ("\n" + out, "\n" + key + ": ", "\n");
}

std::string HostRun::parameterText (const std::string& name) const
{
    // Cutting out the parameter's own line first keeps the second search from picking up a value
    // that belongs to a later parameter. A line ending in "] = 45 (normalised 0.7)" gives "45"
    // here and 0.7 in parameterValue.
    const auto line = valueAfter (out, "param \"" + name + "\" [", "\n");
    return valueAfter (line, "] = ", " (normalised");
}

double HostRun::parameterValue (const std::string& name) const
{
    const auto line = valueAfter (out, "param \"" + name + "\" [", "\n");
    const auto value = valueAfter (line, "(normalised ", ")");
    return value.empty() ? -1.0 : std::stod (value);
}

HostRun runHost (const std::vector<std::string>& args, HostDisplay display)
{
    ScratchFolder streams;
    const auto outPath = streams.path ("stdout");
    const auto errPath = streams.path ("stderr");

    std::vector<std::string> argvStrings { HALVEXON_HOST_EXECUTABLE };
    argvStrings.insert (argvStrings.end(), args.begin(), args.end());
    // These pointers refer into argvStrings, so that vector must not change or go away before the
    // spawn. The null entry ends the list, as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : argvStrings)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    // Files rather than pipes take the output: a full pipe would block the child while this
    // process sits in waitpid, and neither would go on.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen (&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    // The host's windows all open at the display's top left corner: on a shared display
    // (a desktop, or one server for tests running side by side) another window may cover them.
    std::vector<char*> environment;
    // The environment is read at each call, so a variable a test sets with setenv just before
    // runHost reaches the child. Comparing 8 characters includes the "=", so other variables whose
    // names merely begin with DISPLAY are kept.
    for (char** e = environ; *e != nullptr; ++e)
        if (display == HostDisplay::asSet || std::strncmp (*e, "DISPLAY=", 8) != 0)
            environment.push_back (*e);
    environment.push_back (nullptr);

    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, and it does not search PATH,
    // so argv[0] must be a usable path.
    const auto spawned = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy (&actions);
    if (spawned != 0)
        throw std::runtime_error ("cannot start " + argvStrings[0]);

    int status = 0;
    // A signal delivered to the test process can interrupt the wait, which is then simply
    // repeated.
    while (waitpid (pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error ("waitpid failed");

    HostRun run;
    // Death by signal is mapped as shells do it: signal 11 gives 139, so a crash never looks like
    // exit code 0.
    run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    // The streams are copied into strings here because the scratch folder is deleted on return.
    run.out = streams.file ("stdout").loadFileAsString().toStdString();
    run.err = streams.file ("stderr").loadFileAsString().toStdString();
    return run;
}

std::vector<std::string> errorLines (const HostRun& run)
{
    std::vector<std::string> lines;
    std::istringstream stream (run.err);
    for (std::string line; std::getline (stream, line);)
    {
        // JUCE's banner is not a diagnostic. Neither is the sanitizer runtime's note that its
        // symbolizer could not open a module while it matched a report against the
        // suppression list: a report that is not suppressed prints its own lines and exits 66.
        if (line.rfind ("JUCE v", 0) == 0 || line.rfind ("LLVMSymbolizer: error reading file:", 0) == 0)
            continue;
        lines.push_back (line);
    }
    return lines;
}

void expectClean (const HostRun& run)
{
    // Both checks are non-fatal, so a failed run reports its exit code and its stderr together and
    // the calling test goes on.
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (errorLines (run).empty()) << run.err;
}

//==============================================================================
ScratchFolder::ScratchFolder()
    : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getChildFile ("halvexon-host-test-" + juce::Uuid().toString()))
{
    // The random UUID in the name keeps tests running at the same time out of each other's
    // folders.
    folder.createDirectory();
}

ScratchFolder::~ScratchFolder()
{
    // Runs on early returns from a failed ASSERT and on exceptions too.
    folder.deleteRecursively();
}

std::string ScratchFolder::path (const std::string& name) const
{
    return folder.getChildFile (name).getFullPathName().toStdString();
}

//==============================================================================
void writeWav (const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate)
{
    // FileOutputStream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, static_cast<unsigned int> (samples.getNumChannels()), 32, {}, 0));
    if (writer == nullptr)
        throw std::runtime_error ("cannot write " + file.getFullPathName().toStdString());
    // A successfully created writer owns the stream. Releasing it only after the null check lets
    // the unique_ptr free it when creation fails.
    stream.release();
    writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
}

WavContents readWav (const juce::File& file)
{
    WavContents contents;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return contents;

    contents.sampleRate = reader->sampleRate;
    contents.bitsPerSample = reader->bitsPerSample;
    contents.isFloat = reader->usesFloatingPointData;
    contents.samples.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    reader->read (contents.samples.getArrayOfWritePointers(), contents.samples.getNumChannels(), 0,
                  contents.samples.getNumSamples());
    return contents;
}

juce::AudioBuffer<float> noise (int channels, int frames, juce::int64 seed)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (channels, frames);
    // Channels are filled one after the other from a single generator, so they differ from each
    // other and a swapped channel shows up in a comparison. A draw of 0.75 becomes 0.5.
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
    return buffer;
}

std::vector<uint8_t> withoutReadings (const std::vector<uint8_t>& state)
{
    // "ZVRN_HST", version, XML length, XML, blob count, then per blob: u16 key length, key,
    // u64 data length, data (all little-endian).
    const auto le = [&state] (size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= static_cast<uint64_t> (state[at + static_cast<size_t> (i)]) << (8 * i);
        return v;
    };
    if (state.size() < 16 || std::string (state.begin(), state.begin() + 8) != "ZVRN_HST")
        return state;
    // The XML starts at byte 16 and its length is stored at byte 12. With 100 bytes of XML the
    // blob count is at 116 and the first blob at 120.
    const auto countAt = 16 + le (12, 4);
    if (countAt + 4 > state.size())
        return state;
    const auto count = le (countAt, 4);

    // Copies everything up to and including the old count, which is overwritten once the number of
    // kept blobs is known.
    std::vector<uint8_t> out (state.begin(), state.begin() + static_cast<long> (countAt + 4));
    uint64_t kept = 0;
    size_t at = countAt + 4;
    for (uint64_t i = 0; i < count && at + 2 <= state.size(); ++i)
    {
        const auto keyLength = le (at, 2);
        if (at + 2 + keyLength + 8 > state.size())
            break;
        const auto dataLength = le (at + 2 + keyLength, 8);
        // A blob with an 11-byte key and 20 bytes of data spans 2 + 11 + 8 + 20 = 41 bytes.
        const auto end = at + 2 + keyLength + 8 + dataLength;
        if (end > state.size())
            break;
        if (std::string (state.begin() + static_cast<long> (at + 2), state.begin() + static_cast<long> (at + 2 + keyLength)) != "readings_v1")
        {
            out.insert (out.end(), state.begin() + static_cast<long> (at), state.begin() + static_cast<long> (end));
            ++kept;
        }
        at = end;
    }
    // Here at marks the first byte the loop did not step over, so whatever follows the blobs is
    // carried over unchanged.
    out.insert (out.end(), state.begin() + static_cast<long> (at), state.end());
    // Writes the new count in the same byte order: dropping one of three blobs stores 02 00 00 00.
    for (int i = 0; i < 4; ++i)
        out[countAt + static_cast<size_t> (i)] = static_cast<uint8_t> (kept >> (8 * i));
    return out;
}
} // namespace zv::test
