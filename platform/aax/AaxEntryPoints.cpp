// Compiled into the analyzer's bundles: the AAX entry points, exported.
#include "platform/aax/AaxEntryPoints.h"

#include "analyzer/AnalyzerIdentity.h"

#include <memory>
#include <mutex>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{
// Guards description, which the plug-in, component, unload and shutdown calls all touch.
std::mutex descriptionMutex;
// Built by the first successful ACFRegisterPlugin and kept until ACFShutdown. The pointers handed
// to the host point into it, so it must not be replaced or changed in between.
std::unique_ptr<zv::aax::EffectDescription> description;

zv::aax::PluginIdentity pluginIdentity()
{
    namespace id = zv::analyzer::identity;
    zv::aax::PluginIdentity identity;
    identity.effectIdentifier = JUCE_STRINGIFY (JucePlugin_AAXIdentifier);
    identity.effectName = JucePlugin_Name;
    identity.manufacturer = JucePlugin_Manufacturer;
    identity.packageName = JucePlugin_Desc;
    identity.packageVersion = JucePlugin_VersionCode;
    identity.category = id::category;
    identity.manufacturerId = JucePlugin_AAXManufacturerCode;
    identity.productId = JucePlugin_AAXProductId;
    return identity;
}
} // namespace

// C linkage keeps the names unmangled and default visibility keeps them exported under
// hidden-visibility builds, so a host can look them up by name.
#define ZV_AAX_EXPORT extern "C" __attribute__ ((visibility ("default")))

ZV_AAX_EXPORT zv::aax::AcfResult ACFRegisterPlugin (IACFUnknown*, const zv::aax::EffectDescription** definition)
{
    if (definition == nullptr)
        return zv::aax::acfPointer;
    try
    {
        const std::lock_guard<std::mutex> lock (descriptionMutex);
        // A failed attempt leaves description null, so the next call tries again; after a success
        // the same pointer is handed out.
        if (description == nullptr)
        {
            // One temporary processor answers the questions and goes; it is never prepared.
            const juce::ScopedJuceInitialiser_GUI juce;
            // JUCE's AudioProcessor constructor takes its wrapper type from this setting, so it
            // has to come before createPluginFilter. It is put back afterwards so that a processor
            // made later is not labelled AAX.
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_AAX);
            std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
            if (processor == nullptr)
                return zv::aax::acfFail;
            description = std::make_unique<zv::aax::EffectDescription> (zv::aax::describeEffect (*processor, pluginIdentity()));
        }
        *definition = description.get();
        return zv::aax::acfOk;
    }
    catch (...)
    {
        *definition = nullptr;
        // No exception may cross the C boundary into the host.
        return zv::aax::acfFail;
    }
}

ZV_AAX_EXPORT zv::aax::AcfResult ACFRegisterComponent (IACFUnknown*, std::uint32_t index, const zv::aax::ComponentDescription** component)
{
    if (component == nullptr)
        return zv::aax::acfPointer;
    const std::lock_guard<std::mutex> lock (descriptionMutex);
    *component = nullptr;
    // With three components, indices 0 to 2 succeed and 3 gives acfFalse with a null component, as
    // does any index before ACFRegisterPlugin has succeeded.
    if (description == nullptr || index >= description->components.size())
        return zv::aax::acfFalse;
    *component = &description->components[index];
    return zv::aax::acfOk;
}

ZV_AAX_EXPORT zv::aax::AcfResult ACFGetClassFactory (IACFUnknown*, const AcfUid*, const AcfUid*, void** factory)
{
    // The class factories are the SDK's; this build has none to hand out.
    if (factory != nullptr)
        *factory = nullptr;
    return zv::aax::acfNoClass;
}

ZV_AAX_EXPORT zv::aax::AcfResult ACFCanUnloadNow (IACFUnknown*)
{
    const std::lock_guard<std::mutex> lock (descriptionMutex);
    // Unloading is refused while the host may still hold pointers into the description.
    return description == nullptr ? zv::aax::acfOk : zv::aax::acfFalse;
}

ZV_AAX_EXPORT zv::aax::AcfResult ACFStartup (IACFUnknown*)
{
    // Nothing to prepare: the description is built on demand by ACFRegisterPlugin.
    return zv::aax::acfOk;
}

ZV_AAX_EXPORT zv::aax::AcfResult ACFShutdown (IACFUnknown*)
{
    const std::lock_guard<std::mutex> lock (descriptionMutex);
    // Ends the life of every pointer handed out; a later ACFRegisterPlugin builds a new
    // description.
    description.reset();
    return zv::aax::acfOk;
}

ZV_AAX_EXPORT zv::aax::AcfResult ACFGetSDKVersion (std::uint64_t* version)
{
    if (version == nullptr)
        return zv::aax::acfPointer;
    *version = zv::aax::sdkVersion;
    return zv::aax::acfOk;
}
