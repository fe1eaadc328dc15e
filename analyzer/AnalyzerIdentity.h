#pragma once

#include <cstdint>

// What the analyzer is called and how it identifies itself to hosts. The bundle's build
// settings (analyzer/CMakeLists.txt) give the plug-in wrappers the same values.
namespace zv::analyzer::identity
{
inline constexpr const char* name = "HalvexonLA";
inline constexpr const char* manufacturer = "Qarnholt";
inline constexpr const char* effectIdentifier = "com.qarnholt.HalvexonLA";
// The bundle's version, the one number the editor shows and the wrappers report
// (analyzer/CMakeLists.txt sets it for both).
inline constexpr const char* version = HALVEXON_ANALYZER_VERSION;
inline constexpr std::uint32_t manufacturerId = 0x4D616E75; // 'Manu'
inline constexpr std::uint32_t productId = 0x4135686D;      // 'A5hm'
inline constexpr std::uint32_t category = 0x200;
} // namespace zv::analyzer::identity
