// What halvexon-host reads from the user's files, one table of cases per reader: the WAV
// header, the LV2 state file's state strings, and whole runs on WAV files the host must play,
// warn about or refuse.
#include "tests/host/HostProcess.h"
#include "tools/halvexon-host/StateFile.h"
#include "tools/halvexon-host/WavHeader.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zv::host;

namespace
{
// Appends the low bytes of the value, least significant first, as WAV stores numbers; higher bits
// are dropped. A negative sample cast to uint64_t therefore comes out as two's complement of the
// requested width. More than 8 bytes would shift past the width of the value.
void put (std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back (static_cast<uint8_t> (value >> (8 * i)));
}

// The declared size is written as given and never checked against the body, which lets a case lie
// about its length. No pad byte is added either: a caller with an odd-sized body appends its own.
// The id must have at least four characters.
void chunk (std::vector<uint8_t>& out, const char* id, uint64_t declaredSize, const std::vector<uint8_t>& body)
{
    out.insert (out.end(), id, id + 4);
    put (out, declaredSize, 4);
    out.insert (out.end(), body.begin(), body.end());
}

/** A format chunk's body: plain (16 bytes) or extensible (40 bytes, the sub-format's tag in
    the first two bytes of its GUID). */
std::vector<uint8_t> fmt (int tag, int channels, uint32_t rate, int bits, int blockAlign, bool extensible = false)
{
    std::vector<uint8_t> body;
    put (body, extensible ? 0xFFFE : static_cast<uint64_t> (tag), 2);
    put (body, static_cast<uint64_t> (channels), 2);
    put (body, rate, 4);
    // The byte rate follows from the frame size passed in, not from channels and bits, so a case
    // can state a frame size that contradicts the other two, such as 6 bytes for 16-bit stereo,
    // which needs 4.
    put (body, static_cast<uint64_t> (rate) * static_cast<uint64_t> (blockAlign), 4);
    put (body, static_cast<uint64_t> (blockAlign), 2);
    put (body, static_cast<uint64_t> (bits), 2);
    if (extensible)
    {
        // The extension's length counts what follows it: 2 bytes of valid bits, 4 of channel mask
        // and 16 of GUID make 22. With the 18 bytes up to here the body is 40.
        put (body, 22, 2);
        put (body, static_cast<uint64_t> (bits), 2);
        put (body, 0, 4);
        put (body, static_cast<uint64_t> (tag), 2);
        // The other 14 bytes of the GUID stay zero, so the reader has to tell the sub-format from
        // the tag alone.
        body.resize (body.size() + 14, 0);
    }
    return body;
}

// The recipe for one test file, turned into bytes by bytesOf. The tables fill it by position, so
// the order of the fields matters.
struct Wav
{
    std::vector<uint8_t> fmtBody;
    size_t dataBytes = 0;           // present in the file
    std::optional<uint64_t> declared; // the data chunk's size field, when it lies
    bool dataFirst = false;
    // Whole chunks, with their headers and any pad byte, copied in as they are.
    std::vector<uint8_t> extraChunkBeforeData;
};

std::vector<uint8_t> bytesOf (const Wav& w)
{
    std::vector<uint8_t> out { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E' };
    // The sample bytes are all zero, since the header reader is judged by sizes and offsets.
    // Without a declared size the true one is written.
    const auto data = [&] { chunk (out, "data", w.declared.value_or (w.dataBytes), std::vector<uint8_t> (w.dataBytes, 0)); };
    if (w.dataFirst)
        data();
    chunk (out, "fmt ", w.fmtBody.size(), w.fmtBody);
    out.insert (out.end(), w.extraChunkBeforeData.begin(), w.extraChunkBeforeData.end());
    if (! w.dataFirst)
        data();
    // The size field can be filled in once everything is appended: the file less its first 8
    // bytes, so 436 for a 444-byte file with 400 bytes of data. Copying the first 4 bytes of a
    // size_t gives its low half on a little-endian machine.
    const auto riffSize = out.size() - 8;
    std::memcpy (out.data() + 4, &riffSize, 4);
    return out;
}
} // namespace

TEST (WavHeaderReader, PlaysWhatItCanAndSaysWhyNot)
{
    // Skipping this chunk takes 8 + 3 + 1 bytes. A reader that forgot the pad byte would look for
    // the next chunk one byte early and miss the data.
    std::vector<uint8_t> oddList;
    chunk (oddList, "LIST", 3, { 1, 2, 3, 0 }); // odd size, then its pad byte
    // Claims nearly 4 GiB and has no body, so stepping over it leads past the end of the file and
    // the data chunk behind it is not found.
    std::vector<uint8_t> hugeList;
    chunk (hugeList, "LIST", 0xFFFFFFFFu, {});

    struct Case
    {
        const char* name;
        Wav wav;
        std::string problem;              // empty: playable
        uint64_t frames = 0;
        WavSampleFormat format = WavSampleFormat::pcm16;
        std::string warning;              // a part of it, or empty for none
    };
    // Expected frames are the data bytes present divided by the frame size, rounded down: 400 / 4
    // = 100, and 402 / 4 is still 100 with a warning about the 2 bytes left. Where the declared
    // size is too large, the bytes present count: 200 of 400 claimed give 50 frames. Refused cases
    // leave out the later fields, which are not checked for them.
    const std::vector<Case> cases {
        { "16-bit stereo", { fmt (1, 2, 48000, 16, 4), 400 }, "", 100, WavSampleFormat::pcm16, "" },
        { "8-bit mono", { fmt (1, 1, 8000, 8, 1), 10 }, "", 10, WavSampleFormat::pcm8, "" },
        { "24-bit 5.1", { fmt (1, 6, 96000, 24, 18), 180 }, "", 10, WavSampleFormat::pcm24, "" },
        { "32-bit PCM", { fmt (1, 2, 44100, 32, 8), 80 }, "", 10, WavSampleFormat::pcm32, "" },
        { "64-bit float", { fmt (3, 1, 48000, 64, 8), 80 }, "", 10, WavSampleFormat::float64, "" },
        { "extensible 32-bit float", { fmt (3, 16, 48000, 32, 64, true), 640 }, "", 10, WavSampleFormat::float32, "" },
        { "odd chunk padded before the data", { fmt (1, 2, 48000, 16, 4), 40, {}, false, oddList }, "", 10, WavSampleFormat::pcm16, "" },
        { "data cut short", { fmt (1, 2, 48000, 16, 4), 200, 400 }, "", 50, WavSampleFormat::pcm16, "claims 400 bytes but the file holds 200" },
        { "length written as almost 4 GiB", { fmt (3, 2, 48000, 32, 8), 800, 0xFFFFFFF0u }, "", 100, WavSampleFormat::float32, "claims 4294967280 bytes" },
        { "data ends inside a frame", { fmt (1, 2, 48000, 16, 4), 402 }, "", 100, WavSampleFormat::pcm16, "inside a frame" },
        { "7-bit PCM", { fmt (1, 1, 48000, 7, 1), 100 }, "7-bit PCM samples" },
        { "16-bit float", { fmt (3, 1, 48000, 16, 2), 100 }, "16-bit float samples" },
        { "A-law", { fmt (6, 1, 8000, 8, 1), 100 }, "neither PCM nor IEEE float (format tag 6)" },
        { "no channels", { fmt (1, 0, 48000, 16, 0), 100 }, "0 channels" },
        { "65 channels", { fmt (1, 65, 48000, 16, 130), 1300 }, "65 channels" },
        { "rate 0", { fmt (1, 2, 0, 16, 4), 100 }, "sample rate of 0 Hz" },
        { "frame size that does not fit", { fmt (1, 2, 48000, 16, 6), 120 }, "frame size of 6 bytes" },
        { "data before the format", { fmt (1, 2, 48000, 16, 4), 40, {}, true }, "before the format chunk" },
        { "format chunk cut short", { { 1, 0, 2, 0, 0x80, 0xbb, 0, 0, 0, 0 }, 40 }, "format chunk is cut short" },
        { "chunk claiming more than the file", { fmt (1, 2, 48000, 16, 4), 40, {}, false, hugeList }, "no data chunk" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto bytes = bytesOf (c.wav);
        WavLayout layout;
        // The second argument is how much of the file has been read and the third is the size of
        // the whole file. They are equal here; the last check of this test makes them differ.
        const auto problem = readWavHeader (bytes.data(), bytes.size(), bytes.size(), 64, layout);
        if (! c.problem.empty())
        {
            EXPECT_NE (problem.find (c.problem), std::string::npos) << problem;
            continue;
        }
        ASSERT_EQ (problem, "");
        EXPECT_EQ (layout.frames, c.frames);
        EXPECT_EQ (layout.format, c.format);
        // Holds because the data chunk comes last in the playable cases. It pins the offset even
        // when the declared size is wrong: with the padded LIST chunk the data starts at 56, and
        // 56 + 40 is the file's 96 bytes.
        EXPECT_EQ (layout.dataOffset + c.wav.dataBytes, bytes.size());
        if (c.warning.empty())
            EXPECT_EQ (layout.warning, "");
        else
            EXPECT_NE (layout.warning.find (c.warning), std::string::npos) << layout.warning;
    }

    // Not a WAV file at all, and a header that ends before its data chunk.
    WavLayout layout;
    const std::string text = "this is not audio";
    EXPECT_EQ (readWavHeader (reinterpret_cast<const uint8_t*> (text.data()), text.size(), text.size(), 64, layout), "not a RIFF WAVE file");
    // The data chunk starts at byte 36, after 12 bytes of RIFF header and 24 of format chunk. The
    // first 40 bytes thus end right after its id, before its size.
    const auto bytes = bytesOf ({ fmt (1, 2, 48000, 16, 4), 400 });
    EXPECT_EQ (readWavHeader (bytes.data(), 40, bytes.size(), 64, layout), "no data chunk in its first 40 bytes");
}

//==============================================================================
TEST (StateFileReader, FindsStateStringsOfAnySize)
{
    // 300 KB of base64, as a long history makes it: larger than a regular expression's matcher
    // can take without running out of stack.
    const juce::String big = juce::String (225000) + "." + juce::String::repeatedString ("QUJD", 75000);
    struct Case
    {
        const char* name;
        juce::String file;
        std::vector<juce::String> strings;
        juce::String problem; // of stateFileProblem, a part of it
    };
    // The number before the dot counts decoded bytes: "QUJD" is four characters of base64 for 3
    // bytes, and "0." is an empty state. Malformed strings are still expected from
    // lv2StateStrings, as judging them is left to stateFileProblem. A file without any complete
    // string gives an empty list and no problem.
    const std::vector<Case> cases {
        { "large", "<urn:x#StateString> \"" + big + "\" ;", { big }, "" },
        { "after a line break", "<urn:x#StateString>\n\t\"3.QUJD\" .", { "3.QUJD" }, "" },
        { "two", "a:StateString> \"3.QUJD\" ; b:StateString> \"0.\" .", { "3.QUJD", "0." }, "" },
        { "count that does not match", "a:StateString> \"4.QUJD\" .", { "4.QUJD" }, "claims 4 bytes but holds 4 characters" },
        { "not base64", "a:StateString> \"3.QU!D\" .", { "3.QU!D" }, "not base64" },
        { "huge count", "a:StateString> \"9999999999.QUJD\" .", { "9999999999.QUJD" }, "more than the" },
        { "no quote after the key", "a:StateString> 12 .", {}, "" },
        { "quote never closed", "a:StateString> \"3.QUJD", {}, "" },
        { "none", "<urn:x> a <urn:y> .", {}, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The byte count leaves out the terminating zero, so the readers must stop at the block's
        // size. This matters most for the quote that is never closed.
        juce::MemoryBlock file (c.file.toRawUTF8(), c.file.getNumBytesAsUTF8());
        const auto strings = lv2StateStrings (file);
        EXPECT_EQ (strings, c.strings);
        const auto problem = stateFileProblem (file, PluginFormat::lv2);
        if (c.problem.isEmpty())
            EXPECT_EQ (problem, "");
        else
            EXPECT_TRUE (problem.contains (c.problem)) << problem;
    }
}

//==============================================================================
// Whole runs: the samples the host plays are those of the file (the plug-in passes them
// through), a file cut short is played as far as it goes with a warning, and a file the host
// cannot read is refused with its reason and a non-zero exit.
namespace
{
// Builds a mono 48 kHz file from samples where 1.0 is full scale. Integer formats need values from
// -1.0 up to but not including 1.0: at 8 bits, 1.0 would become 256 and wrap to 0.
std::vector<uint8_t> wavWithSamples (int tag, int bits, const std::vector<double>& samples, std::optional<uint64_t> declared = {})
{
    const int width = bits / 8;
    std::vector<uint8_t> data;
    for (const double v : samples)
    {
        if (tag == 3 && bits == 64)
        {
            uint64_t b;
            std::memcpy (&b, &v, 8);
            put (data, b, 8);
        }
        else if (tag == 3)
        {
            const auto f = static_cast<float> (v);
            uint32_t b;
            std::memcpy (&b, &f, 4);
            put (data, b, 4);
        }
        else if (bits == 8)
            put (data, static_cast<uint64_t> (std::lround (v * 128.0) + 128), 1);
        else
            put (data, static_cast<uint64_t> (std::llround (v * std::ldexp (1.0, bits - 1))), width);
    }
    // Unlike in bytesOf, the RIFF size stays 0, and the host is still expected to play these files
    // without a warning about it.
    std::vector<uint8_t> out { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E' };
    chunk (out, "fmt ", 16, fmt (tag, 1, 48000, bits, width));
    chunk (out, "data", declared.value_or (data.size()), data);
    return out;
}
} // namespace

TEST (InputFiles, PlayedAsTheyAreOrRefusedWithTheirReason)
{
    zv::test::ScratchFolder scratch;
    // A ramp of exactly representable values at every width.
    std::vector<double> ramp;
    // Steps of 1/128 from -100/128 to 99/128 are whole numbers at 8 bits and exact in a float, so
    // the output can be compared for equality.
    for (int i = 0; i < 1000; ++i)
        ramp.push_back (static_cast<double> ((i % 200) - 100) / 128.0);

    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        int exitCode;
        std::string stderrPart;  // empty: nothing on stderr
        int framesPlayed;        // checked when the run plays
    };
    // The 16-bit ramp holds 2000 bytes, half of the 4000 declared, and all 1000 frames are still
    // due. Byte 34 is the low byte of the format chunk's bits per sample: 12 + 8 + 14.
    const std::vector<Case> cases {
        { "8-bit", wavWithSamples (1, 8, ramp), 0, "", 1000 },
        { "24-bit", wavWithSamples (1, 24, ramp), 0, "", 1000 },
        { "64-bit float", wavWithSamples (3, 64, ramp), 0, "", 1000 },
        { "cut short", wavWithSamples (1, 16, ramp, 4000), 0, "warning: input file", 1000 },
        { "length as almost 4 GiB", wavWithSamples (3, 32, ramp, 0xFFFFFFF0u), 0, "warning: input file", 1000 },
        { "7-bit", [] { auto b = wavWithSamples (1, 8, std::vector<double> (100, 0.0)); b[34] = 7; return b; }(), 1, "7-bit PCM samples", 0 },
        { "text", { 'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o' }, 1, "not a RIFF WAVE file", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto input = scratch.file ("in.wav");
        ASSERT_TRUE (input.replaceWithData (c.bytes.data(), c.bytes.size()));
        // The cases share one folder, so an output left by the previous case could otherwise be
        // taken for this one's.
        scratch.file ("out.wav").deleteFile();
        const auto run = zv::test::runHost ({ "--input", input.getFullPathName().toStdString(), "--output", scratch.path ("out.wav") });
        EXPECT_EQ (run.exitCode, c.exitCode) << run.err;
        const auto lines = zv::test::errorLines (run);
        if (c.stderrPart.empty())
            EXPECT_TRUE (lines.empty()) << run.err;
        else
            EXPECT_TRUE (lines.size() == 1 && lines[0].find (c.stderrPart) != std::string::npos) << run.err;
        // A refused file has no output to compare.
        if (c.exitCode != 0)
            continue;

        const auto output = zv::test::readWav (scratch.file ("out.wav"));
        ASSERT_EQ (output.samples.getNumSamples(), c.framesPlayed);
        for (int i = 0; i < c.framesPlayed; ++i)
            ASSERT_EQ (output.samples.getSample (0, i), static_cast<float> (ramp[static_cast<size_t> (i)])) << "frame " << i;
    }
}
