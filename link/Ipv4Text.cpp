/*
 * Converts between dotted IPv4 text and a 32-bit number whose top byte is the first component; the
 * loopback test builds on the strict parser, so malformed text is never loopback.
 */
#include "link/Ipv4Text.h"

namespace zv::link
{
std::optional<uint32_t> parseIPv4 (std::string_view text) noexcept
{
    uint32_t address = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0)
        {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        const size_t start = pos;
        uint32_t value = 0;
        // Reading stops after a fourth digit, enough for the length check to refuse the part while
        // value cannot overflow.
        while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + static_cast<uint32_t> (text[pos++] - '0');
        const size_t digits = pos - start;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        address = (address << 8) | value;
    }
    // Refuses trailing text such as a fifth component.
    if (pos != text.size())
        return std::nullopt;
    return address;
}

bool isLoopbackIPv4 (std::string_view text) noexcept
{
    const auto address = parseIPv4 (text);
    return address && (*address >> 24) == 127;
}

std::string formatIPv4 (uint32_t address)
{
    return std::to_string ((address >> 24) & 0xff) + "." + std::to_string ((address >> 16) & 0xff) + "."
         + std::to_string ((address >> 8) & 0xff) + "." + std::to_string (address & 0xff);
}
} // namespace zv::link
