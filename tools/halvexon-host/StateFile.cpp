/*
 * Examines a state file and answers with the reason to refuse it, or an empty text. The size limit
 * comes first, then the check for the format: a VST3 file has its block header, its XML text and
 * its base64 elements examined in that order, an LV2 file has its quoted state texts picked out by
 * a plain scan. Both paths end in the same base64 check, which compares the byte count at the
 * front of a text with the number of characters behind it. Nothing is decoded or changed.
 */
#include "tools/halvexon-host/StateFile.h"

#include "plugin/PluginState.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <string_view>

namespace zv::host
{
namespace
{
bool isBase64Character (juce::juce_wchar c) noexcept
{
    // This is the alphabet of JUCE's own base64, not the standard one: '.' and '+' are digits,
    // while '/' and the padding '=' are refused.
    return c == '.' || c == '+' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

juce::String vst3Problem (const juce::MemoryBlock& file)
{
    const auto* bytes = static_cast<const uint8_t*> (file.getData());
    // Four tag bytes and a four-byte length precede the text, so 9 bytes is the least that holds
    // any. This also keeps the size minus 8 below from wrapping.
    if (file.getSize() < 9 || std::memcmp (bytes, "VC2!", 4) != 0)
        return "not a VST3 state (no VC2! block)";

    // The same pre-check the plug-in makes before it lets the parser see a text.
    size_t textLength = std::min<size_t> (static_cast<size_t> (juce::ByteOrder::littleEndianInt (bytes + 4)), file.getSize() - 8);
    // The text ends at the stated length, the end of the file or the first zero byte, whichever
    // comes first: a length of 1000 in a file of 108 bytes is cut to 100.
    if (const auto* nul = static_cast<const uint8_t*> (std::memchr (bytes + 8, 0, textLength)))
        textLength = static_cast<size_t> (nul - (bytes + 8));
    if (const auto problem = zv::state::xmlTextProblem (bytes + 8, textLength); ! problem.empty())
        return "its XML holds " + juce::String (problem);

    const auto xml = juce::parseXML (juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes + 8), static_cast<int> (textLength)));
    if (xml == nullptr)
        return "its XML does not parse";
    // An element that is absent is no problem; only those present have to hold well-formed base64.
    for (const char* name : { "IComponent", "IEditController" })
        if (const auto* element = xml->getChildByName (name))
            if (const auto problem = base64TextProblem (element->getAllSubText().trim(), maxStateFileBytes); problem.isNotEmpty())
                return juce::String (name) + ": " + problem;
    return {};
}

juce::String lv2Problem (const juce::MemoryBlock& file)
{
    for (const auto& text : lv2StateStrings (file))
        if (const auto problem = base64TextProblem (text, maxStateFileBytes); problem.isNotEmpty())
            return "StateString: " + problem;
    return {};
}
} // namespace

std::vector<juce::String> lv2StateStrings (const juce::MemoryBlock& file)
{
    // A plain scan: the text is as long as the state, and a regular expression's matcher
    // recurses once per character.
    const std::string_view text (static_cast<const char*> (file.getData()), file.getSize());
    constexpr std::string_view key = "StateString>";
    std::vector<juce::String> found;
    for (auto at = text.find (key); at != std::string_view::npos; at = text.find (key, at))
    {
        at += key.size();
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
        // The position is already past the key, so the search moves on even when no quote follows.
        if (at >= text.size() || text[at] != '"')
            continue;
        const auto end = text.find ('"', at + 1);
        if (end == std::string_view::npos)
            break;
        found.push_back (juce::String::fromUTF8 (text.data() + at + 1, static_cast<int> (end - at - 1)));
        // Going on after the closing quote keeps a key inside the quoted text from being taken for
        // another entry.
        at = end + 1;
    }
    return found;
}

juce::String base64TextProblem (const juce::String& text, juce::int64 maxBytes)
{
    const int dot = text.indexOfChar ('.');
    // A missing dot gives -1 and fails here too. Ten digits at most keep the number far inside 64
    // bits.
    if (dot < 1 || dot > 10 || ! text.substring (0, dot).containsOnly ("0123456789"))
        return "the base64 data does not start with its byte count";

    const auto byteCount = text.substring (0, dot).getLargeIntValue();
    if (byteCount > maxBytes)
        return "the base64 data claims " + juce::String (byteCount) + " bytes, more than the " + juce::String (maxBytes) + " a state can have";

    juce::int64 characters = 0;
    for (auto p = text.getCharPointer() + dot + 1; ! p.isEmpty(); ++p)
    {
        if (! isBase64Character (*p))
            return "the base64 data holds a character that is not base64";
        ++characters;
    }
    // Each character carries six bits, rounded up: 10 bytes are 80 bits and need 85 / 6 = 14
    // characters, and 0 bytes need none.
    if (characters != (byteCount * 8 + 5) / 6)
        return "the base64 data claims " + juce::String (byteCount) + " bytes but holds " + juce::String (characters) + " characters";
    return {};
}

juce::String stateFileProblem (const juce::MemoryBlock& file, PluginFormat format)
{
    // Tested first, so the text lengths that the checks below cast to int fit.
    if (static_cast<juce::int64> (file.getSize()) > maxStateFileBytes)
        return "larger than " + juce::String (maxStateFileBytes) + " bytes";
    return format == PluginFormat::vst3 ? vst3Problem (file) : lv2Problem (file);
}
} // namespace zv::host
