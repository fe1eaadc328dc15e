// Saving and restoring the processor, and the loudness packets its publisher sends.
#include "plugin/ZelvorinAudioProcessor.h"

#include "platform/clock/Clock.h"
#include "platform/log/LogSink.h"
#include "plugin/PluginState.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace zv::loudness;

namespace
{
// Reads a little-endian number whatever the machine's byte order: bytes 2C 01 00 00 give 0x2C +
// 0x100 = 300. The inner cast to uint8_t matters because a signed char of 0x80 or more would
// otherwise spread its sign into the higher bytes. The caller makes sure that four bytes exist at
// the offset.
uint32_t u32At (const juce::MemoryBlock& b, size_t offset)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t> (static_cast<uint8_t> (b[offset + i])) << (8 * i);
    return v;
}

// Takes plain units and converts them to the 0 to 1 value that JUCE expects: 45 for the update
// rate becomes (45 - 10) / 50 = 0.7.
void setParameter (ZelvorinAudioProcessor& p, const char* id, float plainValue)
{
    auto* param = p.parameters.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}

juce::MemoryBlock stateOf (ZelvorinAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

/** A processor whose histories, settings and parameters differ from a fresh one. */
void fillProcessor (ZelvorinAudioProcessor& p)
{
    // These three values differ from the defaults 30, off and 0, so a restore that skipped them
    // would show. The quotes and angle brackets in the studio name have to be escaped in XML and
    // read back unchanged.
    setParameter (p, "updateRate", 45.0f);
    setParameter (p, "leqEnabled", 1.0f);
    setParameter (p, "loudnessGatingMode", 2.0f);
    p.setStudioName ("Stage \"B\" <north>");
    p.histoTargetIdx = 3;
    p.histogramVisible = true;
    {
        // The three custom target fields belong together and are changed under one lock, so that a
        // reader holding it sees a consistent set.
        const juce::ScopedLock lock (p.customTargetMutex);
        p.hasCustomTarget = true;
        p.customTargetLUFS = -19.5;
        p.customTargetLabel = "Streaming";
    }
    // One value for each of 30 seconds in both histories. The EBU levels cycle through -23 to -19,
    // so each occurs six times, which the expected mean in the restore test relies on.
    for (int second = 0; second < 30; ++second)
    {
        p.ebuHistory.appendToBucket (second + 0.25, -23.0 + (second % 5));
        p.anchorHistory.appendToBucket (second + 0.5, -25.0);
    }
    p.momentaryHistory.appendToBucket (3.5, -18.0);
    p.ebuHistory.flush();
    p.anchorHistory.flush();
    p.momentaryHistory.flush();
}

void prepareStereo (ZelvorinAudioProcessor& p)
{
    // prepareToPlay doesn't update the rate and block size that JUCE's getters return, so they are
    // set first, as a plug-in wrapper does.
    p.setRateAndBufferSizeDetails (48000.0, 512);
    p.prepareToPlay (48000.0, 512);
}
} // namespace

// The container's bytes are the codec's (its own tests spell them out); here: a fresh
// processor saves no history blob, and a store with records adds exactly its own.
TEST (ProcessorState, HistoryBlobsOnlyForStoresWithRecords)
{
    ZelvorinAudioProcessor p;
    const auto state = stateOf (p);
    ASSERT_GT (state.getSize(), 30u);
    EXPECT_EQ (std::memcmp (state.getData(), "ZVRN_HST", 8), 0);
    const auto xmlLen = u32At (state, 12);
    // The XML starts at byte 16 and is followed by a four-byte count of history blobs. With none
    // stored the block ends there: an XML of 1000 bytes gives 1020 in all, with the count at 1016.
    ASSERT_EQ (state.getSize(), 16u + xmlLen + 4u);
    EXPECT_EQ (u32At (state, 16 + xmlLen), 0u);

    p.momentaryHistory.appendToBucket (2.5, -20.0);
    p.momentaryHistory.flush();
    const auto withOne = stateOf (p);
    // The XML length is read again from the new block, since all the offsets after it depend on
    // it.
    const auto xmlLen2 = u32At (withOne, 12);
    EXPECT_EQ (u32At (withOne, 16 + xmlLen2), 1u);
    const char key[] = "momentaryHistory_v3";
    // The first blob begins right after the count, at 16 + 4 = 20 past the XML length, and its key
    // text two bytes later. sizeof counts the terminating zero, so the stored length is 20 - 1 =
    // 19.
    EXPECT_EQ (static_cast<uint8_t> (withOne[20 + xmlLen2]), sizeof key - 1);
    EXPECT_EQ (std::memcmp (static_cast<const char*> (withOne.getData()) + 22 + xmlLen2, key, sizeof key - 1), 0);
}

