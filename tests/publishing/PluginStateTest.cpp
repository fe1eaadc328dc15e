/*
 * Tests how the plug-in state is written to bytes and read back. The current form is a magic, a
 * version, a length-prefixed binary XML block and a counted list of keyed history blobs; the old
 * form is the XML block alone, with histories in base64 attributes. Helpers build both forms by
 * hand, so writer and reader are checked against independent bytes as well as against each other.
 * A refusal yields nothing and logs its reason, whereas a damaged blob list still yields the blobs
 * before the damage. Build numbers below 220 drop the histories but keep the settings.
 */
#include "plugin/PluginState.h"

#include "platform/log/LogSink.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

using namespace zv::state;

namespace
{
const juce::String rootType = "Zelvorin";
// The dash is spelled as its UTF-8 bytes, so the comparison does not depend on the encoding the
// compiler assumes for the source.
const std::string bail = "setStateInformation: BAIL \xe2\x80\x94 ";
const std::string dash = " \xe2\x80\x94 ";

/** A parameter tree shaped like the processor's (two of its parameters are enough here). */
juce::ValueTree parameterTree (double updateRate = 30.0)
{
    juce::ValueTree root (rootType);
    juce::ValueTree a ("PARAM");
    a.setProperty ("id", "updateRate", nullptr);
    // The double is written to XML as 30.0, which is the text FreshStateLayout expects.
    a.setProperty ("value", updateRate, nullptr);
    root.appendChild (a, nullptr);
    juce::ValueTree b ("PARAM");
    b.setProperty ("id", "loudnessEnabled", nullptr);
    b.setProperty ("value", 1.0, nullptr);
    root.appendChild (b, nullptr);
    return root;
}

/** The processor's initial dashboard values. */
SavedSettings freshSettings()
{
    SavedSettings s;
    // A default-built SavedSettings holds 3 here, and so does one read from a state without the
    // attribute.
    s.ui.histoWindowMode = 1;
    return s;
}

std::vector<uint8_t> toBytes (const juce::MemoryBlock& block)
{
    const auto* p = static_cast<const uint8_t*> (block.getData());
    return { p, p + block.getSize() };
}

// Built from pointer and size, so data holding zero bytes is kept whole.
juce::MemoryBlock blockOf (const std::string& s) { return { s.data(), s.size() }; }

// Appends the low byte first: 300 in two bytes becomes 2C 01.
void putLE (std::vector<uint8_t>& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back (static_cast<uint8_t> (v >> (8 * i)));
}

// Overwrites a field in place, for damaging a finished state. An offset outside the vector throws
// rather than writing past it.
void setLE (std::vector<uint8_t>& bytes, size_t offset, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        bytes.at (offset + static_cast<size_t> (i)) = static_cast<uint8_t> (v >> (8 * i));
}

/** Binary XML block and container assembled by hand from the XML text. */
std::vector<uint8_t> binaryXml (const std::string& text)
{
    std::vector<uint8_t> out { 'V', 'C', '2', '!' };
    // The length counts the text without the closing NUL, so a block is 9 bytes longer than its
    // text: 4 for the tag, 4 for the length and 1 for the NUL.
    putLE (out, text.size(), 4);
    out.insert (out.end(), text.begin(), text.end());
    out.push_back (0);
    return out;
}

struct RawBlob
{
    std::string key;
    std::string data;
};

// blobCount is written as given and not taken from the list, so that tests can claim more or fewer
// blobs than follow.
std::vector<uint8_t> container (const std::vector<uint8_t>& xmlBlock, uint32_t blobCount, const std::vector<RawBlob>& blobs)
{
    std::vector<uint8_t> out { 'Z', 'V', 'R', 'N', '_', 'H', 'S', 'T' };
    // The header is 16 bytes: eight of magic, then version 1 and the block length as 32-bit
    // values. The tests rely on these positions when they damage offset 8 or 12.
    putLE (out, 1, 4);
    putLE (out, xmlBlock.size(), 4);
    out.insert (out.end(), xmlBlock.begin(), xmlBlock.end());
    putLE (out, blobCount, 4);
    for (const auto& b : blobs)
    {
        // Each record is a 16-bit key length, the key, a 64-bit data length and the data, so a
        // record costs 10 bytes beyond its key and data.
        putLE (out, b.key.size(), 2);
        out.insert (out.end(), b.key.begin(), b.key.end());
        putLE (out, b.data.size(), 8);
        out.insert (out.end(), b.data.begin(), b.data.end());
    }
    return out;
}

// rootAttributes must be empty or start with a space, since it is joined directly to the tag name.
std::string xmlText (const std::string& rootAttributes)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Zelvorin" + rootAttributes
         + "><PARAM id=\"updateRate\" value=\"30.0\"/></Zelvorin>";
}

