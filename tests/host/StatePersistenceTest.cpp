// A project saved with the plug-in's loudness timeline comes back with it: the host plays a
// programme and saves, a second run restores (and prepares) and saves again.
#include "HostProcess.h"
#include "tools/halvexon-host/AnalyzerReport.h"

#include <gtest/gtest.h>

using namespace zv::test;

class StatePersistence : public ::testing::TestWithParam<const char*>
{
};

TEST_P (StatePersistence, HistoriesAndSettingsSurviveARestoreAndPrepare)
{
    ScratchFolder scratch;
    const std::string format = GetParam();

    auto fresh = runHost ({ "--format", format, "--quiet", "--state-out", scratch.path ("fresh.state") });
    expectClean (fresh);

    // Real-time-ish pace, so the 250 ms publisher writes the loudness histories while it plays.
    auto played = runHost ({ "--format", format, "--quiet", "--tone", "1000:-23:8", "--transport", "playing",
                             "--speed", "2", "--param", "leqEnabled=1", "--param", "updateRate=45",
                             "--state-out", scratch.path ("played.state") });
    expectClean (played);

    // Both runs in real time: an LV2 host saves its free-wheeling port (offline rendering) with
    // the state, so an offline run's file differs in that port alone.
    auto restored = runHost ({ "--format", format, "--state-in", scratch.path ("played.state"), "--speed", "10",
                               "--transport", "stopped", "--hold", "0.2", "--state-out", scratch.path ("restored.state"), "--verbose" });
    expectClean (restored);

    juce::MemoryBlock freshBytes, playedBytes, restoredBytes;
    ASSERT_TRUE (scratch.file ("fresh.state").loadFileAsData (freshBytes));
    ASSERT_TRUE (scratch.file ("played.state").loadFileAsData (playedBytes));
    ASSERT_TRUE (scratch.file ("restored.state").loadFileAsData (restoredBytes));

    // The played state carries the histories (it is larger than a fresh one), and the restored
    // instance, prepared by its host before saving, saves exactly the same, but for the readings
    // at the end of what each run played.
    EXPECT_GT (playedBytes.getSize(), freshBytes.getSize() + 64);
    const auto hostedFormat = format == "lv2" ? zv::host::PluginFormat::lv2 : zv::host::PluginFormat::vst3;
    const auto pluginState = [hostedFormat] (const juce::MemoryBlock& hosted) {
        const auto inside = zv::host::pluginStateInside (hosted, hostedFormat);
        const auto* bytes = static_cast<const uint8_t*> (inside.getData());
        return withoutReadings (std::vector<uint8_t> (bytes, bytes + inside.getSize()));
    };
    EXPECT_FALSE (pluginState (playedBytes).empty());
    EXPECT_TRUE (pluginState (restoredBytes) == pluginState (playedBytes));
    EXPECT_EQ (restored.parameterText ("Leq Engine"), "On");
    EXPECT_EQ (restored.parameterText ("Update Rate"), "45");
}

INSTANTIATE_TEST_SUITE_P (Formats, StatePersistence, ::testing::Values ("vst3", "lv2"));
