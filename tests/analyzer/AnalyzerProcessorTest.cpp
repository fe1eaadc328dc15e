// The analyzer's processor in the test process: parameters, saved state, the switches'
// effects, preparation and the render pass's locking, and the results of a short render.
#include "analyzer/AnalyzerReadouts.h"
#include "analyzer/LoudnessAnalyzerAudioProcessor.h"
#include "analyzer/LoudnessAnalyzerAudioProcessorEditor.h"
#include "platform/log/LogSink.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
using Processor = LoudnessAnalyzerAudioProcessor;
// Runs the processor without a host: the tests set parameters, feed it sine blocks and read the
// values it publishes. Blocks are measured only after preparation and in non-realtime mode, so
// most tests start from a processor prepared that way. Measured blocks become loudness and true
// peak results through computeResults, or through updateResultsIfDue once a pass has ended or
// fallen silent. The meter state is guarded by meterMutex, which some tests hold on purpose to see
// who waits for it. Every test makes its own processor, so their order does not matter.
constexpr double pi = 3.14159265358979323846;

// Takes the value in the parameter's own units and converts it to the 0 to 1 range that
// setValueNotifyingHost expects: mode 1 of 0 to 2 goes in as 0.5. A failed assertion here leaves
// only this helper, not the calling test.
void setParameter (Processor& p, const char* id, float plainValue)
{
    auto* parameter = p.parameters.getParameter (id);
    ASSERT_NE (parameter, nullptr) << id;
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
}

/** A stereo 1 kHz sine of `peakDb` dBFS in blocks of `block` frames. */
void render (Processor& p, double seconds, double peakDb, int block = 512, double rate = 48000.0)
{
    // Rounded, because a product such as 0.1 x 48000 need not be exactly a whole number in
    // floating point.
    const auto total = static_cast<int> (std::lround (seconds * rate));
    const double amplitude = std::pow (10.0, peakDb / 20.0);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    for (int done = 0; done < total; done += block)
    {
        const int n = std::min (block, total - done);
        // A view of the first n frames that shares the buffer's memory, so that the last block can
        // be shorter: 4800 frames make nine blocks of 512 and one of 192.
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);
        for (int i = 0; i < n; ++i)
        {
            // The phase is counted from the start of the call, so the sine runs on across block
            // borders, where a jump would add a click and raise the true peak. A new call starts
            // at phase zero again.
            const auto v = static_cast<float> (amplitude * std::sin (2.0 * pi * 1000.0 * (done + i) / rate));
            view.setSample (0, i, v);
            view.setSample (1, i, v);
        }
        p.processBlock (view, midi);
    }
}

std::unique_ptr<Processor> preparedOffline (double rate = 48000.0, int block = 512)
{
    auto p = std::make_unique<Processor>();
    // Set before preparing, because the anchor meter is expected to be in offline mode as soon as
    // preparation is done.
    p->setNonRealtime (true);
    // prepareToPlay does not set the base class's own sample rate and block size, so they are set
    // first, as a host wrapper would.
    p->setRateAndBufferSizeDetails (rate, block);
    p->prepareToPlay (rate, block);
    return p;
}
} // namespace

