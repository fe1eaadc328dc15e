// Damaged plug-in states handed to the built VST3 and LV2 bundles through halvexon-host
// --state-in: each is refused with its reason on stderr, and the plug-in goes on as a fresh
// instance (it plays, and saves exactly what a fresh instance saves).
#include "tests/host/HostProcess.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <regex>
#include <string>
#include <vector>

using namespace zv::test;

namespace
{
using Bytes = std::vector<uint8_t>;

const std::string bail = "BAIL";

Bytes toBytes (const juce::MemoryBlock& b)
{
    const auto* p = static_cast<const uint8_t*> (b.getData());
    return { p, p + b.getSize() };
}

void putLE (Bytes& out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        out.push_back (static_cast<uint8_t> (v >> (8 * i)));
}

void setLE (Bytes& b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.at (at + static_cast<size_t> (i)) = static_cast<uint8_t> (v >> (8 * i));
}

uint32_t getU32 (const Bytes& b, size_t at)
{
    return static_cast<uint32_t> (b.at (at) | b.at (at + 1) << 8 | b.at (at + 2) << 16 | static_cast<uint32_t> (b.at (at + 3)) << 24);
}

Bytes binaryXml (const std::string& text)
{
    Bytes out { 'V', 'C', '2', '!' };
    putLE (out, text.size(), 4);
    out.insert (out.end(), text.begin(), text.end());
    out.push_back (0);
    return out;
}

Bytes container (const Bytes& xmlBlock)
{
    Bytes out { 'Z', 'V', 'R', 'N', '_', 'H', 'S', 'T' };
    putLE (out, 1, 4);
    putLE (out, xmlBlock.size(), 4);
    out.insert (out.end(), xmlBlock.begin(), xmlBlock.end());
    putLE (out, 0, 4);
    return out;
}

/** The XML text of a plug-in state (container form). */
std::string xmlTextOf (const Bytes& state)
{
    const auto xmlLen = getU32 (state, 12);
    const auto textLen = getU32 (state, 20);
    EXPECT_LE (24 + textLen, 16 + xmlLen);
    return { state.begin() + 24, state.begin() + 24 + textLen };
}

/** A host's saved file for one format, and the plug-in state inside it. */
class HostStateFile
{
public:
    HostStateFile (const std::string& formatIn, const juce::File& file) : format (formatIn)
    {
        juce::MemoryBlock bytes;
        EXPECT_TRUE (file.loadFileAsData (bytes));
        original = toBytes (bytes);
        if (format == "vst3")
        {
            outer = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), static_cast<int> (bytes.getSize()));
            EXPECT_NE (outer, nullptr);
            auto* component = outer->getChildByName ("IComponent");
            EXPECT_NE (component, nullptr);
            juce::MemoryBlock block;
            EXPECT_TRUE (block.fromBase64Encoding (component->getAllSubText()));
            auto all = toBytes (block);
            // The wrapper appends its own data after the plug-in's: size, then "JUCEPrivateData".
            const std::string tag = "JUCEPrivateData";
            size_t pluginSize = all.size();
            if (all.size() > tag.size() + 16 && std::equal (tag.begin(), tag.end(), all.end() - static_cast<long> (tag.size())))
            {
                uint64_t privateSize = 0;
                for (int i = 0; i < 8; ++i)
                    privateSize |= static_cast<uint64_t> (all[all.size() - tag.size() - 8 + static_cast<size_t> (i)]) << (8 * i);
                pluginSize = all.size() - tag.size() - 8 - static_cast<size_t> (privateSize) - 8;
            }
            pluginState.assign (all.begin(), all.begin() + static_cast<long> (pluginSize));
            wrapperTail.assign (all.begin() + static_cast<long> (pluginSize), all.end());
        }
        else
        {
            const std::string text (original.begin(), original.end());
            std::smatch m;
            EXPECT_TRUE (std::regex_search (text, m, stateString));
            juce::MemoryBlock block;
            EXPECT_TRUE (block.fromBase64Encoding (juce::String (m[2].str())));
            pluginState = toBytes (block);
        }
    }

    /** The same file with another plug-in state in it. */
    juce::MemoryBlock with (const Bytes& state) const
    {
        if (format == "vst3")
        {
            auto all = state;
            all.insert (all.end(), wrapperTail.begin(), wrapperTail.end());
            juce::XmlElement copy (*outer);
            auto* component = copy.getChildByName ("IComponent");
            component->deleteAllChildElements();
            component->addTextElement (juce::MemoryBlock (all.data(), all.size()).toBase64Encoding());
            juce::MemoryBlock out;
            juce::AudioProcessor::copyXmlToBinary (copy, out);
            return out;
        }

        const std::string text (original.begin(), original.end());
        const auto encoded = juce::MemoryBlock (state.data(), state.size()).toBase64Encoding().toStdString();
        const auto replaced = std::regex_replace (text, stateString, "$1\"" + encoded + "\"");
        return { replaced.data(), replaced.size() };
    }

    Bytes pluginState;