StateReadResult read (const std::vector<uint8_t>& bytes)
{
    // An empty input is passed as a null pointer with size 0.
    return readState (bytes.empty() ? nullptr : bytes.data(), static_cast<int> (bytes.size()), rootType);
}

std::vector<uint8_t> write (const juce::ValueTree& tree, const SavedSettings& settings, const HistoryBlobs& histories)
{
    juce::MemoryBlock out;
    // A ValueTree is a handle to shared data. The deep copy keeps anything createStateXml may set
    // on it away from the caller's tree.
    writeState (*createStateXml (tree.createCopy(), settings), histories, out);
    return toBytes (out);
}

/** Writes a state read back exactly as the processor would rebuild it. */
std::vector<uint8_t> rewrite (const StateReadResult& r)
{
    // Needs a successful result: on a refusal r.xml is null and would be dereferenced here.
    return write (juce::ValueTree::fromXml (*r.xml), readSettings (*r.xml), r.pendingHistory);
}

// Above the history cut-off of 220, so blobs stored with it are kept.
const std::string currentBuild = " pluginBuildNumber=\"65546\"";
} // namespace

// Compares the whole state with a hand-written text, so the order and spelling of the attributes
// are fixed along with the container. Changing a fresh value or adding a setting changes this
// expectation.
TEST (PluginState, FreshStateLayout)
{
    const auto bytes = write (parameterTree(), freshSettings(), {});

    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Zelvorin studioName=\"\" ui.activeView=\"0\""
                             " ui.histogramVisible=\"0\" ui.histoTargetIdx=\"5\" ui.histoHalfSpan=\"10\" ui.histoZoneLU=\"2\""
                             " ui.ebuDrawMode=\"2\" ui.atscDrawMode=\"1\" ui.momDrawMode=\"0\" ui.histoWindowMode=\"1\""
                             " ui.ebuHistoMode=\"1\" ui.atscHistoMode=\"1\" pluginBuildNumber=\"65546\">"
                             "<PARAM id=\"updateRate\" value=\"30.0\"/><PARAM id=\"loudnessEnabled\" value=\"1.0\"/></Zelvorin>";
    const auto expected = container (binaryXml (text), 0, {});
    EXPECT_EQ (bytes, expected);

    // Spelled out: magic, version 1, xmlLen, "VC2!" with text length = block length - 9, the
    // text and its NUL, then blob count 0 and nothing else.
    const uint32_t xmlLen = static_cast<uint32_t> (text.size() + 9);
    ASSERT_EQ (bytes.size(), 16u + xmlLen + 4u);
    EXPECT_EQ (std::string (bytes.begin(), bytes.begin() + 8), "ZVRN_HST");
    EXPECT_EQ ((std::vector<uint8_t> (bytes.begin() + 8, bytes.begin() + 12)), (std::vector<uint8_t> { 1, 0, 0, 0 }));
    EXPECT_EQ (bytes[12] | (bytes[13] << 8) | (bytes[14] << 16) | (bytes[15] << 24), static_cast<int> (xmlLen));
    EXPECT_EQ (std::string (bytes.begin() + 16, bytes.begin() + 20), "VC2!");
    // The low two bytes of the length are enough, as this text is far shorter than 65536.
    EXPECT_EQ (bytes[20] | (bytes[21] << 8), static_cast<int> (xmlLen - 9));
    EXPECT_EQ (bytes[16 + xmlLen - 1], 0);
    EXPECT_EQ ((std::vector<uint8_t> (bytes.end() - 4, bytes.end())), (std::vector<uint8_t> { 0, 0, 0, 0 }));

    // Our block is the framework's own binary XML.
    juce::MemoryBlock framework;
    juce::AudioProcessor::copyXmlToBinary (*createStateXml (parameterTree(), freshSettings()), framework);
    EXPECT_EQ (toBytes (framework), binaryXml (text));
}