TEST (AnalyzerParameters, SixParametersWithTheirNamesAndDefaults)
{
    Processor p;
    EXPECT_EQ (p.getName(), "HalvexonLA");
    struct Expected
    {
        const char* id;
        const char* name;
        float plainDefault;
        int steps;
    };
    const Expected expected[] = {
        { "loudnessEnabled", "EBU R128", 1.0f, 2 },        { "dialogueAnchorEnabled", "Dialogue Anchor A85", 0.0f, 2 },
        { "truePeakEnabled", "True Peak", 1.0f, 2 },       { "loudnessGatingMode", "Loudness Gating Mode", 0.0f, 3 },
        { "leqEnabled", "Leq Engine", 0.0f, 2 },           { "leqMode", "Leq Weighting", 2.0f, 3 },
    };
    const auto& all = p.getParameters();
    ASSERT_EQ (all.size(), 6);
    // The position in the list is checked along with the names: the text checks below rely on
    // indices 3 and 5.
    for (int i = 0; i < 6; ++i)
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (all[i]);
        ASSERT_NE (parameter, nullptr);
        SCOPED_TRACE (expected[i].id);
        EXPECT_EQ (parameter->getParameterID(), expected[i].id);
        EXPECT_EQ (parameter->getName (64), expected[i].name);
        // The default is stored in the 0 to 1 range and converted back, so that the table can hold
        // plain values.
        EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (parameter->getDefaultValue()), expected[i].plainDefault);
        EXPECT_EQ (parameter->getNumSteps(), expected[i].steps);
        EXPECT_TRUE (parameter->isAutomatable());
    }
    // In a parameter of three steps, 0.5 is the middle one.
    EXPECT_EQ (all[3]->getText (0.5f, 64), "G8");
    EXPECT_EQ (all[5]->getText (0.0f, 64), "Leq(A)");
    EXPECT_FALSE (p.acceptsMidi() || p.producesMidi() || p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
}

TEST (AnalyzerParameters, GatingModeIsRoundedAndClamped)
{
    Processor p;
    for (auto [value, expected] : { std::pair { 1.4f, 1 }, { 2.6f, 2 }, { -1.0f, 0 }, { 0.5f, 1 } })
    {
        // The listener is called directly, so values the parameter's own range would never let
        // through arrive here: 2.6 rounds to 3 and is clamped to 2, -1 becomes 0, and the half in
        // 0.5 goes up to 1.
        p.parameterChanged ("loudnessGatingMode", value);
        EXPECT_EQ (p.gatingModeIndex.load(), expected) << value;
    }
}

TEST (AnalyzerState, SavedAndRestoredWithTheResultsIgnored)
{
    Processor a;
    // All four values differ from the defaults, so a second processor that merely kept its
    // defaults would not pass.
    setParameter (a, "dialogueAnchorEnabled", 1.0f);
    setParameter (a, "leqMode", 0.0f);
    setParameter (a, "loudnessGatingMode", 2.0f);
    setParameter (a, "leqEnabled", 1.0f);
    juce::MemoryBlock saved;
    a.getStateInformation (saved);

    ASSERT_GT (saved.getSize(), 9u);
    // The block is a four-byte magic, a four-byte little-endian text length and then the XML text,
    // which is why the text is read from offset 8 with the length found at offset 4.
    EXPECT_EQ (std::memcmp (saved.getData(), "VC2!", 4), 0);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), static_cast<int> (saved.getSize()));
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("LoudnessAnalyzer"));
    EXPECT_EQ (xml->getNumChildElements(), 7); // six PARAM elements and the results
    EXPECT_NE (xml->getChildByName (Processor::resultsTag), nullptr);
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (saved.getData()) + 8,
                                              static_cast<int> (juce::ByteOrder::littleEndianInt (static_cast<const char*> (saved.getData()) + 4)));
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <LoudnessAnalyzer")) << text;

    Processor b;
    b.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    EXPECT_TRUE (b.isOn (b.dialogueAnchorEnabledValue, false));
    EXPECT_TRUE (b.isOn (b.leqEnabledValue, false));
    EXPECT_FLOAT_EQ (b.leqModeValue->load(), 0.0f);
    // The gating index is a separate atomic derived from the parameter, so a restore has to update
    // it as well as the tree.
    EXPECT_EQ (b.gatingModeIndex.load(), 2);
    // The results element is not taken into the parameter tree: the next save has one of its own.
    EXPECT_FALSE (b.parameters.state.getChildWithName (Processor::resultsTag).isValid());
}

