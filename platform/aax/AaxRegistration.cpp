/*
 * Turns a JUCE processor into the data an AAX host registers, and passes host notifications and
 * saved state on to the processor. describeEffect tries each input and output pair from the
 * stemFormats table against the processor's bus rule and records a component for each accepted
 * pair. The position of a format in that table feeds both its own number and the plug-in IDs from
 * pluginIdFor, so the table's order is part of the registered identity. StateChunk works in two
 * steps: a size call takes a snapshot, and a data call then copies it out once.
 */
#include "platform/aax/AaxRegistration.h"

#include <algorithm>
#include <cstring>

namespace zv::aax
{
namespace
{
/** A layout this JUCE has no factory for, from its channels. */
juce::AudioChannelSet with (std::initializer_list<juce::AudioChannelSet::ChannelType> channels)
{
    // The order of the list does not matter: a JUCE channel set records which channels are present
    // and orders them by channel type.
    return juce::AudioChannelSet::channelSetWithChannels (channels);
}

// Packs the table position and the channel count into the number. 5.1 sits at position 6 with 6
// channels, so its id is (6 << 16) | 6 = 0x60006.
StemFormat format (const char* name, juce::AudioChannelSet set, std::uint32_t position)
{
    StemFormat f;
    f.name = name;
    f.channels = set.size();
    f.set = set;
    f.id = (position << 16) | static_cast<std::uint32_t> (f.channels);
    return f;
}
} // namespace

const std::vector<StemFormat>& stemFormats()
{
    using S = juce::AudioChannelSet;
    using T = juce::AudioChannelSet::ChannelType;
    // Built once on first use and never changed, so references into it stay valid while the
    // program runs.
    static const std::vector<StemFormat> formats = [] {
        // Append new formats at the end. Inserting or moving an entry shifts the position of those
        // after it, and with it their ids and the plug-in IDs of the components that use them.
        std::vector<std::pair<const char*, S>> sets {
            { "Mono", S::mono() },
            { "Stereo", S::stereo() },
            { "LCR", S::createLCR() },
            { "LCRS", S::createLCRS() },
            { "Quad", S::quadraphonic() },
            { "5.0", S::create5point0() },
            { "5.1", S::create5point1() },
            { "6.0", S::create6point0() },
            { "6.1", S::create6point1() },
            { "7.0 SDDS", S::create7point0SDDS() },
            { "7.1 SDDS", S::create7point1SDDS() },
            { "7.0 DTS", S::create7point0() },
            { "7.1 DTS", S::create7point1() },
            { "7.0.2", S::create7point0point2() },
            { "7.1.2", S::create7point1point2() },
            { "5.0.2", with ({ T::left, T::right, T::centre, T::leftSurround, T::rightSurround, T::topSideLeft, T::topSideRight }) },
            { "5.1.2", S::create5point1point2() },
            { "5.0.4", with ({ T::left, T::right, T::centre, T::leftSurround, T::rightSurround, T::topFrontLeft, T::topFrontRight, T::topRearLeft, T::topRearRight }) },
            { "5.1.4", S::create5point1point4() },
            { "7.0.4", S::create7point0point4() },
            { "7.1.4", S::create7point1point4() },
            { "7.0.6", with ({ T::left, T::right, T::centre, T::leftSurroundSide, T::rightSurroundSide, T::leftSurroundRear, T::rightSurroundRear, T::topFrontLeft, T::topFrontRight, T::topSideLeft, T::topSideRight, T::topRearLeft, T::topRearRight }) },
            { "7.1.6", S::create7point1point6() },
            { "9.0.4", with ({ T::left, T::right, T::centre, T::leftSurroundSide, T::rightSurroundSide, T::leftSurroundRear, T::rightSurroundRear, T::wideLeft, T::wideRight, T::topFrontLeft, T::topFrontRight, T::topRearLeft, T::topRearRight }) },
            { "9.1.4", with ({ T::left, T::right, T::centre, T::LFE, T::leftSurroundSide, T::rightSurroundSide, T::leftSurroundRear, T::rightSurroundRear, T::wideLeft, T::wideRight, T::topFrontLeft, T::topFrontRight, T::topRearLeft, T::topRearRight }) },
            { "9.0.6", with ({ T::left, T::right, T::centre, T::leftSurroundSide, T::rightSurroundSide, T::leftSurroundRear, T::rightSurroundRear, T::wideLeft, T::wideRight, T::topFrontLeft, T::topFrontRight, T::topSideLeft, T::topSideRight, T::topRearLeft, T::topRearRight }) },
            { "9.1.6", S::create9point1point6() },
            { "Ambisonics 1st order", S::ambisonic (1) },
            { "Ambisonics 2nd order", S::ambisonic (2) },
            { "Ambisonics 3rd order", S::ambisonic (3) },
            { "Ambisonics 4th order", S::ambisonic (4) },
            { "Ambisonics 5th order", S::ambisonic (5) },
            // This JUCE knows ambisonics up to fifth order: the two higher orders by their size.
            { "Ambisonics 6th order", S::discreteChannels (49) },
            { "Ambisonics 7th order", S::discreteChannels (64) },
        };
        std::vector<StemFormat> out;
        for (std::uint32_t i = 0; i < sets.size(); ++i)
            out.push_back (format (sets[i].first, sets[i].second, i));
        return out;
    }();
    return formats;
}

// Searches in the order added, so the first of two equal keys would win. For components from
// describeEffect, nativeIdProperty gives nothing, because that ID is kept in its own field.
std::optional<std::int64_t> ComponentDescription::property (std::uint32_t id) const
{
    for (const auto& [key, value] : properties)
        if (key == id)
            return value;
    return std::nullopt;
}

// Stereo in (2) and 5.1 out (7) give (2 << 8) | 7 = 0x207, so the AudioSuite ID is 0x6a796161 +
// 0x207 = 0x6a796368 and the Native one 0x6a636368.
std::int32_t pluginIdFor (const StemFormat& input, const StemFormat& output, bool audioSuite)
{
    // Compares channel sets, not names or ids. Counting from 1 leaves 0 free for a set that is not
    // in the table.
    auto position = [] (const StemFormat& f) {
        const auto& all = stemFormats();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].set == f.set)
                return static_cast<std::int32_t> (i + 1);
        return 0;
    };
    // Each position must fit in one byte, or different pairs could share an ID; the table's 34
    // entries leave ample room.
    const std::int32_t unique = (position (input) << 8) | position (output);
    return (audioSuite ? 0x6a796161 /* 'jyaa' */ : 0x6a636161 /* 'jcaa' */) + unique;
}

