// Where and when the processor restores a state: under VST3 and LV2 on the calling thread, so
// that the host learns the parameter values from the call itself; a state that is refused
// anyway is refused there and then, before anything is copied.
#include "plugin/ZelvorinAudioProcessor.h"

#include "platform/log/LogSink.h"
#include "plugin/PluginState.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <thread>

namespace
{
/** Constructs the next processor as the given plug-in format's wrapper does. */
struct WrapperTypeScope
{
    explicit WrapperTypeScope (juce::AudioProcessor::WrapperType type)
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (type);
    }
    ~WrapperTypeScope() { juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined); }
};

/** Records the thread every parameter change is made on. */
struct ParameterThreads : juce::AudioProcessorListener
{
    std::atomic<int> changes { 0 }, changesOffThread { 0 };
    std::thread::id expected;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override
    {
        ++changes;
        if (std::this_thread::get_id() != expected)
            ++changesOffThread;
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
};

juce::MemoryBlock savedState()
{
    ZelvorinAudioProcessor source;
    auto* rate = source.parameters.getParameter ("updateRate");
    rate->setValueNotifyingHost (rate->convertTo0to1 (45.0f));
    source.setStudioName ("Stage B");
    juce::MemoryBlock state;
    source.getStateInformation (state);
    return state;
}
} // namespace

TEST (ProcessorRestore, Vst3AndLv2RestoreOnTheCallingThreadBeforeTheCallReturns)
{
    const auto state = savedState();

    for (const auto type : { juce::AudioProcessor::wrapperType_VST3, juce::AudioProcessor::wrapperType_LV2 })
    {
        SCOPED_TRACE (juce::AudioProcessor::getWrapperTypeDescription (type));
        WrapperTypeScope scope (type);
        ZelvorinAudioProcessor p;
        ASSERT_EQ (p.wrapperType, type);

        ParameterThreads threads;
        p.addListener (&threads);
        std::thread hostThread ([&] {
            threads.expected = std::this_thread::get_id();
            p.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        });
        hostThread.join();

        // No message loop has run: the values are there when the call returns, and every
        // parameter change was made (and so reported to the host) on the host's thread.
        EXPECT_FLOAT_EQ (p.parameters.getParameter ("updateRate")->convertFrom0to1 (p.parameters.getParameter ("updateRate")->getValue()), 45.0f);
        EXPECT_EQ (p.getStudioName(), "Stage B");
        EXPECT_GT (threads.changes.load(), 0);
        EXPECT_EQ (threads.changesOffThread.load(), 0);
        p.removeListener (&threads);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }
}

TEST (ProcessorRestore, StatesRefusedAnywayAreRefusedOnTheCallingThread)
{
    ZelvorinAudioProcessor p; // not a VST3 or LV2 instance: a good state would be posted
    p.setStudioName ("kept");
    const char small[16] = "ZVRN_HST";

    struct Case { const char* what; const void* data; int size; std::string line; };
    const Case cases[] {
        { "null", nullptr, 100, "setStateInformation: BAIL \xe2\x80\x94 null/empty data" },
        { "negative size", small, -5, "setStateInformation: BAIL \xe2\x80\x94 null/empty data" },
        // Claims more bytes than any state the plug-in writes: refused from the size alone, so
        // nothing past the 16 real bytes is read or copied.
        { "larger than any state", small, static_cast<int> (zv::state::maxStateBytes + 1),
          "setStateInformation: BAIL \xe2\x80\x94 state too large (" + std::to_string (zv::state::maxStateBytes + 1)
              + " bytes, at most " + std::to_string (zv::state::maxStateBytes) + ")" },
    };
    for (const auto& c : cases)
    {
        zv::log::ScopedCapture log;
        std::thread hostThread ([&] { p.setStateInformation (c.data, c.size); });
        hostThread.join();
        EXPECT_TRUE (log.contains (c.line)) << c.what;
    }
    ASSERT_TRUE (zv::test::dispatchPosted()) << "whatever a call posted has run";
    EXPECT_EQ (p.getStudioName(), "kept");
}
