#pragma once

#include <cstdint>

// The few Core Foundation types the audio-server plug-in interface and the hardware calls
// pass around: reference-counted strings, UUIDs and URLs, and the plug-in model's interface
// query types. Objects are created with a retain count of 1 and freed by the last CFRelease.
extern "C"
{
typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef SInt32 OSStatus;
typedef long CFIndex;
typedef UInt32 CFStringEncoding;
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;

typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFUUID* CFUUIDRef;
typedef const struct __CFURL* CFURLRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFArray* CFArrayRef;

struct CFUUIDBytes
{
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};
typedef CFUUIDBytes REFIID;

enum : CFStringEncoding
{
    kCFStringEncodingUTF8 = 0x08000100
};

enum : HRESULT
{
    S_OK = 0,
    E_NOINTERFACE = static_cast<HRESULT> (0x80000004u)
};

#define kCFAllocatorDefault nullptr

CFTypeRef CFRetain (CFTypeRef object);
void CFRelease (CFTypeRef object);
CFIndex CFGetRetainCount (CFTypeRef object);
Boolean CFEqual (CFTypeRef a, CFTypeRef b);

CFStringRef CFStringCreateWithCString (CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
CFIndex CFStringGetLength (CFStringRef string);
/** Copies the text with a terminating NUL; false when it does not fit. */
Boolean CFStringGetCString (CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
/** The text itself while the string lives (UTF-8). */
const char* CFStringGetCStringPtr (CFStringRef string, CFStringEncoding encoding);

/** A UUID interned for the life of the process (never freed). */
CFUUIDRef CFUUIDGetConstantUUIDWithBytes (CFAllocatorRef allocator,
                                          UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7,
                                          UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15);
CFUUIDRef CFUUIDCreateFromUUIDBytes (CFAllocatorRef allocator, CFUUIDBytes bytes);
CFUUIDBytes CFUUIDGetUUIDBytes (CFUUIDRef uuid);

/** A URL from its text (for example "file:///path"). */
CFURLRef CFURLCreateWithString (CFAllocatorRef allocator, CFStringRef text, CFURLRef base);
/** The URL's text; the caller releases it. */
CFStringRef CFURLCopyString (CFURLRef url);
}