TEST (AnalyzerState, DamagedStatesAreRefusedAndTheParametersStay)
{
    Processor p;
    // On is neither the default nor the value inside withRoot, so both a reset to defaults and a
    // wrongly accepted root would show.
    setParameter (p, "leqEnabled", 1.0f);
    juce::MemoryBlock good;
    p.getStateInformation (good);

    // Builds a block with a correct header and well-formed XML that switches leqEnabled off. Only
    // the name of the root decides whether it may be taken.
    auto withRoot = [] (const char* root) {
        juce::XmlElement xml (root);
        auto* param = xml.createNewChildElement ("PARAM");
        param->setAttribute ("id", "leqEnabled");
        param->setAttribute ("value", 0.0);
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (xml, block);
        return block;
    };
    std::vector<std::pair<const char*, juce::MemoryBlock>> damaged;
    // Just the header, without a single byte of text.
    damaged.emplace_back ("8 bytes", juce::MemoryBlock (good.getData(), 8));
    auto zeroLength = good;
    // Clears bytes 4 to 7, the length field, and leaves the magic and the text as they were.
    std::memset (static_cast<char*> (zeroLength.getData()) + 4, 0, 4);
    damaged.emplace_back ("length 0", zeroLength);
    auto badMagic = good;
    static_cast<char*> (badMagic.getData())[0] = 'X';
    damaged.emplace_back ("another magic", badMagic);
    damaged.emplace_back ("root Zelvorin", withRoot ("Zelvorin"));
    // The header still announces the full length, but only part of the text follows.
    auto cut = juce::MemoryBlock (good.getData(), good.getSize() / 2);
    damaged.emplace_back ("cut in half", cut);
    auto garbage = good;
    // Starts behind the header, so magic and length stay valid and the refusal has to come from
    // parsing the text.
    for (size_t i = 8; i < garbage.getSize(); i += 3)
        static_cast<char*> (garbage.getData())[i] = '<';
    damaged.emplace_back ("garbled text", garbage);

    for (const auto& [name, block] : damaged)
    {
        SCOPED_TRACE (name);
        p.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
        EXPECT_TRUE (p.isOn (p.leqEnabledValue, false));
    }
    p.setStateInformation (nullptr, 0);
    EXPECT_TRUE (p.isOn (p.leqEnabledValue, false));

    // The same text under the right root is taken.
    const auto right = withRoot ("LoudnessAnalyzer");
    // The counterpart of the root Zelvorin case: this block differs only in its root, so the root
    // name was the reason for that refusal.
    p.setStateInformation (right.getData(), static_cast<int> (right.getSize()));
    EXPECT_FALSE (p.isOn (p.leqEnabledValue, false));
}

TEST (AnalyzerState, AParameterValueThatIsNoFiniteNumberRefusesTheWholeState)
{
    Processor p;
    setParameter (p, "leqMode", 2.0f);
    setParameter (p, "leqEnabled", 1.0f);
    const float leqMode = p.leqModeValue->load();

    // Under the right root, a good leqEnabled of 0 beside a leqMode that is no float.
    auto stateWith = [] (const char* leqModeText) {
        juce::XmlElement xml ("LoudnessAnalyzer");
        auto* enabled = xml.createNewChildElement ("PARAM");
        // Placed ahead of the bad value on purpose. If values were applied one by one, leqEnabled
        // would already be off when leqMode is refused; finding it still on shows that nothing is
        // applied before everything has been checked.
        enabled->setAttribute ("id", "leqEnabled");
        enabled->setAttribute ("value", 0.0);
        auto* mode = xml.createNewChildElement ("PARAM");
        mode->setAttribute ("id", "leqMode");
        mode->setAttribute ("value", leqModeText);
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (xml, block);
        return block;
    };
    // 1e39 is an ordinary number as a double but lies beyond the largest float, about 3.4e38, so
    // it has to be judged as a float.
    for (const char* text : { "nan", "NaN", "inf", "-inf", "1e39" })
    {
        SCOPED_TRACE (text);
        // Has to exist before the call, so that the line logged during it is captured. It is
        // renewed on each pass, so an earlier message cannot satisfy the check.
        zv::log::ScopedCapture capture;
        const auto block = stateWith (text);
        p.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
        // The escaped bytes are the UTF-8 form of a long dash. The message quotes the value as it
        // was written in the state, not as a parsed number.
        EXPECT_TRUE (capture.contains ("setStateInformation: BAIL \xe2\x80\x94 non-finite value (parameter leqMode has the value '"
                                       + std::string (text) + "', not a finite number)"));
        EXPECT_EQ (p.leqModeValue->load(), leqMode);
        EXPECT_TRUE (p.isOn (p.leqEnabledValue, false));
    }

    // A finite value in the same place is taken, and so is the rest.
    const auto good = stateWith ("1");
    p.setStateInformation (good.getData(), static_cast<int> (good.getSize()));
    EXPECT_EQ (p.leqModeValue->load(), 1.0f);
    EXPECT_FALSE (p.isOn (p.leqEnabledValue, false));
}