// The blob list follows the history index, not the order of assignment: the momentary entry is set
// first and still comes last. An empty history gets no record and is not counted.
TEST (PluginState, OnlyNonEmptyHistoriesAreWrittenInKeyOrder)
{
    HistoryBlobs histories;
    histories[momentaryHistoryIndex] = blockOf ("MOM");
    auto bytes = write (parameterTree(), freshSettings(), histories);
    // The layout test already pins the XML, so here the block may come from the writer's own code;
    // only the blob list is compared with hand-made bytes.
    const auto xmlBlock = toBytes (binaryXmlBlock (*createStateXml (parameterTree(), freshSettings())));
    EXPECT_EQ (bytes, container (xmlBlock, 1, { { "momentaryHistory_v3", "MOM" } }));

    histories[ebuHistoryIndex] = blockOf ("EBU!");
    histories[anchorHistoryIndex] = blockOf ("A");
    bytes = write (parameterTree(), freshSettings(), histories);
    EXPECT_EQ (bytes, container (xmlBlock, 3, { { "ebuHistory_v3", "EBU!" }, { "anchorHistory_v3", "A" }, { "momentaryHistory_v3", "MOM" } }));
}

// Writes, reads, checks each part, then rebuilds the state from what was read. The last comparison
// also catches anything lost or reordered that the single checks do not look at.
TEST (PluginState, WriteReadWriteGivesIdenticalBytes)
{
    SavedSettings settings;
    // Mixes a two-byte UTF-8 character with characters that XML must escape.
    settings.studioName = juce::String::fromUTF8 ("Mix B \xc3\xa9 <live> & \"more\"");
    settings.ui = { 2, true, 3, 6, 1, 0, 2, 1, 2, 0, 2 };
    settings.customTarget = { true, -23.5, "Broadcast X" };

    HistoryBlobs histories;
    // The explicit 8 is needed because the literal contains zero bytes; taken as a plain C string
    // it would end after five characters. With the 40 bytes that follow, the blob is 48 bytes
    // long.
    histories[ebuHistoryIndex] = blockOf (std::string ("MRH4\x04\0\0\0", 8) + std::string (40, '\x7f'));
    // One zero byte is still data: emptiness goes by size, so this history must be stored.
    histories[momentaryHistoryIndex] = blockOf (std::string (1, '\0'));

    const auto first = write (parameterTree (45.0), settings, histories);
    const auto r = read (first);
    ASSERT_TRUE (r.ok) << r.bailLine;
    EXPECT_TRUE (r.newFormat);
    EXPECT_EQ (r.savedBuildNumber, 65546);
    EXPECT_FALSE (r.historiesDiscarded);
    EXPECT_EQ (r.blobs.size(), 2u);
    EXPECT_EQ (r.pendingHistory[ebuHistoryIndex], histories[ebuHistoryIndex]);
    EXPECT_EQ (r.pendingHistory[anchorHistoryIndex].getSize(), 0u);
    EXPECT_EQ (r.pendingHistory[momentaryHistoryIndex], histories[momentaryHistoryIndex]);

    const auto restored = readSettings (*r.xml);
    EXPECT_EQ (restored.studioName, settings.studioName);
    EXPECT_TRUE (restored.ui == settings.ui);
    EXPECT_TRUE (restored.customTarget.set);
    EXPECT_EQ (restored.customTarget.lufs, -23.5);
    EXPECT_EQ (restored.customTarget.label, "Broadcast X");
    EXPECT_EQ (r.xml->getChildByAttribute ("id", "updateRate")->getDoubleAttribute ("value"), 45.0);

    EXPECT_EQ (rewrite (r), first);
}

// Reading a bare root tag must give the same settings as default construction. The custom target
// counts as set if the level is a finite number other than 0 or the label is not empty; otherwise
// the two stay at 0 and empty.
TEST (PluginState, SettingsDefaultsAndTheCustomTargetRule)
{
    const auto bare = juce::parseXML ("<Zelvorin/>");
    const auto s = readSettings (*bare);
    EXPECT_EQ (s.studioName, "");
    EXPECT_TRUE (s.ui == DashboardSettings {});
    EXPECT_EQ (s.ui.histoWindowMode, 3);
    EXPECT_EQ (s.ui.histoTargetIdx, 5);
    EXPECT_FALSE (s.customTarget.set);
    EXPECT_EQ (savedBuildNumber (*bare), 0);

    struct Case
    {
        const char* attributes;
        bool set;
    };
    // The last row is set by its label alone. The first has both attributes present and still
    // counts as unset.
    for (const auto& c : { Case { " ui.customTargetLUFS=\"0\" ui.customTargetLabel=\"\"", false },
                           Case { " ui.customTargetLUFS=\"-18.0\"", true },
                           Case { " ui.customTargetLabel=\"Mine\"", true },
                           // A level that is no finite number is never taken (a state holding
                           // one is refused before its settings are read).
                           Case { " ui.customTargetLUFS=\"nan\"", false },
                           Case { " ui.customTargetLUFS=\"-inf\" ui.customTargetLabel=\"Mine\"", true } })
    {
        const auto xml = juce::parseXML (juce::String ("<Zelvorin") + c.attributes + "/>");
        const auto t = readSettings (*xml).customTarget;
        EXPECT_EQ (t.set, c.set) << c.attributes;
        if (! c.set)
        {
            EXPECT_EQ (t.lufs, 0.0);
            EXPECT_TRUE (t.label.isEmpty());
        }
    }

    // Without a custom target its two attributes are not written.
    const auto xml = createStateXml (parameterTree(), freshSettings());
    EXPECT_FALSE (xml->hasAttribute ("ui.customTargetLUFS"));
    EXPECT_FALSE (xml->hasAttribute ("ui.customTargetLabel"));
}

