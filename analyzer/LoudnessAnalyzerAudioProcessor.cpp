/*
 * Owns the analyzer's parameters and meters and turns what the render pass gathered into published
 * results. Parameter changes, the end of a render and resets mostly set flags; the computation
 * runs later, when results are asked for or the state is saved. The loudness state is replaced and
 * read under the meter lock, while readouts are atomics that can be read without it. Saving adds
 * the results to the parameter state, and restoring strips them before the parameters are
 * replaced.
 */
#include "analyzer/LoudnessAnalyzerAudioProcessor.h"

#include "analyzer/AnalyzerIdentity.h"
#include "analyzer/AnalyzerReadouts.h"
#include "analyzer/LoudnessAnalyzerAudioProcessorEditor.h"
#include "plugin/BusLayoutRule.h"
#include "plugin/PluginState.h"
#include "platform/log/LogSink.h"

#include <algorithm>
#include <cmath>

namespace
{
// Root tag of the saved state and the test a restore applies, so another name here would make
// existing saved states be rejected.
constexpr const char* stateType = "LoudnessAnalyzer";
// The constructor and the destructor both walk this list, so each listener added is also removed.
// An id left out would never reach parameterChanged.
constexpr const char* parameterIds[] = { "loudnessEnabled", "dialogueAnchorEnabled", "truePeakEnabled",
                                         "loudnessGatingMode", "leqEnabled", "leqMode" };

// A choice parameter reports its index as a float; 1.6 becomes 2, 7 is clamped to 2, and a value
// that is not finite becomes 0.
int roundedChoice (float value) noexcept
{
    const long i = std::isfinite (value) ? std::lround (value) : 0;
    return static_cast<int> (std::clamp (i, 0L, 2L));
}
} // namespace

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout LoudnessAnalyzerAudioProcessor::createParameterLayout()
{
    using namespace juce;
    // The ids are the keys of the saved parameter values: a renamed one would no longer find its
    // value in older sessions. The order of the choices matters too, since code elsewhere uses
    // their indices.
    AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<AudioParameterBool> (ParameterID { "loudnessEnabled", 0 }, "EBU R128", true));
    layout.add (std::make_unique<AudioParameterBool> (ParameterID { "dialogueAnchorEnabled", 0 }, "Dialogue Anchor A85", false));
    layout.add (std::make_unique<AudioParameterBool> (ParameterID { "truePeakEnabled", 0 }, "True Peak", true));
    layout.add (std::make_unique<AudioParameterChoice> (ParameterID { "loudnessGatingMode", 0 }, "Loudness Gating Mode",
                                                        StringArray { "G10", "G8", "Ungated" }, 0));
    layout.add (std::make_unique<AudioParameterBool> (ParameterID { "leqEnabled", 0 }, "Leq Engine", false));
    layout.add (std::make_unique<AudioParameterChoice> (ParameterID { "leqMode", 0 }, "Leq Weighting",
                                                        StringArray { "Leq(A)", "Leq(C)", "Leq(M)" }, 2));
    return layout;
}

LoudnessAnalyzerAudioProcessor::LoudnessAnalyzerAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, stateType, createParameterLayout())
{
    // Pointers to the parameters' atomic values, fetched once so that the render pass reads them
    // without a lookup by name. The gating mode has none here; it arrives through
    // parameterChanged.
    loudnessEnabledValue = parameters.getRawParameterValue ("loudnessEnabled");
    dialogueAnchorEnabledValue = parameters.getRawParameterValue ("dialogueAnchorEnabled");
    truePeakEnabledValue = parameters.getRawParameterValue ("truePeakEnabled");
    leqEnabledValue = parameters.getRawParameterValue ("leqEnabled");
    leqModeValue = parameters.getRawParameterValue ("leqMode");

    for (const auto* id : parameterIds)
        parameters.addParameterListener (id, this);

    dialogueDetector = std::make_unique<zv::analyzer::AnalyzerDialogueDetector>();
    // An empty callback still counts as set, so the detector's log lines are formatted, passed on
    // and dropped.
    dialogueDetector->setLogCallback ([] (const std::string&) {});
    dialogueAnchorMeter = std::make_unique<zv::capture::SlidingDialogueAnchor>();

    // Complete: the parameter state's timer may run from here on.
    messageThreadHold.release();
}

