// The AAX registration as the built bundle exports it: its entry points, called the way a host
// calls them, against the description of the plug-in, its components and their properties.
// The host hand-off (offline notifications, the state chunk) on the processor itself.
#include "analyzer/LoudnessAnalyzerAudioProcessor.h"
#include "platform/aax/AaxEntryPoints.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <set>

namespace
{
using namespace zv::aax;

// Loads the built bundle as a shared library and calls its exported functions by name, comparing
// the description and components they return with tables written out in the tests. Each test gets
// its own handle, opened before the body and closed after it, so pointers obtained from the
// exports are used only within that test. Registration comes first, then the components are
// fetched by index, and shutdown ends the sequence. The remaining tests need no bundle: they call
// the id derivation, the notification handler and the state chunk directly.
class BundleEntryPoints : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves every function symbol while loading, so an unresolved one fails here
        // and not at some later call. RTLD_LOCAL keeps the bundle's symbols from serving libraries
        // loaded afterwards.
        module = dlopen (HALVEXON_TEST_ANALYZER_VST3 "/Contents/x86_64-linux/HalvexonLA.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE (module, nullptr) << dlerror();
    }
    void TearDown() override
    {
        // TearDown also runs when the assertion in SetUp has failed, and then there is no handle
        // to close.
        if (module != nullptr)
            dlclose (module);
    }
    template <typename Fn>
    Fn entry (const char* name)
    {
        auto* f = reinterpret_cast<Fn> (dlsym (module, name));
        // An ASSERT macro returns void and cannot stand in a function that returns Fn, so a
        // missing export is reported by name and null is returned.
        EXPECT_NE (f, nullptr) << name << " is not exported";
        return f;
    }
    void* module = nullptr;
};

TEST_F (BundleEntryPoints, AllSevenAreExported)
{
    // Looked up without calling them and checked with EXPECT, so one run names every missing
    // export.
    for (const char* name : { "ACFRegisterPlugin", "ACFRegisterComponent", "ACFGetClassFactory", "ACFCanUnloadNow",
                              "ACFStartup", "ACFShutdown", "ACFGetSDKVersion" })
        EXPECT_NE (dlsym (module, name), nullptr) << name;

    std::uint64_t version = 0;
    ASSERT_EQ (entry<GetSdkVersionFn> ("ACFGetSDKVersion") (&version), acfOk);
    // The version is packed into 64 bits: 2 in the top sixteen and 9 in the sixteen below, as in
    // 0x00020009 followed by the low 32 bits, which are not compared.
    EXPECT_EQ (version >> 48, 2u);
    EXPECT_EQ ((version >> 32) & 0xffff, 9u);
    EXPECT_EQ (entry<GetSdkVersionFn> ("ACFGetSDKVersion") (nullptr), acfPointer);
    EXPECT_EQ (entry<HostCallFn> ("ACFStartup") (nullptr), acfOk);
    // Starts as a non-null value, so the null check below proves that the failed call cleared the
    // pointer instead of leaving it alone.
    void* factory = reinterpret_cast<void*> (1);
    EXPECT_EQ (entry<GetClassFactoryFn> ("ACFGetClassFactory") (nullptr, nullptr, nullptr, &factory), acfNoClass);
    EXPECT_EQ (factory, nullptr);
}

TEST_F (BundleEntryPoints, TheDescriptionMatchesThePlugInTable)
{
    const EffectDescription* d = nullptr;
    ASSERT_EQ (entry<RegisterPluginFn> ("ACFRegisterPlugin") (nullptr, &d), acfOk);
    ASSERT_NE (d, nullptr);
    // After registration the module refuses to be unloaded. The same question is asked again after
    // ACFShutdown, and then the answer is acfOk.
    EXPECT_EQ (entry<HostCallFn> ("ACFCanUnloadNow") (nullptr), acfFalse);

    EXPECT_EQ (d->effectIdentifier, "com.qarnholt.HalvexonLA");
    EXPECT_EQ (d->names, std::vector<std::string> { "HalvexonLA" });
    EXPECT_EQ (d->manufacturer, "Qarnholt");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ (d->packageNames, (std::vector<std::string> { "HalvexonLA", "HalvexonLA" }));
    EXPECT_EQ (d->packageVersion, 0x10602u);
    EXPECT_EQ (d->category, 0x200u);
    EXPECT_EQ (d->meters, 0);
    EXPECT_FALSE (d->midiInput);
    EXPECT_FALSE (d->midiOutput);
    EXPECT_TRUE (d->hasEditor);

    // Every stem format the bus rule accepts, the same on input and output; not LCR and no
    // ambisonics above third order.
    const std::set<std::string> offered { "Mono", "Stereo", "LCRS", "Quad", "5.0", "5.1", "6.0", "6.1", "7.0 SDDS", "7.1 SDDS",
                                          "7.0 DTS", "7.1 DTS", "5.0.2", "5.1.2", "7.0.2", "7.1.2", "5.0.4", "5.1.4", "7.0.4",
                                          "7.1.4", "7.0.6", "7.1.6", "9.0.4", "9.1.4", "9.0.6", "9.1.6", "Ambisonics 1st order",
                                          "Ambisonics 2nd order", "Ambisonics 3rd order" };
    // The table knows 34 formats and 29 are offered, so five must be left out of the components.
    ASSERT_EQ (stemFormats().size(), 34u);
    ASSERT_EQ (d->components.size(), offered.size());
    // With 29 components and 29 distinct names expected, comparing this set at the end also rules
    // out a format that is offered twice.
    std::set<std::string> seen;
    std::set<std::int64_t> audioSuiteIds;
    for (std::uint32_t i = 0; i < d->components.size(); ++i)
    {
        const ComponentDescription* c = nullptr;
        ASSERT_EQ (entry<RegisterComponentFn> ("ACFRegisterComponent") (nullptr, i, &c), acfOk);
        // The call must hand out the address of the element inside the description, not a copy of
        // it.
        ASSERT_EQ (c, &d->components[i]);
        SCOPED_TRACE (c->input.name);
        EXPECT_EQ (std::string (c->input.name), c->output.name);
        EXPECT_TRUE (offered.count (c->input.name)) << c->input.name;
        seen.insert (c->input.name);
        // The low sixteen bits of a format id hold its channel count: for twelve channels they are
        // 0x000C.
        EXPECT_EQ (c->input.id & 0xffff, static_cast<std::uint32_t> (c->input.channels));

        // Compared as a vector, so the order of the properties counts as well as their values.
        // Properties 51 and 52 both carry the input id because input and output have the same
        // format.
        const std::vector<std::pair<std::uint32_t, std::int64_t>> expected {
            { 11, 0x4D616E75 }, { 12, 0x4135686D }, { 60, 0 }, { 51, c->input.id }, { 52, c->input.id }, { 151, 0 },
            { 14, pluginIdFor (c->input, c->output, true) }, { 103, 1 }, { 115, 1 }, { 304, 1 }, { 309, 1 },
        };
        EXPECT_EQ (c->properties, expected);
        EXPECT_FALSE (c->property (nativeIdProperty).has_value()); // offered as an AudioSuite process only
        audioSuiteIds.insert (*c->property (audioSuiteIdProperty));
    }
    EXPECT_EQ (seen, offered);
    EXPECT_EQ (audioSuiteIds.size(), offered.size());

    const ComponentDescription* none = nullptr;
    // Valid indices run from 0 to 28. The first one past the end gives acfFalse, which is how a
    // caller counting upwards finds the end.
    EXPECT_EQ (entry<RegisterComponentFn> ("ACFRegisterComponent") (nullptr, 29, &none), acfFalse);
    EXPECT_EQ (entry<HostCallFn> ("ACFShutdown") (nullptr), acfOk);
    EXPECT_EQ (entry<HostCallFn> ("ACFCanUnloadNow") (nullptr), acfOk);
}

