// The dashboard's life beside the processor and beside the custom target editor it opens,
// which is a desktop window of its own. Built with AddressSanitizer as well, so that a handler
// that reaches a freed dashboard fails the test.
#include "tests/dashboard/DashboardHarness.h"

#include "plugin/ZelvorinAudioProcessor.h"
#include "plugin_ui/LoudnessDashboardComponent.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using namespace zv::dashtest;

TEST (DashboardLifetime, TheCustomTargetBoxGoesWithTheDashboard)
{
    ZelvorinAudioProcessor processor;
    processor.histogramVisible = true;
    auto screen = std::make_unique<DashboardOnScreen> (processor);
    click (screen->dash->editCustomButton);
    juce::Component::SafePointer<juce::CallOutBox> box (findCallOutBox());
    ASSERT_NE (box.getComponent(), nullptr);
    juce::Component::SafePointer<juce::TextButton> set (buttonOf (*contentOf (*box), "Set"));
    press (*contentOf (*box), "+");

    // The editor closes (the host destroys it and with it the dashboard) while the box is open.
    screen->window.reset();
    screen->dash.reset();
    EXPECT_FALSE (processor.onRemoteTargetChanged);
    EXPECT_FALSE (processor.onRemoteZoneChanged);
    EXPECT_FALSE (processor.onUiStateRestored);

    // Set, pressed before the box has gone, reaches nothing that was freed and changes nothing.
    if (set != nullptr)
        set->onClick();
    EXPECT_EQ (processor.histoTargetIdx.load(), 5);
    double lufs = 0.0;
    juce::String label;
    EXPECT_FALSE (processor.getCustomTarget (lufs, label));

    EXPECT_TRUE (pumpUntil ([&box] { return box.getComponent() == nullptr; })) << "the box goes";
    screen.reset();

    // A client's change with no dashboard only reaches the processor's mirrors.
    processor.handleControlMessage (R"({"type":"histo_zone","zone":1})");
    EXPECT_EQ (processor.histoZoneLU.load(), 1);
}
} // namespace