// Each row gives a state and the exact line expected for it. Without a full header and the magic
// the bytes are taken for the old form, which is why a wrong magic ends in the XML message and not
// in one of its own.
TEST (PluginState, DamagedStatesAreRefusedWithTheirLine)
{
    const auto good = write (parameterTree(), freshSettings(), {});
    // 20 bytes surround the block: 16 of header and 4 of blob count.
    const size_t xmlLen = good.size() - 20;
    // What is left after the header, blob count included. A length of have + 1 is therefore the
    // smallest one that must overflow.
    const size_t have = good.size() - 16;

    auto withU32 = [&] (size_t offset, uint32_t v)
    {
        auto b = good;
        setLE (b, offset, v, 4);
        return b;
    };
    auto badMagic = good;
    badMagic[0] = 'X';
    std::vector<uint8_t> short12 (good.begin(), good.begin() + 12);

    const auto otherRoot = container (binaryXml ("<Other a=\"1\"/>"), 0, {});
    const auto oldOtherRoot = binaryXml ("<Other/>");
    // Offset 4 in the block is the text length; the text itself stays whole.
    auto zeroTextLength = binaryXml (xmlText (currentBuild));
    setLE (zeroTextLength, 4, 0, 4);

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        // Empty means the state must be accepted.
        std::string line;
    };
    // The extreme lengths test the bounds check itself: 16 + 0xfffffff0 is exactly 2^32 and would
    // wrap to 0 in 32 bits, so the line must report the full need of 4294967280. For the oversized
    // history, (8n + 5) / 6 is the rounded-up number of 6-bit characters for n bytes, so size and
    // characters agree and only the limit can refuse it. The value 1e300 is finite as a double but
    // not as a float.
    const std::vector<Case> cases {
        { "empty", {}, bail + "null/empty data" },
        { "12 bytes starting with the magic", short12, bail + "getXmlFromBinary returned null" },
        { "wrong magic", badMagic, bail + "getXmlFromBinary returned null" },
        { "version 2", withU32 (8, 2), bail + "unknown version" },
        { "version 0x01000000", withU32 (8, 0x01000000u), bail + "unknown version" },
        { "xmlLen one past the end", withU32 (12, static_cast<uint32_t> (have + 1)),
          bail + "xmlLen overflows buffer (offset=16 need=" + std::to_string (have + 1) + " have=" + std::to_string (have) + ")" },
        { "xmlLen wrapping past 2^32", withU32 (12, 0xfffffff0u),
          bail + "xmlLen overflows buffer (offset=16 need=4294967280 have=" + std::to_string (have) + ")" },
        { "xmlLen 2^32 - 1", withU32 (12, 0xffffffffu),
          bail + "xmlLen overflows buffer (offset=16 need=4294967295 have=" + std::to_string (have) + ")" },
        { "xmlLen too short for the block", withU32 (12, 8), bail + "getXmlFromBinary returned null" },
        { "xmlLen cuts the text", withU32 (12, static_cast<uint32_t> (xmlLen - 20)), bail + "getXmlFromBinary returned null" },
        { "stored text length 0", container (zeroTextLength, 0, {}), bail + "getXmlFromBinary returned null" },
        { "stored text length huge", withU32 (20, 0xffffffffu), "" }, // clipped to the block: fine
        { "wrong root tag", otherRoot, bail + "XML tag mismatch, got 'Other' expected 'Zelvorin'" },
        { "old form, wrong root tag", oldOtherRoot, bail + "XML tag mismatch, got 'Other' expected 'Zelvorin'" },
        { "not XML", container (binaryXml ("this is not xml"), 0, {}), bail + "getXmlFromBinary returned null" },
        { "invalid UTF-8", container (binaryXml ("<Zelvorin a=\"\xff\xfe\"/>"), 0, {}), bail + "getXmlFromBinary returned null" },
        { "document type declaration",
          container (binaryXml ("<?xml version=\"1.0\"?><!DOCTYPE Zelvorin [<!ENTITY e \"x\">]><Zelvorin a=\"&e;\"/>"), 0, {}),
          bail + "getXmlFromBinary returned null" },
        { "text content", container (binaryXml ("<Zelvorin>text</Zelvorin>"), 0, {}), bail + "getXmlFromBinary returned null" },
        { "negative binary size",
          container (binaryXml (xmlText (" base64:ebuHistory_v3=\"-5.AAAA\"" + currentBuild)), 0, {}),
          bail + "getXmlFromBinary returned null" },
        { "binary size without its characters",
          container (binaryXml (xmlText (" base64:ebuHistory_v3=\"2000000000.AB\"" + currentBuild)), 0, {}),
          bail + "getXmlFromBinary returned null" },
        { "binary size near 2^31, old form",
          binaryXml (xmlText (" base64:ebuHistory_v3=\"2147483647.AAAA\"" + currentBuild)), bail + "getXmlFromBinary returned null" },
        { "binary size past 2^32, old form",
          binaryXml (xmlText (" base64:ebuHistory_v3=\"4294967300.AAAA\"" + currentBuild)), bail + "getXmlFromBinary returned null" },
        { "binary size above the largest history, characters to match",
          binaryXml (xmlText (" base64:ebuHistory_v3=\"" + std::to_string (maxHistoryBlobBytes + 3) + "."
                              + std::string ((8 * (maxHistoryBlobBytes + 3) + 5) / 6, 'A') + "\"" + currentBuild)),
          bail + "getXmlFromBinary returned null" },
        // Processing instructions other than the leading declaration: the parser loops on them.
        { "processing instruction before text", container (binaryXml ("<Zelvorin><?x?>b</Zelvorin>"), 0, {}),
          bail + "getXmlFromBinary returned null" },
        { "processing instruction before the root", container (binaryXml ("<?xml version=\"1.0\"?><?pi?><Zelvorin/>"), 0, {}),
          bail + "getXmlFromBinary returned null" },
        { "unterminated declaration", container (binaryXml ("<?xml version=\"1.0\" <Zelvorin/>"), 0, {}),
          bail + "getXmlFromBinary returned null" },
        { "comment", container (binaryXml ("<Zelvorin><!-- c --></Zelvorin>"), 0, {}), bail + "getXmlFromBinary returned null" },
        // Entities: unfinished ones make the parser read past the end of the text.
        { "text ending in &#x", container (binaryXml ("<Zelvorin>&#x"), 0, {}), bail + "getXmlFromBinary returned null" },
        { "attribute ending in &#x", container (binaryXml ("<Zelvorin a=\"&#x"), 0, {}), bail + "getXmlFromBinary returned null" },
        { "&# without digits", container (binaryXml (xmlText (" studioName=\"&#;\"")), 0, {}), bail + "getXmlFromBinary returned null" },
        { "&#x followed by a quote", container (binaryXml ("<Zelvorin a=\"&#x\" b=\"1\"/>"), 0, {}),
          bail + "getXmlFromBinary returned null" },
        { "character 0", container (binaryXml (xmlText (" studioName=\"&#0;\"")), 0, {}), bail + "getXmlFromBinary returned null" },
        { "surrogate", container (binaryXml (xmlText (" studioName=\"&#xD800;\"")), 0, {}), bail + "getXmlFromBinary returned null" },
        { "beyond U+10FFFF", container (binaryXml (xmlText (" studioName=\"&#1114112;\"")), 0, {}),
          bail + "getXmlFromBinary returned null" },
        { "named entity", container (binaryXml (xmlText (" studioName=\"&nbsp;\"")), 0, {}), bail + "getXmlFromBinary returned null" },
        { "bare ampersand", container (binaryXml (xmlText (" studioName=\"A & B\"")), 0, {}), bail + "getXmlFromBinary returned null" },
        { "the writer's entities", container (binaryXml (xmlText (" studioName=\"&amp;&lt;&gt;&quot;&apos;&#233;&#x1F600;\"")), 0, {}), "" },
        { "too many attributes", container (binaryXml ([] {
              // 300 different names in one tag, so it is the count that is refused and not a
              // repeated attribute.
              std::string t = "<Zelvorin";
              for (int i = 0; i < 300; ++i)
                  t += " a" + std::to_string (i) + "=\"1\"";
              return t + "/>";
          }()), 0, {}), bail + "getXmlFromBinary returned null" },
        { "an attribute twice", container (binaryXml (xmlText (" ui.activeView=\"1\" ui.activeView=\"2\"")), 0, {}),
          bail + "getXmlFromBinary returned null" },
        // Values that are no finite numbers.
        { "NaN parameter value",
          container (binaryXml ("<Zelvorin" + currentBuild + "><PARAM id=\"updateRate\" value=\"nan\"/></Zelvorin>"), 0, {}),
          bail + "non-finite value (parameter updateRate has the value 'nan', not a finite number)" },
        { "infinite parameter value",
          container (binaryXml ("<Zelvorin><PARAM id=\"rmsWindow\" value=\"-inf\"/></Zelvorin>"), 0, {}),
          bail + "non-finite value (parameter rmsWindow has the value '-inf', not a finite number)" },
        { "parameter value beyond a float",
          container (binaryXml ("<Zelvorin><PARAM id=\"rmsWindow\" value=\"1e300\"/></Zelvorin>"), 0, {}),
          bail + "non-finite value (parameter rmsWindow has the value '1e300', not a finite number)" },
        { "NaN custom target", container (binaryXml (xmlText (" ui.customTargetLUFS=\"NaN\"")), 0, {}),
          bail + "non-finite value (ui.customTargetLUFS is 'NaN', not a finite number)" },
        { "huge integer setting", container (binaryXml (xmlText (" ui.activeView=\"-2147483648\" pluginBuildNumber=\"99999999999999\"")), 0, {}), "" },
    };

    for (const auto& c : cases)
    {
        // Made anew for each row, so a line logged for an earlier state cannot satisfy the check
        // below.
        zv::log::ScopedCapture capture;
        const auto r = read (c.bytes);
        if (c.line.empty())
        {
            EXPECT_TRUE (r.ok) << c.what << ": " << r.bailLine;
            continue;
        }
        EXPECT_FALSE (r.ok) << c.what;
        EXPECT_EQ (r.bailLine, c.line) << c.what;
        EXPECT_TRUE (capture.contains (c.line)) << c.what;
        // A refusal leaves nothing to use: no XML and only empty histories.
        EXPECT_EQ (r.xml, nullptr) << c.what;
        for (const auto& h : r.pendingHistory)
            EXPECT_EQ (h.getSize(), 0u) << c.what;
    }

    // The null pointer alone decides here, whatever size is claimed.
    EXPECT_EQ (readState (nullptr, 100, rootType).bailLine, bail + "null/empty data");
    // Larger than any state the plug-in writes: refused from the size alone, nothing is read.
    EXPECT_EQ (readState (good.data(), static_cast<int> (maxStateBytes + 1), rootType).bailLine,
               bail + "state too large (" + std::to_string (maxStateBytes + 1) + " bytes, at most " + std::to_string (maxStateBytes) + ")");
    EXPECT_EQ (readState (good.data(), -1, rootType).bailLine, bail + "null/empty data");
}