TEST (AnalyzerSwitches, TruePeakSwitchRemakesTheStateAndClearsTheResults)
{
    auto p = preparedOffline();
    render (*p, 3.0, -20.0);
    // Nothing has ended the pass yet, so the results are computed by an explicit call.
    p->computeResults();
    ASSERT_NEAR (p->integratedLoudness[0].load(), -20.0, 0.1);
    ASSERT_NEAR (p->truePeakDb.load(), -20.0, 0.1);
    ASSERT_EQ (p->loudnessState->mode, 63);

    setParameter (*p, "truePeakEnabled", 0.0f);
    ASSERT_NE (p->loudnessState, nullptr);
    // From 63 to 15 the bits 16 and 32 drop out. The mode belongs to the state object, so the
    // switch needs a new state, and what the old one had gathered goes with it.
    EXPECT_EQ (p->loudnessState->mode, 15);
    // The cleared loudness holds -999 and the cleared true peak holds noValue, so the two are
    // checked against different constants.
    EXPECT_EQ (p->integratedLoudness[0].load(), -999.0);
    EXPECT_EQ (p->truePeakDb.load(), Processor::noValue);
    EXPECT_EQ (zv::analyzer::readoutTexts (zv::analyzer::shownValues (*p)).truePeak, "TP: --");

    // A restored state with the switch on again re-creates it once more.
    juce::MemoryBlock state;
    // Saved while the switch is off. Only the one attribute is then edited, so the return to mode
    // 63 must come from the restored true peak value.
    p->getStateInformation (state);
    auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), static_cast<int> (state.getSize()));
    for (auto* param : xml->getChildWithTagNameIterator ("PARAM"))
        if (param->getStringAttribute ("id") == "truePeakEnabled")
            param->setAttribute ("value", 1.0);
    juce::MemoryBlock changed;
    juce::AudioProcessor::copyXmlToBinary (*xml, changed);
    p->setStateInformation (changed.getData(), static_cast<int> (changed.getSize()));
    EXPECT_EQ (p->loudnessState->mode, 63);
}

