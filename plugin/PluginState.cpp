/*
 * Converts the saved state between memory and bytes. When saving, createStateXml puts the settings
 * on the parameter tree and makes XML of it, and writeState packs that XML with the histories.
 * When restoring, readState tells the container from a bare XML block, collects the blobs, has
 * xmlFromBinaryBlock check and parse the XML, and then picks the history blobs to apply;
 * readSettings takes the settings from the resulting element. The order of checks matters: the raw
 * text is scanned before the parser sees it, and the parsed element is checked before a value tree
 * is made from it. Nothing is kept between calls, so a result travels wholly in StateReadResult.
 */
#include "plugin/PluginState.h"
#include "link/Utf8.h"

#include "platform/log/LogSink.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

namespace zv::state
{
namespace
{
// Four characters without a terminating NUL, so sizeof is exactly the number of bytes to write and
// to compare.
constexpr uint8_t binaryXmlMagic[4] = { 'V', 'C', '2', '!' };
// The dash is spelled as its UTF-8 bytes. The blank after \x94 also ends the escape: a hex digit
// in that place would be read as part of it.
constexpr const char* bailPrefix = "setStateInformation: BAIL \xe2\x80\x94 ";
constexpr const char* dash = " \xe2\x80\x94 ";

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter. The
// caller must have checked that two bytes are there.
uint16_t getU16 (const uint8_t* p) noexcept
{
    return static_cast<uint16_t> (p[0] | (p[1] << 8));
}

uint32_t getU32 (const uint8_t* p) noexcept
{
    uint32_t v = 0;
    // Each byte is widened to unsigned before the shift; shifted as an int, a top byte of 0x80 or
    // more would run into the sign bit.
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

// Appends the lowest `bytes` bytes of value, least significant first, and drops the rest. The
// buffer holds eight, so `bytes` must not exceed 8. For example, value 300 with 2 bytes gives 2c
// 01.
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
    return zv::link::isWellFormedUtf8 (p, size);
}

/** Key bytes as text: UTF-8 when they are valid UTF-8, else one character per byte. */
juce::String keyFromBytes (const uint8_t* p, size_t size)
{
    if (size == 0)
        return {};
    // A key holding a NUL takes the path below even when it is valid UTF-8, because a string would
    // end at that NUL and the key could then match a shorter, known one.
    if (isValidUtf8 (p, size) && std::memchr (p, 0, size) == nullptr)
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (p), static_cast<int> (size));