// Each open tag would take a recursive parser one call deeper, and 200000 of them could exhaust
// the stack. The refusal must therefore come from a check ahead of the parser.
TEST (PluginState, DeeplyNestedXmlIsRefusedBeforeParsing)
{
    std::string deep = "<Zelvorin>";
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    const auto r = read (container (binaryXml (deep), 0, {}));
    EXPECT_FALSE (r.ok);
    EXPECT_EQ (r.bailLine, bail + "getXmlFromBinary returned null");
}

// Damage after the XML block does not refuse the state. The reader keeps the blobs it has
// finished, logs where it stopped and leaves the other histories empty.
TEST (PluginState, DamagedBlobListsKeepTheBlobsBeforeTheDamage)
{
    const auto xmlBlock = binaryXml (xmlText (currentBuild));
    const std::vector<RawBlob> three { { "ebuHistory_v3", "EBU-DATA" }, { "anchorHistory_v3", "ANCHOR" }, { "momentaryHistory_v3", "MOMENTARY" } };
    const auto full = container (xmlBlock, 3, three);
    // Start of the last record, counted back from the end: 2 for the key length, 19 for the key, 8
    // for the data length and 9 for the data.
    const size_t momentaryStart = full.size() - (2 + 19 + 8 + 9);

    auto cut = [&] (size_t size) { return std::vector<uint8_t> (full.begin(), full.begin() + static_cast<std::ptrdiff_t> (size)); };
    // Aimed at the data length, which starts 2 + 19 bytes into the last record.
    auto withU64At = [&] (size_t offset, uint64_t v)
    {
        auto b = full;
        setLE (b, offset, v, 8);
        return b;
    };
    auto withU16At = [&] (size_t offset, uint16_t v)
    {
        auto b = full;
        setLE (b, offset, v, 2);
        return b;
    };

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<std::string> keptData; // ebu, anchor, momentary
        std::string line;
    };
    // Two bytes cut from the end leave 7 of the 9 in the last body. Until its key is read a blob
    // is named by its index from 0, afterwards by the key. A length of 2^64 - 21 added to a
    // position would wrap to a small number, so it has to be compared with the bytes left. Unknown
    // keys are read past, and of two equal keys the first one wins.
    const std::vector<Case> cases {
        { "all three", full, { "EBU-DATA", "ANCHOR", "MOMENTARY" }, "setStateInformation: parsed blob momentaryHistory_v3 size=9" },
        { "cut in the last body", cut (full.size() - 2), { "EBU-DATA", "ANCHOR", "" },
          "setStateInformation: blob momentaryHistory_v3" + dash + "truncated at body need=9 have=7" },
        { "cut in the last dataLen", cut (momentaryStart + 2 + 19 + 5), { "EBU-DATA", "ANCHOR", "" },
          "setStateInformation: blob momentaryHistory_v3" + dash + "truncated at dataLen" },
        { "cut in the last key", cut (momentaryStart + 2 + 4), { "EBU-DATA", "ANCHOR", "" },
          "setStateInformation: blob 2" + dash + "truncated at key body" },
        { "cut in the last keyLen", cut (momentaryStart + 1), { "EBU-DATA", "ANCHOR", "" },
          "setStateInformation: blob 2" + dash + "truncated at keyLen header" },
        { "no blob count", cut (16 + xmlBlock.size() + 3), { "", "", "" }, "setStateInformation: newFormat=1" },
        { "huge data length", withU64At (momentaryStart + 2 + 19, ~uint64_t { 0 }), { "EBU-DATA", "ANCHOR", "" },
          "setStateInformation: blob momentaryHistory_v3" + dash + "truncated at body need=18446744073709551615 have=9" },
        { "data length that wraps the offset", withU64At (momentaryStart + 2 + 19, ~uint64_t { 0 } - 20), { "EBU-DATA", "ANCHOR", "" },
          "setStateInformation: blob momentaryHistory_v3" + dash + "truncated at body need=18446744073709551595 have=9" },
        { "huge key length", withU16At (momentaryStart, 0xffff), { "EBU-DATA", "ANCHOR", "" },
          "setStateInformation: blob 2" + dash + "truncated at key body" },
        { "huge blob count", container (xmlBlock, 0xffffffffu, three), { "EBU-DATA", "ANCHOR", "MOMENTARY" },
          "setStateInformation: blob 3" + dash + "truncated at keyLen header" },
        { "fewer blobs counted than present", container (xmlBlock, 1, three), { "EBU-DATA", "", "" },
          "setStateInformation: blobCount=1" },
        { "unknown keys and a repeated key",
          container (xmlBlock, 4, { { "ebuHistory_v2", "OLD" }, { "anchorHistory_v3", "FIRST" }, { "", "" }, { "anchorHistory_v3", "SECOND" } }),
          { "", "FIRST", "" }, "setStateInformation: parsed blob ebuHistory_v2 size=3" },
    };

    for (const auto& c : cases)
    {
        zv::log::ScopedCapture capture;
        const auto r = read (c.bytes);
        ASSERT_TRUE (r.ok) << c.what << ": " << r.bailLine;
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ (r.pendingHistory[i], blockOf (c.keptData[i])) << c.what << " " << i;
        EXPECT_TRUE (capture.contains (c.line)) << c.what << "\n  wanted: " << c.line;
    }
}

