// A saved project hands the plug-in's wrappers whatever its file holds. The built VST3 and LV2
// bundles are loaded through JUCE's hosting classes and given states a host would keep (its
// own saved state with the plug-in's part replaced): damaged or oversized ones are refused
// before anything is sized from them, without an exception reaching the host, and the largest
// state the plug-in writes is still accepted.
#include "loudness/LoudnessHistoryStore.h"
#include "plugin/PluginState.h"
#include "tools/halvexon-host/PluginLoader.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstring>
#include <string>

using zv::host::PluginFormat;

namespace
{
constexpr size_t maxStateBytes = HALVEXON_MAX_STATE_BYTES;

/** A loaded and prepared instance, with the host state it saved when fresh as a template. */
class HostedPlugin
{
public:
    explicit HostedPlugin (PluginFormat formatIn) : format (formatIn)
    {
        const juce::File bundle (format == PluginFormat::vst3 ? HALVEXON_TEST_VST3_BUNDLE : HALVEXON_TEST_LV2_BUNDLE);
        instance = loader.load (bundle, format, 48000.0, 512);
        instance->prepareToPlay (48000.0, 512);
        settle();
        instance->getStateInformation (hostTemplate);
    }

    ~HostedPlugin()
    {
        if (instance != nullptr)
            instance->releaseResources();
    }

    /** The plug-in's own part of what the host saves now (for VST3 with the wrapper's private
        section behind it). */
    juce::MemoryBlock pluginState()
    {
        juce::MemoryBlock host;
        instance->getStateInformation (host);
        juce::MemoryBlock plugin;
        EXPECT_TRUE (plugin.fromBase64Encoding (pluginText (host))) << "no plug-in state in the host's state";
        return plugin;
    }

    /** Restores a host state whose plug-in part is `text` (LV2: the stored text itself; VST3:
        what the host decodes to the component's bytes). */
    void restoreText (const juce::String& text)
    {
        const auto host = withPluginText (hostTemplate, text);
        instance->setStateInformation (host.getData(), static_cast<int> (host.getSize()));
        settle();
    }

    void restore (const juce::MemoryBlock& pluginBytes) { restoreText (pluginBytes.toBase64Encoding()); }

    /** Waits (up to 10 s) until `done` holds, letting the message thread run: a VST3 instance
        may restore a state a little later, on its message thread. */
    template <typename Condition>
    bool eventually (Condition&& done)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 10000;
        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        }
        return true;
    }

    /** The update rate in the saved state once it has become `expected` (or whatever it is
        after waiting for that). A refused state is seen at once: it never gets further than
        the wrapper. */
    double rateOnceItIs (double expected);

private:
    void settle() { juce::MessageManager::getInstance()->runDispatchLoopUntil (50); }

    /** Where the JUCE state property's text lies in an LV2 state as lilv writes it: the quoted
        literal after the property. {0, 0} when there is none. */
    static std::pair<size_t, size_t> literalSpan (const std::string& ttl)
    {
        const auto property = ttl.find ("halvexon:StateString>");
        const auto open = property == std::string::npos ? property : ttl.find ('"', property);
        const auto close = open == std::string::npos ? open : ttl.find ('"', open + 1);
        if (close == std::string::npos)
            return { 0, 0 };
        return { open + 1, close - open - 1 };
    }

    juce::String pluginText (const juce::MemoryBlock& host) const
    {
        if (format == PluginFormat::vst3)
        {
            const auto xml = juce::AudioProcessor::getXmlFromBinary (host.getData(), static_cast<int> (host.getSize()));
            const auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
            return component != nullptr ? component->getAllSubText() : juce::String();
        }
        const auto ttl = host.toString().toStdString();
        const auto [start, length] = literalSpan (ttl);
        return juce::String (ttl.substr (start, length));
    }

    juce::MemoryBlock withPluginText (const juce::MemoryBlock& host, const juce::String& text) const
    {
        if (format == PluginFormat::vst3)
        {
            auto xml = juce::AudioProcessor::getXmlFromBinary (host.getData(), static_cast<int> (host.getSize()));
            auto* component = xml->getChildByName ("IComponent");
            component->deleteAllTextElements();
            component->addTextElement (text);
            juce::MemoryBlock result;
            juce::AudioProcessor::copyXmlToBinary (*xml, result);
            return result;
        }
        auto ttl = host.toString().toStdString();
        const auto [start, length] = literalSpan (ttl);
        if (start == 0)
        {
            ADD_FAILURE() << "no plug-in state in the host's state";
            return host;
        }
        ttl.replace (start, length, text.toStdString());
        return { ttl.data(), ttl.size() };
    }

    const PluginFormat format;
    zv::host::PluginLoader loader;

public:
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::MemoryBlock hostTemplate;
};

