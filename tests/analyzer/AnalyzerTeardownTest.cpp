// The analyzer destroyed on a host's thread while the plug-in's message thread runs its timers.
#include "analyzer/LoudnessAnalyzerAudioProcessor.h"
#include "tests/support/ProcessorTeardown.h"

TEST (AnalyzerTeardown, OnTheHostsThreadNoTimerCallbackOutlivesTheAnalyzer)
{
    zv::test::destroyWhileTheParameterStateFlushes<LoudnessAnalyzerAudioProcessor> ("truePeakEnabled");
}
