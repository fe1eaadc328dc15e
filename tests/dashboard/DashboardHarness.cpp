/*
 * Drives JUCE components in a real X11 window and reads back the pixels the server holds, for
 * tests that compare them with computed colours and reference drawings. A window takes its size
 * from the content it borrows, the message loop is run by hand to deliver clicks and paints, and a
 * grab waits on the window's paint counter before it trusts the picture. The loop runs only inside
 * these helpers, so a posted change is not on screen until one of them has run it. The comparisons
 * at the end work on finished images and need no window.
 */
#include "tests/dashboard/DashboardHarness.h"

#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace zv::dashtest
{
// The content must already have its size, because the window fits itself to it. With no title bar
// and no border, a content coordinate is also the pixel coordinate in a grab.
PlainWindow::PlainWindow (juce::Component& content)
    : juce::DocumentWindow ("Halvexon", juce::Colours::black, 0, true)
{
    setUsingNativeTitleBar (false);
    setTitleBarHeight (0);
    setResizable (false, false);
    setContentNonOwned (&content, true);
    addAndMakeVisible (paints);
    // Stays above the content even if that is brought to the front later.
    paints.setAlwaysOnTop (true);
    paints.setBounds (getLocalBounds());
    setTopLeftPosition (0, 0);
    setVisible (true);
}

// The counter has to span the whole window: a repaint outside its bounds would go uncounted and
// grabWindow would wait for it in vain.
void PlainWindow::resized()
{
    juce::DocumentWindow::resized();
    paints.setBounds (getLocalBounds());
}

PlainWindow::~PlainWindow()
{
    // Detaches the borrowed content while it still exists, so the content must outlive the window.
    clearContentComponent();
}

DashboardOnScreen::DashboardOnScreen (ZelvorinAudioProcessor& processor)
    : dash (std::make_unique<LoudnessDashboardComponent> (processor))
{
    dash->setSize (600, 630);
    window = std::make_unique<PlainWindow> (*dash);
    pump (50);
}

DashboardOnScreen::~DashboardOnScreen()
{
    // The window goes first because it refers to the dashboard without owning it. A test may have
    // reset both already; resetting an empty pointer does nothing.
    window.reset();
    dash.reset();
    pump (50);
}

void click (juce::Button& button)
{
    // A failed assertion leaves only this function; the calling test goes on.
    ASSERT_TRUE (button.isShowing()) << button.getButtonText();
    button.triggerClick();   // posted: handled once the loop has reached what is posted after it
    ASSERT_TRUE (zv::test::dispatchPosted()) << button.getButtonText();
    pump (20);
}

juce::CallOutBox* findCallOutBox()
{
    // Call-out boxes are searched for among the desktop's top-level components; a hidden one, such
    // as one being dismissed, is passed over.
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* box = dynamic_cast<juce::CallOutBox*> (desktop.getComponent (i)); box != nullptr && box->isVisible())
            return box;
    return nullptr;
}

juce::Component* contentOf (juce::CallOutBox& box) { return box.getChildComponent (0); }

juce::TextButton* buttonOf (juce::Component& content, const juce::String& text)
{
    // Looks at direct children only and needs the exact text; the first match wins.
    for (auto* child : content.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == text)
            return button;
    return nullptr;
}

void press (juce::Component& content, const juce::String& text)
{
    auto* button = buttonOf (content, text);
    ASSERT_NE (button, nullptr) << text;
    // Calls the handler directly, without the message queue or the on-screen check that click
    // makes. The button must have an onClick handler, since calling an empty std::function throws.
    button->onClick();
}

void pump (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    return zv::test::dispatchUntil (done, timeoutMs);
}

namespace
{
/** One grab of what the X server shows of the window. */
juce::Image grabOnce (juce::Component& window)
{
    auto* peer = window.getPeer();
    if (peer == nullptr)
        return {};
    const int width = window.getWidth(), height = window.getHeight();

    // A connection of its own, to the display named by the environment. The XSync below covers
    // this connection's requests only, so waiting for JUCE's paint is left to grabWindow.
    std::unique_ptr<Display, int (*) (Display*)> display (XOpenDisplay (nullptr), XCloseDisplay);
    if (display == nullptr)
        return {};
    XSync (display.get(), False);
    // XDestroyImage is a macro, so a lambda has to stand in as the deleter.
    const auto destroy = [] (XImage* i) { XDestroyImage (i); };
    std::unique_ptr<XImage, decltype (destroy)> image (
        XGetImage (display.get(), reinterpret_cast<::Window> (peer->getNativeHandle()), 0, 0, static_cast<unsigned> (width),
                   static_cast<unsigned> (height), AllPlanes, ZPixmap),
        destroy);
    if (image == nullptr)
        return {};

    juce::Image out (juce::Image::RGB, width, height, false);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // The shifts expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
            // 0x293239 gives 0x29, 0x32 and 0x39.
            const auto p = XGetPixel (image.get(), x, y);
            out.setPixelAt (x, y, juce::Colour (static_cast<juce::uint8> ((p & image->red_mask) >> 16),
                                                static_cast<juce::uint8> ((p & image->green_mask) >> 8),
                                                static_cast<juce::uint8> (p & image->blue_mask)));
        }
    return out;
}

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    // Two failed grabs do not count as equal, so grabWindow keeps trying instead of settling on an
    // invalid image.
    if (! a.isValid() || ! b.isValid() || a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}
} // namespace