    juce::String key;
    // Room for two bytes per character, which is what the values 0x80 to 0xff take in UTF-8.
    key.preallocateBytes (size * 2);
    for (size_t i = 0; i < size; ++i)
        key += juce::String::charToString (static_cast<juce::juce_wchar> (p[i] == 0 ? '?' : p[i]));
    return key;
}

/** A blob key as the log shows it: control characters as \xNN, so that a key read from a
    state can never begin a line of its own in the log. */
std::string printableKey (const juce::String& key)
{
    std::string out;
    for (const char c : key.toStdString())
    {
        // Without the cast, a plain char may be negative for UTF-8 bytes of 0x80 and above; those
        // would then not be compared as the byte values they are. As unsigned they pass through
        // unchanged.
        const auto u = static_cast<unsigned char> (c);
        if (u < 0x20 || u == 0x7f)
        {
            // An escape is four characters and a NUL, since u is at most 0xff and prints as two
            // hex digits.
            char escape[8];
            std::snprintf (escape, sizeof escape, "\\x%02x", u);
            out += escape;
        }
        else
            out += c;
    }
    return out;
}

bool isDigit (uint8_t c) noexcept { return c >= '0' && c <= '9'; }

int hexValue (uint8_t c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs at <= size: the subtraction is unsigned and would wrap to a huge length otherwise. Testing
// the length first keeps memcmp inside the text.
bool startsWith (const uint8_t* text, size_t size, size_t at, const char* word) noexcept
{
    const auto length = std::strlen (word);
    return size - at >= length && std::memcmp (text + at, word, length) == 0;
}

/** Length of the entity at text[at] (which is '&'), or 0 when it is not one the writer
    produces. */
size_t entityLength (const uint8_t* text, size_t size, size_t at) noexcept
{
    for (const char* named : { "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" })
        if (startsWith (text, size, at, named))
            return std::strlen (named);

    if (! startsWith (text, size, at, "&#"))
        return 0;

    // Numeric form. For "&#x41;" at offset 0, i moves to 3 past the x, the digits 4 and 1 bring it
    // to 5, the semicolon is found there and the result is 6.
    size_t i = at + 2;
    const bool hex = i < size && (text[i] == 'x' || text[i] == 'X');
    if (hex)
        ++i;

    const size_t firstDigit = i;
    uint32_t code = 0;
    // Eight digits at most keep code from overflowing 32 bits: the largest values are 99999999 in
    // decimal and ffffffff in hex. A ninth digit is then found where the semicolon must be, so the
    // entity is refused, leading zeros or not.
    while (i < size && i - firstDigit < 8)
    {
        const int digit = hex ? hexValue (text[i]) : (isDigit (text[i]) ? text[i] - '0' : -1);
        if (digit < 0)
            break;
        code = code * (hex ? 16u : 10u) + static_cast<uint32_t> (digit);
        ++i;
    }

    // Refuses an entity without digits, one cut off by the end of the text and one closed by
    // anything but a semicolon. The range test before text[i] keeps the read inside the text.
    if (i == firstDigit || i >= size || text[i] != ';')
        return 0;
    if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return i + 1 - at;
}

std::string at (const char* what, size_t offset)
{
    return std::string (what) + " at offset " + std::to_string (offset);
}

bool isValueTreeXml (const juce::XmlElement& element, std::string& why);

bool isBase64Character (juce::juce_wchar c) noexcept
{
    return c == '.' || c == '+' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

/** A binary attribute ("base64:" name) holds the byte count, a dot and exactly the characters
    that count needs, and the count is no more than a history blob can hold. Anything else would
    have the value-tree conversion size its buffer from a number in the file, so it is refused. */
bool isWellFormedBinaryValue (const juce::String& value) noexcept
{
    const int dot = value.indexOfChar ('.');
    // At least one digit, and at most ten, so the count below stays far within 64 bits. A missing
    // dot gives -1 and is refused here too.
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
    if (byteCount > maxHistoryBlobBytes)
        return false;

    uint64_t characters = 0;
    // Starts behind the dot and runs to the end of the string, so one stray character anywhere in
    // the data refuses the value.
    for (auto p = value.getCharPointer() + dot + 1; ! p.isEmpty(); ++p)
    {
        if (! isBase64Character (*p))
            return false;
        ++characters;
    }
    // Six bits per character, rounded up: 4 bytes are 32 bits, (32 + 5) / 6 = 6 characters. A
    // count of 0 needs no characters, so "0." passes.
    return characters == (byteCount * 8 + 5) / 6;
}

/** Whether an element converts to a value tree without surprises: no text content (a value
    tree has nothing to hold it), a bounded number of attributes, each name once, and only
    well-formed binary attributes. */
bool isValueTreeXml (const juce::XmlElement& element, std::string& why)
{
    // Recurses into the children and stops at the first problem, leaving its reason in why. The
    // depth is bounded only because xmlFromBinaryBlock runs xmlTextProblem first, which limits the
    // number of tags.
    if (element.isTextElement())
    {
        why = "text content in the XML";
        return false;
    }

    const int attributes = element.getNumAttributes();
    if (attributes > maxXmlAttributes)
    {
        why = "more than " + std::to_string (maxXmlAttributes) + " attributes on <" + element.getTagName().toStdString() + ">";
        return false;
    }

    // A name twice would read differently as XML (first wins) and as a value tree (last wins).
    std::set<juce::String> names;
    for (int i = 0; i < attributes; ++i)
    {
        const auto name = element.getAttributeName (i);
        if (! names.insert (name).second)
        {
            why = "attribute " + name.toStdString() + " twice on <" + element.getTagName().toStdString() + ">";
            return false;
        }
        if (name.startsWith ("base64:") && ! isWellFormedBinaryValue (element.getAttributeValue (i)))
        {
            why = "malformed or oversized binary attribute " + name.toStdString();
            return false;
        }
    }

    for (const auto* child : element.getChildIterator())
        if (! isValueTreeXml (*child, why))
            return false;
    return true;
}

/** A number attribute as the framework reads it (leading characters, "nan" and "inf" included). */
bool isFiniteNumber (const juce::String& text) noexcept
{
    return std::isfinite (text.getDoubleValue());
}

/** The values that go into the parameters and the custom target must be finite numbers (a
    parameter value also within the range of a float); empty when they are. */
std::string nonFiniteValue (const juce::XmlElement& root)
{
    if (auto bad = nonFiniteParameter (root); ! bad.empty())
        return bad;

    // The level is tested only when the attribute is present; a state without a custom target has
    // none and passes.
    if (root.hasAttribute (Attr::customTargetLUFS) && ! isFiniteNumber (root.getStringAttribute (Attr::customTargetLUFS)))
        return std::string (Attr::customTargetLUFS) + " is '" + root.getStringAttribute (Attr::customTargetLUFS).toStdString()
             + "', not a finite number";
    return {};
}

/** An integer attribute read as the framework's getIntAttribute reads it (leading blanks, sign,
    digits, wrapping modulo 2^32), without its signed overflow on the most negative value. */
int intAttribute (const juce::XmlElement& element, const char* name, int defaultValue)
{
    if (! element.hasAttribute (name))
        return defaultValue;

    // Text without digits gives 0 here, not defaultValue, which stands only for a missing
    // attribute. Anything after the digits is ignored, so "12abc" reads as 12.
    auto p = element.getStringAttribute (name).getCharPointer();
    p.incrementToEndOfWhitespace();
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }

    // Unsigned arithmetic wraps by definition where int would overflow: "4294967301" comes out as
    // 5.
    uint32_t magnitude = 0;
    while (p.isDigit())
        magnitude = magnitude * 10u + static_cast<uint32_t> (p.getAndAdvance() - '0');
    // Negates modulo 2^32: "-5" becomes 4294967291, whose bits copied into an int are -5. The most
    // negative value, 2147483648 as a magnitude, maps to itself and needs no special case.
    if (negative)
        magnitude = 0u - magnitude;
    int value = 0;
    std::memcpy (&value, &magnitude, sizeof value);
    return value;
}

void writeLine (const std::string& line)
{
    ZV_LOG (line);
}

/** Refuses a state: writes the detail line (when there is one) and the BAIL line. The result
    is taken by reference so that no argument of a call can see it moved from. */
StateReadResult refuse (StateReadResult& result, const std::string& reason, const std::string& detail = {})
{
    // The detail goes out first, so that the BAIL line is the last one logged for a refused state.
    if (! detail.empty())
        writeLine ("setStateInformation: refused \xe2\x80\x94 " + detail);
    result.ok = false;
    result.bailLine = bailPrefix + reason;
    // Drops what was read before the refusal. Blobs are collected before the XML is checked, so
    // they may already be filled when the XML turns out to be bad.
    result.xml.reset();
    result.blobs.clear();
    for (auto& b : result.pendingHistory)
        b.reset();
    writeLine (result.bailLine);
    return std::move (result);
}

/** Parses the blob list that starts at `pos`; keeps every complete blob before any damage. */
void readBlobs (const uint8_t* bytes, size_t size, size_t pos, std::vector<NamedBlob>& blobs)
{
    // The caller must have made sure that four bytes are left at pos; from here on each length is
    // compared with what remains before pos moves over it.
    const uint32_t blobCount = getU32 (bytes + pos);
    pos += 4;
    ZV_LOG ("setStateInformation: blobCount=" + std::to_string (blobCount));

    // Every blob needs at least 10 bytes, so a huge count runs into the end long before the
    // loop would; nothing is reserved from the count.
    for (uint32_t i = 0; i < blobCount; ++i)
    {
        // pos never passes size, as every advance below has been checked, so this cannot wrap.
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
            ZV_LOG ("setStateInformation: blob " + printableKey (key) + dash + "truncated at dataLen");
            return;
        }
        const uint64_t dataLen = getU64 (bytes + pos);
        pos += 8;
        remaining -= 8;

        // Compared as 64-bit values before the narrowing below, so a length beyond size_t cannot
        // be cut down to one that seems to fit.
        if (dataLen > remaining)
        {
            ZV_LOG ("setStateInformation: blob " + printableKey (key) + dash + "truncated at body need="
                    + std::to_string (dataLen) + " have=" + std::to_string (remaining));
            return;
        }

        const auto length = static_cast<size_t> (dataLen);
        // Blobs are stored as they come, with unknown and repeated keys. readState decides which
        // of them count.
        blobs.push_back ({ key, juce::MemoryBlock (bytes + pos, length) });
        pos += length;
        ZV_LOG ("setStateInformation: parsed blob " + printableKey (key) + " size=" + std::to_string (dataLen));
    }
}
} // namespace

