// Random and mutated byte strings for the two readers that take lengths from their input: the
// plug-in state reader and the history blob reader. Deterministic (fixed seed). Each input
// lives in a heap buffer of exactly its size, so that a build with AddressSanitizer catches
// any read past it.
#include "loudness/LoudnessHistoryStore.h"
#include "plugin/PluginState.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using zv::loudness::LoudnessHistoryRecord;
using zv::loudness::LoudnessHistoryStore;

namespace
{
using Bytes = std::vector<uint8_t>;

/** The XML parser reports some malformed names through assertions; those are expected for
    damaged input. Any other assertion is a failure. */
class FuzzLogger : public juce::Logger
{
public:
    // Installs itself as the process-wide logger and remembers the one it displaced. JUCE doesn't
    // take ownership of the pointer, so the object has to stay alive around all the reads it
    // watches, and the destructor has to put the old logger back.
    FuzzLogger() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~FuzzLogger() override { juce::Logger::setCurrentLogger (previous); }

protected:
    void logMessage (const juce::String& message) override
    {
        // ADD_FAILURE is non-fatal: the message is recorded and the fuzz loop carries on. Messages
        // that aren't assertion reports are dropped.
        if (message.contains ("JUCE Assertion failure") && ! message.contains ("juce_XmlElement.cpp")
            && ! message.contains ("juce_XmlDocument.cpp"))
            ADD_FAILURE() << message;
    }

private:
    juce::Logger* previous;
};

Bytes toBytes (const juce::MemoryBlock& block)
{
    const auto* p = static_cast<const uint8_t*> (block.getData());
    return { p, p + block.getSize() };
}

// Stores one value in the middle of each second, falling by 0.25 each time, and flushes after
// each. With 3 seconds and base -25.0 that gives -25.0 at 0.5, -25.25 at 1.5 and -25.5 at 2.5.
juce::MemoryBlock historyBlob (int seconds, double base)
{
    LoudnessHistoryStore store;
    for (int s = 0; s < seconds; ++s)
    {
        store.appendToBucket (s + 0.5, base - 0.25 * s);
        store.flush();
    }
    return store.writeBlob();
}

// An intact state in the current layout, as a starting point for mutation: damage to a valid state
// can reach code that pure noise would seldom get to.
Bytes seedState()
{
    juce::ValueTree tree ("Zelvorin");
    for (const char* id : { "updateRate", "rmsWindow", "loudnessEnabled" })
    {
        juce::ValueTree p ("PARAM");
        p.setProperty ("id", id, nullptr);
        p.setProperty ("value", 1.0, nullptr);
        tree.appendChild (p, nullptr);
    }
    zv::state::SavedSettings settings;
    settings.studioName = "Room";
    settings.customTarget = { true, -16.0, "Web" };

    zv::state::HistoryBlobs histories { historyBlob (5, -20.0), historyBlob (3, -30.0), historyBlob (4, -18.0) };
    juce::MemoryBlock out;
    zv::state::writeState (*zv::state::createStateXml (tree, settings), histories, out);
    return toBytes (out);
}

// The older layout goes through JUCE's own XML-to-binary format, with the history blob held as a
// property of the tree instead of being passed to writeState.
Bytes seedOldState()
{
    juce::ValueTree tree ("Zelvorin");
    tree.setProperty ("pluginBuildNumber", 400, nullptr);
    tree.setProperty ("ebuHistory_v3", juce::var (historyBlob (3, -25.0)), nullptr);
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), out);
    return toBytes (out);
}

class Mutator
{
public:
    explicit Mutator (uint32_t seed) : rng (seed) {}

    // Draws from 0 to n - 1. The zero case keeps n - 1 from wrapping round, but the 0 it returns
    // is no valid index into an empty buffer, so callers check for that themselves. Adding or
    // reordering draws changes the inputs that follow, even with the same seed.
    size_t below (size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t> (0, n - 1) (rng); }
    uint8_t byte() { return static_cast<uint8_t> (below (256)); }