/** The plug-in's state as its own reader sees it. */
zv::state::StateReadResult read (const juce::MemoryBlock& state)
{
    return zv::state::readState (state.getData(), static_cast<int> (state.getSize()), "Zelvorin");
}

double updateRateOf (const juce::MemoryBlock& state)
{
    const auto result = read (state);
    if (! result.ok)
        return -1.0;
    for (const auto* param : result.xml->getChildWithTagNameIterator ("PARAM"))
        if (param->getStringAttribute ("id") == "updateRate")
            return param->getDoubleAttribute ("value");
    return -1.0;
}

double HostedPlugin::rateOnceItIs (double expected)
{
    double rate = -1.0;
    eventually ([&] { return (rate = updateRateOf (pluginState())) == expected; });
    return rate;
}

/** `state` (a plug-in state) with another update rate and these histories. */
juce::MemoryBlock withUpdateRate (const juce::MemoryBlock& state, int rate, const zv::state::HistoryBlobs& histories = {})
{
    auto result = read (state);
    EXPECT_TRUE (result.ok);
    for (auto* param : result.xml->getChildWithTagNameIterator ("PARAM"))
        if (param->getStringAttribute ("id") == "updateRate")
            param->setAttribute ("value", rate);
    juce::MemoryBlock out;
    zv::state::writeState (*result.xml, histories, out);
    return out;
}

/** A history of one record for every second the histories can hold: 0 to 24 hours. */
juce::MemoryBlock fullDayHistory()
{
    zv::loudness::LoudnessHistoryStore store;
    for (int second = 0; second <= 86400; ++second)
        store.appendToBucket (second + 0.5, -23.0 - (second % 7));
    store.flushBucket();
    EXPECT_EQ (store.size(), 86401u);
    return store.writeBlob();
}

juce::MemoryBlock paddedTo (juce::MemoryBlock state, size_t size)
{
    state.setSize (size, true);
    return state;
}

/** The private section the VST3 wrapper appends to the plug-in's state: a zero word, the
    section's bytes, their count (as given, not necessarily true) and the marker. */
juce::MemoryBlock withPrivateSection (const juce::MemoryBlock& pluginState, const juce::MemoryBlock& section, uint64_t declaredSize)
{
    juce::MemoryOutputStream out;
    out.write (pluginState.getData(), pluginState.getSize());
    out.writeInt64 (0);
    out.write (section.getData(), section.getSize());
    out.writeInt64 (static_cast<juce::int64> (declaredSize));
    out << "JUCEPrivateData";
    return out.getMemoryBlock();
}
} // namespace

//==============================================================================
TEST (WrapperState, Lv2RefusesStoredTextsThePluginCouldNotHaveWritten)
{
    HostedPlugin plugin (PluginFormat::lv2);
    const auto fresh = plugin.pluginState();
    ASSERT_EQ (updateRateOf (fresh), 30.0);

    // The path works: a good text is restored.
    plugin.restore (withUpdateRate (fresh, 45));
    ASSERT_EQ (plugin.rateOnceItIs (45.0), 45.0);
    plugin.restore (withUpdateRate (fresh, 20));
    ASSERT_EQ (plugin.rateOnceItIs (20.0), 20.0);

    const auto good = withUpdateRate (fresh, 45).toBase64Encoding();
    const auto countLength = good.indexOfChar ('.');
    const juce::String badCharacter = good.replaceSection (countLength + 3, 1, "*");

    // Counts that ask for impossible sizes, counts that do not match the text, and text that is
    // not the encoding: each is refused and changes nothing.
    const juce::StringArray damaged {
        "-5.AAAA", "-1.", "-2147483648." + good.fromFirstOccurrenceOf (".", false, false),
        "2147483000.AAAA", "2147483647.", "4294967296.A", "99999999999999999999.A",
        juce::String (countLength > 0 ? good.substring (0, countLength).getIntValue() + 1 : 0) + good.fromFirstOccurrenceOf (".", true, false),
        good.dropLastCharacters (1), good + "A", badCharacter, "", ".", "715", "0x20.AAAA",
    };
    for (const auto& text : damaged)
    {
        SCOPED_TRACE (text.substring (0, 40).toStdString());
        plugin.restoreText (text);
        EXPECT_EQ (updateRateOf (plugin.pluginState()), 20.0);
    }
}

TEST (WrapperState, Lv2TakesStatesUpToTheLimitAndNoLarger)
{
    HostedPlugin plugin (PluginFormat::lv2);
    const auto fresh = plugin.pluginState();
    plugin.restore (withUpdateRate (fresh, 20));
    ASSERT_EQ (plugin.rateOnceItIs (20.0), 20.0);

    // The reader ignores bytes after the blob list, so only the wrapper's limit tells these two
    // apart.
    plugin.restore (paddedTo (withUpdateRate (fresh, 45), maxStateBytes + 1));
    EXPECT_EQ (updateRateOf (plugin.pluginState()), 20.0);
    plugin.restore (paddedTo (withUpdateRate (fresh, 45), maxStateBytes));
    EXPECT_EQ (plugin.rateOnceItIs (45.0), 45.0);
}