LoudnessAnalyzerAudioProcessor::~LoudnessAnalyzerAudioProcessor()
{
    // A host may destroy the instance on a thread of its own while the message thread runs the
    // result update or the parameter state's timer: both are held off until the last member
    // has gone, and neither runs afterwards.
    messageThreadHold.take();
    // Withdraws a rebuild that was triggered but has not run yet, before the state it would
    // replace is destroyed.
    cancelPendingUpdate();
    for (const auto* id : parameterIds)
        parameters.removeParameterListener (id, this);
    const juce::ScopedLock lock (meterMutex);
    zv::loudness::ebur128Destroy (&loudnessState);
}

const juce::String LoudnessAnalyzerAudioProcessor::getName() const
{
    return zv::analyzer::identity::name;
}

juce::AudioProcessorEditor* LoudnessAnalyzerAudioProcessor::createEditor()
{
    return new LoudnessAnalyzerAudioProcessorEditor (*this);
}

bool LoudnessAnalyzerAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // The Media Composer branch is never taken here: the analyzer does not detect its host.
    return zv::mainBusLayoutSupported (layouts, false);
}

unsigned LoudnessAnalyzerAudioProcessor::measuredChannels() const noexcept
{
    // No input or a single one counts as one channel, so a state can be built before the host has
    // settled on a layout.
    const int n = getTotalNumInputChannels();
    return static_cast<unsigned> (n >= 2 ? std::min (n, maxMeasuredChannels) : 1);
}

double LoudnessAnalyzerAudioProcessor::measuredRate() const noexcept
{
    // The rate is 0 until the host has prepared the processor; a reset from the editor may come
    // before that.
    const double rate = getSampleRate();
    return rate > 0.0 ? rate : 48000.0;
}

//==============================================================================
void LoudnessAnalyzerAudioProcessor::initLoudnessState (unsigned channels, double sampleRate)
{
    using namespace zv::loudness;
    // Callers hold meterMutex, because the render pass uses this pointer under the same lock. The
    // old state goes first, and everything it had measured goes with it.
    ebur128Destroy (&loudnessState);

    // The mode is fixed when the state is created, which is why switching true peak needs a new
    // state and not just a flag.
    const int mode = isOn (truePeakEnabledValue, false) ? ebur128ModeAll : 15;
    // Rates of 0 or less are passed as 0, since converting a negative double to an unsigned type
    // is undefined.
    auto* st = ebur128Init (channels, static_cast<unsigned long> (sampleRate > 0.0 ? sampleRate : 0.0), mode);
    if (st == nullptr)
    {
        ZV_LOG ("HalvexonLA: no loudness state for " + std::to_string (channels) + " channels at " + std::to_string (sampleRate) + " Hz");
        return;
    }
    // Room for the whole history the state keeps (24 hours of programme), so that no run,
    // however long, makes the audio thread allocate.
    ebur128ReserveBlocks (st, ebur128DefaultHistorySeconds);

    const int n = getTotalNumInputChannels();
    const int m = std::min (n, maxMeasuredChannels);
    // Indices beyond the state's own channels are ignored, so the role lists below can name
    // channels without checking the count first.
    auto setRole = [st] (int index, int role) {
        if (index >= 0 && static_cast<unsigned> (index) < st->channels)
            ebur128SetChannel (st, static_cast<unsigned> (index), role);
    };
    // The host's full channel count picks the layout, while the measured count limits the loops.
    // With 12 inputs, channels 4 and 6 are left surround, 5 and 7 right surround, and those from 8
    // up are unused. Below 9 inputs the roles set at creation stay as they are.
    if (n >= 13)
    {
        for (int c : { 4, 6, 8 })
            setRole (c, ebur128RoleLeftSurround);
        for (int c : { 5, 7, 9 })
            setRole (c, ebur128RoleRightSurround);
        for (int c = 10; c < m; ++c)
            setRole (c, ebur128RoleUnused);
    }
    else if (n >= 9)
    {
        for (int c : { 4, 6 })
            setRole (c, ebur128RoleLeftSurround);
        for (int c : { 5, 7 })
            setRole (c, ebur128RoleRightSurround);
        for (int c = 8; c < m; ++c)
            setRole (c, ebur128RoleUnused);
    }
    // Stored only after the roles are assigned, so a failed creation returns before this point.
    loudnessState = st;
}

