// The loudness analyzer's setStateInformation on arbitrary bytes, on the message thread as a
// host calls it. A refused state changes none of the parameters; an accepted one saves a state
// whose parameters restore to themselves.
#include "analyzer/LoudnessAnalyzerAudioProcessor.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/StateTargets.h"
#include "platform/log/LogSink.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <memory>

namespace
{
struct Fixture
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<LoudnessAnalyzerAudioProcessor> processor = std::make_unique<LoudnessAnalyzerAudioProcessor>();
    juce::MemoryBlock fresh;
};

Fixture* fixture = nullptr;

juce::String parametersOf (LoudnessAnalyzerAudioProcessor& p)
{
    const auto xml = p.parameters.copyState().createXml();
    return xml != nullptr ? xml->toString() : juce::String();
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    zv::fuzz::failOnJuceAssertions();
    fixture = new Fixture();
    std::atexit ([] { delete fixture; fixture = nullptr; });
    fixture->fresh = zv::fuzz::savedState (*fixture->processor);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > static_cast<size_t> (INT32_MAX))
        return 0;
    auto& p = *fixture->processor;

    // Every input starts from the fresh instance's parameters.
    p.setStateInformation (fixture->fresh.getData(), static_cast<int> (fixture->fresh.getSize()));
    const auto before = parametersOf (p);

    bool refused = false;
    {
        zv::fuzz::RefusalWatch watch;
        p.setStateInformation (data, static_cast<int> (size));
        refused = watch.refused;
    }
    if (refused)
    {
        ZV_FUZZ_CHECK (parametersOf (p) == before);
        return 0;
    }

    // What it saves now restores to the same parameters.
    const auto after = zv::fuzz::savedState (p);
    const auto restored = parametersOf (p);
    p.setStateInformation (after.getData(), static_cast<int> (after.getSize()));
    ZV_FUZZ_CHECK (parametersOf (p) == restored);
    return 0;
}
