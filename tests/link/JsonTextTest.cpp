/*
 * Checks readers that search a text for a key and take the value behind its colon, without parsing
 * the whole JSON document, and the writer for flat objects. Each reader call can carry a rule that
 * says how strict it is about what follows the value or which words count as a flag. Most results
 * are optional, so an absent value stays distinct from 0 or an empty text. datagramText cuts a
 * received buffer to its text, and the writer's output is read back at the end.
 */
#include "link/JsonText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::link
{
namespace
{
struct IntCase
{
    const char* text;
    std::optional<long long> delimited;
    std::optional<long long> strict;
};

// The delimited rule takes the leading digits but needs a delimiter somewhere behind them, so
// 12abc gives 12 and a text that ends after 7000 gives nothing. The strict rule is the reverse:
// the whole value must be a number, but the text may end there. The lowest 64-bit value is written
// as a subtraction because 9223372036854775808 does not fit a long long before the minus is
// applied.
TEST (JsonReaders, IntegerValuesByRule)
{
    const IntCase cases[] = {
        { R"({"client_port":7000})", 7000, 7000 },
        { R"({"client_port": 7000 ,"name":"x"})", 7000, 7000 },
        { R"({"client_port":"7000"})", 0, std::nullopt },          // quoted: no leading digits
        { R"({"client_port":12abc})", 12, std::nullopt },
        { R"({"client_port":-5})", -5, -5 },
        { R"({"client_port":+42})", 42, 42 },
        { R"({"client_port":})", std::nullopt, std::nullopt },
        { R"({"client_port":7000)", std::nullopt, 7000 },          // no delimiter after the value
        { R"({"client_port" 7000})", std::nullopt, std::nullopt }, // no colon
        { R"({"client_port":99999999999999999999})", std::nullopt, std::nullopt },
        { R"({"client_port":-9223372036854775808})", -9223372036854775807LL - 1, -9223372036854775807LL - 1 },
        { R"({"port":7000})", std::nullopt, std::nullopt },
        { R"({"client_port)", std::nullopt, std::nullopt },
        { "", std::nullopt, std::nullopt },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (readJsonInt (c.text, "client_port", IntRule::delimited), c.delimited) << c.text;
        EXPECT_EQ (readJsonInt (c.text, "client_port", IntRule::strict), c.strict) << c.text;
    }

    // The shared-memory reader needs no delimiter and reads the leading digits.
    EXPECT_EQ (readJsonInt (R"({"mode": 17abc)", "mode", IntRule::leading), 17);
    // Even the most lenient rule needs the colon.
    EXPECT_EQ (readJsonInt (R"({"mode" 1})", "mode", IntRule::leading), std::nullopt);
}

// Reading stops at the next quote even if a backslash stands before it, so a\"b comes back as a
// and one backslash. Text with quotes that JsonObjectWriter has escaped therefore does not survive
// a round trip through this reader.
TEST (JsonReaders, QuotedStringsNeedTheirQuotesRightAfterTheColon)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        { R"({"name":"Studio B"})", "Studio B" },
        { R"({"name" : "x","ip":"y"})", "x" },
        { R"({"name":""})", "" },
        { R"({"name":123,"ip":"10.0.0.1"})", std::nullopt },      // must not take the next key's text
        { R"({"name":"unterminated)", std::nullopt },
        { R"({"name")", std::nullopt },
        { R"({"nam":"x"})", std::nullopt },
        { R"({"type":"announce","name":"a\"b"})", "a\\" },          // literal, escapes not interpreted
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ (readJsonString (text, "name"), expected) << text;
}