void LoudnessAnalyzerAudioProcessor::rebuildLoudnessState()
{
    const juce::ScopedLock lock (meterMutex);
    // Cleared before the build reads the true-peak switch: a change that arrives during the build
    // sets it again and is not lost.
    loudnessStateRebuildRequested = false;
    initLoudnessState (measuredChannels(), measuredRate());
    // The old figures belong to the destroyed state; -999 and a range of 0 both show as dashes.
    for (auto& v : integratedLoudness)
        v = -999.0;
    loudnessRange = 0.0;
    truePeakDb = noValue;
}

void LoudnessAnalyzerAudioProcessor::handleAsyncUpdate()
{
    // The flag is checked again because a results computation, a reset or a new preparation may
    // have served the request in the meantime.
    if (loudnessStateRebuildRequested.load())
        rebuildLoudnessState();
}

// Runs on the audio thread from leqStep. The oversampler is reset too, so that its filter memory
// does not carry old audio into the new measurement.
void LoudnessAnalyzerAudioProcessor::clearLeqMeters() noexcept
{
    leqMeterA.resetLeqMeter();
    leqMeterC.resetLeqMeter();
    leqMeterM.resetLeqMeter();
    if (leqOversampler != nullptr)
        leqOversampler->reset();
}

//==============================================================================
void LoudnessAnalyzerAudioProcessor::parameterChanged (const juce::String& id, float value)
{
    if (id == "loudnessGatingMode")
    {
        // Nothing is measured again: the results are computed for all three gates, and this index
        // only selects which one is shown.
        gatingModeIndex = roundedChoice (value);
    }
    else if (id == "truePeakEnabled")
    {
        // Blanked at once, even if the rebuild happens later, so the readouts do not keep figures
        // from a state about to be discarded.
        for (auto& v : integratedLoudness)
            v = -999.0;
        loudnessRange = 0.0;
        truePeakDb = noValue;
        // A new meter state is an allocation: made here on the message thread, else (a host's
        // audio or worker thread) on the message thread right after.
        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            rebuildLoudnessState();
        }
        else
        {
            loudnessStateRebuildRequested = true;
            triggerAsyncUpdate();
        }
    }
    else if (id == "dialogueAnchorEnabled")
    {
        if (dialogueDetector != nullptr)
            dialogueDetector->setEnabled (value > 0.5f);
    }
    else if (id == "leqEnabled" || id == "leqMode")
    {
        // The audio thread clears the meters before it feeds them next; the readouts go at once.
        leqClearRequested = true;
        leqValue = noValue;
        leqIntegratedValue = noValue;
    }
}

//==============================================================================
void LoudnessAnalyzerAudioProcessor::releaseResources()
{
    // The end of a render: its results are due.
    if (enginePrepared.load())
        resultsPending = true;
}

void LoudnessAnalyzerAudioProcessor::setNonRealtime (bool isNonRealtime) noexcept
{
    // Read before the base class overwrites it, so that only the change from offline to realtime
    // marks results as due.
    const bool was = juce::AudioProcessor::isNonRealtime();
    juce::AudioProcessor::setNonRealtime (isNonRealtime);
    if (was && ! isNonRealtime && enginePrepared.load())
        resultsPending = true; // an offline pass ended
}

