// UUID constants of the Core Foundation layer: interned once per value for the life of the
// process, untouched by retain and release, and never reported as leaked at exit.
#include "platform/coreaudio/CoreFoundation.h"

#include <gtest/gtest.h>

namespace
{
TEST (CoreFoundationUuids, ConstantsAreInternedForTheLifeOfTheProcess)
{
    auto constant = [] (UInt8 last) {
        return CFUUIDGetConstantUUIDWithBytes (nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9,
                                               0x18, 0x70, 0x30, last);
    };
    const auto a = constant (0xDB);
    EXPECT_EQ (constant (0xDB), a);
    const auto b = constant (0xDC);
    EXPECT_NE (b, a);
    EXPECT_FALSE (CFEqual (a, b));

    // Retain and release leave a constant as it is.
    const auto count = CFGetRetainCount (a);
    CFRetain (a);
    CFRelease (a);
    CFRelease (a);
    EXPECT_EQ (CFGetRetainCount (a), count);

    // A UUID made from the same bytes equals the constant and goes with its last release.
    const auto made = CFUUIDCreateFromUUIDBytes (nullptr, CFUUIDGetUUIDBytes (a));
    EXPECT_TRUE (CFEqual (made, a));
    CFRelease (made);
    // Whatever is interned stays reachable to the end: LeakSanitizer checks at exit.
}
} // namespace