//==============================================================================
std::string nonFiniteParameter (const juce::XmlElement& root)
{
    for (const auto* child : root.getChildIterator())
    {
        // Looks at direct children only; a PARAM without a value attribute has nothing to check
        // and is passed over.
        if (! child->hasTagName ("PARAM") || ! child->hasAttribute ("value"))
            continue;
        const auto text = child->getStringAttribute ("value");
        const double v = text.getDoubleValue();
        // Finite as a double is not enough: "1e39" is, but lies above the largest float, about
        // 3.4e38, and could not be held by a float parameter.
        if (! std::isfinite (v) || std::abs (v) > static_cast<double> (std::numeric_limits<float>::max()))
            return "parameter " + child->getStringAttribute ("id").toStdString() + " has the value '" + text.toStdString()
                 + "', not a finite number";
    }
    return {};
}

// Compares field by field, so a new setting must be added here as well as in addSettingsToTree and
// readSettings; otherwise a change to it goes unnoticed by this comparison.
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
    // Written from the constant, not from the settings: a state loaded from an older build is
    // stamped with the current number when it is saved again.
    root.setProperty (Attr::pluginBuildNumber, currentBuildNumber, nullptr);

    if (s.customTarget.set)
    {
        root.setProperty (Attr::customTargetLUFS, s.customTarget.lufs, nullptr);
        root.setProperty (Attr::customTargetLabel, s.customTarget.label, nullptr);
    }
}