void LoudnessAnalyzerAudioProcessor::computeResults()
{
    using namespace zv::loudness;
    // Done first and outside the lock below: computing from a state built for the old true-peak
    // setting would publish results that the rebuild then throws away.
    if (loudnessStateRebuildRequested.load())
        rebuildLoudnessState();
    // Lowered before the work starts, so a render that ends during the computation raises it again
    // and gets its own update.
    resultsPending = false;

    const juce::ScopedLock lock (meterMutex);
    // The render pass raises this flag under the same lock, so no block can be measured between
    // clearing it and reading the meters.
    measuredSinceResults = false;
    if (auto* st = loudnessState)
    {
        // The whole pattern is compared because the constant may cover several mode bits, and one
        // of them alone would not be enough.
        if ((st->mode & ebur128ModeIntegrated) == ebur128ModeIntegrated)
        {
            const double factors[] = { ebur128GateG10, ebur128GateG8, ebur128GateUngated };
            // The three gates are evaluated together, so a later change of gating mode finds its
            // value ready.
            for (size_t g = 0; g < 3; ++g)
                integratedLoudness[g] = ebur128GatedLoudness (st, factors[g]);
        }
        double range = 0.0;
        // If the range cannot be computed, the value published before stays.
        if (ebur128LoudnessRange (st, &range) == ebur128Success && range >= 0.0)
            loudnessRange = range;
        if (isOn (truePeakEnabledValue, false))
        {
            double peak = -999.0;
            const auto channels = std::min (static_cast<unsigned> (std::max (getTotalNumInputChannels(), 1)), st->channels);
            for (unsigned c = 0; c < channels; ++c)
            {
                // The larger of the two is used, so the figure never falls below the highest
                // sample. A peak of 0.5 gives 20 * log10(0.5) = -6.02 dB; channels at zero are
                // skipped, and if all are, -999 remains and shows as dashes.
                const double v = std::max (st->internal->truePeak[c], st->internal->samplePeak[c]);
                if (v > 0.0)
                    peak = std::max (peak, 20.0 * std::log10 (v));
            }
            truePeakDb = static_cast<float> (peak);
        }
    }
    // Still under meterMutex, so that no render block and no reset comes between; the anchor
    // meter's own lock is taken inside, in the usual order.
    if (dialogueAnchorMeter != nullptr)
        dialogueAnchorMeter->updateDialogueResults();
}

bool LoudnessAnalyzerAudioProcessor::updateResultsIfDue()
{
    // A pending rebuild counts as due as well, since the results shown depend on it.
    if (! resultsPending.load() && ! loudnessStateRebuildRequested.load())
        return false;
    computeResults();
    return true;
}

bool LoudnessAnalyzerAudioProcessor::updateResultsIfMeasured()
{
    // Covers a save in the middle of a render, when blocks have been measured but no end has been
    // marked. With nothing new measured it falls back to the ordinary check.
    if (! measuredSinceResults.load())
        return updateResultsIfDue();
    computeResults();
    return true;
}

