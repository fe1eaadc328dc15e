#include "plugin/PluginState.h"

#include "platform/log/LogSink.h"

#include <climits>
#include <cstring>

namespace zv::state
{
namespace
{
constexpr uint8_t binaryXmlMagic[4] = { 'V', 'C', '2', '!' };
constexpr const char* bailPrefix = "setStateInformation: BAIL \xe2\x80\x94 ";
constexpr const char* dash = " \xe2\x80\x94 ";

uint16_t getU16 (const uint8_t* p) noexcept
{
    return static_cast<uint16_t> (p[0] | (p[1] << 8));
}

uint32_t getU32 (const uint8_t* p) noexcept
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t> (p[i]) << (8 * i);
    return v;
}

uint64_t getU64 (const uint8_t* p) noexcept
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t> (p[i]) << (8 * i);
    return v;
}

void appendLE (juce::MemoryBlock& dest, uint64_t value, int bytes)
{
    uint8_t buffer[8] {};
    for (int i = 0; i < bytes; ++i)
        buffer[i] = static_cast<uint8_t> (value >> (8 * i));
    dest.append (buffer, static_cast<size_t> (bytes));
}

/** Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. */
bool isValidUtf8 (const uint8_t* p, size_t size) noexcept
{
    size_t i = 0;
    while (i < size)
    {
        const uint8_t c = p[i];
        if (c < 0x80)
        {
            ++i;
            continue;
        }

        size_t extra = 0;
        uint32_t cp = 0;
        uint32_t minimum = 0;
        if ((c & 0xe0) == 0xc0) { extra = 1; cp = c & 0x1fu; minimum = 0x80; }
        else if ((c & 0xf0) == 0xe0) { extra = 2; cp = c & 0x0fu; minimum = 0x800; }
        else if ((c & 0xf8) == 0xf0) { extra = 3; cp = c & 0x07u; minimum = 0x10000; }
        else return false;

        if (extra > size - i - 1)
            return false;

        for (size_t k = 1; k <= extra; ++k)
        {
            const uint8_t cc = p[i + k];
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3fu);
        }

        if (cp < minimum || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

/** Key bytes as text: UTF-8 when they are valid UTF-8, else one character per byte. */
juce::String keyFromBytes (const uint8_t* p, size_t size)
{
    if (size == 0)
        return {};
    if (isValidUtf8 (p, size) && std::memchr (p, 0, size) == nullptr)
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (p), static_cast<int> (size));

    juce::String key;
    key.preallocateBytes (size * 2);
    for (size_t i = 0; i < size; ++i)
        key += juce::String::charToString (static_cast<juce::juce_wchar> (p[i] == 0 ? '?' : p[i]));
    return key;
}

/** What a state's XML may look like before it is handed to the parser: no declarations,
    comments or character data sections ("<!"), which the plug-in never writes and which would
    let the parser read document type definitions; and at most maxXmlTags tags, which bounds how
    deeply the (recursive) parser and the value-tree conversion can nest. */
constexpr size_t maxXmlTags = 1024;

bool isPlainXmlText (const uint8_t* text, size_t size) noexcept
{
    size_t tags = 0;
    for (size_t i = 0; i < size; ++i)
    {
        if (text[i] != '<')
            continue;
        if (i + 1 < size && text[i + 1] == '!')
            return false;
        if (++tags > maxXmlTags)
            return false;
    }
    return true;
}

bool isBase64Character (juce::juce_wchar c) noexcept
{
    return c == '.' || c == '+' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

/** A binary attribute ("base64:" name) holds the byte count, a dot and exactly the characters
    that count needs. Anything else would have the value-tree conversion size its buffer from a
    number in the file, so it is refused. */
bool isWellFormedBinaryValue (const juce::String& value) noexcept
{
    const int dot = value.indexOfChar ('.');
    if (dot < 1 || dot > 10)
        return false;

    uint64_t byteCount = 0;
    for (int i = 0; i < dot; ++i)
    {
        const auto c = value[i];
        if (c < '0' || c > '9')
            return false;
        byteCount = byteCount * 10 + static_cast<uint64_t> (c - '0');
    }
    if (byteCount > static_cast<uint64_t> (INT_MAX))
        return false;

    uint64_t characters = 0;
    for (auto p = value.getCharPointer() + dot + 1; ! p.isEmpty(); ++p)
    {
        if (! isBase64Character (*p))
            return false;
        ++characters;
    }
    return characters == (byteCount * 8 + 5) / 6;
}

/** Whether an element converts to a value tree without surprises: no text content (a value
    tree has nothing to hold it) and only well-formed binary attributes. */
bool isValueTreeXml (const juce::XmlElement& element)
{
    if (element.isTextElement())
        return false;

    for (int i = 0; i < element.getNumAttributes(); ++i)
        if (element.getAttributeName (i).startsWith ("base64:") && ! isWellFormedBinaryValue (element.getAttributeValue (i)))
            return false;

    for (const auto* child : element.getChildIterator())
        if (! isValueTreeXml (*child))
            return false;
    return true;
}

void writeLine (const std::string& line)
{
    ZV_LOG (line);
}

StateReadResult refuse (StateReadResult result, const std::string& reason)
{
    result.ok = false;
    result.bailLine = bailPrefix + reason;
    result.xml.reset();
    result.blobs.clear();
    for (auto& b : result.pendingHistory)
        b.reset();
    writeLine (result.bailLine);
    return result;
}

/** Parses the blob list that starts at `pos`; keeps every complete blob before any damage. */
void readBlobs (const uint8_t* bytes, size_t size, size_t pos, std::vector<NamedBlob>& blobs)
{
    const uint32_t blobCount = getU32 (bytes + pos);
    pos += 4;
    ZV_LOG ("setStateInformation: blobCount=" + std::to_string (blobCount));

    // Every blob needs at least 10 bytes, so a huge count runs into the end long before the
    // loop would; nothing is reserved from the count.
    for (uint32_t i = 0; i < blobCount; ++i)
    {
        size_t remaining = size - pos;
        if (remaining < 2)
        {
            ZV_LOG ("setStateInformation: blob " + std::to_string (i) + dash + "truncated at keyLen header");
            return;
        }
        const size_t keyLen = getU16 (bytes + pos);
        pos += 2;
        remaining -= 2;

        if (remaining < keyLen)
        {
            ZV_LOG ("setStateInformation: blob " + std::to_string (i) + dash + "truncated at key body");
            return;
        }
        const auto key = keyFromBytes (bytes + pos, keyLen);
        pos += keyLen;
        remaining -= keyLen;

        if (remaining < 8)
        {
            ZV_LOG ("setStateInformation: blob " + key.toStdString() + dash + "truncated at dataLen");
            return;
        }
        const uint64_t dataLen = getU64 (bytes + pos);
        pos += 8;
        remaining -= 8;

        if (dataLen > remaining)
        {
            ZV_LOG ("setStateInformation: blob " + key.toStdString() + dash + "truncated at body need="
                    + std::to_string (dataLen) + " have=" + std::to_string (remaining));
            return;
        }

        const auto length = static_cast<size_t> (dataLen);
        blobs.push_back ({ key, juce::MemoryBlock (bytes + pos, length) });
        pos += length;
        ZV_LOG ("setStateInformation: parsed blob " + key.toStdString() + " size=" + std::to_string (dataLen));
    }
}
} // namespace

//==============================================================================
bool DashboardSettings::operator== (const DashboardSettings& o) const noexcept
{
    return activeView == o.activeView && histogramVisible == o.histogramVisible && histoTargetIdx == o.histoTargetIdx
        && histoHalfSpan == o.histoHalfSpan && histoZoneLU == o.histoZoneLU && ebuDrawMode == o.ebuDrawMode
        && atscDrawMode == o.atscDrawMode && momDrawMode == o.momDrawMode && histoWindowMode == o.histoWindowMode
        && ebuHistoMode == o.ebuHistoMode && atscHistoMode == o.atscHistoMode;
}

void addSettingsToTree (juce::ValueTree& root, const SavedSettings& s)
{
    root.setProperty (Attr::studioName, s.studioName, nullptr);
    root.setProperty (Attr::activeView, s.ui.activeView, nullptr);
    root.setProperty (Attr::histogramVisible, s.ui.histogramVisible, nullptr);
    root.setProperty (Attr::histoTargetIdx, s.ui.histoTargetIdx, nullptr);
    root.setProperty (Attr::histoHalfSpan, s.ui.histoHalfSpan, nullptr);
    root.setProperty (Attr::histoZoneLU, s.ui.histoZoneLU, nullptr);
    root.setProperty (Attr::ebuDrawMode, s.ui.ebuDrawMode, nullptr);
    root.setProperty (Attr::atscDrawMode, s.ui.atscDrawMode, nullptr);
    root.setProperty (Attr::momDrawMode, s.ui.momDrawMode, nullptr);
    root.setProperty (Attr::histoWindowMode, s.ui.histoWindowMode, nullptr);
    root.setProperty (Attr::ebuHistoMode, s.ui.ebuHistoMode, nullptr);
    root.setProperty (Attr::atscHistoMode, s.ui.atscHistoMode, nullptr);
    root.setProperty (Attr::pluginBuildNumber, currentBuildNumber, nullptr);

    if (s.customTarget.set)
    {
        root.setProperty (Attr::customTargetLUFS, s.customTarget.lufs, nullptr);
        root.setProperty (Attr::customTargetLabel, s.customTarget.label, nullptr);
    }
}

std::unique_ptr<juce::XmlElement> createStateXml (juce::ValueTree parameterTreeCopy, const SavedSettings& settings)
{
    addSettingsToTree (parameterTreeCopy, settings);
    return parameterTreeCopy.createXml();
}

SavedSettings readSettings (const juce::XmlElement& root)
{
    SavedSettings s;
    const DashboardSettings defaults;

    s.studioName = root.getStringAttribute (Attr::studioName);
    s.ui.activeView = root.getIntAttribute (Attr::activeView, defaults.activeView);
    s.ui.histogramVisible = root.getBoolAttribute (Attr::histogramVisible, defaults.histogramVisible);
    s.ui.histoTargetIdx = root.getIntAttribute (Attr::histoTargetIdx, defaults.histoTargetIdx);
    s.ui.histoHalfSpan = root.getIntAttribute (Attr::histoHalfSpan, defaults.histoHalfSpan);
    s.ui.histoZoneLU = root.getIntAttribute (Attr::histoZoneLU, defaults.histoZoneLU);
    s.ui.ebuDrawMode = root.getIntAttribute (Attr::ebuDrawMode, defaults.ebuDrawMode);
    s.ui.atscDrawMode = root.getIntAttribute (Attr::atscDrawMode, defaults.atscDrawMode);
    s.ui.momDrawMode = root.getIntAttribute (Attr::momDrawMode, defaults.momDrawMode);
    s.ui.histoWindowMode = root.getIntAttribute (Attr::histoWindowMode, defaults.histoWindowMode);
    s.ui.ebuHistoMode = root.getIntAttribute (Attr::ebuHistoMode, defaults.ebuHistoMode);
    s.ui.atscHistoMode = root.getIntAttribute (Attr::atscHistoMode, defaults.atscHistoMode);

    const double lufs = root.getDoubleAttribute (Attr::customTargetLUFS, 0.0);
    const auto label = root.getStringAttribute (Attr::customTargetLabel);
    if (label.isNotEmpty() || ! (lufs == 0.0))
        s.customTarget = { true, lufs, label };
    else
        s.customTarget = {};
    return s;
}

int savedBuildNumber (const juce::XmlElement& root)
{
    return root.getIntAttribute (Attr::pluginBuildNumber, 0);
}

//==============================================================================
juce::MemoryBlock binaryXmlBlock (const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    {
        juce::MemoryOutputStream out (block, false);
        out.write (binaryXmlMagic, sizeof binaryXmlMagic);
        out.writeInt (0);
        xml.writeTo (out, juce::XmlElement::TextFormat().singleLine());
        out.writeByte (0);
    }

    // Text length: everything after the 8-byte header except the closing NUL.
    const auto textLength = static_cast<uint32_t> (block.getSize() - 9);
    auto* p = static_cast<uint8_t*> (block.getData());
    for (int i = 0; i < 4; ++i)
        p[4 + i] = static_cast<uint8_t> (textLength >> (8 * i));
    return block;
}

void writeState (const juce::XmlElement& xml, const HistoryBlobs& histories, juce::MemoryBlock& destData)
{
    destData.reset();

    const auto xmlBlock = binaryXmlBlock (xml);

    destData.append (containerMagic, sizeof containerMagic);
    appendLE (destData, static_cast<uint32_t> (containerVersion), 4);
    appendLE (destData, static_cast<uint32_t> (xmlBlock.getSize()), 4);
    destData.append (xmlBlock.getData(), xmlBlock.getSize());

    uint32_t blobCount = 0;
    for (const auto& h : histories)
        if (h.getSize() > 0)
            ++blobCount;
    appendLE (destData, blobCount, 4);

    for (size_t i = 0; i < histories.size(); ++i)
    {
        const auto& data = histories[i];
        if (data.getSize() == 0)
            continue;

        const auto keyLen = std::strlen (historyBlobKeys[i]);
        appendLE (destData, keyLen, 2);
        destData.append (historyBlobKeys[i], keyLen);
        appendLE (destData, data.getSize(), 8);
        destData.append (data.getData(), data.getSize());
    }
}

//==============================================================================
std::unique_ptr<juce::XmlElement> xmlFromBinaryBlock (const void* data, size_t sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 9 || sizeInBytes - 8 > static_cast<size_t> (INT_MAX))
        return {};

    const auto* bytes = static_cast<const uint8_t*> (data);
    if (std::memcmp (bytes, binaryXmlMagic, sizeof binaryXmlMagic) != 0)
        return {};

    const size_t storedLength = getU32 (bytes + 4);
    if (storedLength < 1)
        return {};

    size_t textLength = std::min (storedLength, sizeInBytes - 8);
    const auto* text = bytes + 8;
    if (const auto* nul = static_cast<const uint8_t*> (std::memchr (text, 0, textLength)))
        textLength = static_cast<size_t> (nul - text);

    if (textLength == 0 || ! isValidUtf8 (text, textLength) || ! isPlainXmlText (text, textLength))
        return {};

    auto xml = juce::parseXML (juce::String::fromUTF8 (reinterpret_cast<const char*> (text), static_cast<int> (textLength)));
    if (xml == nullptr || ! isValueTreeXml (*xml))
        return {};
    return xml;
}

