// The dashboard behind the editor's "open dashboard" button. LoudnessDashboardComponent fills
// these two in; until then the editor runs without a dashboard view.
#include "plugin_ui/DashboardSeam.h"

namespace zv::ui
{
std::unique_ptr<juce::Component> createLoudnessDashboard (ZelvorinAudioProcessor&, std::function<void()>)
{
    return nullptr;
}

void refreshLoudnessDashboard (juce::Component&)
{
}
} // namespace zv::ui
