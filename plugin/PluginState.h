#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The plug-in's saved state, as pure functions over bytes:
//
//   0             8   magic "ZVRN_HST"
//   8             4   version (i32, 1)
//   12            4   xmlLen (u32)
//   16       xmlLen   the parameter XML as a binary XML block ("VC2!", u32 text length, text, NUL)
//   16 + xmlLen   4   blobCount (u32)
//   20 + xmlLen       blobs: u16 keyLen, key, u64 dataLen, data
//
// All integers little-endian. States of earlier builds are a bare binary XML block; they are
// still read. The reader takes every length from the input and checks it against what is left
// before it reads, so damaged or crafted input is refused (or, for the blob list, cut short)
// and never read out of bounds. Nothing here throws; nothing here touches a processor.
namespace zv::state
{
inline constexpr char containerMagic[8] = { 'Z', 'V', 'R', 'N', '_', 'H', 'S', 'T' };
inline constexpr int32_t containerVersion = 1;
inline constexpr size_t containerHeaderSize = 16;

/** Size limits. A state is never larger than what the plug-in writes: the parameter XML (a
    few hundred bytes plus the user's studio name and target label) and three history blobs.
    A history store keeps one 32-byte record per second of the host timeline; a week of
    timeline in each of the three stores is the most a state carries, also in the old form
    whose XML holds the blobs as base64 text. Anything larger is refused before it is copied,
    parsed or decoded. */
inline constexpr size_t maxHistoryRecords = size_t { 7 } * 24 * 3600;
inline constexpr size_t maxHistoryBlobBytes = 16 + 32 * maxHistoryRecords;
inline constexpr size_t maxPlainXmlBytes = size_t { 1 } << 20;
inline constexpr size_t maxXmlBlockBytes = maxPlainXmlBytes + 3 * (64 + (maxHistoryBlobBytes * 4 + 2) / 3);
inline constexpr size_t maxStateBytes = size_t { 96 } << 20;
static_assert (containerHeaderSize + maxXmlBlockBytes <= maxStateBytes);
static_assert (containerHeaderSize + maxPlainXmlBytes + 4 + 3 * (2 + 64 + 8 + maxHistoryBlobBytes) + (2 + 64 + 8 + 46) <= maxStateBytes);

/** Build number written into every state, and the oldest build whose histories are kept. */
inline constexpr int currentBuildNumber = 65546;
inline constexpr int historyCompatCutoff = 220;

/** History blobs in the order they are written and kept: EBU short-term, dialogue anchor,
    momentary. */
enum HistoryIndex : size_t
{
    ebuHistoryIndex = 0,
    anchorHistoryIndex = 1,
    momentaryHistoryIndex = 2
};
inline constexpr std::array<const char*, 3> historyBlobKeys { "ebuHistory_v3", "anchorHistory_v3", "momentaryHistory_v3" };

using HistoryBlobs = std::array<juce::MemoryBlock, 3>;

/** The blob after the histories that holds the meter's readings when the state was taken: the
    46-byte loudness packet the publisher would have sent for them. Informational: a restore
    ignores it (as a reader of an earlier build ignores any key it does not know). */
inline constexpr const char* readingsBlobKey = "readings_v1";
inline constexpr size_t maxReadingsBlobBytes = 46;

//==============================================================================
// Root attributes

namespace Attr
{
inline constexpr const char* studioName = "studioName";
inline constexpr const char* activeView = "ui.activeView";
inline constexpr const char* histogramVisible = "ui.histogramVisible";
inline constexpr const char* histoTargetIdx = "ui.histoTargetIdx";
inline constexpr const char* histoHalfSpan = "ui.histoHalfSpan";
inline constexpr const char* histoZoneLU = "ui.histoZoneLU";
inline constexpr const char* ebuDrawMode = "ui.ebuDrawMode";
inline constexpr const char* atscDrawMode = "ui.atscDrawMode";
inline constexpr const char* momDrawMode = "ui.momDrawMode";
inline constexpr const char* histoWindowMode = "ui.histoWindowMode";
inline constexpr const char* ebuHistoMode = "ui.ebuHistoMode";
inline constexpr const char* atscHistoMode = "ui.atscHistoMode";
inline constexpr const char* pluginBuildNumber = "pluginBuildNumber";
inline constexpr const char* customTargetLUFS = "ui.customTargetLUFS";
inline constexpr const char* customTargetLabel = "ui.customTargetLabel";
} // namespace Attr

/** The dashboard settings kept in the state. The initial values are those a state without the
    attribute restores. */
struct DashboardSettings
{
    int activeView = 0;
    bool histogramVisible = false;
    int histoTargetIdx = 5;
    int histoHalfSpan = 10;
    int histoZoneLU = 2;
    int ebuDrawMode = 2;
    int atscDrawMode = 1;
    int momDrawMode = 0;
    int histoWindowMode = 3;
    int ebuHistoMode = 1;
    int atscHistoMode = 1;

