// The dashboard behind the editor's "open dashboard" button.
#include "plugin_ui/DashboardSeam.h"

#include "plugin_ui/LoudnessDashboardComponent.h"

namespace zv::ui
{
std::unique_ptr<juce::Component> createLoudnessDashboard (ZelvorinAudioProcessor& processor, std::function<void()> onBack)
{
    auto dashboard = std::make_unique<LoudnessDashboardComponent> (processor);
    dashboard->onBack = std::move (onBack);
    return dashboard;
}

void refreshLoudnessDashboard (juce::Component& component)
{
    // The editor holds a plain juce::Component, so the concrete type is recovered here by a
    // checked cast. A component of another type is left alone, with no error reported.
    if (auto* dashboard = dynamic_cast<LoudnessDashboardComponent*> (&component))
        dashboard->refreshFromProcessor();
}
} // namespace zv::ui