TEST (WrapperState, BothWrappersKeepTheLargestStateThePluginWrites)
{
    const auto history = fullDayHistory();
    const zv::state::HistoryBlobs histories { history, history, history };

    for (const auto format : { PluginFormat::lv2, PluginFormat::vst3 })
    {
        SCOPED_TRACE (format == PluginFormat::vst3 ? "VST3" : "LV2");
        HostedPlugin plugin (format);
        const auto largest = withUpdateRate (plugin.pluginState(), 45, histories);
        EXPECT_GT (largest.getSize(), 3 * history.getSize());
        EXPECT_LT (largest.getSize(), maxStateBytes / 2) << "the limit leaves room above the largest state";

        plugin.restore (largest);
        const auto keepsAll = [&]
        {
            const auto saved = read (plugin.pluginState());
            return saved.ok && std::all_of (saved.pendingHistory.begin(), saved.pendingHistory.end(),
                                            [&] (const juce::MemoryBlock& blob) { return blob == history; });
        };
        EXPECT_TRUE (plugin.eventually (keepsAll));
    }
}

TEST (WrapperState, Vst3RefusesADamagedPrivateSectionAndOversizedStates)
{
    HostedPlugin plugin (PluginFormat::vst3);
    const auto saved = plugin.pluginState();
    // What the wrapper saved: the plug-in's state, then its private section.
    const auto own = read (saved);
    ASSERT_TRUE (own.ok);
    ASSERT_EQ (updateRateOf (saved), 30.0);

    // The section the wrapper writes: a value tree "JUCEPrivateData" with "Bypass" = false.
    juce::MemoryOutputStream section;
    juce::ValueTree bypass ("JUCEPrivateData");
    bypass.setProperty ("Bypass", false, nullptr);
    bypass.writeToStream (section);
    const auto sectionBytes = section.getMemoryBlock();

    const auto rate45 = withUpdateRate (saved, 45);
    const auto rate20 = withUpdateRate (saved, 20);
    plugin.restore (withPrivateSection (rate45, sectionBytes, sectionBytes.getSize()));
    ASSERT_EQ (plugin.rateOnceItIs (45.0), 45.0);
    plugin.restore (withPrivateSection (rate20, sectionBytes, sectionBytes.getSize()));
    ASSERT_EQ (plugin.rateOnceItIs (20.0), 20.0);

    // A section size larger than the state itself: refused as a whole.
    for (const uint64_t declared : { uint64_t { 1 } << 63, uint64_t { 0xffffffffffffff00 }, uint64_t { rate45.getSize() + 9 } })
    {
        SCOPED_TRACE (declared);
        plugin.restore (withPrivateSection (rate45, sectionBytes, declared));
        EXPECT_EQ (updateRateOf (plugin.pluginState()), 20.0);
    }

    // Nothing but a trailer, with and without the leading zero word.
    plugin.restore (withPrivateSection ({}, {}, 5));
    EXPECT_EQ (updateRateOf (plugin.pluginState()), 20.0);
    {
        juce::MemoryOutputStream trailerOnly;
        trailerOnly.writeInt64 (5);
        trailerOnly << "JUCEPrivateData";
        plugin.restore (trailerOnly.getMemoryBlock());
        EXPECT_EQ (updateRateOf (plugin.pluginState()), 20.0);
    }

    // A section whose counts ask for billions of elements: the state is used, the section is not
    // read as a tree.
    juce::MemoryOutputStream bomb;
    bomb.writeString ("JUCEPrivateData");
    bomb.writeCompressedInt (1);
    bomb.writeString ("Bypass");
    bomb.writeCompressedInt (2);
    bomb.writeByte (7); // an array...
    bomb.writeCompressedInt (0x7fffffff); // ...of 2^31 - 1 elements
    bomb.writeCompressedInt (0x7fffffff); // and as many children
    plugin.restore (withPrivateSection (rate45, bomb.getMemoryBlock(), bomb.getDataSize()));
    EXPECT_EQ (plugin.rateOnceItIs (45.0), 45.0);

    // A stream larger than any state the plug-in writes is not read.
    plugin.restore (withPrivateSection (rate20, sectionBytes, sectionBytes.getSize()));
    ASSERT_EQ (plugin.rateOnceItIs (20.0), 20.0);
    plugin.restore (withPrivateSection (paddedTo (rate45, maxStateBytes + 2048), sectionBytes, sectionBytes.getSize()));
    EXPECT_EQ (updateRateOf (plugin.pluginState()), 20.0);
    plugin.restore (withPrivateSection (paddedTo (rate45, maxStateBytes), sectionBytes, sectionBytes.getSize()));
    EXPECT_EQ (plugin.rateOnceItIs (45.0), 45.0);
}