EffectDescription describeEffect (juce::AudioProcessor& processor, const PluginIdentity& identity)
{
    EffectDescription d;
    d.effectIdentifier = identity.effectIdentifier;
    d.names.push_back (identity.effectName);
    // JUCE's default list holds just the processor's own name, so the check keeps a name equal to
    // the effect name from being registered twice.
    for (const auto& alternate : processor.getAlternateDisplayNames())
        if (std::find (d.names.begin(), d.names.end(), alternate.toStdString()) == d.names.end())
            d.names.push_back (alternate.toStdString());
    d.manufacturer = identity.manufacturer;
    d.packageNames = { identity.packageName, identity.effectName };
    d.packageVersion = identity.packageVersion;
    d.category = identity.category;
    // A MIDI effect counts as taking and giving MIDI whatever its two other answers are.
    d.midiInput = processor.acceptsMidi() || processor.isMidiEffect();
    d.midiOutput = processor.producesMidi() || processor.isMidiEffect();
    d.hasEditor = processor.hasEditor();
    // Apart from these three categories, JUCE's parameter categories describe meters, so what
    // remains is counted as such.
    for (auto* parameter : processor.getParameters())
        if (parameter->getCategory() != juce::AudioProcessorParameter::genericParameter
            && parameter->getCategory() != juce::AudioProcessorParameter::inputGain
            && parameter->getCategory() != juce::AudioProcessorParameter::outputGain)
            ++d.meters;

    // The loop below replaces the first input and first output bus, so both must exist. Without
    // them the description goes out with no components.
    if (processor.getBusCount (true) == 0 || processor.getBusCount (false) == 0)
        return d;

    std::vector<std::int32_t> ids;
    for (const auto& in : stemFormats())
        for (const auto& out : stemFormats())
        {
            // A fresh copy for each pair: buses after the first, such as a sidechain, keep the
            // processor's current sets, and the check asks about the layout without applying it.
            auto layout = processor.getBusesLayout();
            layout.inputBuses.getReference (0) = in.set;
            layout.outputBuses.getReference (0) = out.set;
            if (! processor.checkBusesLayoutSupported (layout))
                continue;

            ComponentDescription c;
            c.input = in;
            c.output = out;
            c.nativeId = pluginIdFor (in, out, false);
            // Two components with one ID would be indistinguishable to the host; this is checked
            // in debug builds only.
            jassert (std::find (ids.begin(), ids.end(), c.nativeId) == ids.end());
            ids.push_back (c.nativeId);
            // noEditorProperty is the inverse of hasEditor: 0 when there is an editor, 1 when
            // there is none.
            c.properties = {
                { manufacturerIdProperty, identity.manufacturerId },
                { productIdProperty, identity.productId },
                { canBypassProperty, 0 },
                { inputStemFormatProperty, in.id },
                { outputStemFormatProperty, out.id },
                { noEditorProperty, processor.hasEditor() ? 0 : 1 },
                { audioSuiteIdProperty, pluginIdFor (in, out, true) },
                { 103, 1 },
                { 115, 1 },
                { 304, 1 },
                { 309, 1 },
            };
            d.components.push_back (std::move (c));
        }
    return d;
}