TEST (ProcessorState, SaveRestoreSaveGivesIdenticalBytes)
{
    ZelvorinAudioProcessor original;
    fillProcessor (original);
    const auto saved = stateOf (original);

    ZelvorinAudioProcessor restored;
    restored.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    const auto again = stateOf (restored);
    // Comparing whole blocks covers everything that is saved, including fields the checks below
    // don't name.
    EXPECT_TRUE (again == saved);

    EXPECT_EQ (restored.getStudioName(), "Stage \"B\" <north>");
    EXPECT_EQ (restored.histoTargetIdx.load(), 3);
    EXPECT_FLOAT_EQ (restored.updateRateParam->load(), 45.0f);
    EXPECT_EQ (restored.ebuHistory.size(), 30u);
    EXPECT_TRUE (restored.integratedFromHistory.load());
    // Restored integrated values come from the history: the energy mean of -23, -22, -21, -20
    // and -19 (six seconds each), every one within 10 LU of it: -20.772 in every gating mode.
    const double expected = 10.0 * std::log10 ((std::pow (10.0, -2.3) + std::pow (10.0, -2.2) + std::pow (10.0, -2.1)
                                                + std::pow (10.0, -2.0) + std::pow (10.0, -1.9)) / 5.0);
    EXPECT_NEAR (expected, -20.772, 0.001);
    // All three slots are filled, although the saved gating mode selects just one of them.
    for (size_t mode = 0; mode < 3; ++mode)
        EXPECT_NEAR (restored.integratedLoudness[mode].load(), expected, 1.0e-9) << "mode " << mode;
}

TEST (ProcessorState, HistoriesSurviveTheUsualLoadOrderAndALaterRestore)
{
    ZelvorinAudioProcessor original;
    fillProcessor (original);
    const auto saved = stateOf (original);

    // construct, restore, prepare
    {
        ZelvorinAudioProcessor p;
        p.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
        // This first prepare after a restore must keep the histories, or a project loaded in this
        // order would lose them; the second prepare below does clear them.
        prepareStereo (p);
        EXPECT_EQ (p.ebuHistory.size(), 30u);
        EXPECT_EQ (p.anchorHistory.size(), 30u);
        EXPECT_EQ (p.momentaryHistory.size(), 1u);

        // A later prepare (new rate) starts the measurement again.
        p.setRateAndBufferSizeDetails (44100.0, 512);
        p.prepareToPlay (44100.0, 512);
        EXPECT_EQ (p.ebuHistory.size(), 0u);
    }
    // construct, prepare, restore
    {
        // The opposite order: the restore has to fill stores that prepareToPlay has already set
        // up.
        ZelvorinAudioProcessor p;
        prepareStereo (p);
        p.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
        EXPECT_EQ (p.ebuHistory.size(), 30u);
    }
}

TEST (ProcessorState, DamagedStatesChangeNothing)
{
    ZelvorinAudioProcessor original;
    fillProcessor (original);
    const auto good = stateOf (original);

    struct Case { const char* name; juce::MemoryBlock bytes; const char* line; };
    std::vector<Case> cases;
    cases.push_back ({ "empty", {}, "setStateInformation: BAIL — null/empty data" });
    {
        juce::MemoryBlock b (good);
        // The version follows the eight-byte signature, so this changes its lowest byte and leaves
        // the signature intact.
        b[8] = 2;
        cases.push_back ({ "wrong version", b, "setStateInformation: BAIL — unknown version" });
    }
    {
        juce::MemoryBlock b (good);
        // Little-endian 0x7FFFFFFF, or 2147483647: the largest length that is still positive as a
        // signed 32-bit number, and far past the end of the block.
        b[12] = static_cast<char> (0xff), b[13] = static_cast<char> (0xff), b[14] = static_cast<char> (0xff), b[15] = static_cast<char> (0x7f);
        cases.push_back ({ "xml length past the end", b, "setStateInformation: BAIL — xmlLen overflows buffer" });
    }
    {
        // Twelve bytes keep the signature but stop just before the length field at byte 12. The
        // expected line shows that such a block ends in the XML reader's failure and not in the
        // length check.
        juce::MemoryBlock b (good.getData(), 12);
        cases.push_back ({ "short", b, "setStateInformation: BAIL — getXmlFromBinary returned null" });
    }

    for (const auto& c : cases)
    {
        ZelvorinAudioProcessor p;
        // Moved away from the default of 2, so a rejected state that reset the processor to its
        // defaults would also be noticed.
        setParameter (p, "leqMode", 0.0f);
        p.setStudioName ("kept");
        const auto before = stateOf (p);

        zv::log::ScopedCapture log;
        p.setStateInformation (c.bytes.getData(), static_cast<int> (c.bytes.getSize()));
        EXPECT_TRUE (log.contains (c.line)) << c.name;
        EXPECT_TRUE (stateOf (p) == before) << c.name;
        EXPECT_EQ (p.getStudioName(), "kept") << c.name;
    }
}

TEST (ProcessorState, RestoreFromAnotherThreadWaitsForTheMessageThread)
{
    ZelvorinAudioProcessor original;
    fillProcessor (original);
    const auto saved = stateOf (original);

    ZelvorinAudioProcessor p;
    // The call returns on the loader thread without having applied the state. After the join, the
    // test thread acts as the message thread and carries out the posted restore in
    // dispatchPosted().
    std::thread loader ([&] { p.setStateInformation (saved.getData(), static_cast<int> (saved.getSize())); });
    loader.join();
    EXPECT_EQ (p.getStudioName(), ""); // nothing yet
    ASSERT_TRUE (zv::test::dispatchPosted());
    EXPECT_EQ (p.getStudioName(), "Stage \"B\" <north>");
    EXPECT_EQ (p.ebuHistory.size(), 30u);
}
