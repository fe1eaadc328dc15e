/*
 * Checks how a halvexon-host command line becomes a HostOptions value, and which command lines,
 * layouts and frame rates are refused. Most tests are tables: a row pairs an input with a
 * predicate, an expected value or part of an error message, and one loop sends the rows through
 * parseHostOptions, parseLayout or parseFrameRate. Refusals arrive as exceptions: UsageError for
 * text that cannot be accepted, HostError for a layout that parses but has no VST3 form. The
 * expected bundle paths come from macros that must be defined when this is compiled.
 */
#include "tools/halvexon-host/HostOptions.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zv::host;

namespace
{
using Set = juce::AudioChannelSet;
using FrameRate = juce::AudioPlayHead::FrameRate;

// Used to label failures only. Arguments are separated by one space and not quoted, so the pair
// "--block-pattern" and "512, 100" reads as --block-pattern 512, 100 in the output.
std::string joined (const std::vector<std::string>& args)
{
    std::string line;
    for (const auto& a : args)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

// Relative paths are expected to resolve against the working directory. Building the expected file
// the same way keeps the tests independent of the folder they are started from.
juce::File fromWorkingDir (const char* path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}
} // namespace

// Pins what an empty command line means. A changed default has to be changed here too, and rows
// below that rely on one, such as the 24000 Hz tone refused at the default rate, may need it as
// well.
TEST (HostOptions, DefaultsLoadThisBuildsVst3BundleStereoAt48kAsFastAsPossible)
{
    const auto options = parseHostOptions ({});
    EXPECT_EQ (options.plugin, juce::File (HALVEXON_TEST_VST3_BUNDLE));
    // No --format was given, so the format has to follow from the plug-in path.
    EXPECT_EQ (options.resolvedFormat(), PluginFormat::vst3);
    EXPECT_FALSE (options.layout.has_value());   // from the input, else stereo
    EXPECT_FALSE (options.sampleRate.has_value()); // from the input, else 48000
    EXPECT_EQ (options.blockSize, 512);
    // Zero stands for no pacing at all; --speed max gives the same value.
    EXPECT_EQ (options.speed, 0.0);
    EXPECT_EQ (options.transport, Transport::playing);
    EXPECT_EQ (options.startSeconds, 0.0);
    EXPECT_EQ (options.frameRate, FrameRate().withBaseRate (25));
    EXPECT_EQ (options.holdSeconds, 0.0);
    EXPECT_EQ (options.verbosity, 1);
    // One check covers five optionals, so a failure here says that at least one is set but not
    // which.
    EXPECT_FALSE (options.input || options.tone || options.output || options.stateIn || options.stateOut);
    EXPECT_TRUE (options.parameters.empty());
    // Without --block-pattern the list falls back to the single --block size, so code that reads
    // blockSizes() needs no special case for a missing pattern.
    EXPECT_EQ (options.blockSizes(), std::vector<int> { 512 });
    EXPECT_TRUE (options.transportChanges.empty());
    EXPECT_TRUE (options.inputFollowsJumps);

    // --format lv2 alone picks this build's LV2 bundle.
    EXPECT_EQ (parseHostOptions ({ "--format", "lv2" }).plugin, juce::File (HALVEXON_TEST_LV2_BUNDLE));
}

// Each row is parsed on its own and its predicate looks only at the fields the row is about, so an
// option that also disturbs some other field goes unnoticed here.
TEST (HostOptions, AcceptedValues)
{
    struct Case
    {
        std::vector<std::string> args;
        // The predicates are generic lambdas, some with captures, so they have no type in common;
        // std::function gives the table one. They receive a const HostOptions.
        std::function<bool (const HostOptions&)> holds;
    };
    using Sizes = std::vector<int>;
    using Kind = TransportEvent::Kind;
    // The target time counts for jumps only. Stop and start rows pass 0 as a filler, which is not
    // compared.
    const auto changeIs = [] (const TransportChange& c, Kind kind, double at, double to) {
        return c.kind == kind && c.atSeconds == at && (kind != Kind::jump || c.toSeconds == to);
    };
    // Rows also fix how options combine. A repeated option takes its last value: --speed 1 --speed
    // max ends at 0. A block pattern is different: --block-pattern 7 followed by --block 256 still
    // plays blocks of 7. Both "--rate 96000" and "--rate=96000" are accepted, and a negative
    // number after --start is read as its value, not as an option.
    const std::vector<Case> cases {
        { { "--rate", "44100" }, [] (auto& o) { return o.sampleRate == 44100.0; } },
        { { "--block-pattern", "512,100,1024" }, [] (auto& o) { return o.blockSizes() == Sizes { 512, 100, 1024 }; } },
        { { "--block-pattern=65536,1" }, [] (auto& o) { return o.blockSizes() == Sizes { 65536, 1 }; } },
        { { "--block-pattern", "7", "--block", "256" }, [] (auto& o) { return o.blockSizes() == Sizes { 7 }; } },
        { { "--block", "256" }, [] (auto& o) { return o.blockSizes() == Sizes { 256 } && o.blockPattern.empty(); } },
        { { "--jump", "10:5" },
          [=] (auto& o) { return o.transportChanges.size() == 1 && changeIs (o.transportChanges[0], Kind::jump, 10.0, 5.0); } },
        { { "--jump=0:-2.5" },
          [=] (auto& o) { return o.transportChanges.size() == 1 && changeIs (o.transportChanges[0], Kind::jump, 0.0, -2.5); } },
        // Kept in command-line order whatever their times; the host sorts them by time.
        { { "--stop-at", "3", "--jump", "1.5:0.25", "--start-at", "2", "--stop-at", "0" },
          [=] (auto& o) {
              // The size is tested first, so && stops before a shorter list is indexed.
              const auto& c = o.transportChanges;
              return c.size() == 4 && changeIs (c[0], Kind::stop, 3.0, 0) && changeIs (c[1], Kind::jump, 1.5, 0.25)
                     && changeIs (c[2], Kind::start, 2.0, 0) && changeIs (c[3], Kind::stop, 0.0, 0);
          } },
        { { "--loop", "0.5:10:3" },
          [] (auto& o) { return o.loop && o.loop->fromSeconds == 0.5 && o.loop->toSeconds == 10.0 && o.loop->times == 3; } },
        { { "--jump-keeps-input" }, [] (auto& o) { return ! o.inputFollowsJumps; } },
        { { "--jump-keeps-input", "--jump-follows-input" }, [] (auto& o) { return o.inputFollowsJumps; } },
        { { "--jump-follows-input", "--jump-keeps-input" }, [] (auto& o) { return ! o.inputFollowsJumps; } },
        { { "--rate=96000" }, [] (auto& o) { return o.sampleRate == 96000.0; } },
        { { "--block", "100" }, [] (auto& o) { return o.blockSize == 100; } },
        { { "--speed", "1" }, [] (auto& o) { return o.speed == 1.0; } },
        { { "--speed", "0.5" }, [] (auto& o) { return o.speed == 0.5; } },
        { { "--speed", "1", "--speed", "max" }, [] (auto& o) { return o.speed == 0.0; } },
        { { "--speed", "0" }, [] (auto& o) { return o.speed == 0.0; } },
        { { "--transport", "stopped" }, [] (auto& o) { return o.transport == Transport::stopped; } },
        { { "--transport", "none" }, [] (auto& o) { return o.transport == Transport::none; } },
        { { "--start", "-2.5" }, [] (auto& o) { return o.startSeconds == -2.5; } },
        { { "--start", "3600" }, [] (auto& o) { return o.startSeconds == 3600.0; } },
        { { "--hold", "1.5" }, [] (auto& o) { return o.holdSeconds == 1.5; } },
        { { "--fps", "29.97df" }, [] (auto& o) { return o.frameRate == FrameRate().withBaseRate (30).withPullDown().withDrop(); } },
        { { "--layout", "7.1.4" }, [] (auto& o) { return o.layout->channels == Set::create7point1point4(); } },
        { { "--quiet" }, [] (auto& o) { return o.verbosity == 0; } },
        { { "--verbose" }, [] (auto& o) { return o.verbosity == 2; } },
        { { "--help" }, [] (auto& o) { return o.showHelp; } },
        { { "--list-params" }, [] (auto& o) { return o.listParams; } },
        { { "--input", "a.wav" }, [] (auto& o) { return *o.input == fromWorkingDir ("a.wav"); } },
        { { "--output", "/tmp/o.wav" }, [] (auto& o) { return *o.output == juce::File ("/tmp/o.wav"); } },
        { { "--state-in", "s1", "--state-out", "s2" },
          [] (auto& o) { return *o.stateIn == fromWorkingDir ("s1") && *o.stateOut == fromWorkingDir ("s2"); } },
        { { "--tone", "1000:-20:1.5" },
          [] (auto& o) { return o.tone->frequencyHz == 1000.0 && o.tone->peakDbfs == -20.0 && o.tone->seconds == 1.5; } },
        { { "--plugin", "x/Other.lv2" },
          [] (auto& o) { return o.plugin == fromWorkingDir ("x/Other.lv2") && o.resolvedFormat() == PluginFormat::lv2; } },
        { { "--plugin", "x/Other.bundle", "--format", "vst3" }, [] (auto& o) { return o.resolvedFormat() == PluginFormat::vst3; } },
        { { "--param", "leqEnabled=1", "--param", "rmsWindow=Slow 130ms", "--param", "odd=a=b" },
          [] (auto& o) {
              // An entry is split at its first equals sign: "odd=a=b" gives the id odd and the
              // value a=b. Spaces inside a value are kept.
              return o.parameters.size() == 3 && o.parameters[0].id == "leqEnabled" && o.parameters[0].value == "1"
                     && o.parameters[1].id == "rmsWindow" && o.parameters[1].value == "Slow 130ms"
                     && o.parameters[2].id == "odd" && o.parameters[2].value == "a=b";
          } },
    };

    for (const auto& c : cases)
    {
        // A row that the parser refuses throws out of the loop, which fails the test and leaves
        // the later rows untried.
        EXPECT_TRUE (c.holds (parseHostOptions (c.args))) << joined (c.args);
    }
}

TEST (HostOptions, RefusedCommandLinesSayWhatIsWrong)
{
    struct Case
    {
        std::vector<std::string> args;
        // A fragment that must occur somewhere in the exception's text, so the rest of the wording
        // may change freely.
        const char* message;
    };
    // Several rows sit right on a limit: a block of 65537 is refused where 65536 is accepted
    // above, and a tone must lie below half the rate, so 24000 Hz fails at the default 48000 and
    // 22050 Hz fails at 44100. Conflicts with --transport are refused whichever option comes
    // first, so they can only be judged once the whole line has been read.
    const std::vector<Case> cases {
        { { "--bogus" }, "unknown option '--bogus'" },
        { { "-x" }, "unknown option '-x'" },
        { { "stray.wav" }, "unexpected argument 'stray.wav'" },
        { { "--rate" }, "--rate needs a value" },
        { { "--rate", "fast" }, "--rate: 'fast' is not a number" },
        { { "--rate", "48000x" }, "--rate: '48000x'" },
        { { "--rate", "100" }, "--rate: '100'" },
        { { "--rate", "nan" }, "--rate: 'nan'" },
        { { "--block", "0" }, "--block: '0' is not a whole number" },
        { { "--block", "1.5" }, "--block: '1.5' is not a whole number" },
        { { "--speed", "-1" }, "--speed: '-1'" },
        { { "--hold", "-1" }, "--hold: '-1'" },
        { { "--start", "soon" }, "--start: 'soon'" },
        { { "--block-pattern", "" }, "--block-pattern: '' is not a comma-separated list" },
        { { "--block-pattern", "512,,100" }, "--block-pattern: '512,,100'" },
        { { "--block-pattern", "512," }, "--block-pattern: '512,'" },
        { { "--block-pattern", ",512" }, "--block-pattern: ',512'" },
        { { "--block-pattern", "512,0" }, "--block-pattern: '512,0'" },
        { { "--block-pattern", "100,1.5" }, "--block-pattern: '100,1.5'" },
        { { "--block-pattern", "65537" }, "--block-pattern: '65537'" },
        { { "--block-pattern", "512, 100" }, "--block-pattern: '512, 100'" },
        { { "--block-pattern", "512;100" }, "--block-pattern: '512;100'" },
        { { "--jump", "10" }, "--jump: '10' is not AT:TO" },
        { { "--jump", "10:5:1" }, "--jump: '10:5:1' is not AT:TO" },
        { { "--jump", ":5" }, "--jump time: ''" },
        { { "--jump", "5:" }, "--jump target: ''" },
        { { "--jump", "-1:5" }, "--jump time: '-1'" },
        { { "--jump", "1:later" }, "--jump target: 'later'" },
        { { "--loop", "0:10" }, "--loop: '0:10' is not FROM:TO:TIMES" },
        { { "--loop", "10:5:2" }, "is not after the start" },
        { { "--loop", "0:10:0" }, "--loop count: '0'" },
        { { "--transport", "stopped", "--loop", "0:1:2" }, "--loop needs --transport playing" },
        { { "--stop-at", "-0.5" }, "--stop-at: '-0.5'" },
        { { "--start-at", "soon" }, "--start-at: 'soon'" },
        { { "--stop-at" }, "--stop-at needs a value" },
        { { "--jump-keeps-input=1" }, "--jump-keeps-input takes no value" },
        { { "--transport", "stopped", "--start-at", "1" }, "need --transport playing" },
        { { "--transport", "none", "--jump", "1:0" }, "need --transport playing" },
        { { "--stop-at", "1", "--transport", "stopped" }, "need --transport playing" },
        { { "--transport", "paused" }, "--transport: 'paused'" },
        { { "--format", "au" }, "--format: 'au'" },
        { { "--layout", "5.2" }, "--layout: '5.2'" },
        { { "--fps", "31" }, "--fps: '31'" },
        { { "--param", "noEquals" }, "--param: 'noEquals' is not ID=VALUE" },
        { { "--param", "=1" }, "--param: '=1'" },
        { { "--param", "id=" }, "--param: 'id='" },
        { { "--tone", "1000:-20" }, "--tone: '1000:-20' is not FREQ:DBFS:SECONDS" },
        { { "--tone", "0:-20:1" }, "--tone frequency" },
        { { "--tone", "1000:loud:1" }, "--tone level" },
        { { "--tone", "1000:-20:-1" }, "--tone length" },
        { { "--tone", "24000:-20:1" }, "not below half the sample rate" },
        { { "--rate", "44100", "--tone", "22050:-20:1" }, "not below half the sample rate" },
        { { "--input", "a.wav", "--tone", "1000:-20:1" }, "--input and --tone exclude each other" },
        { { "--quiet=1" }, "--quiet takes no value" },
        { { "--plugin", "libSomething.so" }, "cannot tell the format" },
    };

    for (const auto& c : cases)
    {
        const auto line = joined (c.args);
        try
        {
            parseHostOptions (c.args);
            // Reached only when parsing returned normally. The failure is non-fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << line << ": accepted";
        }
        catch (const UsageError& e)
        {
            EXPECT_NE (std::string (e.what()).find (c.message), std::string::npos) << line << ": " << e.what();
        }
    }
}

TEST (HostOptions, Layouts)
{
    struct Case
    {
        const char* text;
        Set expected;
    };
    // A bare number asks for discrete channels even where a named layout has that width: "6" is
    // six discrete channels, not 5.1, and "1" is not mono.
    const std::vector<Case> named {
        { "mono", Set::mono() },
        { "stereo", Set::stereo() },
        { "5.1", Set::create5point1() },
        { "7.1", Set::create7point1() },
        { "7.1.4", Set::create7point1point4() },
        { "9.1.6", Set::create9point1point6() },
        { "1", Set::discreteChannels (1) },
        { "6", Set::discreteChannels (6) },
        { "64", Set::discreteChannels (64) },
    };
    for (const auto& c : named)
        EXPECT_EQ (parseLayout (c.text).channels, c.expected) << c.text;

    // Counts run from 1 to 64, so 0 and 65 mark both ends. Names must match exactly, including
    // case and leading spaces.
    for (const auto* refused : { "0", "65", "-2", "2.5", "5.2", "Stereo", " stereo", "" })
        EXPECT_THROW (parseLayout (refused), UsageError) << refused;

    // A file played without --layout: the named layout of its width, else discrete channels.
    const std::vector<std::pair<int, Set>> fromFile {
        { 1, Set::mono() }, { 2, Set::stereo() }, { 6, Set::create5point1() }, { 8, Set::create7point1() },
        { 12, Set::create7point1point4() }, { 16, Set::create9point1point6() }, { 3, Set::discreteChannels (3) },
    };
    for (const auto& [channels, expected] : fromFile)
        EXPECT_EQ (layoutForChannelCount (channels).channels, expected) << channels;
}

// For VST3, a discrete layout is swapped for a non-discrete set of the same width, which exists
// for 1 to 33 channels.
TEST (HostOptions, DiscreteChannelsReachVst3AsSpeakerArrangements)
{
    for (int n = 1; n <= 33; ++n)
    {
        const auto set = channelSetFor (parseLayout (juce::String (n)), PluginFormat::vst3);
        EXPECT_EQ (set.size(), n);
        EXPECT_FALSE (set.isDiscreteLayout()) << n;
    }
    EXPECT_EQ (channelSetFor (parseLayout ("1"), PluginFormat::vst3), Set::mono());
    EXPECT_EQ (channelSetFor (parseLayout ("2"), PluginFormat::vst3), Set::stereo());
    // 34 is a valid layout in itself, as parseLayout takes up to 64. The refusal belongs to the
    // VST3 conversion and is therefore a HostError.
    EXPECT_THROW (channelSetFor (parseLayout ("34"), PluginFormat::vst3), HostError);

    // Named layouts go as they are; LV2 keeps discrete sets.
    EXPECT_EQ (channelSetFor (parseLayout ("7.1.4"), PluginFormat::vst3), Set::create7point1point4());
    EXPECT_EQ (channelSetFor (parseLayout ("10"), PluginFormat::lv2), Set::discreteChannels (10));
}

TEST (HostOptions, FrameRates)
{
    // Pull-down multiplies the base rate by 1000/1001, so base 30 gives 29.97 and base 24 gives
    // 23.976. Rows therefore name the nominal base, not the resulting rate.
    const auto fr = [] (int base) { return FrameRate().withBaseRate (base); };
    const std::vector<std::pair<const char*, FrameRate>> accepted {
        { "23.976", fr (24).withPullDown() },
        { "24", fr (24) },
        { "25", fr (25) },
        { "29.97", fr (30).withPullDown() },
        { "29.97df", fr (30).withPullDown().withDrop() },
        { "30", fr (30) },
        { "30df", fr (30).withDrop() },
        { "47.952", fr (48).withPullDown() },
        { "48", fr (48) },
        { "50", fr (50) },
        { "59.94", fr (60).withPullDown() },
        { "59.94drop", fr (60).withPullDown().withDrop() },
        { "60", fr (60) },
    };
    for (const auto& [text, expected] : accepted)
        EXPECT_EQ (parseFrameRate (text), expected) << text;

    // Drop-frame is refused on bases 24 and 25, while the accepted rows use it on 30 and 60. 49.95
    // would be 50 with pull-down, which is not offered, and 29.9 is not rounded to a neighbouring
    // rate.
    for (const auto* refused : { "31", "29.9", "24df", "25df", "49.95", "fast", "", "df" })
        EXPECT_THROW (parseFrameRate (refused), UsageError) << refused;
}
