#pragma once

// Windows on the private display, their pixels as the X server shows them, and the small
// comparisons the dashboard's pixel checks make.
#include "plugin_ui/LoudnessDashboardComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>

class ZelvorinAudioProcessor;

namespace zv::dashtest
{
/** A top-level window without decorations at the screen's origin, holding a component (not
    owned) at the component's size, as a host's plug-in window holds an editor. */
class PlainWindow : public juce::DocumentWindow
{
public:
    explicit PlainWindow (juce::Component& content);
    ~PlainWindow() override;

    /** No frame: the content starts at the window's origin. */
    juce::BorderSize<int> getBorderThickness() override { return {}; }
    void resized() override;

    /** How many times the window has been painted (any part of it). */
    int paintCount() const { return paints.count; }

private:
    /** A transparent layer over the content that counts the paints it takes part in: JUCE
        paints every component over a region it repaints, so it is painted whenever anything
        of the window is. */
    struct PaintCounter : juce::Component
    {
        PaintCounter() { setInterceptsMouseClicks (false, false); }
        void paint (juce::Graphics&) override { ++count; }
        int count = 0;
    };
    PaintCounter paints;
};

/** Runs the message loop for a while (repaints, posted calls, timers). */
void pump (int milliseconds);

/** Runs the message loop until the condition holds (the time only catches a hang); whether it held. */
bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 20000);

/** What the X server shows of a window, as an RGB image of the window's size. */
juce::Image grabWindow (juce::Component& window);

/** Writes an image as <artefact folder>/<name>.png and returns the file. */
juce::File saveArtefact (const juce::Image& image, const std::string& name);

/** src drawn over an opaque dst, channel by channel: dst + (src - dst) * alpha. */
juce::Colour composite (juce::Colour dst, juce::Colour src);

/** Largest difference of the red, green and blue channels. */
int channelDistance (juce::Colour a, juce::Colour b);

/** A text drawn as the dashboard draws its texts, on a plain background, in an image of the
    given size. */
juce::Image textOnBackground (int width, int height, juce::Colour background, const juce::String& text, const juce::Font& font,
                              juce::Colour colour, juce::Rectangle<float> area, juce::Justification justification);

/** Largest channel difference of two images over a region. */
int regionDistance (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> region);

/** A dashboard for a processor at the editor's size (600 x 630) in a plain window of its own. */
struct DashboardOnScreen
{
    explicit DashboardOnScreen (ZelvorinAudioProcessor& processor);
    ~DashboardOnScreen();

    std::unique_ptr<LoudnessDashboardComponent> dash;
    std::unique_ptr<PlainWindow> window;
};

/** Clicks a button as the user does (a click message, then the message loop): only a button
    on screen can be clicked. */
void click (juce::Button& button);

/** The open call-out box on the desktop, if any. */
juce::CallOutBox* findCallOutBox();

/** The content component of a call-out box. */
juce::Component* contentOf (juce::CallOutBox& box);

/** A child of a component of the given type, by position among the children of that type. */
template <typename Type>
Type* childOf (juce::Component& parent, int which = 0)
{
    for (auto* child : parent.getChildren())
        if (auto* typed = dynamic_cast<Type*> (child))
            if (which-- == 0)
                return typed;
    return nullptr;
}

/** The text button of a component with a given text, if any. */
juce::TextButton* buttonOf (juce::Component& content, const juce::String& text);

/** Presses the text button with a given text (its click handler, at once). */
void press (juce::Component& content, const juce::String& text);

/** Number of pixels in a region that differ from a colour by more than a tolerance. */
int pixelsOtherThan (const juce::Image& image, juce::Rectangle<int> region, juce::Colour colour, int tolerance);
} // namespace zv::dashtest