std::unique_ptr<juce::XmlElement> createStateXml (juce::ValueTree parameterTreeCopy, const SavedSettings& settings)
{
    // A ValueTree is a handle to shared data, so passing it by value does not copy the tree. The
    // caller has to hand over a real copy, or these properties end up on the live parameter tree.
    addSettingsToTree (parameterTreeCopy, settings);
    return parameterTreeCopy.createXml();
}

SavedSettings readSettings (const juce::XmlElement& root)
{
    SavedSettings s;
    // The defaults come from the struct's own initial values, so they are written down in one
    // place only.
    const DashboardSettings defaults;

    s.studioName = root.getStringAttribute (Attr::studioName);
    s.ui.activeView = intAttribute (root, Attr::activeView, defaults.activeView);
    s.ui.histogramVisible = root.getBoolAttribute (Attr::histogramVisible, defaults.histogramVisible);
    s.ui.histoTargetIdx = intAttribute (root, Attr::histoTargetIdx, defaults.histoTargetIdx);
    s.ui.histoHalfSpan = intAttribute (root, Attr::histoHalfSpan, defaults.histoHalfSpan);
    s.ui.histoZoneLU = intAttribute (root, Attr::histoZoneLU, defaults.histoZoneLU);
    s.ui.ebuDrawMode = intAttribute (root, Attr::ebuDrawMode, defaults.ebuDrawMode);
    s.ui.atscDrawMode = intAttribute (root, Attr::atscDrawMode, defaults.atscDrawMode);
    s.ui.momDrawMode = intAttribute (root, Attr::momDrawMode, defaults.momDrawMode);
    s.ui.histoWindowMode = intAttribute (root, Attr::histoWindowMode, defaults.histoWindowMode);
    s.ui.ebuHistoMode = intAttribute (root, Attr::ebuHistoMode, defaults.ebuHistoMode);
    s.ui.atscHistoMode = intAttribute (root, Attr::atscHistoMode, defaults.atscHistoMode);

    const double lufs = root.getDoubleAttribute (Attr::customTargetLUFS, 0.0);
    const auto label = root.getStringAttribute (Attr::customTargetLabel);
    // With a level such as "nan", a label still makes the target set, but at level 0; without a
    // label the target is cleared. With a finite level, -14 and no label counts as set.
    if (! std::isfinite (lufs))
        s.customTarget = label.isNotEmpty() ? CustomTarget { true, 0.0, label } : CustomTarget {};
    else if (label.isNotEmpty() || lufs != 0.0)
        s.customTarget = { true, lufs, label };
    else
        s.customTarget = {};
    return s;
}

