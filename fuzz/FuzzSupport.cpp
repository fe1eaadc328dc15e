#include "fuzz/FuzzSupport.h"

#include <juce_core/juce_core.h>

namespace zv::fuzz
{
void fail (const char* what)
{
    std::fprintf (stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

namespace
{
class AssertionLogger : public juce::Logger
{
protected:
    void logMessage (const juce::String& message) override
    {
        if (message.contains ("JUCE Assertion failure") && ! message.contains ("juce_XmlElement.cpp")
            && ! message.contains ("juce_XmlDocument.cpp"))
        {
            std::fprintf (stderr, "%s\n", message.toRawUTF8());
            std::abort();
        }
    }
};
} // namespace

void failOnJuceAssertions()
{
    // Never destroyed: JUCE may still log while the program exits.
    static auto* logger = new AssertionLogger();
    juce::Logger::setCurrentLogger (logger);
}
} // namespace zv::fuzz