    bool operator== (const DashboardSettings& o) const noexcept;
};

struct CustomTarget
{
    bool set = false;
    double lufs = 0.0;
    juce::String label;
};

/** Everything of the root element besides the parameters. */
struct SavedSettings
{
    juce::String studioName;
    DashboardSettings ui;
    CustomTarget customTarget;
};

/** Sets the settings on (a copy of) the parameter tree's root, in the order a fresh state lists
    them: studio name, the eleven dashboard settings, the build number and, only while a custom
    target is set, its level and label. */
void addSettingsToTree (juce::ValueTree& root, const SavedSettings& settings);

/** The parameter tree copy with the settings, as the XML element a state stores. */
std::unique_ptr<juce::XmlElement> createStateXml (juce::ValueTree parameterTreeCopy, const SavedSettings& settings);

/** Reads the settings of a restored root element, each with its default when absent. The
    custom target counts as set when its label is not empty or its level is a number other
    than 0; otherwise it comes back cleared. A level that is not a finite number is never
    taken (readState refuses such a state). */
SavedSettings readSettings (const juce::XmlElement& root);

/** The saved build number (0 when absent). */
int savedBuildNumber (const juce::XmlElement& root);

//==============================================================================
// Writing

/** Writes the container: magic, version, the XML as a binary XML block, the non-empty
    history blobs in key order and, when not empty, the readings blob. */
void writeState (const juce::XmlElement& xml, const HistoryBlobs& histories, juce::MemoryBlock& destData,
                 const juce::MemoryBlock& readings = {});

/** The binary XML block of an element (the same bytes juce::AudioProcessor::copyXmlToBinary
    writes). */
juce::MemoryBlock binaryXmlBlock (const juce::XmlElement& xml);

//==============================================================================
// Reading

struct NamedBlob
{
    juce::String key;
    juce::MemoryBlock data;
};

struct StateReadResult
{
    /** False when the state was refused; nothing of it may be applied then. */
    bool ok = false;

    /** The "setStateInformation: BAIL — ..." line of a refusal (empty when ok). The reader has
        already written it, with every other line of its parse, to the log sink. */
    std::string bailLine;

    bool newFormat = false;
    std::unique_ptr<juce::XmlElement> xml;

    /** Every complete blob of a new-format state, in file order (unknown keys included). */
    std::vector<NamedBlob> blobs;

    /** The history blobs to apply, by HistoryIndex: the first blob of each key (new format) or
        the binary tree property of that name (old format); all empty when the saved build
        predates the history cut-off. */
    HistoryBlobs pendingHistory;

    int savedBuildNumber = 0;
    bool historiesDiscarded = false;
};

/** Parses a state of either form. The root element must carry expectedRootTag. Besides the
    container checks, a state is refused when it is larger than maxStateBytes, when its XML is
    refused by xmlFromBinaryBlock, and when a parameter value or the custom target level is not
    a finite number. Each refusal writes a detail line and then its BAIL line. */
StateReadResult readState (const void* data, int sizeInBytes, const juce::String& expectedRootTag);

/** A binary XML block as juce::AudioProcessor::getXmlFromBinary would accept it, with the
    lengths checked: at least 9 and at most maxXmlBlockBytes bytes, the magic "VC2!", a stored
    text length of at least 1; the text is min(stored length, size - 8) bytes up to its first
    NUL. The text must pass xmlTextProblem before it is parsed; after parsing, an element with
    text content, more than maxXmlAttributes attributes, an attribute name twice or a malformed binary ("base64:")
    attribute is refused, so that turning the element into a value tree is safe. Null
    otherwise, with the reason in whyRefused when given. */
std::unique_ptr<juce::XmlElement> xmlFromBinaryBlock (const void* data, size_t sizeInBytes, std::string* whyRefused = nullptr);

/** Why a parameter tree may not be restored: a PARAM child whose value is not a finite number
    within the range of a float, as the framework reads the text ("nan" and "inf" included); empty
    when every value is. The meter and the analyzer refuse such a state. */
std::string nonFiniteParameter (const juce::XmlElement& root);

inline constexpr size_t maxXmlTags = 1024;
inline constexpr int maxXmlAttributes = 256;

/** Why an XML text may not be handed to the framework's parser, or empty when it may. The
    parser is safe only on the subset the plug-in writes: valid UTF-8; at most the one leading
    XML declaration and no other processing instruction ("<?"), on which the parser can loop
    for ever; no declarations, comments or character data ("<!"), which would let it read
    document type definitions; every "&" starting one of the entities the writer produces
    ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", or "&#" decimal ";" / "&#x" hex ";" naming a
    Unicode scalar value other than 0), because the parser reads past the end of the text on an
    unfinished one; at most maxXmlTags tags, which bounds how deeply the (recursive) parser and
    the value-tree conversion nest. */
std::string xmlTextProblem (const uint8_t* text, size_t size);
} // namespace zv::state
