#pragma once

// What every fuzz target shares: reading the input as values, and failing loudly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

    /** The rest of the input as text. */
    std::string_view rest() const noexcept { return { reinterpret_cast<const char*> (data), size }; }
    const uint8_t* restData() const noexcept { return data; }
    size_t restSize() const noexcept { return size; }

private:
    const uint8_t* data;
    size_t size;
};

/** Turns JUCE assertions into failures, except those the XML parser raises on the malformed
    names it is given by design. Installed by the targets that run JUCE code. */
void failOnJuceAssertions();
} // namespace zv::fuzz
