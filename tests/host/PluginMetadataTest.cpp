// What a host learns about the plug-in before it runs it: the LV2 bundle's description as
// Debian's LV2 tools read it (lv2info for the plug-in, serdi for the parameters) and the VST3
// bundle's as JUCE's scanner and hosting classes read it. The expected names, ranges and labels
// are those of the parameter table, written out here.
#include "tools/halvexon-host/PluginLoader.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace
{
const juce::File vst3Bundle { HALVEXON_TEST_VST3_BUNDLE };
const juce::File lv2Bundle { HALVEXON_TEST_LV2_BUNDLE };
const juce::String lv2Uri { "http://zelvorin.invalid/plugins/halvexon" };

struct ExpectedParameter
{
    const char* id;
    const char* name;
    double minimum, maximum, defaultValue;
    std::vector<const char*> choices; ///< labels of 0, 1, 2...; empty for a continuous parameter
};

const std::vector<const char*> offOn { "Off", "On" };

const std::vector<ExpectedParameter> expectedParameters {
    { "updateRate", "Update Rate", 10, 60, 30, {} },
    { "rmsWindow", "RMS Window", 0, 2, 1, { "Fast 70ms", "Normal 100ms", "Slow 130ms" } },
    { "loudnessEnabled", "Loudness", 0, 1, 1, offOn },
    { "latencyCompensation", "Latency Adjust", 0, 100, 0, {} },
    { "dialogueAnchorEnabled", "Dialogue Anchor A85", 0, 1, 1, offOn },
    { "loudnessGatingMode", "Loudness Gating Mode", 0, 2, 0, { "G10", "G8", "Ungated" } },
    { "timecodeEnabled", "Transmit Timecode", 0, 1, 0, offOn },
    { "leqEnabled", "Leq Engine", 0, 1, 0, offOn },
    { "leqMode", "Leq Weighting", 0, 2, 2, { "Leq(A)", "Leq(C)", "Leq(M)" } },
};

struct ToolRun
{
    bool started = false;
    int exitCode = -1;
    std::string out;
};

ToolRun runTool (const juce::StringArray& args)
{
    ToolRun run;
    juce::ChildProcess process;
    if (! process.start (args, juce::ChildProcess::wantStdOut))
        return run;
    run.started = true;
    run.out = process.readAllProcessOutput().toStdString();
    process.waitForProcessToFinish (30000);
    run.exitCode = static_cast<int> (process.getExitCode());
    return run;
}

std::vector<std::string> lines (const std::string& text)
{
    std::vector<std::string> result;
    juce::StringArray split;
    split.addLines (juce::String::fromUTF8 (text.c_str()));
    for (const auto& line : split)
        result.push_back (line.toStdString());
    return result;
}

std::string trim (const std::string& s)
{
    return juce::String::fromUTF8 (s.c_str()).trim().toStdString();
}

//==============================================================================
// N-Triples, as serdi writes them: one "subject predicate object ." statement a line.

struct Triple
{
    std::string subject, predicate, object; ///< IRIs without <>, blank nodes as _:x, literals as their text
    bool objectIsLiteral = false;
};

/** One term at `pos`: <iri>, _:blank, or "literal" with an optional ^^<type> or @lang. */
bool readTerm (const std::string& line, size_t& pos, std::string& term, bool& isLiteral)
{
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    if (pos >= line.size())
        return false;

    isLiteral = false;
    if (line[pos] == '<')
    {
        const auto end = line.find ('>', pos);
        if (end == std::string::npos)
            return false;
        term = line.substr (pos + 1, end - pos - 1);
        pos = end + 1;
        return true;
    }
    if (line.compare (pos, 2, "_:") == 0)
    {
        const auto end = line.find (' ', pos);
        term = line.substr (pos, end - pos);
        pos = end;
        return end != std::string::npos;
    }
    if (line[pos] == '"')
    {
        term.clear();
        for (++pos; pos < line.size() && line[pos] != '"'; ++pos)
        {
            if (line[pos] == '\\' && pos + 1 < line.size())
                ++pos;
            term += line[pos];
        }
        if (pos >= line.size())
            return false;
        ++pos;
        if (line.compare (pos, 3, "^^<") == 0)
            pos = line.find ('>', pos) + 1;
        else if (pos < line.size() && line[pos] == '@')
            pos = line.find (' ', pos);
        isLiteral = true;
        return pos != std::string::npos && pos != 0;
    }
    return false;
}

class TripleStore
{
public:
    explicit TripleStore (const std::string& ntriples)
    {
        for (const auto& line : lines (ntriples))
        {
            if (trim (line).empty())
                continue;
            Triple t;
            size_t pos = 0;
            bool literal = false;
            if (readTerm (line, pos, t.subject, literal) && readTerm (line, pos, t.predicate, literal)
                && readTerm (line, pos, t.object, t.objectIsLiteral))
                triples.push_back (t);
            else
                ADD_FAILURE() << "unreadable statement: " << line;
        }
    }

    std::vector<std::string> objects (const std::string& subject, const std::string& predicate) const
    {
        std::vector<std::string> result;
        for (const auto& t : triples)
            if (t.subject == subject && t.predicate == predicate)
                result.push_back (t.object);
        return result;
    }

    std::vector<std::string> subjects (const std::string& predicate, const std::string& object) const
    {
        std::vector<std::string> result;
        for (const auto& t : triples)
            if (t.predicate == predicate && t.object == object)
                result.push_back (t.subject);
        return result;
    }

    size_t size() const { return triples.size(); }

private:
    std::vector<Triple> triples;
};

const std::string rdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
const std::string rdfValue = "http://www.w3.org/1999/02/22-rdf-syntax-ns#value";
const std::string rdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
const std::string lv2 = "http://lv2plug.in/ns/lv2core#";

/** The one object of (subject, predicate) as a number; NaN (and a failure) otherwise. */
double number (const TripleStore& store, const std::string& subject, const std::string& predicate)
{
    const auto values = store.objects (subject, predicate);
    if (values.size() != 1)
    {
        ADD_FAILURE() << subject << " has " << values.size() << " values of " << predicate;
        return std::nan ("");
    }
    return std::stod (values.front());
}

std::string text (const TripleStore& store, const std::string& subject, const std::string& predicate)
{
    const auto values = store.objects (subject, predicate);
    if (values.size() != 1)
    {
        ADD_FAILURE() << subject << " has " << values.size() << " values of " << predicate;
        return {};
    }
    return values.front();
}

/** A folder holding the bundle and the LV2 core description (lv2info names the plug-in's class
    from it), so that the tools see nothing else of the machine's LV2 folders. */
class Lv2Path
{
public:
    Lv2Path()
    {
        folder = juce::File::createTempFile ("lv2path");
        folder.createDirectory();
        lv2Bundle.createSymbolicLink (folder.getChildFile (lv2Bundle.getFileName()), true);
        juce::File ("/usr/lib/lv2/core.lv2").createSymbolicLink (folder.getChildFile ("core.lv2"), true);
    }
    ~Lv2Path() { folder.deleteRecursively (false); }

    juce::String path() const { return folder.getFullPathName(); }

private:
    juce::File folder;
};

/** lv2info's "Key: value" lines of the plug-in itself: a key starts a line after one tab;
    the lines indented further below it continue its value. */
std::map<std::string, std::vector<std::string>> lv2infoFields (const std::string& output)
{
    std::map<std::string, std::vector<std::string>> fields;
    std::string key;
    for (const auto& line : lines (output))
    {
        const auto t = trim (line);
        if (t.rfind ("Port ", 0) == 0)
            break; // the port list follows the plug-in's own fields

        const auto colon = line.find (':');
        if (line.size() > 1 && line[0] == '\t' && line[1] != '\t' && line[1] != ' ' && colon != std::string::npos)
        {
            key = trim (line.substr (0, colon));
            fields[key];
            if (const auto value = trim (line.substr (colon + 1)); ! value.empty())
                fields[key].push_back (value);
        }
        else if (! key.empty() && ! t.empty())
        {
            fields[key].push_back (t);
        }
    }
    return fields;
}
} // namespace