//==============================================================================
bool applyHostNotification (juce::AudioProcessor& processor, std::uint32_t type, const void* data, std::uint32_t size)
{
    if (type == enteringOfflineNotification)
    {
        processor.setNonRealtime (true);
        return true;
    }
    if (type == exitingOfflineNotification)
    {
        processor.setNonRealtime (false);
        return true;
    }
    if (type == processingStateNotification)
    {
        // Stays 0 when the data is absent or not four bytes long, which counts as no pass running
        // and so selects realtime mode. The copy avoids relying on the alignment of the host's
        // pointer.
        std::int32_t state = 0;
        if (data != nullptr && size == sizeof (state))
            std::memcpy (&state, data, sizeof (state));
        processor.setNonRealtime (state == 3 || state == 5);
        return true;
    }
    // Other notifications leave the processor untouched.
    return false;
}

// Takes a snapshot, so the bytes that data() copies match the size reported here even if the
// processor's state changes between the two calls.
std::uint32_t StateChunk::size (juce::AudioProcessor& processor)
{
    pending.reset();
    processor.getStateInformation (pending);
    valid = true;
    return static_cast<std::uint32_t> (pending.getSize());
}

// A refused call keeps the snapshot, so the host can ask again with more room. A successful one
// uses it up, and the next needs a new size() first.
bool StateChunk::data (void* destination, std::uint32_t room)
{
    if (! valid || destination == nullptr || room < pending.getSize())
        return false;
    pending.copyTo (destination, 0, pending.getSize());
    valid = false;
    return true;
}

void StateChunk::set (juce::AudioProcessor& processor, const void* data, std::uint32_t size)
{
    // Restoring needs no size call and leaves a pending snapshot alone. JUCE takes the length as
    // an int, so it must fit in one.
    processor.setStateInformation (data, static_cast<int> (size));
}
} // namespace zv::aax
