#include "tools/halvexon-host/EditorSnapshot.h"

#include "tools/halvexon-host/HostOptions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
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

/** Pixels of an area of an X window as the X server composes them (the editor of a VST3 or LV2
    plug-in is a window of the plug-in's own, embedded in ours). */
juce::Image grab (::Window window, juce::Rectangle<int> area)
{
    std::unique_ptr<Display, int (*) (Display*)> display (XOpenDisplay (nullptr), XCloseDisplay);
    if (display == nullptr || area.isEmpty())
        return {};
    XSync (display.get(), False);
    const auto destroy = [] (XImage* i) { XDestroyImage (i); };
    std::unique_ptr<XImage, decltype (destroy)> image (XGetImage (display.get(), window, area.getX(), area.getY(),
                                                                  static_cast<unsigned> (area.getWidth()),
                                                                  static_cast<unsigned> (area.getHeight()), AllPlanes, ZPixmap),
                                                       destroy);
    if (image == nullptr)
        return {};

    juce::Image out (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
        {
            const auto pixel = XGetPixel (image.get(), x, y);
            out.setPixelAt (x, y, juce::Colour (static_cast<juce::uint8> ((pixel & image->red_mask) >> 16),
                                                static_cast<juce::uint8> ((pixel & image->green_mask) >> 8),
                                                static_cast<juce::uint8> (pixel & image->blue_mask)));
        }
    return out;
}
bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

/** True when nearly all of the area (99 %) has the colour of its centre: nothing, or next to
    nothing, has been drawn there yet. */
bool isBlank (const juce::Image& image)
{
    const auto centre = image.getPixelAt (image.getWidth() / 2, image.getHeight() / 2);
    int64_t same = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y) == centre)
                ++same;
    return same * 100 >= static_cast<int64_t> (image.getWidth()) * image.getHeight() * 99;
}

/** Resizes the editor by a pixel and back, as a user moving the window would: an embedded
    plug-in window is laid out again. */
void nudge (juce::Component& editor)
{
    const auto size = editor.getBounds();
    editor.setSize (size.getWidth() + 1, size.getHeight());
    editor.setSize (size.getWidth(), size.getHeight());
}
} // namespace

juce::Image grabComponentPixels (juce::Component& component, juce::Rectangle<int> area)
{
    auto* peer = component.getPeer();
    if (peer == nullptr)
        return {};
    const auto inPeer = peer->getComponent().getLocalArea (&component, area).getIntersection (peer->getComponent().getLocalBounds());
    return grab (reinterpret_cast<::Window> (peer->getNativeHandle()), inPeer);
}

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
        // window: nudge it once.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (settleMs / 3);
        nudge (*editor);
        // Its own refresh timer paints it a few times meanwhile.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (settleMs - settleMs / 3);
        if (window.getPeer() == nullptr)
            fail ("--editor-snapshot: the editor's window did not open");

        // The editor's area, without the window's border. A plug-in window embedded from
        // another toolkit instance can be left at its first tiny size by the embedding, or be
        // painted later (much later on a busy machine): while the area is blank it is nudged
        // again, and the picture is taken once two looks agree. The deadline only ends the wait
        // for an editor that never draws: a plug-in built with a thread sanitizer, on a machine
        // busy with other work, had not drawn its first picture after a minute.
        constexpr int deadlineSeconds = 180;
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + deadlineSeconds * 1000.0;
        auto image = grabComponentPixels (*editor, editor->getLocalBounds());
        bool settled = false, blank = true;
        while (image.isValid() && ! settled && juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            if (isBlank (image))
                nudge (*editor);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (150);
            auto again = grabComponentPixels (*editor, editor->getLocalBounds());
            blank = ! again.isValid() || isBlank (again);
            settled = ! blank && samePixels (image, again);
            image = again;
        }
        if (! image.isValid())
            fail ("--editor-snapshot: cannot read the window's pixels");
        if (! settled)
            std::fprintf (stderr, "halvexon-host: warning: --editor-snapshot: the editor's window was still %s after %d s; "
                                  "the picture is of how it looked then\n",
                          blank ? "blank" : "changing", deadlineSeconds);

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