int savedBuildNumber (const juce::XmlElement& root)
{
    // The 0 for a missing number lies below historyCompatCutoff, so readState drops the histories
    // of a state that carries none.
    return intAttribute (root, Attr::pluginBuildNumber, 0);
}

//==============================================================================
juce::MemoryBlock binaryXmlBlock (const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    {
        // The stream lives in its own scope because its destructor trims the block to the bytes
        // written; the size taken below is right only after that.
        juce::MemoryOutputStream out (block, false);
        out.write (binaryXmlMagic, sizeof binaryXmlMagic);
        // Placeholder for the text length, which is known only once the XML has been written and
        // is patched in below.
        out.writeInt (0);
        xml.writeTo (out, juce::XmlElement::TextFormat().singleLine());
        out.writeByte (0);
    }

    // Text length: everything after the 8-byte header except the closing NUL.
    const auto textLength = static_cast<uint32_t> (block.getSize() - 9);
    auto* p = static_cast<uint8_t*> (block.getData());
    // With 100 bytes of text the block is 109 bytes long: 4 magic, 4 length, 100 text, 1 NUL. So
    // 100 is stored, as 64 00 00 00.
    for (int i = 0; i < 4; ++i)
        p[4 + i] = static_cast<uint8_t> (textLength >> (8 * i));
    return block;
}

void writeState (const juce::XmlElement& xml, const HistoryBlobs& histories, juce::MemoryBlock& destData,
                 const juce::MemoryBlock& readings)
{
    destData.reset();

    // Built before anything is appended that depends on it, as its size precedes it in the
    // container.
    const auto xmlBlock = binaryXmlBlock (xml);

    destData.append (containerMagic, sizeof containerMagic);
    appendLE (destData, static_cast<uint32_t> (containerVersion), 4);
    appendLE (destData, static_cast<uint32_t> (xmlBlock.getSize()), 4);
    destData.append (xmlBlock.getData(), xmlBlock.getSize());

    // The count goes in front of the blobs, so the tests here must be the same as those that
    // decide below what is appended. A mismatch would make the reader report a truncated list or
    // miss the last blob.
    uint32_t blobCount = readings.getSize() > 0 ? 1 : 0;
    for (const auto& h : histories)
        if (h.getSize() > 0)
            ++blobCount;
    appendLE (destData, blobCount, 4);

    // Lays out a blob the way readBlobs takes it apart. The key is written without a NUL, as its
    // length stands before it.
    const auto appendBlob = [&destData] (const char* key, const juce::MemoryBlock& data) {
        const auto keyLen = std::strlen (key);
        appendLE (destData, keyLen, 2);
        destData.append (key, keyLen);
        appendLE (destData, data.getSize(), 8);
        destData.append (data.getData(), data.getSize());
    };
    for (size_t i = 0; i < histories.size(); ++i)
        if (histories[i].getSize() > 0)
            appendBlob (historyBlobKeys[i], histories[i]);
    if (readings.getSize() > 0)
        appendBlob (readingsBlobKey, readings);
}

