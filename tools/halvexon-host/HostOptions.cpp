/*
 * Turns the command line into a HostOptions value, and turns option values into layouts, frame
 * rates, tones, block patterns and transport changes. The text parsers build on parseNumber, so
 * number syntax has one definition, and they report bad text by throwing UsageError.
 * parseHostOptions looks each flag up in one of two tables, lets its handler fill in the options,
 * and checks combinations only after the last argument, because flags may come in any order. The
 * plug-in path and its format are settled last. channelSetFor is a later step for the hosting
 * side: it translates a parsed layout into speakers the chosen format can carry.
 */
#include "tools/halvexon-host/HostOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>

#ifndef HALVEXON_HOST_PLUGINS_DIR
 #error "HALVEXON_HOST_PLUGINS_DIR must name the build's plug-in folder"
#endif

namespace zv::host
{
namespace
{
using FrameRate = juce::AudioPlayHead::FrameRate;

// Being [[noreturn]], this may be the last statement of a function that returns a value, as in
// parseLayout and parseFrameRate. It is for bad command-line text; a well-formed request that
// cannot be carried out throws HostError instead, as in channelSetFor.
[[noreturn]] void fail (const juce::String& message)
{
    throw UsageError (message.toStdString());
}

// Both bounds are inclusive. `flag` is only the wording put in front of the message, so it can
// name a part of a value, such as "--tone level".
double numberIn (const juce::String& flag, const juce::String& text, double min, double max)
{
    const auto value = parseNumber (text);
    if (! value || *value < min || *value > max)
        fail (flag + ": '" + text + "' is not a number in [" + juce::String (min) + ", " + juce::String (max) + "]");
    return *value;
}

// Goes through the floating-point parser and then demands a whole value, so "512.0" and "5.12e2"
// both give 512 while "512.5" is refused. The range test comes before the cast, which keeps the
// conversion to int within what an int can hold.
int integerIn (const juce::String& flag, const juce::String& text, int min, int max)
{
    const auto value = parseNumber (text);
    if (! value || *value != std::floor (*value) || *value < min || *value > max)
        fail (flag + ": '" + text + "' is not a whole number in [" + juce::String (min) + ", " + juce::String (max) + "]");
    return static_cast<int> (*value);
}

// A layout name as typed after --layout, with the function that builds its channel set. The table
// holds plain function pointers, so each lookup creates a new set.
struct NamedLayout
{
    const char* name;
    juce::AudioChannelSet (*make)();
};

// Read in two directions: parseLayout searches by name, layoutForChannelCount by size. The sizes
// are 1, 2, 6, 8, 12 and 16, all different; a second entry of an existing size would be found by
// name only, since the search by size takes the first match.
const NamedLayout namedLayouts[] {
    { "mono", [] { return juce::AudioChannelSet::mono(); } },
    { "stereo", [] { return juce::AudioChannelSet::stereo(); } },
    { "5.1", [] { return juce::AudioChannelSet::create5point1(); } },
    { "7.1", [] { return juce::AudioChannelSet::create7point1(); } },
    { "7.1.4", [] { return juce::AudioChannelSet::create7point1point4(); } },
    { "9.1.6", [] { return juce::AudioChannelSet::create9point1point6(); } },
};

// The largest channel count that can be typed as a number after --layout. A VST3 bus takes fewer,
// which channelSetFor checks once the format is known.
constexpr int maxChannels = 64;
// Shared by --block and each item of --block-pattern, so both ways of giving a size accept the
// same range.
constexpr int maxBlockSize = 65536;

// Timeline positions (--start, a jump's target) and run times (when a change happens).
constexpr double earliestPosition = -24.0 * 3600.0, latestPosition = 1.0e7;
// Run times count from the start of the run and so begin at 0 where they are parsed, unlike
// timeline positions, which may be negative.
constexpr double latestRunTime = 1.0e7;
} // namespace

//==============================================================================
std::optional<double> parseNumber (const juce::String& text)
{
    // strtod skips leading white space by itself, so " 5" would pass without this comparison. Text
    // that trimming would change is refused, not repaired.
    const auto trimmed = text.trim();
    if (trimmed.isEmpty() || trimmed != text)
        return std::nullopt;

    // Kept in a named variable because `end` points into its buffer and is compared with it below.
    const auto utf8 = trimmed.toStdString();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    const auto value = std::strtod (utf8.c_str(), &end);
    // Three separate refusals: text left over after the number ("48k" stops at the k), a value too
    // large for a double ("1e999"), and the words "inf" and "nan", which strtod reads as numbers.
    // Callers can therefore compare the result with their limits without thinking of NaN.
    if (end != utf8.c_str() + utf8.size() || errno == ERANGE || ! std::isfinite (value))
        return std::nullopt;
    return value;
}

juce::File defaultVst3Bundle()
{
    // The folder is fixed when the host is built, so the default bundle does not depend on the
    // working directory, whereas a --plugin path is resolved against it.
    return juce::File (HALVEXON_HOST_PLUGINS_DIR).getChildFile ("VST3/Halvexon.vst3");
}

juce::File defaultLv2Bundle()
{
    return juce::File (HALVEXON_HOST_PLUGINS_DIR).getChildFile ("LV2/Halvexon.lv2");
}

// An explicit --format wins over the extension. Without one, whatever is not .lv2 counts as VST3;
// parseHostOptions has by then refused paths with neither extension, so this fallback does not
// have to guess for options that came from there.
PluginFormat HostOptions::resolvedFormat() const
{
    if (format)
        return *format;
    return plugin.hasFileExtension ("lv2") ? PluginFormat::lv2 : PluginFormat::vst3;
}

// A pattern replaces the single size and is not combined with it: --block 256 with --block-pattern
// 512,100 gives 512, 100. The result has at least one entry, because parseBlockPattern returns no
// empty list.
std::vector<int> HostOptions::blockSizes() const
{
    return blockPattern.empty() ? std::vector<int> { blockSize } : blockPattern;
}

juce::String formatName (PluginFormat format)
{
    return format == PluginFormat::lv2 ? "LV2" : "VST3";
}

juce::String transportName (Transport transport)
{
    switch (transport)
    {
        case Transport::playing: return "playing";
        case Transport::stopped: return "stopped";
        case Transport::none: return "none";
    }
    // Reached only for a value outside the enumeration. The switch has no default label, so
    // compilers can warn when a new Transport value is not handled.
    return {};
}

//==============================================================================
Layout parseLayout (const juce::String& text)
{
    for (const auto& named : namedLayouts)
        if (text == named.name)
            return { named.name, named.make() };

    // A bare number means discrete channels even where a named layout has that size: "6" gives six
    // discrete channels, "5.1" the surround set. Names are tried first, and "5.1" would fail here
    // anyway as it is not whole.
    const auto count = parseNumber (text);
    if (count && *count == std::floor (*count) && *count >= 1 && *count <= maxChannels)
    {
        const auto channels = static_cast<int> (*count);
        return { juce::String (channels), juce::AudioChannelSet::discreteChannels (channels) };
    }

    // The names in this message are written by hand, so an entry added to namedLayouts has to be
    // added here and in the help text too. Only the channel limit follows its constant.
    fail ("--layout: '" + text + "' is not stereo, mono, 5.1, 7.1, 7.1.4, 9.1.6 or a channel count 1-"
          + juce::String (maxChannels));
}

// The opposite preference to parseLayout: a bare count is given a named speaker layout where one
// fits. 6 becomes 5.1 and 12 becomes 7.1.4, while 3 matches no entry and becomes three discrete
// channels.
Layout layoutForChannelCount (int channels)
{
    for (const auto& named : namedLayouts)
        if (named.make().size() == channels)
            return { named.name, named.make() };
    return { juce::String (channels), juce::AudioChannelSet::discreteChannels (channels) };
}

// A VST3 bus is described by a set of speakers, which has no notion of discrete channels. For that
// format, a discrete layout is replaced by real speakers of the same count; named layouts, and
// every layout for LV2, pass through unchanged.
juce::AudioChannelSet channelSetFor (const Layout& layout, PluginFormat format)
{
    if (format != PluginFormat::vst3 || ! layout.channels.isDiscreteLayout())
        return layout.channels;

    const auto count = layout.channels.size();
    // Handled before the table, whose first entry would make a single channel a lone left speaker
    // instead of mono.
    if (count == 1)
        return juce::AudioChannelSet::mono();

    using Ch = juce::AudioChannelSet::ChannelType;
    // The VST3 speakers in the order of their bits.
    static const Ch speakerOrder[] {
        Ch::left, Ch::right, Ch::centre, Ch::LFE, Ch::leftSurround, Ch::rightSurround, Ch::leftCentre,
        Ch::rightCentre, Ch::centreSurround, Ch::leftSurroundSide, Ch::rightSurroundSide, Ch::topMiddle,
        Ch::topFrontLeft, Ch::topFrontCentre, Ch::topFrontRight, Ch::topRearLeft, Ch::topRearCentre,
        Ch::topRearRight, Ch::LFE2, Ch::topSideLeft, Ch::topSideRight, Ch::leftSurroundRear,
        Ch::rightSurroundRear, Ch::bottomFrontLeft, Ch::bottomFrontCentre, Ch::bottomFrontRight,
        Ch::proximityLeft, Ch::proximityRight, Ch::bottomSideLeft, Ch::bottomSideRight, Ch::bottomRearLeft,
        Ch::bottomRearCentre, Ch::bottomRearRight,
    };
    // The table has 33 speakers, so a count from 34 to 64 is accepted by parseLayout and stops
    // here for VST3. The test must come before the loop, which would otherwise read past the end
    // of the table.
    if (count > static_cast<int> (std::size (speakerOrder)))
        throw HostError ("a VST3 bus has at most " + std::to_string (std::size (speakerOrder))
                         + " speakers; cannot play " + std::to_string (count) + " channels");

    // Takes the first `count` speakers: 2 gives left and right, 6 gives the speakers of 5.1. For 8
    // it adds left centre and right centre, which is not the set that the name "7.1" stands for.
    juce::Array<Ch> channels;
    for (int i = 0; i < count; ++i)
        channels.add (speakerOrder[i]);
    return juce::AudioChannelSet::channelSetWithChannels (channels);
}

// Splits the text into an optional drop suffix and a number, then finds the base rate the number
// belongs to, either exactly or slowed by 1.001. Base, pull-down and drop are stored separately,
// so 30df (drop, no pull-down) and 29.97df (both) stay distinct.
juce::AudioPlayHead::FrameRate parseFrameRate (const juce::String& text)
{
    // "29.97df" / "29.97drop" ask for drop-frame counting.
    auto body = text;
    bool drop = false;
    for (const auto* suffix : { "df", "drop" })
    {
        if (body.endsWithIgnoreCase (suffix))
        {
            body = body.dropLastCharacters (static_cast<int> (std::strlen (suffix)));
            drop = true;
            // Only one suffix is taken off. "30dropdf" loses its "df" and is then refused because
            // "30drop" is not a number; without the break both would go and it would pass as 30df.
            break;
        }
    }

    if (const auto rate = parseNumber (body))
    {
        for (const int base : { 24, 25, 30, 48, 50, 60 })
        {
            // Drop-frame counting exists only for the 30 and 60 frame bases.
            if (drop && base != 30 && base != 60)
                continue;
            // The whole rate is tested before the slowed one, with a tolerance far smaller than
            // the gap between them (0.03 at base 30), so 30 and 29.97 cannot be confused.
            if (std::abs (*rate - base) < 1.0e-6)
                return FrameRate().withBaseRate (base).withDrop (drop);
            // The tolerance admits the usual rounded spellings: 30 / 1.001 is 29.97003, which is
            // 0.00003 from 29.97, and 24 / 1.001 is 23.97602, close to 23.976. "23.98" is 0.004
            // away and is refused. Bases 25 and 50 have no slowed variant.
            if (base != 25 && base != 50 && std::abs (*rate - base / 1.001) < 0.0005)
                return FrameRate().withBaseRate (base).withPullDown().withDrop (drop);
        }
    }

    fail ("--fps: '" + text + "' is not one of 23.976, 24, 25, 29.97, 29.97df, 30, 30df, 47.952, 48, 50, "
          "59.94, 59.94df, 60, 60df");
}

Tone parseTone (const juce::String& text)
{
    juce::StringArray parts;
    parts.addTokens (text, ":", {});
    if (parts.size() != 3)
        fail ("--tone: '" + text + "' is not FREQ:DBFS:SECONDS");

    Tone tone;
    // Only a coarse range. Whether the frequency lies below half the sample rate is checked at the
    // end of parseHostOptions, since --rate may follow --tone.
    tone.frequencyHz = numberIn ("--tone frequency", parts[0], 0.001, 1.0e6);
    tone.peakDbfs = numberIn ("--tone level", parts[1], -200.0, 20.0);
    tone.seconds = numberIn ("--tone length", parts[2], 0.0, 24.0 * 3600.0);
    return tone;
}

std::vector<int> parseBlockPattern (const juce::String& text)
{
    // Every item between the commas must be a size: "512,,100" and "512," are refused.
    std::vector<int> sizes;
    // `from` is where the current item starts. For "512,100" the first pass finds the comma at 3
    // and reads "512", the second starts at 4, finds no comma, reads "100" and returns. For "512,"
    // the second item is empty, which parseNumber refuses.
    int from = 0;
    for (;;)
    {
        const auto comma = text.indexOfChar (from, ',');
        const auto item = comma < 0 ? text.substring (from) : text.substring (from, comma);
        const auto value = parseNumber (item);
        if (! value || *value != std::floor (*value) || *value < 1 || *value > maxBlockSize)
            fail ("--block-pattern: '" + text + "' is not a comma-separated list of block sizes 1-"
                  + juce::String (maxBlockSize) + " ('" + item + "')");
        sizes.push_back (static_cast<int> (*value));
        if (comma < 0)
            return sizes;
        from = comma + 1;
    }
}

TransportChange parseJump (const juce::String& text)
{
    const auto colon = text.indexOfChar (':');
    // Exactly one colon is required, so a clock time such as 1:30:00 is refused as a whole and not
    // read as a jump from its first two fields.
    if (colon < 0 || text.indexOfChar (colon + 1, ':') >= 0)
        fail ("--jump: '" + text + "' is not AT:TO (seconds)");

    TransportChange jump;
    jump.kind = TransportEvent::Kind::jump;
    jump.atSeconds = numberIn ("--jump time", text.substring (0, colon), 0.0, latestRunTime);
    jump.toSeconds = numberIn ("--jump target", text.substring (colon + 1), earliestPosition, latestPosition);
    return jump;
}

LoopRange parseLoop (const juce::String& text)
{
    const auto first = text.indexOfChar (':');
    // With no first colon there is nothing to search after, and -1 carries the failure into the
    // test below.
    const auto second = first < 0 ? -1 : text.indexOfChar (first + 1, ':');
    if (first < 0 || second < 0 || text.indexOfChar (second + 1, ':') >= 0)
        fail ("--loop: '" + text + "' is not FROM:TO:TIMES (seconds, seconds, a count)");

    LoopRange loop;
    loop.fromSeconds = numberIn ("--loop start", text.substring (0, first), earliestPosition, latestPosition);
    loop.toSeconds = numberIn ("--loop end", text.substring (first + 1, second), earliestPosition, latestPosition);
    loop.times = integerIn ("--loop count", text.substring (second + 1), 1, 1000000);
    // An empty range is refused as well as a reversed one: with FROM equal to TO the play head
    // would reach the end without any time passing.
    if (! (loop.toSeconds > loop.fromSeconds))
        fail ("--loop: the end " + juce::String (loop.toSeconds) + " is not after the start " + juce::String (loop.fromSeconds));
    return loop;
}

//==============================================================================
HostOptions parseHostOptions (const std::vector<std::string>& args)
{
    HostOptions options;
    // Kept apart from `options.plugin` to remember whether a path was given at all; the default
    // cannot be chosen yet, as --format may still follow.
    std::optional<juce::File> plugin;

    using Handler = std::function<void (const juce::String&)>;
    // Flags that take a value. The handlers write into the locals above by reference, so the table
    // must not outlive this call. A repeated flag overwrites its earlier value, except --jump,
    // --stop-at, --start-at and --param, which append in command-line order.
    const std::map<juce::String, Handler> withValue {
        { "--plugin", [&] (const juce::String& v) { plugin = juce::File::getCurrentWorkingDirectory().getChildFile (v); } },
        { "--format", [&] (const juce::String& v) {
              if (v == "vst3") options.format = PluginFormat::vst3;
              else if (v == "lv2") options.format = PluginFormat::lv2;
              else fail ("--format: '" + v + "' is not vst3 or lv2");
          } },
        { "--layout", [&] (const juce::String& v) { options.layout = parseLayout (v); } },
        { "--rate", [&] (const juce::String& v) { options.sampleRate = numberIn ("--rate", v, 8000.0, 768000.0); } },
        { "--block", [&] (const juce::String& v) { options.blockSize = integerIn ("--block", v, 1, maxBlockSize); } },
        { "--block-pattern", [&] (const juce::String& v) { options.blockPattern = parseBlockPattern (v); } },
        { "--input", [&] (const juce::String& v) { options.input = juce::File::getCurrentWorkingDirectory().getChildFile (v); } },
        { "--tone", [&] (const juce::String& v) { options.tone = parseTone (v); } },
        { "--speed", [&] (const juce::String& v) { options.speed = v == "max" ? 0.0 : numberIn ("--speed", v, 0.0, 1.0e6); } },
        { "--transport", [&] (const juce::String& v) {
              if (v == "playing") options.transport = Transport::playing;
              else if (v == "stopped") options.transport = Transport::stopped;
              else if (v == "none") options.transport = Transport::none;
              else fail ("--transport: '" + v + "' is not playing, stopped or none");
          } },
        { "--start", [&] (const juce::String& v) { options.startSeconds = numberIn ("--start", v, earliestPosition, latestPosition); } },
        { "--jump", [&] (const juce::String& v) { options.transportChanges.push_back (parseJump (v)); } },
        { "--loop", [&] (const juce::String& v) { options.loop = parseLoop (v); } },
        { "--stop-at", [&] (const juce::String& v) {
              options.transportChanges.push_back ({ TransportEvent::Kind::stop, numberIn ("--stop-at", v, 0.0, latestRunTime) });
          } },
        { "--start-at", [&] (const juce::String& v) {
              options.transportChanges.push_back ({ TransportEvent::Kind::start, numberIn ("--start-at", v, 0.0, latestRunTime) });
          } },
        { "--fps", [&] (const juce::String& v) { options.frameRate = parseFrameRate (v); options.frameRateText = v; } },
        { "--param", [&] (const juce::String& v) {
              // Split at the first equals sign only, so a value may contain further ones:
              // "name=a=b" gives the ID "name" and the value "a=b".
              const auto id = v.upToFirstOccurrenceOf ("=", false, false);
              const auto value = v.fromFirstOccurrenceOf ("=", false, false);
              if (! v.containsChar ('=') || id.isEmpty() || value.isEmpty())
                  fail ("--param: '" + v + "' is not ID=VALUE");
              options.parameters.push_back ({ id, value });
          } },
        { "--state-in", [&] (const juce::String& v) { options.stateIn = juce::File::getCurrentWorkingDirectory().getChildFile (v); } },
        { "--state-out", [&] (const juce::String& v) { options.stateOut = juce::File::getCurrentWorkingDirectory().getChildFile (v); } },
        { "--hold", [&] (const juce::String& v) { options.holdSeconds = numberIn ("--hold", v, 0.0, 24.0 * 3600.0); } },
        { "--output", [&] (const juce::String& v) { options.output = juce::File::getCurrentWorkingDirectory().getChildFile (v); } },
        { "--editor-snapshot", [&] (const juce::String& v) {
              if (! v.endsWithIgnoreCase (".png"))
                  fail ("--editor-snapshot: '" + v + "' is not a .png file");
              options.editorSnapshot = juce::File::getCurrentWorkingDirectory().getChildFile (v);
          } },
    };
    // Flags without a value have a table of their own, because the loop must know whether to
    // consume the next argument. Where two switches set the same field, such as --quiet and
    // --verbose, the later one wins.
    const std::map<juce::String, std::function<void()>> switches {
        { "--quiet", [&] { options.verbosity = 0; } },
        { "--verbose", [&] { options.verbosity = 2; } },
        { "--jump-follows-input", [&] { options.inputFollowsJumps = true; } },
        { "--jump-keeps-input", [&] { options.inputFollowsJumps = false; } },
        { "--report", [&] { options.report = true; } },
        { "--offline", [&] { options.offline = true; } },
        { "--count-allocations", [&] { options.countAllocations = true; } },
        { "--list-params", [&] { options.listParams = true; } },
        { "--help", [&] { options.showHelp = true; } },
        { "-h", [&] { options.showHelp = true; } },
    };

    for (size_t i = 0; i < args.size(); ++i)
    {
        // Decoded as UTF-8 explicitly, because constructing a juce::String straight from a char
        // pointer is meant for ASCII and would spoil paths with other characters.
        const auto arg = juce::String::fromUTF8 (args[i].c_str());

        // Both "--flag value" and "--flag=value".
        auto flag = arg;
        std::optional<juce::String> inlineValue;
        // Cut at the first equals sign, so "--param=gain=3" becomes the flag "--param" with the
        // value "gain=3". The optional tells an empty value from a missing one: "--rate=" passes
        // on empty text, which is refused as a number, and does not swallow the next argument.
        if (arg.startsWith ("--") && arg.containsChar ('='))
        {
            flag = arg.upToFirstOccurrenceOf ("=", false, false);
            inlineValue = arg.fromFirstOccurrenceOf ("=", false, false);
        }

        if (const auto s = switches.find (flag); s != switches.end())
        {
            if (inlineValue)
                fail (flag + " takes no value");
            s->second();
            continue;
        }

        const auto handler = withValue.find (flag);
        if (handler == withValue.end())
            fail (arg.startsWith ("-") ? "unknown option '" + flag + "'" : "unexpected argument '" + arg + "'");

        if (! inlineValue)
        {
            if (i + 1 >= args.size())
                fail (flag + " needs a value");
            // The next argument is taken as it stands, even with a leading dash; otherwise
            // "--start -2" could not give a negative position. The increment keeps the loop from
            // reading the value as a flag.
            inlineValue = juce::String::fromUTF8 (args[++i].c_str());
        }
        handler->second (*inlineValue);
    }

    if (options.input && options.tone)
        fail ("--input and --tone exclude each other");

    // Speed 0 already means as fast as possible, so --offline together with --speed 0 or --speed
    // max is accepted; only a real pace contradicts it.
    if (options.offline && options.speed > 0.0)
        fail ("--offline and --speed " + juce::String (options.speed) + " exclude each other (an offline render runs as fast as possible)");

    // With transport "none" there is no play head, and BlockLoop requires an empty schedule in
    // that case.
    if (! options.transportChanges.empty() && options.transport != Transport::playing)
        fail ("--jump, --stop-at and --start-at need --transport playing (to begin stopped, give --stop-at 0)");

    if (options.loop && options.transport != Transport::playing)
        fail ("--loop needs --transport playing");

    if (options.tone && options.sampleRate && options.tone->frequencyHz >= *options.sampleRate / 2.0)
        fail ("--tone: " + juce::String (options.tone->frequencyHz) + " Hz is not below half the sample rate");
    // Without --rate, a tone runs at the default 48000 Hz, as no input file can supply another
    // rate (the two were found exclusive above). Half of that is 24000: a 30000 Hz tone is refused
    // here but passes with --rate 96000.
    if (options.tone && ! options.sampleRate && options.tone->frequencyHz >= 24000.0)
        fail ("--tone: " + juce::String (options.tone->frequencyHz) + " Hz is not below half the sample rate");

    // An unset format does not compare equal to lv2, so with neither --plugin nor --format the
    // VST3 bundle is chosen.
    if (plugin)
        options.plugin = *plugin;
    else
        options.plugin = options.format == PluginFormat::lv2 ? defaultLv2Bundle() : defaultVst3Bundle();

    // The default bundles carry their extensions, so this can only fail for a path given with
    // --plugin. resolvedFormat relies on it.
    if (! options.format && ! options.plugin.hasFileExtension ("vst3;lv2"))
        fail ("--plugin: cannot tell the format of '" + options.plugin.getFullPathName()
              + "' (not .vst3 or .lv2); give --format");

    return options;
}

//==============================================================================
juce::String helpText()
{
    // Written by hand, apart from the tables and constants above: a new option, layout name, frame
    // rate or default has to be entered here too. The raw string keeps line breaks and spacing as
    // typed, so the column alignment is part of the output.
    return juce::String (R"(Usage: halvexon-host [options]

Loads a plug-in bundle through JUCE's plug-in hosting, as a DAW does, and plays audio through it.

Plug-in
  --plugin PATH            .vst3 or .lv2 bundle (default: this build's VST3 bundle,
                           or its LV2 bundle with --format lv2)
  --format vst3|lv2        plug-in format (default: from the bundle's extension)
  --param ID=VALUE         set a parameter before playing (repeatable). ID as
                           --list-params shows it; VALUE is in the parameter's own units, as
                           its text shows: a number for a ranged parameter (its unit may
                           follow), a choice name or index, on/off/1/0 for a switch
  --list-params            load the plug-in, print one line per parameter: its ID, a tab,
                           its name, a tab, the values it takes and its default; then stop
  --state-in FILE          restore the plug-in state from FILE before preparing
  --state-out FILE         save the plug-in state to FILE after playing

Audio
  --layout L               stereo, mono, 5.1, 7.1, 7.1.4, 9.1.6 or N discrete channels
                           (default: from the input file, else stereo)
  --rate HZ                sample rate (default: the input file's, else 48000)
  --block FRAMES           block size (default 512)
  --block-pattern N,N,...  block sizes played in turn, the list repeating (replaces --block;
                           the plug-in is prepared for the largest)
  --input FILE.wav         audio to play; its channel count must match the layout
  --tone FREQ:DBFS:SEC     play a sine of the given peak level on every channel instead
  --hold SECONDS           keep calling the plug-in with silence after the input ends
  --output FILE.wav        write the processed audio (32-bit float, input plus hold)
  --speed X                1 = real-time pace, 2 = twice as fast..., 0 or max = as fast
                           as possible (default max): the plug-in is told it renders
                           offline, as in a DAW's export
  --offline                render offline: as fast as possible, and the plug-in is told
                           it renders non-real-time (the same as --speed max)

Play head
  --transport T            playing (default), stopped, or none (no play head)
  --start SECONDS          play-head position of the first sample (default 0)
  --fps RATE               frame rate reported: 23.976, 24, 25 (default), 29.97, 29.97df,
                           30, 30df, 47.952, 48, 50, 59.94, 59.94df, 60, 60df

Transport changes (repeatable; with --transport playing). AT is a run time: seconds of
audio delivered to the plug-in since the start, stopped or not. A change is made before
the first block that starts at or after AT; blocks are not split.
  --jump AT:TO             the play head jumps to timeline position TO seconds
  --jump-follows-input     the input jumps with the play head, so the material at TO is
                           played (again), as a DAW replays its timeline (default)
  --jump-keeps-input       the input keeps flowing on; only the reported position jumps
  --stop-at AT             the transport stops: the position stays, and the blocks carry
                           silence while the input waits where it stopped
  --start-at AT            the transport starts again; the input goes on from where it was
  --loop FROM:TO:TIMES     the transport loops the timeline range FROM..TO seconds: the
                           play head that reaches TO goes back to FROM, sample-exactly (the
                           block is split there), until the range has been played TIMES
                           times; then it plays on past TO. The input moves with it as with
                           a jump
  A run ends when the input has been played to its end (or the transport stopped with no
  start to come), then --hold; changes due after that are not made. --transport stopped
  plays the input through a play head that never moves (a track monitoring its input).

Measuring
  --report                 after the input and the hold have been played and the meter
                           has measured every block, print its final readings as one JSON
                           object on a line of its own: "integrated", "short_term", "lra",
                           "true_peak", "dialogue_integrated", "dialogue_short_term",
                           "speech_percent", "leq", "leq_integrated" (null where there is
                           none): the values at the end of the run, the same at every speed
                           and block size, as the loudness packet a client receives carries
                           them. The host reads them from the meter's saved state, which
                           holds them once every block is measured. For the loudness analyzer
                           (HalvexonLA), which has no network side, the line holds the
                           results its window shows, read from its saved state after the
                           pass: "integrated" (of the gating mode shown), "integrated_g10",
                           "integrated_g8", "integrated_ungated", "lra", "true_peak",
                           "dialogue_integrated", "dialogue_lra", "speech_percent", "leq",
                           "leq_integrated" (offset of the weighting added), "leq_weighting",
                           "measured_blocks", "unmeasured_blocks" and "readouts", the
                           window's eight texts
  --editor-snapshot F.png  after playing and once the meter has measured every block and
                           published its final readings, open the plug-in's editor as a DAW
                           does and write a picture of it once it is drawn (a private
                           virtual X display is started when DISPLAY is not set)
  --count-allocations      count the heap allocations and frees made on the audio thread
                           inside processBlock and print them in the summary: those of the
                           plug-in's own code and those of the hosting code

Other
  --quiet                  print nothing but errors
  --verbose                also print each step and the parameters after playing
  --help                   this text

Exit status: 0 on success, 2 for a bad command line, 1 when loading or playing fails.
)");
}
} // namespace zv::host