//==============================================================================
TEST (PluginMetadata, Lv2PluginAsLv2infoDescribesIt)
{
    Lv2Path lv2Path;
    const auto run = runTool ({ "env", "LV2_PATH=" + lv2Path.path(), "lv2info", lv2Uri });
    ASSERT_TRUE (run.started) << "lv2info (Debian package lilv-utils) is needed";
    ASSERT_EQ (run.exitCode, 0) << run.out;

    const auto fields = lv2infoFields (run.out);
    const auto field = [&fields] (const std::string& key) -> std::vector<std::string>
    {
        const auto it = fields.find (key);
        return it == fields.end() ? std::vector<std::string> {} : it->second;
    };

    EXPECT_EQ (field ("Name"), std::vector<std::string> { "Halvexon" });
    // Hosts file plug-ins by class: a meter is an analyser, not a bare "Plugin".
    EXPECT_EQ (field ("Class"), std::vector<std::string> { "Analyser Plugin" });
    EXPECT_EQ (field ("Author"), std::vector<std::string> { "Zelvorin" });
    EXPECT_EQ (field ("Author Homepage"), std::vector<std::string> { "https://zelvorin.invalid" });

    // No address is known: then there is none, rather than a reference to the description file.
    for (const auto& email : field ("Author Email"))
        EXPECT_EQ (email.rfind ("mailto:", 0), 0u) << email;

    // The one preset (the plug-in's one program) has a label a host can list.
    const auto presets = field ("Presets");
    ASSERT_EQ (presets.size(), 1u) << run.out;
    EXPECT_EQ (presets.front(), "Default");

    // A stereo pass-through: two audio inputs and two audio outputs. Each "Port n:" section
    // lists its types (in no fixed order).
    std::vector<std::string> ports;
    for (const auto& line : lines (run.out))
    {
        if (trim (line).rfind ("Port ", 0) == 0)
            ports.emplace_back();
        else if (! ports.empty())
            ports.back() += trim (line) + "\n";
    }
    int audioIn = 0, audioOut = 0;
    for (const auto& port : ports)
    {
        if (port.find ("lv2core#AudioPort") == std::string::npos)
            continue;
        audioIn += port.find ("lv2core#InputPort") != std::string::npos ? 1 : 0;
        audioOut += port.find ("lv2core#OutputPort") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ (audioIn, 2);
    EXPECT_EQ (audioOut, 2);
}

TEST (PluginMetadata, Lv2ParametersHaveTheirRangesAndLabelledPointsInTheSameUnits)
{
    const auto dsp = lv2Bundle.getChildFile ("dsp.ttl");
    ASSERT_TRUE (dsp.existsAsFile());
    const auto run = runTool ({ "serdi", "-q", "-i", "turtle", "-o", "ntriples", dsp.getFullPathName() });
    ASSERT_TRUE (run.started) << "serdi (Debian package serdi) is needed";
    ASSERT_EQ (run.exitCode, 0) << run.out;

    const TripleStore store (run.out);
    ASSERT_GT (store.size(), 0u);

    const std::string plugin = lv2Uri.toStdString();
    const std::string paramPrefix = plugin + ":";

    // The parameters a host may set are input control ports, in the order the plug-in lists
    // them, one after the other.
    std::map<double, std::string> portSymbols;
    std::map<std::string, std::string> portNodes;
    for (const auto& node : store.objects (plugin, lv2 + "port"))
    {
        const auto symbol = text (store, node, lv2 + "symbol");
        portSymbols[number (store, node, lv2 + "index")] = symbol;
        portNodes[symbol] = node;
    }
    std::vector<std::string> expectedIds;
    for (const auto& p : expectedParameters)
        expectedIds.push_back (p.id);
    std::vector<std::string> lastPorts;
    for (auto it = portSymbols.rbegin(); it != portSymbols.rend() && lastPorts.size() < expectedIds.size(); ++it)
        lastPorts.insert (lastPorts.begin(), it->second);
    EXPECT_EQ (lastPorts, expectedIds);
    EXPECT_TRUE (store.objects (plugin, "http://lv2plug.in/ns/ext/patch#writable").empty()) << "no patch properties besides";

    for (const auto& expected : expectedParameters)
    {
        SCOPED_TRACE (expected.id);
        ASSERT_EQ (portNodes.count (expected.id), 1u);
        const auto subject = portNodes[expected.id];

        auto types = store.objects (subject, rdfType);
        std::sort (types.begin(), types.end());
        EXPECT_EQ (types, (std::vector<std::string> { lv2 + "ControlPort", lv2 + "InputPort" }));
        EXPECT_EQ (text (store, subject, lv2 + "name"), expected.name);

        const auto minimum = number (store, subject, lv2 + "minimum");
        const auto maximum = number (store, subject, lv2 + "maximum");
        const auto defaultValue = number (store, subject, lv2 + "default");
        EXPECT_EQ (minimum, expected.minimum);
        EXPECT_EQ (maximum, expected.maximum);
        EXPECT_EQ (defaultValue, expected.defaultValue);

        // Every scale point lies in the range, in the range's units: choice i is the value i.
        std::map<double, std::string> points;
        for (const auto& node : store.objects (subject, lv2 + "scalePoint"))
            points[number (store, node, rdfValue)] = text (store, node, rdfsLabel);

        std::map<double, std::string> expectedPoints;
        for (size_t i = 0; i < expected.choices.size(); ++i)
            expectedPoints[static_cast<double> (i)] = expected.choices[i];
        EXPECT_EQ (points, expectedPoints);

        if (! expectedPoints.empty())
        {
            EXPECT_EQ (points.count (defaultValue), 1u) << "the default is one of the labelled values";
        }
    }
}

//==============================================================================
TEST (PluginMetadata, Vst3ScannerSeesAnAnalyserEffect)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, vst3Bundle.getFullPathName());
    ASSERT_EQ (found.size(), 1);

    const auto& d = *found.getFirst();
    EXPECT_EQ (d.name, "Halvexon");
    EXPECT_EQ (d.manufacturerName, "Zelvorin");
    EXPECT_EQ (d.category, "Fx|Analyzer");
    EXPECT_EQ (d.version, "1.0.0");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 2);
    EXPECT_EQ (d.numOutputChannels, 2);
}

