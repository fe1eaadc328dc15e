#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Dotted IPv4 text, read strictly: four decimal numbers 0..255 separated by dots, no blanks, no
// leading zeros (so "010.0.0.1" is refused rather than read as octal), no names.
namespace zv::link
{
/** The address in host byte order, or nothing when the text is not a numeric IPv4 address. */
std::optional<uint32_t> parseIPv4 (std::string_view text) noexcept;

inline bool isNumericIPv4 (std::string_view text) noexcept { return parseIPv4 (text).has_value(); }

/** True for a numeric address in 127.0.0.0/8. */
bool isLoopbackIPv4 (std::string_view text) noexcept;

/** Dotted text of an address in host byte order. */
std::string formatIPv4 (uint32_t address);
} // namespace zv::link