TEST (AnalyzerSwitches, LeqWeightingChangeClearsTheReadoutsAndTheMeters)
{
    // One second of a -20 dBFS stereo 1 kHz sine through the A weighting (0 dB at 1 kHz): a
    // frame energy of 2 x 0.005, over a 140 x 20 ms window of which 50 blocks are filled.
    const double oneSecond = 10.0 * std::log10 (0.01 * 50.0 / 140.0);
    auto p = preparedOffline();
    setParameter (*p, "leqEnabled", 1.0f);
    setParameter (*p, "leqMode", 0.0f);
    render (*p, 1.0, -20.0);
    EXPECT_NEAR (p->leqValue.load(), oneSecond, 0.1);

    setParameter (*p, "leqMode", 1.0f);
    EXPECT_EQ (p->leqValue.load(), Processor::noValue);
    EXPECT_EQ (p->leqIntegratedValue.load(), Processor::noValue);
    setParameter (*p, "leqMode", 0.0f);
    render (*p, 1.0, -20.0);
    // Without the clearing, 100 filled blocks would read about 3 dB higher, at -21.5, well outside
    // the tolerance.
    EXPECT_NEAR (p->leqValue.load(), oneSecond, 0.1); // not two seconds' worth: the meter was cleared

    setParameter (*p, "leqEnabled", 0.0f);
    // Some audio is run through after switching off, so that blocks processed with Leq off are
    // shown not to bring a value back.
    render (*p, 0.02, -20.0);
    EXPECT_EQ (p->leqValue.load(), Processor::noValue);
    EXPECT_EQ (p->leqIntegratedValue.load(), Processor::noValue);
}

TEST (AnalyzerLoudnessState, ChannelRolesOfTheLargeLayouts)
{
    using namespace zv::loudness;
    struct Case
    {
        juce::AudioChannelSet set;
        std::vector<int> roles;
    };
    // The roles start 1, 2, 3, 0 and go on in pairs of 4 and 5, two pairs for twelve channels and
    // three for sixteen. The channels after that have role 0.
    const Case cases[] = {
        { juce::AudioChannelSet::discreteChannels (12), { 1, 2, 3, 0, 4, 5, 4, 5, 0, 0, 0, 0 } },
        { juce::AudioChannelSet::discreteChannels (16), { 1, 2, 3, 0, 4, 5, 4, 5, 4, 5, 0, 0, 0, 0, 0, 0 } },
    };
    for (const auto& c : cases)
    {
        Processor p;
        ASSERT_TRUE (p.setChannelLayoutOfBus (true, 0, c.set));
        ASSERT_TRUE (p.setChannelLayoutOfBus (false, 0, c.set));
        // initLoudnessState replaces the meter state, so the caller holds the lock around the call
        // and around reading the new state.
        const juce::ScopedLock lock (p.meterMutex);
        p.initLoudnessState (static_cast<unsigned> (c.set.size()), 48000.0);
        ASSERT_NE (p.loudnessState, nullptr);
        for (size_t i = 0; i < c.roles.size(); ++i)
            EXPECT_EQ (p.loudnessState->internal->channelRoles[i], c.roles[i]) << c.set.size() << " channels, channel " << i;
    }
}

TEST (AnalyzerPreparation, FormatsOfTheMeters)
{
    // The A and C blocks are 20 ms long, 882 frames at 44100, and the M blocks have four times as
    // many. The classifier keeps the rates 44100 and 48000 but runs at 48000 for 96000.
    for (const auto& [rate, aBlock, mBlock, classifier] : { std::tuple { 48000.0, 960, 3840, 48000 },
                                                             { 44100.0, 882, 3528, 44100 },
                                                             { 96000.0, 1920, 7680, 48000 } })
    {
        SCOPED_TRACE (rate);
        auto p = preparedOffline (rate);
        EXPECT_EQ (p->leqMeterA.subBlockLength(), aBlock);
        EXPECT_EQ (p->leqMeterC.subBlockLength(), aBlock);
        EXPECT_EQ (p->leqMeterM.subBlockLength(), mBlock);
        EXPECT_EQ (p->dialogueDetector->classifierRate(), classifier);
        // The delay is 2.048 seconds rounded to whole frames: 98304 at 48000, and 90317 at 44100,
        // where the product is 90316.8.
        EXPECT_EQ (p->dialogueAnchorMeter->delayLength(), static_cast<int> (std::lround (2.048 * rate)));
        EXPECT_TRUE (p->dialogueAnchorMeter->offlineMode());
        EXPECT_EQ (p->loudnessState->channels, 2u);
    }
}

