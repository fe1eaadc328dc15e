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
    custom target counts as set when its label is not empty or its level is not 0 (NaN is not
    0); otherwise it comes back cleared. */
SavedSettings readSettings (const juce::XmlElement& root);

/** The saved build number (0 when absent). */
int savedBuildNumber (const juce::XmlElement& root);

//==============================================================================
// Writing

/** Writes the container: magic, version, the XML as a binary XML block, and the non-empty
    history blobs in key order. */
void writeState (const juce::XmlElement& xml, const HistoryBlobs& histories, juce::MemoryBlock& destData);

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

/** Parses a state of either form. The root element must carry expectedRootTag. */
StateReadResult readState (const void* data, int sizeInBytes, const juce::String& expectedRootTag);

/** A binary XML block as juce::AudioProcessor::getXmlFromBinary would accept it, with the
    lengths checked: at least 9 bytes, the magic "VC2!", a stored text length of at least 1;
    the text is min(stored length, size - 8) bytes up to its first NUL and must be valid UTF-8
    and parse as XML. Beyond what the framework checks, text with "<!" (declarations, comments,
    character data) or more than 1024 tags is refused, and so is an element with text content
    or a malformed binary ("base64:") attribute, so that turning the element into a value tree
    is safe. Null otherwise. */
std::unique_ptr<juce::XmlElement> xmlFromBinaryBlock (const void* data, size_t sizeInBytes);
} // namespace zv::state