TEST (PluginState, ABlobKeyInTheLogNeverStartsALineOfItsOwn)
{
    // A damaged blob list is no refusal (the blobs before the damage are used); the key it
    // quotes comes from the state and may hold a line break and a refusal's words.
    const std::string forged = "x\nsetStateInformation: BAIL" + dash + "forged\r";
    const auto full = container (binaryXml (xmlText (currentBuild)), 2, { { "ebuHistory_v3", "EBU" }, { forged, "LONG" } });
    zv::log::ScopedCapture capture;
    // Dropping the last byte leaves 3 of the 4 bytes in the body, which makes the reader quote the
    // key.
    const auto r = read (std::vector<uint8_t> (full.begin(), full.end() - 1));
    ASSERT_TRUE (r.ok) << r.bailLine;
    EXPECT_EQ (r.pendingHistory[ebuHistoryIndex], blockOf ("EBU"));
    // Line feed and carriage return come out as the visible texts \x0a and \x0d, so the quoted key
    // stays within one line.
    EXPECT_TRUE (capture.contains ("setStateInformation: blob x\\x0asetStateInformation: BAIL" + dash + "forged\\x0d" + dash
                                   + "truncated at body need=4 have=3"));
    // rfind with position 0 only tests the start of the line, where a refusal would begin.
    for (const auto& line : capture.lines())
        EXPECT_NE (line.rfind ("setStateInformation: BAIL", 0), 0u) << line;
}

