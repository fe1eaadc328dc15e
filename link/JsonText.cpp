/*
 * Reads single values out of JSON text without building a tree, and writes flat JSON objects by
 * appending to a string. There are two families of readers: the plain ones take the first quoted
 * occurrence of a key and the next colon, while the member ones walk over whole strings, so a key
 * inside a string value is not mistaken for a member. Both families hand the text after the colon
 * to the same integer and boolean helpers. Views returned here point into the caller's text and
 * live only as long as it does.
 */
#include "link/JsonText.h"
#include "link/Utf8.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zv::link
{
namespace
{
bool isBlank (char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed (std::string_view s) noexcept
{
    while (! s.empty() && isBlank (s.front()))
        s.remove_prefix (1);
    while (! s.empty() && isBlank (s.back()))
        s.remove_suffix (1);
    return s;
}

/** The text after the colon that follows the quoted key, or nothing. */
std::optional<std::string_view> valueAfterColon (std::string_view text, std::string_view key) noexcept
{
    const auto afterKey = findQuotedKey (text, key);
    if (afterKey == std::string_view::npos)
        return std::nullopt;
    // The colon need not touch the key: whatever stands between them is skipped.
    const auto colon = text.find (':', afterKey);
    if (colon == std::string_view::npos)
        return std::nullopt;
    return text.substr (colon + 1);
}

/** Reads [blanks][sign]digits from the start of s. No digits: 0. Outside the 64-bit range: nothing. */
std::optional<long long> leadingInteger (std::string_view s) noexcept
{
    size_t i = 0;
    while (i < s.size() && isBlank (s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';

    // The magnitude is gathered unsigned because the most negative value is one larger in size
    // than the largest positive one, and limit + 1 has to fit.
    constexpr auto limit = static_cast<unsigned long long> (std::numeric_limits<long long>::max());
    unsigned long long magnitude = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    {
        const auto digit = static_cast<unsigned long long> (s[i] - '0');
        // Tests before multiplying that the new magnitude stays within limit + 1. After
        // 922337203685477580 a digit 8 passes, as (limit + 1 - 8) / 10 is that same number, while
        // a digit 9 gives ...579 and is refused.
        if (magnitude > (limit + 1 - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The lowest value is returned directly, since its magnitude does not fit in a long long and
    // could not be negated there.
    if (negative)
        return magnitude == limit + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long> (magnitude);
    if (magnitude > limit)
        return std::nullopt;
    return static_cast<long long> (magnitude);
}

/** The delimited value of the plug-in's readers: to the first "," after the colon, else to the
    first "}"; nothing when neither follows. */
std::optional<std::string_view> delimitedValue (std::string_view afterColon) noexcept
{
    // A comma wins even when a brace comes earlier: in 1},{"b":2} the part is "1}", which the
    // number readers still take as 1 because they stop at the first character that does not
    // belong.
    auto end = afterColon.find (',');
    if (end == std::string_view::npos)
        end = afterColon.find ('}');
    if (end == std::string_view::npos)
        return std::nullopt;
    return trimmed (afterColon.substr (0, end));
}

// Only the haystack is folded to lower case, and only for A to Z; the needle must already be lower
// case or its capitals never match.
bool containsLowerCase (std::string_view haystack, std::string_view lowerNeedle) noexcept
{
    if (lowerNeedle.size() > haystack.size())
        return false;
    for (size_t i = 0; i + lowerNeedle.size() <= haystack.size(); ++i)
    {
        size_t k = 0;
        for (; k < lowerNeedle.size(); ++k)
        {
            auto c = haystack[i + k];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char> (c - 'A' + 'a');
            if (c != lowerNeedle[k])
                break;
        }
        if (k == lowerNeedle.size())
            return true;
    }
    return false;
}
/** An integer value after its colon, read by the rule. */
std::optional<long long> integerByRule (std::string_view value, IntRule rule)
{
    switch (rule)
    {
        case IntRule::delimited:
        {
            auto part = delimitedValue (value);
            // An empty part is no value, whereas a part without leading digits, such as "abc",
            // reads as 0 in leadingInteger.
            if (! part || part->empty())
                return std::nullopt;
            return leadingInteger (*part);
        }
        case IntRule::strict:
        {
            auto part = trimmed (value);
            // A missing delimiter is accepted here, unlike in the delimited rule. "12ab" is
            // refused by the digit check below, where the other two rules would read 12.
            const auto end = part.find_first_of (",}");
            if (end != std::string_view::npos)
                part = trimmed (part.substr (0, end));
            auto digits = part;
            if (! digits.empty() && (digits.front() == '+' || digits.front() == '-'))
                digits.remove_prefix (1);
            if (digits.empty() || digits.find_first_not_of ("0123456789") != std::string_view::npos)
                return std::nullopt;
            return leadingInteger (part);
        }
        case IntRule::leading:
            return leadingInteger (value);
    }
    return std::nullopt;
}

/** Blanks skipped, then "true". */
bool beginsWithTrue (std::string_view value) noexcept
{
    while (! value.empty() && isBlank (value.front()))
        value.remove_prefix (1);
    // Only four characters are compared, so a following comma, brace or blank does not matter.
    return value.substr (0, 4) == "true";
}

/** The end of the string whose opening quote is at `open`: the position of its closing quote,
    or npos when it has none. */
size_t stringEnd (std::string_view text, size_t open) noexcept
{
    for (size_t i = open + 1; i < text.size(); ++i)
    {
        // Skips the character after a backslash, so an escaped quote does not end the string and a
        // double backslash does not hide the real closing quote.
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

int hexDigit (char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/** Four hex digits at s[i], or -1. */
long hex4 (std::string_view s, size_t i) noexcept
{
    // The result -1 stands for too few or invalid digits and stays distinct from a valid 0000.
    if (i + 4 > s.size())
        return -1;
    long v = 0;
    for (size_t k = 0; k < 4; ++k)
    {
        const int d = hexDigit (s[i + k]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

/** The inside of a JSON string with its escapes decoded. */
std::string unescaped (std::string_view s)
{
    std::string out;
    out.reserve (s.size());
    for (size_t i = 0; i < s.size(); ++i)
    {
        // A backslash that is the last character has nothing to escape and is copied as it is.
        if (s[i] != '\\' || i + 1 >= s.size())
        {
            out += s[i];
            continue;
        }
        const char e = s[++i];
        switch (e)
        {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
            {
                long cp = hex4 (s, i + 1);
                if (cp < 0)
                {
                    out += e;   // not an escape after all: taken as it stands
                    break;
                }
                // Moves to the last hex digit; the loop's own increment then steps past the
                // escape.
                i += 4;
                if (cp >= 0xd800 && cp <= 0xdbff && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u')
                {
                    const long low = hex4 (s, i + 3);
                    // When the second escape is no low surrogate, i stays put and the next round
                    // decodes that escape on its own; the high half becomes U+FFFD below.
                    if (low >= 0xdc00 && low <= 0xdfff)
                    {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        i += 6;
                    }
                }
                appendUtf8 (out, cp >= 0xd800 && cp <= 0xdfff ? 0xfffdu : static_cast<uint32_t> (cp));
                break;
            }
            default: out += e; break;   // \" \\ \/ and anything else: the character itself
        }
    }
    return out;
}
} // namespace

std::string_view datagramText (const void* data, size_t size) noexcept
{
    // The result is a view into the caller's buffer, not a copy, so the buffer must outlive it.
    // Without a NUL the whole size is used, and no byte past it is read.
    if (data == nullptr || size == 0)
        return {};
    const auto* chars = static_cast<const char*> (data);
    size_t length = 0;
    while (length < size && chars[length] != '\0')
        ++length;
    return { chars, length };
}

size_t findQuotedKey (std::string_view text, std::string_view key) noexcept
{
    if (key.empty() || text.size() < key.size() + 2)
        return std::string_view::npos;
    // Each quote is tried as a possible opening one, closing quotes included, so a match may also
    // lie within a string value. Use findJsonMember where that matters.
    for (size_t pos = text.find ('"'); pos != std::string_view::npos; pos = text.find ('"', pos + 1))
    {
        const auto end = pos + 1 + key.size();
        // Here end is where the closing quote would stand. Later quotes only push it further out,
        // so the search can stop at once.
        if (end >= text.size())
            return std::string_view::npos;
        if (text.compare (pos + 1, key.size(), key) == 0 && text[end] == '"')
            return end + 1;
    }
    return std::string_view::npos;
}

bool containsQuoted (std::string_view text, std::string_view name) noexcept
{
    return findQuotedKey (text, name) != std::string_view::npos;
}

std::optional<std::string> readJsonString (std::string_view text, std::string_view key)
{
    auto value = valueAfterColon (text, key);
    if (! value)
        return std::nullopt;
    auto rest = *value;
    while (! rest.empty() && isBlank (rest.front()))
        rest.remove_prefix (1);
    if (rest.empty() || rest.front() != '"')
        return std::nullopt;
    rest.remove_prefix (1);
    // The next quote ends the value even after a backslash, so text that may hold escaped quotes
    // belongs to readJsonMemberString.
    const auto close = rest.find ('"');
    if (close == std::string_view::npos)
        return std::nullopt;
    return std::string (rest.substr (0, close));
}

std::optional<long long> readJsonInt (std::string_view text, std::string_view key, IntRule rule)
{
    const auto value = valueAfterColon (text, key);
    return value ? integerByRule (*value, rule) : std::nullopt;
}

std::optional<double> readJsonNumber (std::string_view text, std::string_view key)
{
    auto value = valueAfterColon (text, key);
    if (! value)
        return std::nullopt;
    auto part = delimitedValue (*value);
    if (! part || part->empty())
        return std::nullopt;

    // strtod needs a terminated copy; the value is short or it is no number anyway.
    const std::string copy (part->substr (0, 64));
    char* end = nullptr;
    const double number = std::strtod (copy.c_str(), &end);
    // strtod leaves end at the start when it converted nothing, which is how text that is no
    // number becomes 0.
    if (end == copy.c_str())
        return 0.0;
    // strtod also accepts words such as "inf" and "nan" and returns infinity on overflow; these
    // give no value.
    if (! std::isfinite (number))
        return std::nullopt;
    return number;
}

bool readJsonBool (std::string_view text, std::string_view key) noexcept
{
    const auto value = valueAfterColon (text, key);
    return value && beginsWithTrue (*value);
}

std::optional<std::string_view> findJsonMember (std::string_view text, std::string_view key) noexcept
{
    // Each round starts at an opening quote and passes the whole string. In
    // {"note":"\"id\":5","id":7} the search for id steps over the value of note, quotes and all,
    // and returns the text "7}".
    for (size_t open = text.find ('"'); open != std::string_view::npos; open = text.find ('"', open))
    {
        const auto close = stringEnd (text, open);
        // An unclosed string ends the search, because from there on quotes can no longer be
        // paired.
        if (close == std::string_view::npos)
            return std::nullopt;
        size_t after = close + 1;
        while (after < text.size() && isBlank (text[after]))
            ++after;
        if (after < text.size() && text[after] == ':' && text.substr (open + 1, close - open - 1) == key)
            return text.substr (after + 1);
        // Continuing behind the closing quote keeps the pairing right; starting on it would take
        // it for an opening quote.
        open = close + 1;
    }
    return std::nullopt;
}

std::optional<std::string> readJsonMemberString (std::string_view text, std::string_view key)
{
    auto value = findJsonMember (text, key);
    if (! value)
        return std::nullopt;
    size_t open = 0;
    while (open < value->size() && isBlank ((*value)[open]))
        ++open;
    if (open >= value->size() || (*value)[open] != '"')
        return std::nullopt;
    // The end is found with escapes respected before anything is decoded; decoding first would
    // turn an escaped quote into one that looks like the end.
    const auto close = stringEnd (*value, open);
    if (close == std::string_view::npos)
        return std::nullopt;
    return unescaped (value->substr (open + 1, close - open - 1));
}

std::optional<long long> readJsonMemberInt (std::string_view text, std::string_view key, IntRule rule)
{
    const auto value = findJsonMember (text, key);
    return value ? integerByRule (*value, rule) : std::nullopt;
}

bool readJsonMemberBool (std::string_view text, std::string_view key) noexcept
{
    const auto value = findJsonMember (text, key);
    return value && beginsWithTrue (*value);
}

bool readJsonFlag (std::string_view text, std::string_view key, FlagRule rule, bool defaultValue)
{
    if (rule == FlagRule::afterKeyAnyCase)
    {
        const auto afterKey = findQuotedKey (text, key);
        if (afterKey == std::string_view::npos)
            return defaultValue;
        // The search covers everything after the key, not just its own value, and "true" is looked
        // for first, so a later "true" outweighs an earlier "false".
        const auto rest = text.substr (afterKey);
        if (containsLowerCase (rest, "true"))
            return true;
        if (containsLowerCase (rest, "false"))
            return false;
        return defaultValue;
    }

    auto value = valueAfterColon (text, key);
    if (! value)
        return defaultValue;
    if (rule == FlagRule::trueThenFalse)
    {
        if (value->find ("true") != std::string_view::npos)
            return true;
        if (value->find ("false") != std::string_view::npos)
            return false;
        return defaultValue;
    }
    // Under falseOnly a value such as 0, null or nothing at all counts as true; the default serves
    // only for a missing key or colon.
    return value->find ("false") == std::string_view::npos;
}

void appendJsonEscaped (std::string& out, std::string_view text)
{
    for (const char c : text)
    {
        switch (c)
        {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative
                // there, fall below 0x20 and be escaped, breaking UTF-8 text.
                if (static_cast<unsigned char> (c) < 0x20)
                {
                    char escape[8];
                    std::snprintf (escape, sizeof (escape), "\\u%04x", static_cast<unsigned> (static_cast<unsigned char> (c)));
                    out += escape;
                }
                else
                {
                    out += c;
                }
        }
    }
}

std::string jsonEscaped (std::string_view text)
{
    std::string out;
    out.reserve (text.size());
    appendJsonEscaped (out, text);
    return out;
}

JsonObjectWriter::JsonObjectWriter() : buffer ("{") {}

void JsonObjectWriter::addKey (std::string_view key)
{
    // The buffer starts as "{", so a size above 1 means a member is already there and needs a
    // comma after it. Duplicate keys are not detected.
    if (buffer.size() > 1)
        buffer += ',';
    buffer += '"';
    appendJsonEscaped (buffer, key);
    buffer += "\":";
}

JsonObjectWriter& JsonObjectWriter::add (std::string_view key, std::string_view value)
{
    addKey (key);
    buffer += '"';
    appendJsonEscaped (buffer, value);
    buffer += '"';
    return *this;
}

// A string literal would convert to bool sooner than to string_view; the const char* overload in
// the class keeps literals from ending up here.
JsonObjectWriter& JsonObjectWriter::add (std::string_view key, bool value)
{
    addKey (key);
    buffer += value ? "true" : "false";
    return *this;
}

JsonObjectWriter& JsonObjectWriter::add (std::string_view key, int value)
{
    return add (key, static_cast<long long> (value));
}

JsonObjectWriter& JsonObjectWriter::add (std::string_view key, long long value)
{
    addKey (key);
    buffer += std::to_string (value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::add (std::string_view key, double value, int decimals)
{
    addKey (key);
    // JSON has no notation for NaN or infinity, so null keeps the object readable.
    if (! std::isfinite (value))
    {
        buffer += "null";
        return *this;
    }
    char number[64];
    // The number of decimals is clamped to 0..17; 1.5 with 2 decimals is written as 1.50.
    std::snprintf (number, sizeof (number), "%.*f", decimals < 0 ? 0 : (decimals > 17 ? 17 : decimals), value);
    buffer += number;
    return *this;
}

// Only the key is escaped. An empty or malformed json argument goes in as it is and spoils the
// whole object.
JsonObjectWriter& JsonObjectWriter::addRaw (std::string_view key, std::string_view json)
{
    addKey (key);
    buffer += json;
    return *this;
}

std::string JsonObjectWriter::str() const
{
    // The brace is added to a copy, so the writer stays open and more members can be added after a
    // call.
    return buffer + "}";
}
} // namespace zv::link
