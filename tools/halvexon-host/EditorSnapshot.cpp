#include "tools/halvexon-host/EditorSnapshot.h"

#include "tools/halvexon-host/HostOptions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace zv::host
{
namespace
{
[[noreturn]] void fail (const juce::String& message)
{
    throw HostError (message.toStdString());
}

/** The window the editor lives in, as a DAW's plug-in window. */
class EditorWindow : public juce::DocumentWindow
{
public:
    explicit EditorWindow (juce::AudioProcessorEditor* editor)
        : juce::DocumentWindow ("Halvexon", juce::Colours::black, 0, true)
    {
        setUsingNativeTitleBar (false);
        setTitleBarHeight (0);
        setContentNonOwned (editor, true);
        setTopLeftPosition (0, 0);
        setVisible (true);
    }
};

/** The window's pixels as the X server composes them (the editor of a VST3 or LV2 plug-in
    is a window of the plug-in's own, embedded in ours). */
juce::Image grab (::Window window, int width, int height)
{
    std::unique_ptr<Display, int (*) (Display*)> display (XOpenDisplay (nullptr), XCloseDisplay);
    if (display == nullptr)
        fail ("--editor-snapshot: cannot open the display");
    XSync (display.get(), False);
    const auto destroy = [] (XImage* i) { XDestroyImage (i); };
    std::unique_ptr<XImage, decltype (destroy)> image (
        XGetImage (display.get(), window, 0, 0, static_cast<unsigned> (width), static_cast<unsigned> (height), AllPlanes, ZPixmap),
        destroy);
    if (image == nullptr)
        fail ("--editor-snapshot: cannot read the window's pixels");

    juce::Image out (juce::Image::RGB, width, height, false);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const auto pixel = XGetPixel (image.get(), x, y);
            out.setPixelAt (x, y, juce::Colour (static_cast<juce::uint8> ((pixel & image->red_mask) >> 16),
                                                static_cast<juce::uint8> ((pixel & image->green_mask) >> 8),
                                                static_cast<juce::uint8> (pixel & image->blue_mask)));
        }
    return out;
}
bool isUniform (const juce::Image& image)
{
    const auto first = image.getPixelAt (0, 0);
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
            if (image.getPixelAt (x, y) != first)
                return false;
    return true;
}
} // namespace

void writeEditorSnapshot (juce::AudioPluginInstance& instance, const juce::File& png, int settleMs)
{
    if (! instance.hasEditor())
        fail ("--editor-snapshot: the plug-in has no editor");
    std::unique_ptr<juce::AudioProcessorEditor> editor (instance.createEditorIfNeeded());
    if (editor == nullptr)
        fail ("--editor-snapshot: the plug-in did not create its editor");

    {
        EditorWindow window (editor.get());
        // An embedded plug-in window may be laid out only after the first resize of its host
        // window: nudge it once, as a user moving the window would.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (settleMs / 3);
        const auto size = editor->getBounds();
        editor->setSize (size.getWidth() + 1, size.getHeight());
        editor->setSize (size.getWidth(), size.getHeight());
        // Its own refresh timer paints it a few times meanwhile.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (settleMs - settleMs / 3);
        auto* peer = window.getPeer();
        if (peer == nullptr)
            fail ("--editor-snapshot: the editor's window did not open");
        const auto bounds = window.getLocalBounds();
        // A busy machine may not have painted it yet: look again for a while until it shows more
        // than one colour.
        auto image = grab (reinterpret_cast<::Window> (peer->getNativeHandle()), bounds.getWidth(), bounds.getHeight());
        for (int attempt = 0; attempt < 40 && isUniform (image); ++attempt)
        {
            editor->setSize (size.getWidth() + 1, size.getHeight());
            editor->setSize (size.getWidth(), size.getHeight());
            juce::MessageManager::getInstance()->runDispatchLoopUntil (250);
            image = grab (reinterpret_cast<::Window> (peer->getNativeHandle()), bounds.getWidth(), bounds.getHeight());
        }

        png.deleteFile();
        juce::FileOutputStream out (png);
        juce::PNGImageFormat format;
        if (! out.openedOk() || ! format.writeImageToStream (image, out))
            fail ("--editor-snapshot: cannot write " + png.getFullPathName());
        window.clearContentComponent();
    }
    editor.reset(); // the editor tells the instance it is gone
}
} // namespace zv::host