private:
    inline static const std::regex stateString { R"((StateString>\s*)\"([^\"]*)\")" };
    std::string format;
    Bytes original, wrapperTail;
    std::unique_ptr<juce::XmlElement> outer;
};

struct Damage
{
    const char* name;
    std::function<Bytes (const Bytes& fresh)> make;
    std::string reason; // the refusal expected on stderr; empty: the state is restored
};

std::string withAttribute (const std::string& xml, const std::string& attribute)
{
    return std::regex_replace (xml, std::regex ("<Zelvorin "), "<Zelvorin " + attribute + " ", std::regex_constants::format_first_only);
}

const std::vector<Damage>& damages()
{
    static const std::vector<Damage> list {
        { "TruncatedInTheHeader", [] (const Bytes& s) { return Bytes (s.begin(), s.begin() + 14); },
          "getXmlFromBinary returned null (the XML block does not start with VC2!)" },
        { "TruncatedInTheXml", [] (const Bytes& s) { return Bytes (s.begin(), s.begin() + 16 + (s.size() - 20) / 2); },
          "xmlLen overflows buffer" },
        { "BitFlipInTheVersion", [] (Bytes s) { s[8] ^= 0x04; return s; }, "unknown version" },
        { "BitFlipInTheXmlMagic", [] (Bytes s) { s[17] ^= 0x01; return s; },
          "getXmlFromBinary returned null (the XML block does not start with VC2!)" },
        { "HugeXmlLength", [] (Bytes s) { setLE (s, 12, 0xfffffff0u, 4); return s; }, "xmlLen overflows buffer (offset=16 need=4294967280" },
        { "StoredTextLengthNegative", [] (Bytes s) { setLE (s, 20, 0x80000000u, 4); return s; }, "" }, // clipped to the block
        { "HugeBlobCountAndLength", [] (Bytes s) {
              setLE (s, s.size() - 4, 0xffffffffu, 4);
              putLE (s, 13, 2);
              s.insert (s.end(), { 'e', 'b', 'u', 'H', 'i', 's', 't', 'o', 'r', 'y', '_', 'v', '3' });
              putLE (s, 0xfffffffffffffff0ull, 8);
              return s;
          }, "" }, // a cut blob list is not a failure: no blob is taken
        { "OldFormNegativeBinarySize", [] (const Bytes& s) {
              return binaryXml (withAttribute (xmlTextOf (s), "base64:ebuHistory_v3=\"-5.AAAA\""));
          }, "getXmlFromBinary returned null (malformed or oversized binary attribute base64:ebuHistory_v3)" },
        { "OldFormBinarySizeNear2To31", [] (const Bytes& s) {
              return binaryXml (withAttribute (xmlTextOf (s), "base64:ebuHistory_v3=\"2147483000.AAAA\""));
          }, "getXmlFromBinary returned null (malformed or oversized binary attribute base64:ebuHistory_v3)" },
        { "BadBase64Characters", [] (const Bytes& s) {
              return container (binaryXml (withAttribute (xmlTextOf (s), "base64:ebuHistory_v3=\"3.A*#x\"")));
          }, "getXmlFromBinary returned null (malformed or oversized binary attribute base64:ebuHistory_v3)" },
        { "WrongRoot", [] (const Bytes&) { return container (binaryXml ("<Other a=\"1\"/>")); },
          "XML tag mismatch, got 'Other' expected 'Zelvorin'" },
        { "ProcessingInstruction", [] (const Bytes&) { return container (binaryXml ("<Zelvorin><?x?>b</Zelvorin>")); },
          "getXmlFromBinary returned null (a processing instruction at offset 10)" },
        { "UnfinishedEntity", [] (const Bytes&) { return container (binaryXml ("<Zelvorin>&#x")); },
          "getXmlFromBinary returned null (an unknown or unfinished entity at offset 10)" },
        { "NaNParameter", [] (const Bytes& s) {
              const auto xml = std::regex_replace (xmlTextOf (s), std::regex ("(id=\"updateRate\" value=\")[^\"]*\""), "$1nan\"");
              return container (binaryXml (xml));
          }, "non-finite value (parameter updateRate has the value 'nan', not a finite number)" },
        { "NaNCustomTarget", [] (const Bytes& s) {
              return container (binaryXml (withAttribute (xmlTextOf (s), "ui.customTargetLUFS=\"nan\"")));
          }, "non-finite value (ui.customTargetLUFS is 'nan', not a finite number)" },
    };
    return list;
}

