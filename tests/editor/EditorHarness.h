#pragma once

// The editor's tests: a processor prepared as a host prepares it with its editor opened as a host
// opens it, pictures of the editor as the X server shows it, and references to compare them with.
#include "plugin_ui/ZelvorinAudioProcessorEditor.h"
#include "tests/plugin/ProcessorSession.h"
#include "tests/support/MessageLoop.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>

namespace zv::test
{
/** True when the program's display is up (a private virtual one when DISPLAY was not set,
    started before JUCE's GUI); the reason when it is not. */
bool displayAvailable();
std::string displayProblem();

#define REQUIRE_DISPLAY() ASSERT_TRUE (::zv::test::displayAvailable()) << ::zv::test::displayProblem()

/** A processor, prepared unless asked not to be, and its editor made by createEditorIfNeeded.
    The editor's own refresh timer is stopped, so that a test decides when it refreshes. */
struct EditorSession
{
    explicit EditorSession (bool prepared = true);
    ~EditorSession();

    ZelvorinAudioProcessor& processor() { return *session.processor; }
    ZelvorinAudioProcessorEditor& editor() { return *ed; }

    /** The host closes and deletes the editor / opens a new one. */
    void closeEditor();
    void openEditor();

    /** Runs the editor's refresh n times. */
    void refresh (int n = 1);

    Session session;
    std::unique_ptr<ZelvorinAudioProcessorEditor> ed;
};

/** Runs the message loop for a while. */
void dispatchFor (int milliseconds);


/** Shows a component as a window of its own at the top left of the screen, lets it paint, and
    returns what the X server shows of it; the window is closed again. */
juce::Image screenshot (juce::Component& component);

/** Writes an image to a PNG file in the test program's folder (kept as a build artefact). */
juce::File savePng (const juce::Image& image, const std::string& name);

/** The editor's own background (what its paint draws, without any child) with a fresh label
    painted at the bounds of `at`: the expected text, colour and state, justification as given. */
juce::Image referenceLabel (ZelvorinAudioProcessorEditor& editor, const juce::Component& at, const juce::String& text,
                            juce::Colour colour, bool enabled,
                            juce::Justification justification = juce::Justification::centredLeft);

/** A fresh text button of the size of `at` with the given text, over the editor's background. */
juce::Image referenceButton (ZelvorinAudioProcessorEditor& editor, const juce::Component& at, const juce::String& text);

/** Pixels of two equally sized images that differ by more than `tolerance` in any channel. */
int differingPixels (const juce::Image& a, const juce::Image& b, int tolerance = 2);

/** The area of a child within a picture of the whole editor. */
juce::Image areaOf (const juce::Image& editorPicture, const juce::Component& child);

/** Pixels of an image within `distance` of a colour in every channel. */
int pixelsNear (const juce::Image& image, juce::Colour colour, int distance);
} // namespace zv::test
