#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The meter link writes its JSON by concatenation and reads it by substring search: a key is
// found as the key in double quotes, its value read after the next colon. These readers never
// look outside the text they are given; malformed input yields "no value", never a crash.
namespace zv::link
{
/** The text of a datagram: its bytes up to the first NUL (or all of them). */
std::string_view datagramText (const void* data, size_t size) noexcept;

/** Position just after the first occurrence of "key" (with its quotes), or npos. */
size_t findQuotedKey (std::string_view text, std::string_view key) noexcept;

/** True when the text contains name enclosed in double quotes. */
bool containsQuoted (std::string_view text, std::string_view name) noexcept;

/** Quoted value of a key: after the key, a colon, optional blanks, then the text between a double
    quote and the next one (taken literally; escape sequences are not interpreted). Anything else
    between the colon and the opening quote, or a missing closing quote, gives no value. An empty
    value ("") is returned as an empty string; callers that want a default for it check. */
std::optional<std::string> readJsonString (std::string_view text, std::string_view key);

/** How an integer value is delimited and read. */
enum class IntRule
{
    /** The value runs from the colon to the first "," after it, or to the first "}" when there is
        no ","; no delimiter or an empty value: no value. The trimmed value is read from its
        leading characters (blanks, sign, digits); no digits reads as 0. (Network readers of the
        plug-in.) */
    delimited,
    /** The value runs to the first "," or "}" (or the end); trimmed, it must be an optional sign
        followed only by digits, else no value. (Capture build.) */
    strict,
    /** The value is read from the leading characters after the colon, without a delimiter.
        (Shared-memory command path.) */
    leading
};

/** Integer value of a key; no value on a missing key or colon, an unreadable value (by the rule)
    or a value outside the 64-bit range. */
std::optional<long long> readJsonInt (std::string_view text, std::string_view key, IntRule rule = IntRule::delimited);

/** Decimal number of a key, delimited as IntRule::delimited; the leading characters that form a
    number are read ("1e3", "-16.5"); no number reads as 0. */
std::optional<double> readJsonNumber (std::string_view text, std::string_view key);

/** True exactly when the key is present and the text after its colon, blanks skipped, begins
    with "true". */
bool readJsonBool (std::string_view text, std::string_view key) noexcept;

/** The "enabled" word of a control message. */
enum class FlagRule
{
    /** After the colon: "true" anywhere gives true, else "false" anywhere gives false, else the
        default. Missing key or colon: the default. */
    trueThenFalse,
    /** After the colon: "false" anywhere gives false, else true. Missing key or colon: the default. */
    falseOnly,
    /** After the key, lower-cased: "true" anywhere gives true, else "false" anywhere false, else
        the default; no colon needed. (Capture build.) */
    afterKeyAnyCase
};

bool readJsonFlag (std::string_view text, std::string_view key, FlagRule rule, bool defaultValue);

// Member readers: a key counts only where it stands as a member name (a double-quoted string
// outside every other string, followed by optional blanks and a colon), never inside a string
// value, whatever that value holds; strings are skipped whole, backslash escapes included.

/** The text after the colon of the first member named key, or nothing. */
std::optional<std::string_view> findJsonMember (std::string_view text, std::string_view key) noexcept;

/** A member's string value with its escapes decoded (\uXXXX and escape pairs as UTF-8, a lone
    surrogate as U+FFFD); nothing when the value is no complete double-quoted string. */
std::optional<std::string> readJsonMemberString (std::string_view text, std::string_view key);

/** A member's integer value, read by the rule as readJsonInt reads it. */
std::optional<long long> readJsonMemberInt (std::string_view text, std::string_view key, IntRule rule = IntRule::delimited);

/** True exactly when the member is present and its value, blanks skipped, begins with "true". */
bool readJsonMemberBool (std::string_view text, std::string_view key) noexcept;

/** Appends text as the inside of a JSON string: quote and backslash escaped, control characters
    written as escapes. Bytes from 0x80 up are copied unchanged. */
void appendJsonEscaped (std::string& out, std::string_view text);

/** The escaped text, for building messages by concatenation. */
std::string jsonEscaped (std::string_view text);

/** Builds one compact JSON object ({"a":1,"b":"x"}), keys in the order added, no spaces. */
class JsonObjectWriter
{
public:
    JsonObjectWriter();

    JsonObjectWriter& add (std::string_view key, std::string_view text);
    JsonObjectWriter& add (std::string_view key, const char* text) { return add (key, std::string_view (text)); }
    JsonObjectWriter& add (std::string_view key, bool value);
    JsonObjectWriter& add (std::string_view key, int value);
    JsonObjectWriter& add (std::string_view key, long long value);
    JsonObjectWriter& add (std::string_view key, double value, int decimals);
    /** Adds a value written elsewhere (an object, a number); the caller guarantees it is JSON. */
    JsonObjectWriter& addRaw (std::string_view key, std::string_view json);

    /** The finished object. */
    std::string str() const;

private:
    void addKey (std::string_view key);

    std::string buffer;
};
} // namespace zv::link