/** One fresh run per format, shared by that format's cases. */
struct FreshRun
{
    ScratchFolder folder;
    juce::MemoryBlock saved;
    std::unique_ptr<HostStateFile> file;
};

FreshRun& freshRun (const std::string& format)
{
    static std::map<std::string, std::unique_ptr<FreshRun>> runs;
    auto& run = runs[format];
    if (run == nullptr)
    {
        run = std::make_unique<FreshRun>();
        const auto r = runHost ({ "--format", format, "--quiet", "--state-out", run->folder.path ("fresh.state") });
        expectClean (r);
        EXPECT_TRUE (run->folder.file ("fresh.state").loadFileAsData (run->saved));
        run->file = std::make_unique<HostStateFile> (format, run->folder.file ("fresh.state"));
    }
    return *run;
}

class DamagedState : public ::testing::TestWithParam<std::tuple<const char*, size_t>>
{
};
} // namespace

TEST_P (DamagedState, IsRefusedWithItsReasonAndThePlugInStaysFresh)
{
    const std::string format = std::get<0> (GetParam());
    const auto& damage = damages()[std::get<1> (GetParam())];
    auto& fresh = freshRun (format);
    ASSERT_FALSE (fresh.file->pluginState.empty());
    ASSERT_EQ (std::string (fresh.file->pluginState.begin(), fresh.file->pluginState.begin() + 8), "ZVRN_HST");

    ScratchFolder scratch;
    const auto damaged = damage.make (fresh.file->pluginState);
    ASSERT_TRUE (scratch.file ("damaged.state").replaceWithData (fresh.file->with (damaged).getData(), fresh.file->with (damaged).getSize()));

    const auto run = runHost ({ "--format", format, "--state-in", scratch.path ("damaged.state"), "--tone", "1000:-20:0.2",
                                "--state-out", scratch.path ("out.state"), "--verbose" });
    EXPECT_EQ (run.exitCode, 0) << run.err;

    const auto lines = errorLines (run);
    if (damage.reason.empty())
    {
        EXPECT_TRUE (lines.empty()) << run.err;
        EXPECT_NE (run.out.find ("state restored from"), std::string::npos) << run.out;
    }
    else
    {
        ASSERT_EQ (lines.size(), 1u) << run.err;
        EXPECT_EQ (lines[0].rfind ("halvexon-host: the plug-in refused the state in " + scratch.path ("damaged.state") + ": ", 0), 0u) << lines[0];
        EXPECT_NE (lines[0].find (damage.reason), std::string::npos) << lines[0] << "\nexpected: " << damage.reason;
        EXPECT_EQ (run.out.find ("state restored from"), std::string::npos);
        EXPECT_NE (run.out.find ("state refused"), std::string::npos);
    }

    // Usable afterwards: it played the whole tone and saves what a fresh instance saves (but for
    // the readings of what it played).
    const auto frames = run.summary ("frames");
    ASSERT_FALSE (frames.empty()) << run.out;
    EXPECT_GE (std::stoll (frames), 9600) << run.out;
    // The plug-in's own state, not the host's file around it: an LV2 host also saves its
    // free-wheeling port, which an offline run that played something has set.
    const HostStateFile out (format, scratch.file ("out.state"));
    EXPECT_TRUE (zv::test::withoutReadings (out.pluginState) == zv::test::withoutReadings (fresh.file->pluginState)) << damage.name;
}