    // Gives a fully random 64-bit number one time in four, otherwise a boundary value. The entries
    // built from the size aim at off-by-one checks; for size 0, size - 1 wraps to the largest
    // value.
    uint64_t interestingValue (size_t size)
    {
        const uint64_t values[] = { 0, 1, 7, 8, 9, 15, 16, 31, 32, 0x7f, 0xff, 0xffff, 0x7fffffff, 0x80000000u,
                                    0xfffffff0u, 0xffffffffu, 0x08000001u, ~uint64_t { 0 }, ~uint64_t { 0 } - 16,
                                    uint64_t { 1 } << 63, size, size - 1, size + 1, size / 2 };
        return below (4) == 0 ? (static_cast<uint64_t> (rng()) << 32 | rng()) : values[below (std::size (values))];
    }

    // Works on its own copy, so the caller's seed stays intact. Applies one to four rounds, each
    // to the result of the last, so a later round may meet a buffer that an earlier one emptied.
    Bytes mutate (Bytes b)
    {
        const size_t rounds = 1 + below (4);
        for (size_t r = 0; r < rounds; ++r)
        {
            switch (below (6))
            {
                case 0: // flip a few bytes
                    for (size_t k = 0, n = 1 + below (8); k < n && ! b.empty(); ++k)
                        b[below (b.size())] ^= static_cast<uint8_t> (1u << below (8));
                    break;
                case 1: // truncate
                    // The new length runs from 0 to the current size, both included.
                    b.resize (below (b.size() + 1));
                    break;
                case 2: // overwrite a length-like field with an interesting value
                {
                    if (b.empty())
                        break;
                    // Four bytes half of the time, eight or two a quarter each.
                    const size_t width = below (2) == 0 ? 4 : (below (2) == 0 ? 8 : 2);
                    const size_t offset = below (b.size());
                    const auto v = interestingValue (b.size());
                    // Writes the low byte first and stops at the end of the buffer. 0x08000001 at
                    // width 4 becomes 01 00 00 08, at width 2 just 01 00.
                    for (size_t i = 0; i < width && offset + i < b.size(); ++i)
                        b[offset + i] = static_cast<uint8_t> (v >> (8 * i));
                    break;
                }
                case 3: // insert random bytes
                {
                    // The + 1 allows appending at the end, and makes an empty buffer valid here.
                    const size_t at = below (b.size() + 1);
                    Bytes extra (1 + below (16));
                    for (auto& e : extra)
                        e = byte();
                    b.insert (b.begin() + static_cast<std::ptrdiff_t> (at), extra.begin(), extra.end());
                    break;
                }
                case 4: // erase a range
                {
                    if (b.empty())
                        break;
                    const size_t at = below (b.size());
                    // Clipped to what is left: at offset 30 of 40 bytes, a draw of 20 erases 10.
                    const size_t n = std::min (b.size() - at, 1 + below (32));
                    b.erase (b.begin() + static_cast<std::ptrdiff_t> (at), b.begin() + static_cast<std::ptrdiff_t> (at + n));
                    break;
                }
                default: // overwrite a header field of the container or the blob
                {
                    // A uniformly drawn offset would seldom hit these first bytes of a long input,
                    // so they get a case of their own.
                    static constexpr size_t headerOffsets[] = { 4, 8, 12, 16, 20 };
                    const size_t offset = headerOffsets[below (std::size (headerOffsets))];
                    const auto v = interestingValue (b.size());
                    for (size_t i = 0; i < 4 && offset + i < b.size(); ++i)
                        b[offset + i] = static_cast<uint8_t> (v >> (8 * i));
                    break;
                }
            }
        }
        return b;
    }

    // Noise alone would almost never begin with one of these tags. Between 0 and 299 random bytes
    // follow, so a bare tag can occur too.
    Bytes randomBytes()
    {
        static const char* prefixes[] = { "", "ZVRN_HST", "VC2!", "MRH4" };
        const std::string prefix = prefixes[below (4)];
        Bytes b (prefix.begin(), prefix.end());
        for (size_t i = 0, n = below (300); i < n; ++i)
            b.push_back (byte());
        return b;
    }

private:
    std::mt19937 rng;
};

/** A copy in a heap block of exactly the input's size (none for an empty input). */
std::unique_ptr<uint8_t[]> exactCopy (const Bytes& b)
{
    if (b.empty())
        return {};
    // The vector may have spare capacity after a truncation or erase, and a small overrun into it
    // could go unnoticed; this block has none.
    std::unique_ptr<uint8_t[]> copy (new uint8_t[b.size()]);
    std::memcpy (copy.get(), b.data(), b.size());
    return copy;
}

