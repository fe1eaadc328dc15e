#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zv::link
{
/** True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing past
    U+10FFFF, never a sequence cut off at the end. Text from outside (datagrams, shared-memory
    commands, states, preset files and names) is checked with this before anything decodes it:
    a lenient decoder turns an overlong form such as C0 AF into '/'. */
inline bool isWellFormedUtf8 (const void* data, std::size_t size) noexcept
{
    const auto* b = static_cast<const std::uint8_t*> (data);
    for (std::size_t i = 0; i < size;)
    {
        const std::uint8_t c = b[i];
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t value = 0;
        if ((c & 0xE0) == 0xC0) { extra = 1; value = c & 0x1Fu; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; value = c & 0x0Fu; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; value = c & 0x07u; }
        else return false;
        if (size - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
        {
            if ((b[i + k] & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (b[i + k] & 0x3Fu);
        }
        static constexpr std::uint32_t smallest[] = { 0, 0x80, 0x800, 0x10000 };
        if (value < smallest[extra] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

/** Appends a code point (at most U+10FFFF) as UTF-8. */
inline void appendUtf8 (std::string& out, std::uint32_t cp)
{
    if (cp < 0x80)
        out += static_cast<char> (cp);
    else if (cp < 0x800)
        out += { static_cast<char> (0xc0 | (cp >> 6)), static_cast<char> (0x80 | (cp & 0x3f)) };
    else if (cp < 0x10000)
        out += { static_cast<char> (0xe0 | (cp >> 12)), static_cast<char> (0x80 | ((cp >> 6) & 0x3f)), static_cast<char> (0x80 | (cp & 0x3f)) };
    else
        out += { static_cast<char> (0xf0 | (cp >> 18)), static_cast<char> (0x80 | ((cp >> 12) & 0x3f)),
                 static_cast<char> (0x80 | ((cp >> 6) & 0x3f)), static_cast<char> (0x80 | (cp & 0x3f)) };
}
} // namespace zv::link