INSTANTIATE_TEST_SUITE_P (States, DamagedState,
                          ::testing::Combine (::testing::Values ("vst3", "lv2"), ::testing::Range<size_t> (0, damages().size())),
                          [] (const auto& param) {
                              return std::string (std::get<0> (param.param)) + "_" + damages()[std::get<1> (param.param)].name;
                          });

// The host's own file around the plug-in state, damaged where the hosting classes would decode
// it: the host refuses it before loading the plug-in (one error line, exit status 1).
TEST (DamagedHostStateFile, IsRefusedByTheHostBeforeItIsDecoded)
{
    struct Case { const char* format; std::function<std::string (std::string)> damage; const char* problem; };
    const auto replaceOnce = [] (std::string text, const std::string& from, const std::string& to)
    {
        const auto at = text.find (from);
        EXPECT_NE (at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace (at, from.size(), to);
    };
    const auto prefix = [replaceOnce] (const std::string& before, const std::string& count)
    {
        return [=] (std::string text) {
            const auto start = text.find (before) + before.size();
            return replaceOnce (text, text.substr (start, text.find ('.', start) - start + 1), count + ".");
        };
    };
    const Case cases[] {
        { "vst3", prefix ("<IComponent>", "2147483000"), "IComponent: the base64 data claims 2147483000 bytes, more than the" },
        { "vst3", prefix ("<IComponent>", "-5"), "IComponent: the base64 data does not start with its byte count" },
        { "vst3", [=] (std::string t) { return replaceOnce (t, "<IComponent>", "<?x?>b<IComponent>"); }, "its XML holds a processing instruction" },
        { "lv2", prefix ("StateString> \"", "2147483000"), "StateString: the base64 data claims 2147483000 bytes" },
        { "lv2", prefix ("StateString> \"", "-1"), "StateString: the base64 data does not start with its byte count" },
    };

    for (const auto& c : cases)
    {
        auto& fresh = freshRun (c.format);
        ScratchFolder scratch;
        const auto* bytes = static_cast<const char*> (fresh.saved.getData());
        const auto text = c.damage (std::string (bytes, bytes + fresh.saved.getSize()));
        // (The VST3 file's stored text length stays as it was: the text is cut there or at its NUL.)
        ASSERT_TRUE (scratch.file ("damaged.state").replaceWithData (text.data(), text.size()));

        const auto run = runHost ({ "--format", c.format, "--quiet", "--state-in", scratch.path ("damaged.state") });
        EXPECT_EQ (run.exitCode, 1) << c.problem;
        const auto lines = errorLines (run);
        ASSERT_EQ (lines.size(), 1u) << run.err;
        EXPECT_EQ (lines[0].rfind ("halvexon-host: error: cannot use state file " + scratch.path ("damaged.state") + ": ", 0), 0u) << lines[0];
        EXPECT_NE (lines[0].find (c.problem), std::string::npos) << lines[0];
    }
}