TEST (JsonReaders, BooleansFlagsAndNumbers)
{
    // Only an unquoted true counts, with a space allowed before it. An absent key gives false, not
    // an empty result.
    EXPECT_TRUE (readJsonBool (R"({"enabled": true})", "enabled"));
    EXPECT_FALSE (readJsonBool (R"({"enabled":"true"})", "enabled"));
    EXPECT_FALSE (readJsonBool (R"({"enabled":false})", "enabled"));
    EXPECT_FALSE (readJsonBool (R"({"enable":true})", "enabled"));

    // "loudness" with 0: neither word, default true; false with a later "true": true.
    EXPECT_TRUE (readJsonFlag (R"({"type":"loudness","enabled":0})", "enabled", FlagRule::trueThenFalse, true));
    EXPECT_TRUE (readJsonFlag (R"({"enabled":false,"label":"true"})", "enabled", FlagRule::trueThenFalse, true));
    EXPECT_FALSE (readJsonFlag (R"({"enabled":false})", "enabled", FlagRule::trueThenFalse, true));
    EXPECT_TRUE (readJsonFlag (R"({"enabled":"no"})", "enabled", FlagRule::falseOnly, true));
    EXPECT_FALSE (readJsonFlag (R"({"enabled":false})", "enabled", FlagRule::falseOnly, true));
    EXPECT_TRUE (readJsonFlag (R"({"type":"x"})", "enabled", FlagRule::falseOnly, true));
    EXPECT_TRUE (readJsonFlag (R"({"enabled":TRUE})", "enabled", FlagRule::afterKeyAnyCase, false));
    EXPECT_FALSE (readJsonFlag (R"({"enabled":1})", "enabled", FlagRule::afterKeyAnyCase, false));

    // Text that is no number gives 0.0, while inf, which a number parser may accept, gives no
    // value; a caller cannot tell "x" from a real 0.
    EXPECT_EQ (readJsonNumber (R"({"lufs":-16.5,"label":"Web"})", "lufs"), -16.5);
    EXPECT_EQ (readJsonNumber (R"({"lufs":"x"})", "lufs"), 0.0);
    EXPECT_EQ (readJsonNumber (R"({"lufs":inf})", "lufs"), std::nullopt);
}

// The loop includes n equal to the full size, so both the empty text and the whole message are
// covered.
TEST (JsonReaders, EveryPrefixOfAMessageIsReadWithinItsBounds)
{
    const std::string message = R"({"type":"register_client","client_ip":"127.0.0.1","client_port":7000,"name":"Desk","enabled":true,"lufs":-23.0})";
    for (size_t n = 0; n <= message.size(); ++n)
    {
        // A heap copy of exactly n bytes, so that a read past the end is caught by the sanitizers.
        const std::vector<char> bytes (message.begin(), message.begin() + static_cast<long> (n));
        const std::string_view text (bytes.data(), bytes.size());
        const auto port = readJsonInt (text, "client_port");
        const auto ip = readJsonString (text, "client_ip");
        // These results are dropped on purpose: the calls only have to stay inside the bytes.
        readJsonInt (text, "client_port", IntRule::strict);
        readJsonInt (text, "client_port", IntRule::leading);
        readJsonNumber (text, "lufs");
        readJsonBool (text, "enabled");
        readJsonFlag (text, "enabled", FlagRule::afterKeyAnyCase, false);
        // A cut inside 7000 must give nothing rather than 7 or 70, because the delimiter is not
        // there yet. The address likewise needs its closing quote.
        if (port)
        {
            EXPECT_EQ (*port, 7000) << n;
        }
        if (ip)
        {
            EXPECT_EQ (*ip, "127.0.0.1") << n;
        }
    }
}

TEST (JsonText, DatagramTextStopsAtTheFirstNul)
{
    const char bytes[] = { '{', '"', 'a', '"', '\0', 'x', 'y' };
    EXPECT_EQ (datagramText (bytes, sizeof (bytes)), std::string_view ("{\"a\""));
    // Without a NUL in the first two bytes, the given size ends the text.
    EXPECT_EQ (datagramText (bytes, 2), std::string_view ("{\""));
    EXPECT_TRUE (datagramText (nullptr, 5).empty());
}

TEST (JsonWriter, EscapesTextAndWritesCompactObjects)
{
    EXPECT_EQ (jsonEscaped ("Studio \"B\"\\1\n\t\x01"), "Studio \\\"B\\\"\\\\1\\n\\t\\u0001");
    EXPECT_EQ (jsonEscaped ("Caf\xc3\xa9"), "Caf\xc3\xa9");

    // Members appear in the order of the calls; the third argument of add is the number of
    // decimals.
    const auto text = JsonObjectWriter()
                          .add ("type", "histo_target_ack")
                          .add ("index", 7)
                          .add ("lufs", -16.5, 2)
                          .add ("label", "We\"b")
                          .add ("enabled", false)
                          .str();
    EXPECT_EQ (text, R"({"type":"histo_target_ack","index":7,"lufs":-16.50,"label":"We\"b","enabled":false})");
    EXPECT_EQ (JsonObjectWriter().str(), "{}");

    // What was written reads back.
    EXPECT_EQ (readJsonInt (text, "index"), 7);
    EXPECT_EQ (readJsonNumber (text, "lufs"), -16.5);
}
} // namespace
} // namespace zv::link
