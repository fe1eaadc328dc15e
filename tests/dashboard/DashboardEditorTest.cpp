// The dashboard inside the plug-in's window: opened and closed from the window, reopened with
// the window when the saved state says it was open, in process and through the host stand-in's
// editor snapshot of the built VST3 bundle.
#include "tests/dashboard/DashboardHarness.h"

#include "plugin/ZelvorinAudioProcessor.h"
#include "plugin_ui/LoudnessDashboardComponent.h"
#include "plugin_ui/ZelvorinAudioProcessorEditor.h"
#include "tests/host/HostProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace
{
using namespace zv::dashtest;

LoudnessDashboardComponent& dashboardOf (ZelvorinAudioProcessorEditor& editor)
{
    auto* dashboard = dynamic_cast<LoudnessDashboardComponent*> (editor.dashboard.get());
    if (dashboard == nullptr)
        throw std::runtime_error ("the editor has no loudness dashboard");
    return *dashboard;
}

juce::MemoryBlock stateWith (int activeView, bool graphVisible)
{
    ZelvorinAudioProcessor saved;
    saved.activeView = activeView;
    saved.histogramVisible = graphVisible;
    juce::MemoryBlock state;
    saved.getStateInformation (state);
    return state;
}

TEST (DashboardInTheEditor, OpensClosesAndReopensWithTheSavedView)
{
    ZelvorinAudioProcessor processor;
    {
        std::unique_ptr<juce::AudioProcessorEditor> base (processor.createEditor());
        auto* editor = dynamic_cast<ZelvorinAudioProcessorEditor*> (base.get());
        ASSERT_NE (editor, nullptr);
        ASSERT_NE (editor->dashboard, nullptr);
        EXPECT_FALSE (editor->dashboard->isVisible());

        PlainWindow window (*editor);
        pump (50);
        click (editor->dashboardButton);
        EXPECT_TRUE (editor->dashboard->isShowing());
        EXPECT_EQ (editor->dashboard->getBounds(), juce::Rectangle<int> (0, 0, 600, 630));
        EXPECT_EQ (processor.activeView.load(), 1);

        click (dashboardOf (*editor).backButton);
        EXPECT_FALSE (editor->dashboard->isVisible());
        EXPECT_EQ (processor.activeView.load(), 0);
        click (editor->dashboardButton);
    }
    // The window was closed with the dashboard open: the next one opens on it. No callback
    // of the closed one is left in the processor.
    EXPECT_FALSE (processor.onRemoteTargetChanged);
    {
        std::unique_ptr<juce::AudioProcessorEditor> base (processor.createEditor());
        auto* editor = dynamic_cast<ZelvorinAudioProcessorEditor*> (base.get());
        ASSERT_NE (editor, nullptr);
        EXPECT_TRUE (editor->dashboard->isVisible());
        EXPECT_EQ (editor->dashboard->getBounds(), juce::Rectangle<int> (0, 0, 600, 630));
    }

    for (const int view : { 1, 0 })
    {
        const auto state = stateWith (view, true);
        ZelvorinAudioProcessor restored;
        restored.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        std::unique_ptr<juce::AudioProcessorEditor> base (restored.createEditor());
        auto* editor = dynamic_cast<ZelvorinAudioProcessorEditor*> (base.get());
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (editor->dashboard->isVisible(), view == 1) << view;
        EXPECT_TRUE (dashboardOf (*editor).graphVisible);
    }
}

/** The plug-in's state as a VST3 host keeps it (JUCE's hosting side): the component's state
    bytes in base64 under "IComponent" of a "VST3PluginState" element, as a binary XML. The form
    halvexon-host's --state-in and --state-out use for the VST3 bundle. */
juce::MemoryBlock asVst3HostState (const juce::MemoryBlock& pluginState)
{
    juce::XmlElement root ("VST3PluginState");
    root.createNewChildElement ("IComponent")->addTextElement (pluginState.toBase64Encoding());
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary (root, out);
    return out;
}

TEST (DashboardInTheEditor, TheHostsSnapshotOfASavedOpenDashboard)
{
    zv::test::ScratchFolder scratch;
    for (const int view : { 1, 0 })
    {
        const auto stateFile = scratch.file ("view" + std::to_string (view) + ".state");
        const auto state = asVst3HostState (stateWith (view, true));
        ASSERT_TRUE (stateFile.replaceWithData (state.getData(), state.getSize()));
        const auto png = scratch.path ("view" + std::to_string (view) + ".png");

        const auto run = zv::test::runHost ({ "--format", "vst3", "--tone", "1000:-23:20", "--state-in",
                                              stateFile.getFullPathName().toStdString(), "--editor-snapshot", png });
        zv::test::expectClean (run);
        const auto shot = juce::ImageFileFormat::loadFrom (juce::File (png));
        ASSERT_TRUE (shot.isValid()) << view;
        saveArtefact (shot, view == 1 ? "host-snapshot-dashboard" : "host-snapshot-form");
        // The editor's 600 x 630 in the host's window (which may add a frame around it).
        const int frame = (shot.getWidth() - 600) / 2;
        EXPECT_EQ (shot.getWidth() - 600, shot.getHeight() - 630);
        EXPECT_GE (frame, 0);

        // The dashboard's header bar and its graph panel, or neither.
        const bool header = channelDistance (shot.getPixelAt (frame + 100, frame + 16), juce::Colour (0xff293239)) == 0;
        const bool panel = channelDistance (shot.getPixelAt (frame + 100, frame + 400), juce::Colour (0xff1a2228)) <= 8;
        EXPECT_EQ (header, view == 1) << view;
        EXPECT_EQ (panel, view == 1) << view;
    }
}
} // namespace