// Either outcome is allowed, but each must be consistent: a refusal carries a reason and no XML,
// an accepted state must survive the steps that follow.
void checkStateReader (const Bytes& input)
{
    const auto copy = exactCopy (input);
    const auto r = zv::state::readState (copy.get(), static_cast<int> (input.size()), "Zelvorin");

    if (! r.ok)
    {
        ASSERT_EQ (r.bailLine.rfind ("setStateInformation: BAIL \xe2\x80\x94 ", 0), 0u) << r.bailLine;
        ASSERT_EQ (r.xml, nullptr);
        return;
    }

    ASSERT_NE (r.xml, nullptr);
    ASSERT_TRUE (r.xml->hasTagName ("Zelvorin"));
    // Blobs and keys together may not exceed the input, which catches a length that was believed
    // without the bytes to back it.
    size_t blobBytes = 0;
    for (const auto& blob : r.blobs)
        blobBytes += blob.data.getSize() + static_cast<size_t> (blob.key.getNumBytesAsUTF8());
    ASSERT_LE (blobBytes, input.size());

    // What the processor does next with an accepted state.
    const auto tree = juce::ValueTree::fromXml (*r.xml);
    ASSERT_TRUE (tree.isValid());
    (void) zv::state::readSettings (*r.xml);
    // These blobs may still be damaged, so the result is ignored; the read only has to end
    // cleanly.
    for (const auto& pending : r.pendingHistory)
    {
        LoudnessHistoryStore store;
        store.readBlob (pending);
    }
}

void checkHistoryReader (const Bytes& input)
{
    const auto copy = exactCopy (input);
    LoudnessHistoryStore store;
    // Gives the store a record beforehand, so that the check after a refusal shows the old
    // contents are gone too.
    store.appendToBucket (3.5, -20.0);
    store.flush();

    const bool accepted = store.readBlob (copy.get(), input.size());
    const auto records = store.copyAll();
    if (! accepted)
    {
        ASSERT_TRUE (records.empty());
        return;
    }

    // A 16-byte header and 32 bytes per record: six records need 208 bytes of input.
    ASSERT_LE (16 + 32 * records.size(), input.size());
    // Strictly rising, so duplicate times fail as well. Starting at 1 covers empty and
    // single-record lists.
    for (size_t i = 1; i < records.size(); ++i)
        ASSERT_LT (records[i - 1].time, records[i].time);

    // An accepted blob writes back to the same header and records.
    const auto again = toBytes (store.writeBlob());
    // Compares from byte 16 on. This form of std::equal takes its length from the first range
    // alone, so it relies on the size check above to stay inside the input.
    ASSERT_TRUE (std::equal (again.begin() + 16, again.end(), input.begin() + 16));
}
} // namespace

TEST (StateReaderFuzz, MutatedAndRandomStatesNeverReadOutOfBounds)
{
    FuzzLogger logger;
    Mutator m (0x5eed1234u);
    const Bytes seeds[] = { seedState(), seedOldState() };

    for (const auto& seed : seeds)
        checkStateReader (seed);

    // A failed ASSERT only leaves the helper, so the loop has to test for it to stop at the first
    // bad input. The two seeds alternate, 2000 mutations each.
    for (int i = 0; i < 4000 && ! HasFatalFailure(); ++i)
        checkStateReader (m.mutate (seeds[static_cast<size_t> (i) % 2]));
    for (int i = 0; i < 1000 && ! HasFatalFailure(); ++i)
        checkStateReader (m.randomBytes());
}

TEST (StateReaderFuzz, MutatedAndRandomHistoryBlobsNeverReadOutOfBounds)
{
    Mutator m (0x0b10b5eedu);
    const Bytes seed = toBytes (historyBlob (6, -21.0));

    for (int i = 0; i < 4000 && ! HasFatalFailure(); ++i)
        checkHistoryReader (m.mutate (seed));
    for (int i = 0; i < 1000 && ! HasFatalFailure(); ++i)
        checkHistoryReader (m.randomBytes());
}