void LoudnessAnalyzerAudioProcessor::resetMeasurements()
{
    // Held to the end, so that a block being rendered is measured wholly before or wholly after
    // the reset. The rebuild uses the current channel count and rate.
    const juce::ScopedLock lock (meterMutex);
    initLoudnessState (measuredChannels(), measuredRate());
    loudnessStateRebuildRequested = false;
    for (auto& v : integratedLoudness)
        v = -999.0;
    loudnessRange = 0.0;
    truePeakDb = noValue;
    // A detector that was never prepared has no classifier memory and is left alone.
    if (dialogueDetector != nullptr && dialogueDetector->hasClassifierMemory())
        dialogueDetector->reset();
    if (dialogueAnchorMeter != nullptr)
    {
        dialogueAnchorMeter->reset();
        dialogueAnchorMeter->setOfflineMode (true);
    }
    // The Leq meters are only flagged, because leqStep feeds them without this lock; the audio
    // thread clears them itself.
    leqClearRequested = true;
    leqValue = noValue;
    leqIntegratedValue = noValue;
    unmeasuredBlocks = 0;
    measuredBlocks = 0;
    resultsPending = false;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> LoudnessAnalyzerAudioProcessor::resultsElement()
{
    // Numbers are written with six decimals and left out where there is no value, whereas each
    // text is always present, with dashes if need be. Both come from one reading of the results,
    // so they cannot disagree.
    auto element = std::make_unique<juce::XmlElement> (resultsTag);
    const auto shown = zv::analyzer::shownValues (*this);
    const auto texts = zv::analyzer::readoutTexts (shown);
    auto number = [&element] (const char* name, const std::optional<double>& v) {
        if (v.has_value())
            element->setAttribute (name, juce::String (*v, 6));
    };
    number ("integrated", shown.integrated);
    number ("integrated_g10", shown.integratedByGate[0]);
    number ("integrated_g8", shown.integratedByGate[1]);
    number ("integrated_ungated", shown.integratedByGate[2]);
    number ("lra", shown.loudnessRange);
    number ("true_peak", shown.truePeak);
    number ("dialogue_integrated", shown.dialogueIntegrated);
    number ("dialogue_lra", shown.dialogueRange);
    number ("speech_percent", shown.speechPercent);
    number ("leq", shown.leq);
    number ("leq_integrated", shown.leqIntegrated);
    element->setAttribute ("leq_weighting", shown.leqWeighting);
    element->setAttribute ("gating_mode", gatingModeIndex.load());
    element->setAttribute ("measured_blocks", juce::String (measuredBlocks.load()));
    element->setAttribute ("unmeasured_blocks", juce::String (unmeasuredBlocks.load()));
    // Gives attributes such as integrated_text and leq_text next to the plain numbers.
    for (const auto& [name, text] : texts.named())
        element->setAttribute (juce::String (name) + "_text", text);
    return element;
}

void LoudnessAnalyzerAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // Whoever saves the state gets the results of everything measured so far.
    updateResultsIfMeasured();
    auto xml = parameters.copyState().createXml();
    if (xml == nullptr)
        return;
    // The results travel with the state for the host to read; a restore ignores them.
    xml->addChildElement (resultsElement().release());
    copyXmlToBinary (*xml, destData);
}

void LoudnessAnalyzerAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    std::string why;
    // A negative size is treated as 0, since the cast would otherwise turn it into a huge length.
    auto xml = zv::state::xmlFromBinaryBlock (data, static_cast<size_t> (std::max (sizeInBytes, 0)), &why);
    if (xml == nullptr)
    {
        ZV_LOG (juce::String::fromUTF8 ("setStateInformation: BAIL \xe2\x80\x94 ") + juce::String (why));
        return;
    }
    if (! xml->hasTagName (stateType))
    {
        ZV_LOG (juce::String::fromUTF8 ("setStateInformation: BAIL \xe2\x80\x94 root element is ") + xml->getTagName()
                + ", not " + stateType);
        return;
    }
    // Removed before the value check and the restore, so old results are not taken into the
    // parameter tree and written out again beside new ones at the next save.
    xml->deleteAllChildElementsWithTagName (resultsTag);
    // A value that is no number would reach the parameters as whatever the framework makes of it.
    if (const auto bad = zv::state::nonFiniteParameter (*xml); ! bad.empty())
    {
        ZV_LOG (juce::String::fromUTF8 ("setStateInformation: BAIL \xe2\x80\x94 non-finite value (") + juce::String (bad) + ")");
        return;
    }
    // Reached only after all checks have passed, so a rejected state leaves the current parameters
    // as they were.
    parameters.replaceState (juce::ValueTree::fromXml (*xml));
}
