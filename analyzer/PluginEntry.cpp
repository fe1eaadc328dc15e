#include "analyzer/LoudnessAnalyzerAudioProcessor.h"

// The plug-in wrappers create the processor through this factory.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new LoudnessAnalyzerAudioProcessor();
}