TEST (AnalyzerPreparation, WaitsForAResetHoldingTheMeterLock)
{
    // Preparation replaces the meter state, the classifiers and the anchor meter: it must not
    // do so while another thread (the editor's reset, a result computation) holds the lock.
    Processor p;
    p.setRateAndBufferSizeDetails (48000.0, 512);
    std::atomic<bool> prepared { false };
    std::thread preparing;
    {
        const juce::ScopedLock lock (p.meterMutex);
        // A second thread is needed because JUCE's critical section lets the thread that already
        // holds it enter again. Preparing from this thread would not wait at all.
        preparing = std::thread ([&] {
            p.prepareToPlay (48000.0, 512);
            prepared = true;
        });
        // Gives the thread time to reach the lock. On a slow machine the check may prove less, but
        // it cannot fail wrongly.
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        EXPECT_FALSE (prepared.load());
        EXPECT_EQ (p.loudnessState, nullptr);
    }
    // Joined only after the lock has been released. Inside the scope, this thread would wait for
    // one that is itself waiting for the lock.
    preparing.join();
    EXPECT_TRUE (prepared.load());
    EXPECT_NE (p.loudnessState, nullptr);
}

// The analyzer shows what the host rendered offline: playing the session afterwards, louder
// or not, changes no result and not even the signal flag, and never waits for the lock.
TEST (AnalyzerRenderPass, RealTimeBlocksChangeNothing)
{
    auto p = preparedOffline();
    setParameter (*p, "leqEnabled", 1.0f);
    setParameter (*p, "dialogueAnchorEnabled", 1.0f);
    render (*p, 1.0, -20.0);  // the export: a tone,
    // At -200 dB the amplitude is 1e-10, far below the signal threshold, so the signal flag is off
    // before playback begins.
    render (*p, 0.1, -200.0); // ending in silence
    p->setNonRealtime (false);
    // Leaving offline mode has made the results due. They are taken now, to be compared with the
    // values after playback.
    ASSERT_TRUE (p->updateResultsIfDue());
    const double integrated = p->integratedLoudness[0].load(), truePeak = p->truePeakDb.load();
    ASSERT_NEAR (integrated, -20.0, 0.2);
    const auto measured = p->measuredBlocks.load();
    const float leq = p->leqValue.load(), leqIntegrated = p->leqIntegratedValue.load();
    ASSERT_FALSE (p->signalPresent.load());

    {
        const juce::ScopedLock lock (p->meterMutex);
        // 14 dB louder than the export, so even a few measured blocks would move the loudness and
        // the true peak.
        std::thread audio ([&] { render (*p, 0.5, -6.0); });
        audio.join(); // returns although the lock is held
    }
    EXPECT_FALSE (p->signalPresent.load());
    EXPECT_EQ (p->measuredBlocks.load(), measured);
    // Real-time blocks are not counted as missed either; the count stays at zero.
    EXPECT_EQ (p->unmeasuredBlocks.load(), 0u);
    EXPECT_EQ (p->leqValue.load(), leq);
    EXPECT_EQ (p->leqIntegratedValue.load(), leqIntegrated);
    EXPECT_FALSE (p->resultsDue());
    // Computed once more from the meter state itself, and compared exactly: if playback had
    // reached the meters, it would show here even with the published values untouched.
    p->computeResults();
    EXPECT_EQ (p->integratedLoudness[0].load(), integrated);
    EXPECT_EQ (p->truePeakDb.load(), truePeak);
}

