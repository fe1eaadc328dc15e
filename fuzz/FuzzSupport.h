#pragma once

// What every fuzz target shares: reading the input as values, and failing loudly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zv::fuzz
{
/** Stops the run with a message: the fuzzer records the input as a crash. */
[[noreturn]] void fail (const char* what);

#define ZV_FUZZ_CHECK(condition) \
    do { if (! (condition)) ::zv::fuzz::fail (#condition); } while (false)

/** Takes values off the front of the input; past its end every value is 0. */
class Input
{
public:
    Input (const uint8_t* dataIn, size_t sizeIn) : data (dataIn), size (sizeIn) {}

    uint8_t byte() noexcept { return size > 0 ? (--size, *data++) : 0; }
    /** Two bytes, the first the low one. */
    uint16_t u16() noexcept
    {
        const uint16_t lo = byte();
        return static_cast<uint16_t> (lo | (byte() << 8));
    }

    /** The rest of the input as text. */
    std::string_view rest() const noexcept { return { reinterpret_cast<const char*> (data), size }; }
    const uint8_t* restData() const noexcept { return data; }
    size_t restSize() const noexcept { return size; }

private:
    const uint8_t* data;
    size_t size;
};

/** Shared-memory objects and the log of this process's own: the test suffix "_fuzz_<tag>_<pid>"
    for every object name, the log into /dev/null unless a log file is set. */
void useOwnObjectNames (const char* tag);

/** Makes the shared-memory object `name` anew: `size` bytes of which the first
    min (size, contentSize) are `content`, the rest zero. */
void createObject (const std::string& name, size_t size, const uint8_t* content, size_t contentSize);

/** True when the first `size` bytes of a configuration block hold its initial content as a
    creator writes it: magic, version, the identity channel map, `meterChannels`, generation 0
    and zero everywhere else. */
bool holdsInitialConfig (const uint8_t* bytes, size_t size, uint8_t meterChannels);

/** Turns JUCE assertions into failures, except those the XML parser raises on the malformed
    names it is given by design. Installed by the targets that run JUCE code. */
void failOnJuceAssertions();
} // namespace zv::fuzz
