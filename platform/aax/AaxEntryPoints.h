#pragma once

#include "platform/aax/AaxRegistration.h"

#include <cstdint>

// The entry points an AAX plug-in bundle exports, with stand-in types: the description call
// hands out the plug-in's EffectDescription, the component call one of its components. The
// bundle that compiles AaxEntryPoints.cpp exports them.
struct IACFUnknown;
struct AcfUid
{
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0, data3 = 0;
    std::uint8_t data4[8] {};
};

namespace zv::aax
{
using AcfResult = std::int32_t;
inline constexpr AcfResult acfOk = 0;
inline constexpr AcfResult acfFalse = 1;
inline constexpr AcfResult acfNoClass = static_cast<AcfResult> (0x80040154u);
inline constexpr AcfResult acfPointer = static_cast<AcfResult> (0x80004003u);
inline constexpr AcfResult acfFail = static_cast<AcfResult> (0x80004005u);

/** AAX SDK 2.9.0, major, minor and patch in 16-bit fields from the top. */
inline constexpr std::uint64_t sdkVersion = (2ull << 48) | (9ull << 32);

using RegisterPluginFn = AcfResult (*) (IACFUnknown*, const EffectDescription**);
using RegisterComponentFn = AcfResult (*) (IACFUnknown*, std::uint32_t, const ComponentDescription**);
using GetClassFactoryFn = AcfResult (*) (IACFUnknown*, const AcfUid*, const AcfUid*, void**);
using HostCallFn = AcfResult (*) (IACFUnknown*);
using GetSdkVersionFn = AcfResult (*) (std::uint64_t*);
} // namespace zv::aax
