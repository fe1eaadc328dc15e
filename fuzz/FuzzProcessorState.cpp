// The processor's setStateInformation on arbitrary bytes, on the message thread as a host
// calls it. A refused state changes nothing the processor saves; an accepted one saves a state
// that restores to itself.
#include "fuzz/FuzzSupport.h"
#include "fuzz/StateTargets.h"
#include "platform/log/LogSink.h"
#include "loudness/LoudnessHistoryStore.h"
#include "plugin/PluginState.h"
#include "plugin/ZelvorinAudioProcessor.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <memory>

namespace
{
struct Fixture
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<ZelvorinAudioProcessor> processor = std::make_unique<ZelvorinAudioProcessor>();
    juce::MemoryBlock fresh;
    juce::MemoryBlock reset; // the fresh state with three empty histories, which empty the stores
};

Fixture* fixture = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    zv::fuzz::failOnJuceAssertions();
    fixture = new Fixture();
    // Torn down before JUCE's own singletons are, as a plug-in host tears down its instances.
    std::atexit ([] { delete fixture; fixture = nullptr; });
    fixture->fresh = zv::fuzz::savedState (*fixture->processor);

    const auto read = zv::state::readState (fixture->fresh.getData(), static_cast<int> (fixture->fresh.getSize()), "Zelvorin");
    ZV_FUZZ_CHECK (read.ok);
    const auto empty = zv::loudness::LoudnessHistoryStore().writeBlob();
    zv::state::writeState (*read.xml, zv::state::HistoryBlobs { { empty, empty, empty } }, fixture->reset);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > static_cast<size_t> (INT32_MAX))
        return 0;
    auto& p = *fixture->processor;

    // Every input starts from the fresh instance's state.
    p.setStateInformation (fixture->reset.getData(), static_cast<int> (fixture->reset.getSize()));
    ZV_FUZZ_CHECK (zv::fuzz::savedState (p) == fixture->fresh);

    bool refused = false;
    {
        zv::fuzz::RefusalWatch watch;
        p.setStateInformation (data, static_cast<int> (size));
        refused = watch.refused;
    }

    const auto after = zv::fuzz::savedState (p);
    if (refused)
    {
        ZV_FUZZ_CHECK (after == fixture->fresh);
        return 0;
    }

    // What it saves now restores to the same state.
    p.setStateInformation (after.getData(), static_cast<int> (after.getSize()));
    ZV_FUZZ_CHECK (zv::fuzz::savedState (p) == after);
    return 0;
}