//==============================================================================
std::string xmlTextProblem (const uint8_t* text, size_t size)
{
    if (! isValidUtf8 (text, size))
        return "the XML text is not valid UTF-8";
    if (std::memchr (text, 0, size) != nullptr)
        return "the XML text holds a NUL byte";

    // The one declaration the writer puts first, as the parser recognises it.
    size_t i = 0;
    while (i < size && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    if (startsWith (text, size, i, "<?xml"))
    {
        size_t end = i + 5;
        // Stops at "?>" or one byte short of the end. A '<' or '&' inside refuses the text, so the
        // declaration cannot swallow markup that the scan below would otherwise have checked.
        while (end + 1 < size && ! (text[end] == '?' && text[end + 1] == '>'))
        {
            if (text[end] == '<' || text[end] == '&')
                return at ("a malformed XML declaration", i);
            ++end;
        }
        if (end + 1 >= size)
            return at ("an unterminated XML declaration", i);
        // Resumes right behind "?>". Any further "<?" then meets the general rule below, so a
        // second declaration is refused.
        i = end + 2;
    }

    size_t tags = 0;
    // The scan takes no notice of quotes: a raw '<' inside an attribute value is treated like one
    // that opens a tag.
    for (; i < size; ++i)
    {
        if (text[i] == '&')
        {
            const auto length = entityLength (text, size, i);
            if (length == 0)
                return at ("an unknown or unfinished entity", i);
            // Leaves i on the semicolon, and the loop's increment steps past it: "&amp;" is 5
            // long, so i moves by 4 and then by 1.
            i += length - 1;
            continue;
        }

        if (text[i] != '<')
            continue;
        if (i + 1 < size && text[i + 1] == '?')
            return at ("a processing instruction", i);
        if (i + 1 < size && text[i + 1] == '!')
            return at ("a declaration, comment or CDATA section", i);
        // Opening and closing tags both count, so <a></a> makes two and <a/> one.
        if (++tags > maxXmlTags)
            return "more than " + std::to_string (maxXmlTags) + " tags";
    }
    return {};
}

std::unique_ptr<juce::XmlElement> xmlFromBinaryBlock (const void* data, size_t sizeInBytes, std::string* whyRefused)
{
    std::string why;
    // The checks sit in a lambda so that each can simply return; the reason is then handed out in
    // one place. On success why is empty, and whyRefused is overwritten with that.
    auto xml = [&]() -> std::unique_ptr<juce::XmlElement>
    {
        if (data == nullptr || sizeInBytes < 9)
        {
            why = "the XML block is shorter than its header";
            return {};
        }
        // This limit also keeps the length within an int for the conversion to a string further
        // down.
        if (sizeInBytes > maxXmlBlockBytes)
        {
            why = "the XML block has " + std::to_string (sizeInBytes) + " bytes, more than the "
                + std::to_string (maxXmlBlockBytes) + " a state can hold";
            return {};
        }

        const auto* bytes = static_cast<const uint8_t*> (data);
        if (std::memcmp (bytes, binaryXmlMagic, sizeof binaryXmlMagic) != 0)
        {
            why = "the XML block does not start with VC2!";
            return {};
        }

        const size_t storedLength = getU32 (bytes + 4);
        // The size is at least 9 here, so the subtraction leaves 1 or more. A stored length larger
        // than the block is cut down rather than refused: 500 in a block of 109 bytes gives 101,
        // and the search for a NUL then shortens that to the real text.
        size_t textLength = std::min (storedLength, sizeInBytes - 8);
        const auto* text = bytes + 8;
        if (const auto* nul = static_cast<const uint8_t*> (std::memchr (text, 0, textLength)))
            textLength = static_cast<size_t> (nul - text);
        if (textLength == 0)
        {
            why = "the XML text is empty";
            return {};
        }

        why = xmlTextProblem (text, textLength);
        if (! why.empty())
            return {};

        auto parsed = juce::parseXML (juce::String::fromUTF8 (reinterpret_cast<const char*> (text), static_cast<int> (textLength)));
        if (parsed == nullptr)
        {
            why = "the XML text does not parse";
            return {};
        }
        if (! isValueTreeXml (*parsed, why))
            return {};
        return parsed;
    }();

    if (whyRefused != nullptr)
        *whyRefused = why;
    return xml;
}

StateReadResult readState (const void* data, int sizeInBytes, const juce::String& expectedRootTag)
{
    StateReadResult result;

    // Rejects a negative size as well, before the cast to size_t would turn it into a huge one.
    if (data == nullptr || sizeInBytes < 1)
        return refuse (result, "null/empty data");

    const auto* bytes = static_cast<const uint8_t*> (data);
    const auto size = static_cast<size_t> (sizeInBytes);

    if (size > maxStateBytes)
        return refuse (result, "state too large (" + std::to_string (size) + " bytes, at most " + std::to_string (maxStateBytes) + ")");

    // Fewer than 16 bytes count as the old form even with the container magic, and then fail the
    // VC2! test instead of having a header read from them.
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
            return refuse (result, "unknown version");

        // Compare against what is left rather than adding to the offset.
        const size_t have = size - containerHeaderSize;
        if (xmlLen > have)
            return refuse (result, "xmlLen overflows buffer (offset=16 need=" + std::to_string (xmlLen)
                                       + " have=" + std::to_string (have) + ")");

        // With size 500 and xmlLen 480, 484 bytes follow the header and 4 remain, just enough for
        // the count at offset 496. With fewer than 4 left the state is still accepted, only
        // without blobs.
        if (have - xmlLen >= 4)
            readBlobs (bytes, size, containerHeaderSize + xmlLen, result.blobs);

        // From here both forms are handled alike. Limiting the size to xmlLen keeps the XML reader
        // out of the blob list behind it.
        xmlBlock = bytes + containerHeaderSize;
        xmlBlockSize = xmlLen;
    }

    std::string why;
    result.xml = xmlFromBinaryBlock (xmlBlock, xmlBlockSize, &why);
    if (result.xml == nullptr)
        return refuse (result, "getXmlFromBinary returned null", why);

    // Checked before any value is looked at, so XML of another kind is reported as such and not by
    // some value in it.
    if (! result.xml->hasTagName (expectedRootTag))
    {
        const auto reason = "XML tag mismatch, got '" + result.xml->getTagName().toStdString() + "' expected '"
                          + expectedRootTag.toStdString() + "'";
        return refuse (result, reason);
    }

    if (const auto bad = nonFiniteValue (*result.xml); ! bad.empty())
        return refuse (result, "non-finite value (" + bad + ")");

    if (result.newFormat)
    {
        for (size_t i = 0; i < historyBlobKeys.size(); ++i)
        {
            for (const auto& blob : result.blobs)
            {
                if (blob.key == historyBlobKeys[i])
                {
                    result.pendingHistory[i] = blob.data;
                    // Ends the search at the first match, so a later blob with the same key is
                    // ignored. A key that is not found leaves its history empty.
                    break;
                }
            }
        }
    }
    else
    {
        // Earlier builds kept the histories as binary properties of the tree (base64 in the XML).
        const auto tree = juce::ValueTree::fromXml (*result.xml);
        // The conversion has turned "base64:" attributes into binary properties; a missing or
        // otherwise typed one gives null and leaves the history empty. The block belongs to the
        // local tree, so it is copied out.
        for (size_t i = 0; i < historyBlobKeys.size(); ++i)
            if (const auto* block = tree.getProperty (historyBlobKeys[i]).getBinaryData())
                result.pendingHistory[i] = *block;
    }

    result.savedBuildNumber = savedBuildNumber (*result.xml);
    // Old histories do not refuse the state: its settings and parameters remain usable and ok
    // still becomes true. Build 219 loses its histories, 220 keeps them. Only pendingHistory is
    // emptied; blobs keeps the raw data.
    if (result.savedBuildNumber < historyCompatCutoff)
    {
        ZV_LOG ("setStateInformation: savedBuild=" + std::to_string (result.savedBuildNumber)
                + " predates history compat cutoff" + dash + "discarding old history blobs");
        for (auto& b : result.pendingHistory)
            b.reset();
        result.historiesDiscarded = true;
    }

    // Set last, so ok is true only after every check above has passed.
    result.ok = true;
    return result;
}
} // namespace zv::state
