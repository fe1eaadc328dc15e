/*
 * Turns the loudness analyzer's saved state into one JSON object. pluginStateInside first unwraps
 * the plug-in's own bytes from what the hosting classes saved, by a route that depends on the
 * format. analyzerReportJson then parses those bytes as XML and copies the RESULTS attributes out.
 * Unwrapping reports failure as an empty block, while the report throws HostError.
 */
#include "tools/halvexon-host/AnalyzerReport.h"

#include "tools/halvexon-host/StateFile.h"

#include "link/JsonText.h"
#include "plugin/PluginState.h"


namespace zv::host
{
namespace
{
[[noreturn]] void fail (const juce::String& message)
{
    throw HostError (message.toStdString());
}

juce::MemoryBlock decodeBase64 (const juce::String& text)
{
    juce::MemoryBlock block;
    // Text that fails the check, which is also given the size limit, leaves the block empty, just
    // as if there were no state.
    if (base64TextProblem (text, maxStateFileBytes).isEmpty())
        block.fromBase64Encoding (text);
    return block;
}

std::string quoted (const juce::String& text)
{
    link::JsonObjectWriter w;
    w.add ("t", std::string_view (text.toStdString()));
    const auto s = w.str(); // {"t":"..."}
    // Borrows the writer's escaping and cuts the wrapper off: {"t":"a"} has 9 characters, so 3 are
    // taken from position 5, giving "a" with its quotes.
    return s.substr (5, s.size() - 6);
}
} // namespace

bool isLoudnessAnalyzer (const juce::AudioPluginInstance& instance)
{
    return instance.getName() == "HalvexonLA";
}

juce::MemoryBlock pluginStateInside (const juce::MemoryBlock& hosted, PluginFormat format)
{
    if (format == PluginFormat::vst3)
    {
        // The hosting classes' own binary XML, whose IComponent element holds the plug-in's data.
        if (const auto xml = juce::AudioProcessor::getXmlFromBinary (hosted.getData(), static_cast<int> (hosted.getSize())))
            if (const auto* component = xml->getChildByName ("IComponent"))
                return decodeBase64 (component->getAllSubText().trim());
        // Reached when the data is not JUCE's binary XML or has no IComponent element.
        return {};
    }
    const auto texts = lv2StateStrings (hosted);
    return texts.empty() ? juce::MemoryBlock() : decodeBase64 (texts.front());
}

std::string analyzerReportJson (const juce::MemoryBlock& pluginState)
{
    std::string why;
    const auto xml = zv::state::xmlFromBinaryBlock (pluginState.getData(), pluginState.getSize(), &why);
    if (xml == nullptr)
        fail ("--report: the analyzer's state cannot be read" + juce::String (why.empty() ? "" : ": " + why));
    const auto* results = xml->getChildByName ("RESULTS");
    if (results == nullptr)
        fail ("--report: the analyzer's state holds no results");

    link::JsonObjectWriter w;
    for (const char* key : { "integrated", "integrated_g10", "integrated_g8", "integrated_ungated", "lra", "true_peak",
                             "dialogue_integrated", "dialogue_lra", "speech_percent", "leq", "leq_integrated" })
    {
        // A missing result is written as null, so it cannot be mistaken for a measured 0.
        if (! results->hasAttribute (key))
        {
            w.addRaw (key, "null");
            continue;
        }
        char text[32];
        std::snprintf (text, sizeof (text), "%.4f", results->getDoubleAttribute (key));
        w.addRaw (key, text);
    }
    const auto weighting = results->getStringAttribute ("leq_weighting").toStdString();
    w.add ("leq_weighting", std::string_view (weighting));
    // Read as text and then as 64 bits, because JUCE's integer attribute getter returns an int. A
    // missing count becomes 0.
    w.add ("measured_blocks", static_cast<long long> (results->getStringAttribute ("measured_blocks", "0").getLargeIntValue()));
    w.add ("unmeasured_blocks", static_cast<long long> (results->getStringAttribute ("unmeasured_blocks", "0").getLargeIntValue()));

    std::string readouts = "{";
    bool first = true;
    for (const char* key : { "integrated", "lra", "true_peak", "dialogue_integrated", "speech_percent", "dialogue_lra", "leq",
                             "leq_integrated" })
    {
        // Readouts are the analyzer's display strings, stored under the key plus "_text", such as
        // "lra_text". A missing one becomes an empty string, not null.
        readouts += (first ? "\"" : ",\"") + std::string (key) + "\":" + quoted (results->getStringAttribute (juce::String (key) + "_text"));
        first = false;
    }
    readouts += "}";
    // Added raw because it is already JSON; add would quote it as a string.
    w.addRaw ("readouts", readouts);
    return w.str();
}
} // namespace zv::host
