// Saving and restoring the plug-in with the host's project.
#include "plugin/ZelvorinAudioProcessor.h"

#include "platform/log/LogSink.h"
#include "plugin/PluginState.h"

#include <cmath>

using namespace zv::loudness;

juce::String ZelvorinAudioProcessor::getStudioName() const
{
    const juce::ScopedLock lock (studioNameMutex);
    return studioName;
}

void ZelvorinAudioProcessor::setStudioName (const juce::String& name)
{
    const juce::ScopedLock lock (studioNameMutex);
    studioName = name;
}

void ZelvorinAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    destData.reset();

    if (zv::log::enabled())
    {
        const juce::ScopedLock lock (meterMutex);
        size_t blocks400 = 0, blocks3s = 0;
        if (auto* state = loudnessState.load(); state != nullptr && state->internal != nullptr)
        {
            blocks400 = state->internal->blockQueue.size();
            blocks3s = state->internal->shortTermQueue.size();
        }
        const auto mode = juce::jlimit (0, 2, gatingModeIndex.load());
        ZV_LOG (juce::String::fromUTF8 ("getStateInformation: LIVE state — 400ms blocks=") + juce::String (static_cast<int64_t> (blocks400))
                + " 3s blocks=" + juce::String (static_cast<int64_t> (blocks3s))
                + " integrated=" + juce::String (integratedLoudness[static_cast<size_t> (mode)].load(), 2)
                + " LUFS playing=" + juce::String (transportPlaying.load() ? 1 : 0));
    }

    zv::state::SavedSettings settings;
    settings.studioName = getStudioName();
    settings.ui.activeView = activeView;
    settings.ui.histogramVisible = histogramVisible;
    settings.ui.histoTargetIdx = histoTargetIdx;
    settings.ui.histoHalfSpan = histoHalfSpan;
    settings.ui.histoZoneLU = histoZoneLU;
    settings.ui.ebuDrawMode = ebuDrawMode;
    settings.ui.atscDrawMode = atscDrawMode;
    settings.ui.momDrawMode = momDrawMode;
    settings.ui.histoWindowMode = histoWindowMode;
    settings.ui.ebuHistoMode = ebuHistoMode;
    settings.ui.atscHistoMode = atscHistoMode;
    {
        const juce::ScopedLock lock (customTargetMutex);
        settings.customTarget.set = hasCustomTarget;
        settings.customTarget.lufs = customTargetLUFS;
        settings.customTarget.label = customTargetLabel;
    }

    auto xml = zv::state::createStateXml (parameters.copyState(), settings);

    // Once anything was measured, the readings at the end of what the host played so far (the
    // histories below then hold every block measured, too).
    juce::MemoryBlock readings;
    waitUntilLoudnessMeasured (stateReadingsWaitMs);
    if (measuredBlocks.load() > 0)
    {
        const auto packet = finalReadings (0);
        readings.append (packet.data(), packet.size());
    }

    zv::state::HistoryBlobs histories;
    {
        const juce::ScopedLock lock (meterMutex);
        // A store without records is not saved at all.
        auto blobOf = [] (const LoudnessHistoryStore& store) { return store.size() > 0 ? store.writeBlob() : juce::MemoryBlock(); };
        histories[zv::state::ebuHistoryIndex] = blobOf (ebuHistory);
        histories[zv::state::anchorHistoryIndex] = blobOf (anchorHistory);
        histories[zv::state::momentaryHistoryIndex] = blobOf (momentaryHistory);
    }

    if (xml != nullptr)
        zv::state::writeState (*xml, histories, destData, readings);
    ZV_LOG ("getStateInformation: total=" + juce::String (static_cast<int64_t> (destData.getSize())) + " bytes");
}

void ZelvorinAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    ZV_LOG ("setStateInformation: entered, sizeInBytes=" + juce::String (sizeInBytes));

    // Under VST3 and LV2 the plug-in's message thread is its own, never the host's. The
    // parameter values must reach the host from the call itself: VST3 reads them back from
    // the processor when setState returns (and drops the notifications made during the call),
    // and an LV2 host sends its port values again as soon as the restore returns, which would
    // overwrite a restore posted for later. So these formats restore on the calling thread;
    // what has to run on the message thread afterwards (the dashboard refresh) is posted by
    // the restore. A state that is refused anyway (empty, or larger than any state the plug-in
    // writes) is refused here too, before anything is copied.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    const bool restoreHere = messageManager == nullptr || messageManager->isThisTheMessageThread()
                          || wrapperType == wrapperType_VST3 || wrapperType == wrapperType_LV2
                          || data == nullptr || sizeInBytes < 1 || static_cast<size_t> (sizeInBytes) > zv::state::maxStateBytes;
    if (restoreHere)
    {
        restoreState (data, sizeInBytes);
        return;
    }

    // Restored on the message thread, from a copy that lives until the call has run.
    try
    {
        juce::MemoryBlock copy (data, static_cast<size_t> (sizeInBytes));
        juce::WeakReference<ZelvorinAudioProcessor> self (this);
        juce::MessageManager::callAsync ([self, copy = std::move (copy)]
        {
            if (auto* p = self.get())
                p->restoreState (copy.getData(), static_cast<int> (copy.getSize()));
        });
    }
    catch (const std::exception& e)
    {
        ZV_LOG (juce::String::fromUTF8 ("setStateInformation: BAIL \xe2\x80\x94 cannot keep a copy of the state: ") + e.what());
    }
}

