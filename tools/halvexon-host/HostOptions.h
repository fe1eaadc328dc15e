#pragma once

#include "tools/halvexon-host/PlayHead.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Command line of halvexon-host: what to load, how to configure it and what to play.
namespace zv::host
{
/** A command line that cannot be used: unknown flag, missing or bad value. */
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** A run that cannot go on: unreadable file, plug-in that fails to load, refused layout. */
class HostError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class PluginFormat
{
    vst3,
    lv2
};

enum class Transport
{
    playing, // a play head whose position advances with every block
    stopped, // a play head that stays at the start position and reports "not playing"
    none     // no play head at all
};

/** A main-bus channel layout: its name as given on the command line and the channel set. */
struct Layout
{
    juce::String name;
    juce::AudioChannelSet channels;
};

/** A generated sine, the same on every channel. */
struct Tone
{
    double frequencyHz = 1000.0;
    double peakDbfs = -20.0;
    double seconds = 1.0;
};

/** A transport change as given on the command line (--jump, --stop-at, --start-at), in
    seconds: `atSeconds` of audio delivered to the plug-in since the start of the run;
    `toSeconds` is the timeline position a jump goes to. */
struct TransportChange
{
    TransportEvent::Kind kind = TransportEvent::Kind::jump;
    double atSeconds = 0.0;
    double toSeconds = 0.0;
};

/** A loop of the timeline (--loop FROM:TO:TIMES): the range [from, to) in seconds, played
    `times` times in all before the play head runs on past its end. */
struct LoopRange
{
    double fromSeconds = 0.0;
    double toSeconds = 0.0;
    int times = 1;
};

/** A parameter setting, as given: "id=value". */
struct ParameterSetting
{
    juce::String id;
    juce::String value;
};

struct HostOptions
{
    juce::File plugin;                   // bundle to load
    std::optional<PluginFormat> format;  // from --format, else from the bundle's extension
    std::optional<Layout> layout;        // unset: from the input file, else stereo
    std::optional<double> sampleRate;    // unset: the input file's rate, else 48000
    int blockSize = 512;
    std::vector<int> blockPattern;       // --block-pattern: block sizes in turn; replaces blockSize
    std::optional<juce::File> input;
    std::optional<Tone> tone;
    double speed = 0.0;                  // 1 = real-time pace; 0 = as fast as possible (an offline render)
    bool offline = false;                // --offline: an offline render, said explicitly (speed 0)
    Transport transport = Transport::playing;
    double startSeconds = 0.0;
    juce::AudioPlayHead::FrameRate frameRate = juce::AudioPlayHead::FrameRate().withBaseRate (25);
    juce::String frameRateText = "25";
    std::vector<TransportChange> transportChanges; // in command-line order
    bool inputFollowsJumps = true;       // false: --jump-keeps-input
    std::optional<LoopRange> loop;       // --loop
    std::vector<ParameterSetting> parameters;
    std::optional<juce::File> stateIn;
    std::optional<juce::File> stateOut;
    double holdSeconds = 0.0;
    std::optional<juce::File> output;
    std::optional<juce::File> editorSnapshot; // --editor-snapshot: a PNG of the editor after playing
    bool report = false;                 // --report: print the plug-in's final readings as JSON
    bool countAllocations = false;       // --count-allocations: count the plug-in's allocations on the audio thread
    int verbosity = 1;                   // 0 = --quiet, 1 = summary, 2 = --verbose
    bool showHelp = false;
    bool listParams = false;             // --list-params: list the plug-in's parameters and stop

    /** The format to load the bundle with: --format, else the bundle's extension. */
    PluginFormat resolvedFormat() const;

    /** The block sizes the host plays in turn: --block-pattern, else --block. */
    std::vector<int> blockSizes() const;
};

/** The bundles of the build this tool was built in. */
juce::File defaultVst3Bundle();
juce::File defaultLv2Bundle();

/** Parses the arguments (without the program name). Throws UsageError. */
HostOptions parseHostOptions (const std::vector<std::string>& args);

/** Parsers of the individual values, shared with the tests. Each throws UsageError. */
Layout parseLayout (const juce::String& text);
juce::AudioPlayHead::FrameRate parseFrameRate (const juce::String& text);
Tone parseTone (const juce::String& text);
std::vector<int> parseBlockPattern (const juce::String& text);
TransportChange parseJump (const juce::String& text);
LoopRange parseLoop (const juce::String& text);

/** The channel set the host asks the plug-in for. VST3 has no discrete channel sets: there,
    N discrete channels become the arrangement of the first N VST3 speakers (L R C LFE Ls Rs
    Lc Rc Cs Sl Sr Tc Tfl Tfc Tfr Trl Trc Trr LFE2 Tsl Tsr Lcs Rcs Bfl Bfc Bfr Pl Pr Bsl Bsr
    Brl Brc Brr; one channel is mono), as a DAW offering N channels would. Throws HostError
    if the format cannot carry that many channels. */
juce::AudioChannelSet channelSetFor (const Layout& layout, PluginFormat format);

/** The whole text as one finite number (no spaces, no trailing characters), or nothing. */
std::optional<double> parseNumber (const juce::String& text);

/** The layout a file with this many channels is played in when --layout is not given. */
Layout layoutForChannelCount (int channels);

/** The --help text. */
juce::String helpText();

juce::String formatName (PluginFormat format);
juce::String transportName (Transport transport);
} // namespace zv::host
