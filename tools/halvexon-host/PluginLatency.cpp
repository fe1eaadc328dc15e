/*
 * Compares the latency the hosting instance has recorded with the one the plug-in gives when asked
 * directly, and pumps messages until they agree. For VST3 the plug-in's interface is queried;
 * other formats, and a failed query, fall back to the instance's own figure, which ends the wait
 * at once.
 */
#include "tools/halvexon-host/PluginLatency.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

namespace zv::host
{
int latencyThePluginReports (juce::AudioPluginInstance& instance, PluginFormat format)
{
    if (format != PluginFormat::vst3)
        return instance.getLatencySamples();

    auto* component = static_cast<Steinberg::Vst::IComponent*> (instance.getPlatformSpecificData());
    if (component == nullptr)
        return instance.getLatencySamples();
    void* found = nullptr;
    if (component->queryInterface (Steinberg::Vst::IAudioProcessor_iid, &found) != Steinberg::kResultOk || found == nullptr)
        return instance.getLatencySamples();
    auto* processor = static_cast<Steinberg::Vst::IAudioProcessor*> (found);
    const auto latency = static_cast<int> (processor->getLatencySamples());
    // A successful queryInterface adds a reference, which has to be given back.
    processor->release();
    return std::max (0, latency);
}

void waitForReportedLatency (juce::AudioPluginInstance& instance, PluginFormat format, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    // Both figures are read again on each pass, so a latency that changes during the wait is
    // followed.
    while (instance.getLatencySamples() != latencyThePluginReports (instance, format)
           && juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}
} // namespace zv::host