// The cut-off is inclusive: 220 keeps its histories, 219 loses them, and a missing number reads as
// 0 and loses them too. Reading succeeds in all three cases.
TEST (PluginState, BuildNumberCutoffForHistories)
{
    for (const auto& [attributes, build, kept] : { std::tuple { std::string (" pluginBuildNumber=\"219\""), 219, false },
                                                  std::tuple { std::string (" pluginBuildNumber=\"220\""), 220, true },
                                                  std::tuple { std::string (""), 0, false } })
    {
        zv::log::ScopedCapture capture;
        const auto r = read (container (binaryXml (xmlText (attributes)), 1, { { "ebuHistory_v3", "EBU" } }));
        ASSERT_TRUE (r.ok) << build;
        EXPECT_EQ (r.savedBuildNumber, build);
        EXPECT_EQ (r.historiesDiscarded, ! kept);
        EXPECT_EQ (r.pendingHistory[ebuHistoryIndex].getSize(), kept ? 3u : 0u) << build;
        // The discard line must appear exactly when histories are dropped, so both directions are
        // compared.
        EXPECT_EQ (capture.contains ("setStateInformation: savedBuild=" + std::to_string (build)
                                     + " predates history compat cutoff" + dash + "discarding old history blobs"),
                   ! kept);
        EXPECT_EQ (readSettings (*r.xml).ui.histoTargetIdx, 5); // the rest is restored either way
    }
}