TEST (AnalyzerRenderPass, OfflineWaitsAndMeasuresEveryBlock)
{
    auto p = preparedOffline();
    std::atomic<bool> done { false };
    std::thread audio;
    {
        const juce::ScopedLock lock (p->meterMutex);
        audio = std::thread ([&] {
            render (*p, 0.1, -20.0);
            done = true;
        });
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        // The opposite of playback: an offline block waits for the lock instead of passing by
        // unmeasured.
        EXPECT_FALSE (done.load());
    }
    audio.join();
    EXPECT_EQ (p->unmeasuredBlocks.load(), 0u);
    // The division rounds up to count the short last block: 5311 / 512 gives 10.
    EXPECT_EQ (p->measuredBlocks.load(), static_cast<uint64_t> ((4800 + 511) / 512));
}

TEST (AnalyzerRenderPass, BeforePreparationNothingIsMeasured)
{
    Processor p;
    // Offline mode is on, so the missing preparation is the only thing that keeps the blocks from
    // being measured.
    p.setNonRealtime (true);
    render (p, 0.05, -20.0);
    EXPECT_FALSE (p.signalPresent.load());
    EXPECT_EQ (p.measuredBlocks.load(), 0u);
}

TEST (AnalyzerRenderPass, SignalThresholdAndTheAudioPassesUnchanged)
{
    auto p = preparedOffline (48000.0, 64);
    juce::AudioBuffer<float> buffer (16, 64);
    juce::MidiBuffer midi;
    ASSERT_TRUE (p->setChannelLayoutOfBus (true, 0, juce::AudioChannelSet::discreteChannels (16)));
    ASSERT_TRUE (p->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::discreteChannels (16)));
    // Prepared again after the layout change, since the first preparation was made for two
    // channels.
    p->prepareToPlay (48000.0, 64);

    buffer.clear();
    // Exactly the threshold, once positive and once negative: a sample has to exceed 1e-5 in
    // magnitude to count as signal.
    buffer.setSample (3, 10, 1.0e-5f);
    buffer.setSample (4, 11, -1.0e-5f);
    p->processBlock (buffer, midi);
    EXPECT_FALSE (p->signalPresent.load());

    // The last frame of the last channel, so a scan that stops early or covers only some channels
    // would miss it.
    buffer.setSample (15, 63, 1.1e-5f);
    // A copy with its own memory, taken before the call, because processBlock works in place on
    // the buffer.
    const juce::AudioBuffer<float> before (buffer);
    p->processBlock (buffer, midi);
    EXPECT_TRUE (p->signalPresent.load());
    for (int c = 0; c < 16; ++c)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (buffer.getSample (c, i), before.getSample (c, i));
}

TEST (AnalyzerResults, AShortRenderShowsItsResultsWhenThePassEnds)
{
    // Half a second of tone (rendered in a few milliseconds), then the host leaves offline
    // mode: no 200 ms tick of a window needs to have seen the signal.
    auto p = preparedOffline();
    render (*p, 0.5, -20.0);
    // The tone has neither stopped nor has the pass ended, so nothing is due yet.
    EXPECT_FALSE (p->resultsDue());
    p->setNonRealtime (false);
    EXPECT_TRUE (p->resultsDue());
    EXPECT_TRUE (p->updateResultsIfDue());
    EXPECT_NEAR (p->integratedLoudness[0].load(), -20.0, 0.1);
    EXPECT_NEAR (p->truePeakDb.load(), -20.0, 0.1);
    // Taking the results clears the mark, so a second call has nothing to do.
    EXPECT_FALSE (p->updateResultsIfDue());

    // In the next offline pass, silence after signal makes them due as well, noted by the
    // block that falls silent.
    p->setNonRealtime (true);
    render (*p, 0.1, -20.0);
    EXPECT_FALSE (p->resultsDue());
    // 480 frames, less than one full block: a single silent block after signal is enough.
    render (*p, 0.01, -200.0);
    EXPECT_TRUE (p->resultsDue());
}

