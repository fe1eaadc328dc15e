// The meter destroyed on a host's thread while the plug-in's message thread runs its timers.
#include "plugin/ZelvorinAudioProcessor.h"
#include "tests/support/ProcessorTeardown.h"

TEST (ProcessorTeardown, OnTheHostsThreadNoTimerCallbackOutlivesTheMeter)
{
    zv::test::destroyWhileTheParameterStateFlushes<ZelvorinAudioProcessor> (zv::ParamID::rmsWindow);
}