// The old form has no container: the bytes begin with the binary XML block, and each history is an
// attribute of the root.
TEST (PluginState, OldFormatReadsHistoriesFromBinaryProperties)
{
    // An earlier build's state: the tree with the histories as binary properties, written as
    // the framework writes a value tree (base64 attributes).
    juce::ValueTree tree = parameterTree();
    tree.setProperty ("studioName", "Old Room", nullptr);
    // Above the cut-off, so the histories are kept in the first read.
    tree.setProperty ("pluginBuildNumber", 300, nullptr);
    // Holding a MemoryBlock makes this a binary value, which is stored in the XML under a name
    // with the prefix base64:.
    tree.setProperty ("ebuHistory_v3", juce::var (blockOf ("OLD-EBU-HISTORY")), nullptr);
    tree.setProperty ("momentaryHistory_v3", juce::var (blockOf ("M")), nullptr);
    // Right name, wrong type: a plain string is not taken as a history, and the state is still
    // read.
    tree.setProperty ("anchorHistory_v3", "not binary", nullptr);

    juce::MemoryBlock old;
    juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), old);
    const auto oldBytes = toBytes (old);
    // Checks the test's own input: without this prefix the reads below would not exercise the old
    // binary form.
    ASSERT_NE (std::string (oldBytes.begin(), oldBytes.end()).find ("base64:ebuHistory_v3"), std::string::npos);

    const auto r = read (toBytes (old));
    ASSERT_TRUE (r.ok) << r.bailLine;
    EXPECT_FALSE (r.newFormat);
    EXPECT_EQ (r.pendingHistory[ebuHistoryIndex], blockOf ("OLD-EBU-HISTORY"));
    EXPECT_EQ (r.pendingHistory[anchorHistoryIndex].getSize(), 0u);
    EXPECT_EQ (r.pendingHistory[momentaryHistoryIndex], blockOf ("M"));
    EXPECT_EQ (readSettings (*r.xml).studioName, "Old Room");

    // Without a build number the histories predate the cut-off.
    tree.removeProperty ("pluginBuildNumber", nullptr);
    juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), old);
    const auto noBuild = read (toBytes (old));
    ASSERT_TRUE (noBuild.ok);
    // The data is still in the XML, but the histories are reported as discarded and left empty.
    EXPECT_TRUE (noBuild.historiesDiscarded);
    EXPECT_EQ (noBuild.pendingHistory[ebuHistoryIndex].getSize(), 0u);
}
