/*
 * Starts a display ahead of JUCE's GUI, runs an editor on a processor, and turns what the window
 * shows into images to compare. A screenshot puts the component on the desktop, pumps the message
 * loop and grabs pixels until they match the component's own snapshot. Tests cut a child's area
 * from that picture and count the pixels that differ from a fresh label or button painted over the
 * same background. Work on components belongs on the message thread.
 */
#include "tests/editor/EditorHarness.h"

#include "tests/support/TestMain.h"
#include "tools/halvexon-host/EditorSnapshot.h"
#include "tools/virtual-display/VirtualDisplay.h"

#include <cstdlib>

namespace zv::test
{
namespace
{
std::unique_ptr<zv::display::VirtualDisplay>& display()
{
    // Created on first use, so the start-up hook and the queries below share one pointer whatever
    // the order of static initialisation; it is null until the hook has run.
    static std::unique_ptr<zv::display::VirtualDisplay> d;
    return d;
}

// The display must exist before JUCE's GUI opens one: the runner starts it first.
const bool displayStarted = runBeforeJuceGui ([] { display() = std::make_unique<zv::display::VirtualDisplay> (zv::display::VirtualDisplay::Use::alwaysPrivate); });
} // namespace

bool displayAvailable()
{
    return display() != nullptr && display()->available();
}

std::string displayProblem()
{
    return display() == nullptr ? std::string ("the display was not started") : display()->error();
}

//==============================================================================
EditorSession::EditorSession (bool prepared)
{
    if (prepared)
        session.prepare();
    openEditor();
}

EditorSession::~EditorSession()
{
    // The processor must still be alive to be told, so this runs in the body, before ed and
    // session are destroyed.
    closeEditor();
}

void EditorSession::openEditor()
{
    // createEditorIfNeeded returns the editor that is still active, if there is one; resetting ed
    // to the pointer it already holds would delete that object and keep its address. Closing first
    // rules this out.
    closeEditor();
    auto* made = session.processor->createEditorIfNeeded();
    ed.reset (dynamic_cast<ZelvorinAudioProcessorEditor*> (made));
    EXPECT_NE (ed, nullptr) << "createEditor makes the plug-in's own editor";
    if (ed != nullptr)
    {
        // Checked before stopTimer, since a stopped timer reports an interval of 0.
        EXPECT_EQ (ed->getTimerInterval(), ZelvorinAudioProcessorEditor::refreshIntervalMs) << "the refresh runs from the start";
        ed->stopTimer();
    }
}

void EditorSession::closeEditor()
{
    // As the plug-in wrappers do: the processor is told first, then the editor is deleted.
    if (ed != nullptr)
        session.processor->editorBeingDeleted (ed.get());
    ed.reset();
}

void EditorSession::refresh (int n)
{
    for (int i = 0; i < n; ++i)
        ed->timerCallback();
}

//==============================================================================
void dispatchFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

juce::Image screenshot (juce::Component& component)
{
    component.setTopLeftPosition (0, 0);
    component.addToDesktop (0);
    component.setVisible (true);

    // The window is painted from the message loop once the server has mapped it; look until the
    // picture is the component's (its last pixel painted), for at most a few seconds.
    juce::Image picture;
    // Taken once, so the component must not change while the loop runs. With no match the loop
    // ends after 40 x 50 ms = 2 s of dispatching plus the grabs, and the last picture is returned
    // as it is.
    const auto expected = component.createComponentSnapshot (component.getLocalBounds());
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        dispatchFor (50);
        picture = zv::host::grabComponentPixels (component, component.getLocalBounds());
        if (picture.isValid() && differingPixels (picture, expected, 2) == 0)
            break;
    }

    component.setVisible (false);
    component.removeFromDesktop();
    return picture;
}

juce::File savePng (const juce::Image& image, const std::string& name)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (name);
    // FileOutputStream appends to an existing file, so an old picture has to go first.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat format;
    EXPECT_TRUE (out.openedOk() && format.writeImageToStream (image, out)) << file.getFullPathName();
    return file;
}

namespace
{
juce::Image editorBackground (ZelvorinAudioProcessorEditor& editor)
{
    juce::Image image (juce::Image::RGB, editor.getWidth(), editor.getHeight(), true);
    juce::Graphics g (image);
    editor.paint (g);
    return image;
}
} // namespace

juce::Image referenceLabel (ZelvorinAudioProcessorEditor& editor, const juce::Component& at, const juce::String& text,
                            juce::Colour colour, bool enabled, juce::Justification justification)
{
    // The label is painted on the whole background at the child's own position, so dimmed text
    // blends with the same pixels as in the window. The child must sit directly in the editor, as
    // its bounds are used as editor coordinates.
    auto image = editorBackground (editor);
    juce::Label label;
    label.setText (text, juce::dontSendNotification);
    label.setColour (juce::Label::textColourId, colour);
    label.setJustificationType (justification);
    label.setEnabled (enabled);
    label.setBounds (at.getBounds());
    {
        juce::Graphics g (image);
        g.setOrigin (at.getPosition());
        label.paintEntireComponent (g, false);
    }
    return image.getClippedImage (at.getBounds()).createCopy();
}

juce::Image referenceButton (ZelvorinAudioProcessorEditor& editor, const juce::Component& at, const juce::String& text)
{
    auto image = editorBackground (editor);
    juce::TextButton button (text);
    button.setBounds (at.getBounds());
    {
        juce::Graphics g (image);
        g.setOrigin (at.getPosition());
        button.paintEntireComponent (g, false);
    }
    return image.getClippedImage (at.getBounds()).createCopy();
}

int differingPixels (const juce::Image& a, const juce::Image& b, int tolerance)
{
    // One more than the pixels a has, so a size mismatch never passes as 0: 205 x 35 gives 7176,
    // and an empty a gives 1.
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return a.getWidth() * a.getHeight() + 1;
    int differing = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = a.getPixelAt (x, y);
            const auto q = b.getPixelAt (x, y);
            if (std::abs (p.getRed() - q.getRed()) > tolerance || std::abs (p.getGreen() - q.getGreen()) > tolerance
                || std::abs (p.getBlue() - q.getBlue()) > tolerance)
                ++differing;
        }
    return differing;
}

juce::Image areaOf (const juce::Image& editorPicture, const juce::Component& child)
{
    return editorPicture.getClippedImage (child.getBounds()).createCopy();
}

int pixelsNear (const juce::Image& image, juce::Colour colour, int distance)
{
    int n = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            // All three channels must be in range, limits included: distance 8 from white accepts
            // 247 to 255.
            if (std::abs (p.getRed() - colour.getRed()) <= distance && std::abs (p.getGreen() - colour.getGreen()) <= distance
                && std::abs (p.getBlue() - colour.getBlue()) <= distance)
                ++n;
        }
    return n;
}
} // namespace zv::test