void ZelvorinAudioProcessor::restoreState (const void* data, int sizeInBytes)
{
    // Nothing may be thrown back into the host: a state that cannot even be read for want of
    // memory is refused like any other.
    zv::state::StateReadResult result;
    try
    {
        result = zv::state::readState (data, sizeInBytes, parameters.state.getType().toString());
    }
    catch (const std::exception& e)
    {
        ZV_LOG (juce::String::fromUTF8 ("setStateInformation: BAIL \xe2\x80\x94 cannot read the state: ") + e.what());
        return;
    }

    // The reader reports every refusal with its line; nothing is changed then.
    if (! result.ok || result.xml == nullptr)
        return;

    parameters.replaceState (juce::ValueTree::fromXml (*result.xml));

    const auto settings = zv::state::readSettings (*result.xml);
    setStudioName (settings.studioName);
    activeView = settings.ui.activeView;
    histogramVisible = settings.ui.histogramVisible;
    histoTargetIdx = settings.ui.histoTargetIdx;
    histoHalfSpan = settings.ui.histoHalfSpan;
    histoZoneLU = settings.ui.histoZoneLU;
    ebuDrawMode = settings.ui.ebuDrawMode;
    atscDrawMode = settings.ui.atscDrawMode;
    momDrawMode = settings.ui.momDrawMode;
    histoWindowMode = settings.ui.histoWindowMode;
    ebuHistoMode = settings.ui.ebuHistoMode;
    atscHistoMode = settings.ui.atscHistoMode;
    {
        const juce::ScopedLock lock (customTargetMutex);
        hasCustomTarget = settings.customTarget.set;
        customTargetLUFS = settings.customTarget.set ? settings.customTarget.lufs : 0.0;
        customTargetLabel = settings.customTarget.set ? settings.customTarget.label : juce::String();
    }

    for (size_t i = 0; i < pendingHistoryBlobs.size(); ++i)
        pendingHistoryBlobs[i] = std::move (result.pendingHistory[i]);

    applyPendingHistoryBlobs();

    // The client gets the restored history (from the message thread's next listener tick).
    if (networkReady.load())
        requestHistoryBurst();

    if (networkReady.load())
    {
        juce::WeakReference<ZelvorinAudioProcessor> self (this);
        juce::MessageManager::callAsync ([self]
        {
            if (auto* p = self.get(); p != nullptr && p->onUiStateRestored)
                p->onUiStateRestored();
        });
    }
}

namespace
{
/** Integrated values over the per-second records of a restored history. */
HistoryIntegrated integratedOf (const LoudnessHistoryStore& store)
{
    return integratedFromHistory (store.copyAll());
}
} // namespace

void ZelvorinAudioProcessor::applyPendingHistoryBlobs()
{
    const juce::ScopedLock lock (meterMutex);

    bool any = false;
    LoudnessHistoryStore* stores[] = { &ebuHistory, &anchorHistory, &momentaryHistory };
    for (size_t i = 0; i < pendingHistoryBlobs.size(); ++i)
        if (pendingHistoryBlobs[i].getSize() > 0)
        {
            stores[i]->readBlob (pendingHistoryBlobs[i]);
            any = true;
        }

    if (any)
    {
        const auto ebu = integratedOf (ebuHistory);
        integratedLoudness[0] = ebu.g10;
        integratedLoudness[1] = ebu.g8;
        integratedLoudness[2] = ebu.ungated;
        if (dialogueAnchorMeter != nullptr)
            dialogueAnchorMeter->setIntegratedDialogueLoudness (integratedOf (anchorHistory).g10);
        integratedFromHistory = true;
    }

    // Blobs restored before the first prepare stay pending: that prepare clears the stores
    // and applies them again, so the project's loudness timeline survives the usual load
    // order (construct, restore, prepare).
    if (preparedOnce)
        for (auto& blob : pendingHistoryBlobs)
            blob.reset();
}
