/*
 * Implements the reference-counted objects behind the CF handles. Strings, UUIDs and URLs share
 * one struct, and the typed handles are pointers to it that object() casts back. The create calls
 * hand out an object with a count of 1, CFRetain and CFRelease move that count, and the release
 * that takes it to 0 deletes the object. Constant UUIDs stand outside this: they are interned in
 * one list under a mutex and ignore retain and release.
 */
#include "platform/coreaudio/CoreFoundation.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{
enum class Kind
{
    string,
    uuid,
    url
};

struct CFObject
{
    Kind kind;
    std::atomic<CFIndex> retainCount { 1 };
    bool immortal = false;
    std::string text;      // string, url
    CFUUIDBytes bytes {};  // uuid

    explicit CFObject (Kind k) : kind (k) {}
};

// The handle must come from one of the create or constant calls here, as the cast checks nothing.
// Dropping const is allowed because the objects are allocated non-const.
CFObject* object (CFTypeRef ref) { return const_cast<CFObject*> (static_cast<const CFObject*> (ref)); }

bool sameBytes (const CFUUIDBytes& a, const CFUUIDBytes& b) { return std::memcmp (&a, &b, sizeof a) == 0; }
} // namespace

extern "C"
{
CFTypeRef CFRetain (CFTypeRef ref)
{
    // Relaxed order is enough: the caller already holds a reference, so the object cannot go away
    // meanwhile.
    if (ref != nullptr && ! object (ref)->immortal)
        object (ref)->retainCount.fetch_add (1, std::memory_order_relaxed);
    return ref;
}

void CFRelease (CFTypeRef ref)
{
    if (ref == nullptr || object (ref)->immortal)
        return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // Acquire-release order makes what other threads did with the object visible before it is
    // deleted.
    if (object (ref)->retainCount.fetch_sub (1, std::memory_order_acq_rel) == 1)
        delete object (ref);
}

CFIndex CFGetRetainCount (CFTypeRef ref)
{
    return ref == nullptr ? 0 : object (ref)->retainCount.load (std::memory_order_relaxed);
}

Boolean CFEqual (CFTypeRef a, CFTypeRef b)
{
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr || object (a)->kind != object (b)->kind)
        return false;
    if (object (a)->kind == Kind::uuid)
        return sameBytes (object (a)->bytes, object (b)->bytes);
    return object (a)->text == object (b)->text;
}

CFStringRef CFStringCreateWithCString (CFAllocatorRef, const char* text, CFStringEncoding)
{
    if (text == nullptr)
        return nullptr;
    auto* s = new CFObject (Kind::string);
    s->text = text;
    return reinterpret_cast<CFStringRef> (s);
}

CFIndex CFStringGetLength (CFStringRef string)
{
    return string == nullptr ? 0 : static_cast<CFIndex> (object (string)->text.size());
}

Boolean CFStringGetCString (CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding)
{
    if (string == nullptr || buffer == nullptr || bufferSize <= 0)
        return false;
    const std::string& text = object (string)->text;
    // The terminating NUL needs room too: "jack" has 4 bytes, so a buffer of 4 is refused and 5 is
    // enough.
    if (static_cast<CFIndex> (text.size()) >= bufferSize)
        return false;
    std::memcpy (buffer, text.c_str(), text.size() + 1);
    return true;
}

const char* CFStringGetCStringPtr (CFStringRef string, CFStringEncoding)
{
    return string == nullptr ? nullptr : object (string)->text.c_str();
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes (CFAllocatorRef,
                                          UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7,
                                          UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15)
{
    const CFUUIDBytes bytes { b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15 };
    // Interned for the life of the process and never destroyed, not even at exit: a constant
    // may still be compared or released while static objects are destroyed. The list stays
    // reachable from this static pointer to the end, so nothing of it counts as leaked.
    static std::mutex mutex;
    static auto* const interned = new std::vector<CFObject*>();
    std::lock_guard<std::mutex> lock (mutex);
    for (auto* u : *interned)
        if (sameBytes (u->bytes, bytes))
            return reinterpret_cast<CFUUIDRef> (u);
    auto* u = new CFObject (Kind::uuid);
    u->bytes = bytes;
    // Set before the lock is released, so no caller gets the object while a release could still
    // delete it.
    u->immortal = true;
    interned->push_back (u);
    return reinterpret_cast<CFUUIDRef> (u);
}

CFUUIDRef CFUUIDCreateFromUUIDBytes (CFAllocatorRef, CFUUIDBytes bytes)
{
    // A new object on each call, so two with the same bytes differ as pointers but are equal to
    // CFEqual.
    auto* u = new CFObject (Kind::uuid);
    u->bytes = bytes;
    return reinterpret_cast<CFUUIDRef> (u);
}

CFUUIDBytes CFUUIDGetUUIDBytes (CFUUIDRef uuid)
{
    return uuid == nullptr ? CFUUIDBytes {} : object (uuid)->bytes;
}

CFURLRef CFURLCreateWithString (CFAllocatorRef, CFStringRef text, CFURLRef)
{
    if (text == nullptr)
        return nullptr;
    auto* u = new CFObject (Kind::url);
    u->text = object (text)->text;
    return reinterpret_cast<CFURLRef> (u);
}

CFStringRef CFURLCopyString (CFURLRef url)
{
    return url == nullptr ? nullptr : CFStringCreateWithCString (nullptr, object (url)->text.c_str(), kCFStringEncodingUTF8);
}
}