TEST (PluginMetadata, Vst3ParametersShowTheirNamesDefaultsAndLabels)
{
    zv::host::PluginLoader loader;
    auto instance = loader.load (vst3Bundle, zv::host::PluginFormat::vst3, 48000.0, 512);
    ASSERT_NE (instance, nullptr);

    const auto& parameters = instance->getParameters();
    // The nine parameters in their order; the VST3 wrapper adds its own bypass switch after them.
    ASSERT_GE (parameters.size(), static_cast<int> (expectedParameters.size()));

    for (size_t i = 0; i < expectedParameters.size(); ++i)
    {
        const auto& expected = expectedParameters[i];
        SCOPED_TRACE (expected.id);
        auto* p = parameters[static_cast<int> (i)];

        EXPECT_EQ (p->getName (256), expected.name);

        const auto normalise = [&expected] (double plain)
        {
            return static_cast<float> ((plain - expected.minimum) / (expected.maximum - expected.minimum));
        };
        EXPECT_NEAR (p->getDefaultValue(), normalise (expected.defaultValue), 1e-6);

        if (expected.choices.empty())
        {
            // The ends of the range, as the plug-in prints them (whole units).
            EXPECT_EQ (p->getText (0.0f, 256), juce::String (static_cast<int> (expected.minimum)));
            EXPECT_EQ (p->getText (1.0f, 256), juce::String (static_cast<int> (expected.maximum)));
        }
        else
        {
            EXPECT_EQ (p->getNumSteps(), static_cast<int> (expected.choices.size()));
            for (size_t c = 0; c < expected.choices.size(); ++c)
                EXPECT_EQ (p->getText (normalise (static_cast<double> (c)), 256), expected.choices[c]);
        }
    }
}
