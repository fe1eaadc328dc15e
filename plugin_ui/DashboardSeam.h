#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class ZelvorinAudioProcessor;

// The loudness dashboard as the editor sees it: made once with the editor, laid over the whole
// window, shown and hidden by the editor, and refreshed by the editor's timer while it is shown
// (it has no timer of its own).
namespace zv::ui
{
/** The dashboard of a processor, its back button running onBack (null would leave the editor
    without a dashboard view). */
std::unique_ptr<juce::Component> createLoudnessDashboard (ZelvorinAudioProcessor& processor, std::function<void()> onBack);

/** The dashboard's part of the editor's refresh: cursor, readouts, repaint. */
void refreshLoudnessDashboard (juce::Component& dashboard);
} // namespace zv::ui