StateReadResult readState (const void* data, int sizeInBytes, const juce::String& expectedRootTag)
{
    StateReadResult result;

    if (data == nullptr || sizeInBytes < 1)
        return refuse (std::move (result), "null/empty data");

    const auto* bytes = static_cast<const uint8_t*> (data);
    const auto size = static_cast<size_t> (sizeInBytes);

    result.newFormat = size >= containerHeaderSize && std::memcmp (bytes, containerMagic, sizeof containerMagic) == 0;
    ZV_LOG (std::string ("setStateInformation: newFormat=") + (result.newFormat ? "1" : "0"));

    const uint8_t* xmlBlock = bytes;
    size_t xmlBlockSize = size;

    if (result.newFormat)
    {
        const uint32_t version = getU32 (bytes + 8);
        const uint32_t xmlLen = getU32 (bytes + 12);
        ZV_LOG ("setStateInformation: version=" + std::to_string (version) + " xmlLen=" + std::to_string (xmlLen));

        if (version != static_cast<uint32_t> (containerVersion))
            return refuse (std::move (result), "unknown version");

        // Compare against what is left rather than adding to the offset.
        const size_t have = size - containerHeaderSize;
        if (xmlLen > have)
            return refuse (std::move (result), "xmlLen overflows buffer (offset=16 need=" + std::to_string (xmlLen)
                                                    + " have=" + std::to_string (have) + ")");

        if (have - xmlLen >= 4)
            readBlobs (bytes, size, containerHeaderSize + xmlLen, result.blobs);

        xmlBlock = bytes + containerHeaderSize;
        xmlBlockSize = xmlLen;
    }

    result.xml = xmlFromBinaryBlock (xmlBlock, xmlBlockSize);
    if (result.xml == nullptr)
        return refuse (std::move (result), "getXmlFromBinary returned null");

    if (! result.xml->hasTagName (expectedRootTag))
        return refuse (std::move (result), "XML tag mismatch, got '" + result.xml->getTagName().toStdString()
                                                + "' expected '" + expectedRootTag.toStdString() + "'");

    if (result.newFormat)
    {
        for (size_t i = 0; i < historyBlobKeys.size(); ++i)
        {
            for (const auto& blob : result.blobs)
            {
                if (blob.key == historyBlobKeys[i])
                {
                    result.pendingHistory[i] = blob.data;
                    break;
                }
            }
        }
    }
    else
    {
        // Earlier builds kept the histories as binary properties of the tree (base64 in the XML).
        const auto tree = juce::ValueTree::fromXml (*result.xml);
        for (size_t i = 0; i < historyBlobKeys.size(); ++i)
            if (const auto* block = tree.getProperty (historyBlobKeys[i]).getBinaryData())
                result.pendingHistory[i] = *block;
    }

    result.savedBuildNumber = savedBuildNumber (*result.xml);
    if (result.savedBuildNumber < historyCompatCutoff)
    {
        ZV_LOG ("setStateInformation: savedBuild=" + std::to_string (result.savedBuildNumber)
                + " predates history compat cutoff" + dash + "discarding old history blobs");
        for (auto& b : result.pendingHistory)
            b.reset();
        result.historiesDiscarded = true;
    }

    result.ok = true;
    return result;
}
} // namespace zv::state