// An id is a base plus the one-based positions of the two formats, one in each of the low two
// bytes: index 20 is position 21, or 0x15, and gives 0x1515. The last argument chooses between the
// two bases.
TEST (AaxPluginIds, DerivedFromThePositionsOfTheStemFormats)
{
    const auto& formats = stemFormats();
    EXPECT_EQ (pluginIdFor (formats[0], formats[0], true), 0x6a796161 + 0x0101);  // mono
    EXPECT_EQ (pluginIdFor (formats[1], formats[1], false), 0x6a636161 + 0x0202); // stereo, Native
    EXPECT_EQ (pluginIdFor (formats[20], formats[20], true), 0x6a796161 + 0x1515); // 7.1.4
    EXPECT_EQ (formats[20].channels, 12);
}

TEST (AaxHandOff, OfflineNotificationsSetTheNonRealtimeMode)
{
    LoudnessAnalyzerAudioProcessor p;
    EXPECT_TRUE (applyHostNotification (p, enteringOfflineNotification, nullptr, 0));
    EXPECT_TRUE (p.isNonRealtime());
    EXPECT_TRUE (applyHostNotification (p, exitingOfflineNotification, nullptr, 0));
    EXPECT_FALSE (p.isNonRealtime());
    EXPECT_TRUE (p.resultsDue() == false); // never prepared: nothing measured, nothing due

    // States 3 and 5 turn the mode on, and 1, 2 and 4 turn it off. Each "on" is followed by an
    // "off", so 1 and 2 are seen to switch it back.
    for (const auto& [state, offline] : { std::pair { 3, true }, { 1, false }, { 5, true }, { 2, false }, { 4, false } })
    {
        const std::int32_t value = state;
        EXPECT_TRUE (applyHostNotification (p, processingStateNotification, &value, sizeof (value)));
        EXPECT_EQ (p.isNonRealtime(), offline) << state;
    }
    // Eight bytes holding 3, a state that would turn the mode on. The mode stays off, so the size
    // is checked before the value is used.
    const std::int64_t wrongSize = 3;
    applyHostNotification (p, processingStateNotification, &wrongSize, sizeof (wrongSize));
    EXPECT_FALSE (p.isNonRealtime());
    EXPECT_FALSE (applyHostNotification (p, fourCC ("XXXX"), nullptr, 0));
}

TEST (AaxHandOff, TheStateChunkCarriesTheSavedState)
{
    LoudnessAnalyzerAudioProcessor a, b;
    // This switch is off by default, so finding it on in the second processor shows that the chunk
    // carried it there.
    a.parameters.getParameter ("leqEnabled")->setValueNotifyingHost (1.0f);
    StateChunk chunk;
    std::vector<char> room (1);
    EXPECT_FALSE (chunk.data (room.data(), 1)); // no size call yet
    // The size call takes the state that the next data call copies out. It must come first, and a
    // second data call needs a new size call.
    const auto size = chunk.size (a);
    ASSERT_GT (size, 8u);
    room.resize (size);
    ASSERT_TRUE (chunk.data (room.data(), size));
    EXPECT_FALSE (chunk.data (room.data(), size)); // one data call per size call
    StateChunk::set (b, room.data(), size);
    EXPECT_TRUE (b.isOn (b.leqEnabledValue, false));
    EXPECT_EQ (juceChunkId, 0x6A756365u);
}
} // namespace