juce::Image grabWindow (juce::Component& window)
{
    // What the window shows once everything asked of it so far has been painted and has reached
    // the server. Two grabs that agree are not enough: JUCE paints a window only once the X
    // server has finished the previous paint, and a busy server can leave the old picture in
    // place for longer than any fixed wait. So the whole window is repainted and the message
    // loop runs until that paint has happened (the paint counter of a PlainWindow), then the
    // window is grabbed until two grabs a message-loop turn apart agree (the deadlines only
    // catch a hang).
    if (auto* plain = dynamic_cast<PlainWindow*> (&window))
    {
        // Read before the repaint is asked for, so that the paint it causes is sure to raise the
        // count above it.
        const int before = plain->paintCount();
        plain->repaint();
        EXPECT_TRUE (pumpUntil ([plain, before] {
            if (auto* peer = plain->getPeer())
                peer->performAnyPendingRepaintsNow();
            return plain->paintCount() > before;
        })) << "the window was not painted";
    }
    else if (auto* peer = window.getPeer())
    {
        // Other components have no paint counter, so here only the agreement of two grabs shows
        // that the picture has settled.
        peer->performAnyPendingRepaintsNow();
    }
    auto previous = grabOnce (window);
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        pump (30);
        if (auto* peer = window.getPeer())
            peer->performAnyPendingRepaintsNow();
        auto next = grabOnce (window);
        if (samePixels (previous, next))
            return next;
        previous = next;
    }
    // At the deadline the latest grab is returned as it is, possibly invalid, so callers check
    // isValid.
    return previous;
}

juce::File saveArtefact (const juce::Image& image, const std::string& name)
{
    const juce::File folder (HALVEXON_DASHBOARD_ARTEFACTS);
    folder.createDirectory();
    const auto file = folder.getChildFile (juce::String (name) + ".png");
    // FileOutputStream appends to an existing file, which would leave the old picture at the
    // front.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    if (! out.openedOk() || ! png.writeImageToStream (image, out))
        throw std::runtime_error ("cannot write " + file.getFullPathName().toStdString());
    return file;
}

juce::Colour composite (juce::Colour dst, juce::Colour src)
{
    // For example 0x332060c0 over 0xff333e44: alpha is 51 / 255 = 0.2, so red is 51 + (32 - 51) *
    // 0.2 = 47.2, rounded to 47; green becomes 69 and blue 93. The result is opaque.
    const double a = src.getAlpha() / 255.0;
    auto mix = [a] (int d, int s) { return static_cast<juce::uint8> (std::lround (d + (s - d) * a)); };
    return juce::Colour (mix (dst.getRed(), src.getRed()), mix (dst.getGreen(), src.getGreen()), mix (dst.getBlue(), src.getBlue()));
}

int channelDistance (juce::Colour a, juce::Colour b)
{
    // The channels are promoted to int before subtracting, so a negative difference does not wrap.
    // Alpha is ignored.
    return std::max ({ std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                       std::abs (a.getBlue() - b.getBlue()) });
}

juce::Image textOnBackground (int width, int height, juce::Colour background, const juce::String& text, const juce::Font& font,
                              juce::Colour colour, juce::Rectangle<float> area, juce::Justification justification)
{
    // As large as the grab it is compared with, so the text lands on the same pixels and one
    // region serves both images.
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (background);
    g.setColour (colour);
    g.setFont (font);
    g.drawText (text, area, justification, false);
    return image;
}

int regionDistance (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> region)
{
    // An empty region gives 0, the same as a perfect match, so the region must cover real pixels
    // of both images.
    int worst = 0;
    for (int y = region.getY(); y < region.getBottom(); ++y)
        for (int x = region.getX(); x < region.getRight(); ++x)
            worst = std::max (worst, channelDistance (a.getPixelAt (x, y), b.getPixelAt (x, y)));
    return worst;
}

int pixelsOtherThan (const juce::Image& image, juce::Rectangle<int> region, juce::Colour colour, int tolerance)
{
    int count = 0;
    // A difference equal to the tolerance is not counted; a high tolerance skips the faint edges
    // of antialiased text.
    for (int y = region.getY(); y < region.getBottom(); ++y)
        for (int x = region.getX(); x < region.getRight(); ++x)
            if (channelDistance (image.getPixelAt (x, y), colour) > tolerance)
                ++count;
    return count;
}
} // namespace zv::dashtest
