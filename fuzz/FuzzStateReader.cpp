// The plug-in state reader on arbitrary bytes, followed by what the processor does with an
// accepted state: the value tree, the settings and the history blobs. An accepted state must
// write back to a state that is accepted again with the same settings.
#include "fuzz/FuzzSupport.h"
#include "loudness/LoudnessHistoryStore.h"
#include "plugin/PluginState.h"

#include <cmath>

using namespace zv::state;

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    zv::fuzz::failOnJuceAssertions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > static_cast<size_t> (INT32_MAX))
        return 0;

    const auto r = readState (data, static_cast<int> (size), "Zelvorin");
    if (! r.ok)
    {
        ZV_FUZZ_CHECK (r.xml == nullptr && r.bailLine.rfind ("setStateInformation: BAIL \xe2\x80\x94 ", 0) == 0);
        for (const auto& h : r.pendingHistory)
            ZV_FUZZ_CHECK (h.getSize() == 0);
        return 0;
    }

    ZV_FUZZ_CHECK (r.xml != nullptr && r.xml->hasTagName ("Zelvorin"));
    const auto tree = juce::ValueTree::fromXml (*r.xml);
    ZV_FUZZ_CHECK (tree.isValid());
    const auto settings = readSettings (*r.xml);
    ZV_FUZZ_CHECK (std::isfinite (settings.customTarget.lufs));

    for (const auto& pending : r.pendingHistory)
    {
        zv::loudness::LoudnessHistoryStore store;
        (void) store.readBlob (pending);
    }

    // Written again (as the processor saves what it restored), the state reads back the same.
    juce::MemoryBlock again;
    writeState (*createStateXml (tree, settings), r.pendingHistory, again);
    const auto second = readState (again.getData(), static_cast<int> (again.getSize()), "Zelvorin");
    ZV_FUZZ_CHECK (second.ok);
    const auto settingsAgain = readSettings (*second.xml);
    ZV_FUZZ_CHECK (settingsAgain.ui == settings.ui);
    ZV_FUZZ_CHECK (settingsAgain.customTarget.set == settings.customTarget.set);
    ZV_FUZZ_CHECK (settingsAgain.studioName == settings.studioName);
    return 0;
}