TEST (AnalyzerResults, ResetAllClearsEverythingAndTheEditorShowsDashes)
{
    auto p = preparedOffline();
    setParameter (*p, "leqEnabled", 1.0f);
    render (*p, 3.0, -20.0);
    p->computeResults();
    LoudnessAnalyzerAudioProcessorEditor editor (*p);
    EXPECT_EQ (editor.readout (0).getText(), "I: -20.0 LUFS");
    EXPECT_EQ (editor.readout (2).getText(), "TP: -20.0 dBTP");
    EXPECT_EQ (editor.getWidth(), 580);
    EXPECT_EQ (editor.getHeight(), 320);

    editor.reset().triggerClick();
    // triggerClick only posts a message, so the reset has not happened until the message queue has
    // been run.
    ASSERT_TRUE (zv::test::dispatchPosted()) << "the posted click has been handled";
    // Called by hand, so that the test does not depend on a timer to update the texts.
    editor.refresh();
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE (editor.readout (i).getText().endsWith ("--")) << editor.readout (i).getText();
    EXPECT_EQ (p->dialogueAnchorMeter->publishedDialogueLoudnessRange(), -1.0);
    // The reset clears what was measured but must leave the anchor meter in the mode it was
    // prepared for.
    EXPECT_TRUE (p->dialogueAnchorMeter->offlineMode());

    // The boxes set their parameters; opening the editor changed none.
    editor.gate().setSelectedId (2, juce::sendNotificationSync);
    // Item ids start at 1, because a JUCE combo box uses 0 for no selection, so id 2 is the middle
    // of three modes, or 0.5. The synchronous notification has already set the parameter when it
    // is read here.
    EXPECT_FLOAT_EQ (p->parameters.getParameter ("loudnessGatingMode")->getValue(), 0.5f);
    editor.leqMode().setSelectedId (1, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (p->parameters.getParameter ("leqMode")->getValue(), 0.0f);

    // True peak on with loudness off turns loudness on and dims its switch.
    setParameter (*p, "loudnessEnabled", 0.0f);
    // The switches are brought in line with the parameters by a refresh, so it comes before the
    // check of the dimmed switch.
    editor.refresh();
    EXPECT_TRUE (p->isOn (p->loudnessEnabledValue, false));
    EXPECT_FALSE (editor.ebu().isEnabled());
}

TEST (AnalyzerReadouts, TextsOfTheLeqWeightingsAndTheLimits)
{
    Processor p;
    setParameter (p, "leqEnabled", 1.0f);
    p.leqValue = -20.0f;
    setParameter (p, "leqMode", 2.0f);
    // Written again after the mode is set, because a change of weighting clears the value. The
    // shown text adds 102.4 for this weighting: -20 becomes 82.4.
    p.leqValue = -20.0f;
    EXPECT_EQ (zv::analyzer::readoutTexts (zv::analyzer::shownValues (p)).leq, "Leq(m): 82.4 dB");
    setParameter (p, "leqMode", 0.0f);
    p.leqValue = -20.0f;
    EXPECT_EQ (zv::analyzer::readoutTexts (zv::analyzer::shownValues (p)).leq, "Leq(a): -17.0 dBFS");
    setParameter (p, "leqMode", 1.0f);
    // The value is not written again after this change, so the dashes show that the clearing
    // reached the text.
    EXPECT_EQ (zv::analyzer::readoutTexts (zv::analyzer::shownValues (p)).leq, "Leq(c): --");

    // The limit applies to the value, not to its rounded text: exactly -120 counts as no result,
    // while -119.97 lies above it and is shown, rounded, as -120.0.
    p.integratedLoudness[1] = -120.0;
    p.integratedLoudness[2] = -119.97;
    // Set directly, without the parameter. The index chooses which of the integrated values is
    // shown.
    p.gatingModeIndex = 1;
    EXPECT_EQ (zv::analyzer::readoutTexts (zv::analyzer::shownValues (p)).integrated, "I: --");
    p.gatingModeIndex = 2;
    EXPECT_EQ (zv::analyzer::readoutTexts (zv::analyzer::shownValues (p)).integrated, "I: -120.0 LUFS");
}
