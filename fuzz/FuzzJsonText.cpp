// The meter link's JSON readers: every key lookup and value rule on arbitrary text, and the
// writer's escaping read back by the string reader.
#include "fuzz/FuzzSupport.h"
#include "link/JsonText.h"

#include <array>
#include <string>

using namespace zv::link;

namespace
{
constexpr std::array<const char*, 12> keys { "type", "client_port", "client_ip", "name", "port", "ip", "device", "shmem",
                                             "enabled", "mode", "lufs", "" };
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    zv::fuzz::Input in (data, size);
    const std::string_view key = keys[in.byte() % keys.size()];
    const auto text = datagramText (in.restData(), in.restSize());
    ZV_FUZZ_CHECK (text.size() <= in.restSize());

    if (const auto at = findQuotedKey (text, key); at != std::string_view::npos)
        ZV_FUZZ_CHECK (at <= text.size());
    (void) containsQuoted (text, key);

    if (const auto s = readJsonString (text, key))
        ZV_FUZZ_CHECK (s->size() <= text.size() && s->find ('"') == std::string::npos);
    for (const auto rule : { IntRule::delimited, IntRule::strict, IntRule::leading })
        (void) readJsonInt (text, key, rule);
    (void) readJsonNumber (text, key);
    (void) readJsonBool (text, key);
    for (const auto rule : { FlagRule::trueThenFalse, FlagRule::falseOnly, FlagRule::afterKeyAnyCase })
        (void) readJsonFlag (text, key, rule, true);

    // What the writer escapes reads back as written, as long as no escape had to be written.
    if (! key.empty())
    {
        const auto json = JsonObjectWriter().add (key, text).add ("after", 1).str();
        const auto back = readJsonString (json, key);
        ZV_FUZZ_CHECK (back.has_value());
        if (jsonEscaped (text) == text)
            ZV_FUZZ_CHECK (*back == text || text.find (std::string ("\"") + std::string (key) + "\"") != std::string_view::npos);
    }
    return 0;
}
