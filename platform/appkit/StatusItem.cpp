#include "platform/appkit/StatusItem.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

namespace zv::appkit
{
namespace
{
std::string traySelectionName (::Display* display)
{
    return "_NET_SYSTEM_TRAY_S" + std::to_string (DefaultScreen (display));
}

::Display* openDisplay()
{
    const char* name = std::getenv ("DISPLAY");
    if (name == nullptr || *name == '\0')
        return nullptr;
    return XOpenDisplay (name);
}
} // namespace

bool systemTrayAvailable()
{
    ::Display* display = openDisplay();
    if (display == nullptr)
        return false;
    // Looked up without creating it: a selection nobody ever named has no owner either.
    const Atom atom = XInternAtom (display, traySelectionName (display).c_str(), True);
    const bool owned = atom != None && XGetSelectionOwner (display, atom) != None;
    XCloseDisplay (display);
    return owned;
}

struct TrayWatcher::Connection
{
    ::Display* display = nullptr;
    Window root = 0;
    Atom selection = None, manager = None;
    Window owner = None;   // the tray's selection window, watched for its destruction
    Window told = None;    // the owner onChange last heard of

    /** Takes the current owner (none: no tray) and watches its window. */
    void follow (Window newOwner)
    {
        owner = newOwner;
        if (owner != None)
            XSelectInput (display, owner, StructureNotifyMask);
    }
};

TrayWatcher::TrayWatcher()
{
    ::Display* display = openDisplay();
    if (display == nullptr)
        return;
    connection = std::make_unique<Connection>();
    auto& c = *connection;
    c.display = display;
    c.root = RootWindow (display, DefaultScreen (display));
    // Both names are created if need be: they are the standard ones, and an atom of 0 would
    // match nothing.
    c.selection = XInternAtom (display, traySelectionName (display).c_str(), False);
    c.manager = XInternAtom (display, "MANAGER", False);
    XSelectInput (display, c.root, StructureNotifyMask);
    // Grabbed so that a tray starting between the question and the watch is not missed: the
    // owner read here and the MANAGER message that would follow arrive in order.
    XGrabServer (display);
    c.follow (XGetSelectionOwner (display, c.selection));
    c.told = c.owner;
    XUngrabServer (display);
    XFlush (display);
    juce::LinuxEventLoop::registerFdCallback (ConnectionNumber (display), [this] (int) { readEvents (true); });
}

TrayWatcher::~TrayWatcher()
{
    if (connection == nullptr)
        return;
    juce::LinuxEventLoop::unregisterFdCallback (ConnectionNumber (connection->display));
    XCloseDisplay (connection->display);
}

bool TrayWatcher::trayPresent()
{
    if (connection == nullptr)
        return false;
    readEvents (false);   // the caller acts on the answer itself
    return connection->owner != None;
}

void TrayWatcher::readEvents (bool notify)
{
    if (connection == nullptr)
        return;
    auto& c = *connection;
    while (XPending (c.display) > 0)
    {
        XEvent event;
        XNextEvent (c.display, &event);
        if (event.type == ClientMessage && event.xclient.window == c.root && event.xclient.message_type == c.manager
            && static_cast<Atom> (event.xclient.data.l[1]) == c.selection)
            c.follow (static_cast<Window> (event.xclient.data.l[2]));
        else if (event.type == DestroyNotify && event.xdestroywindow.window == c.owner)
            c.follow (None);
    }
    // A change of owner (a tray come or gone, or one tray replaced by another) is told once.
    if (c.owner == c.told || ! onChange)
        return;
    c.told = c.owner;
    const bool present = c.owner != None;
    if (notify)
        onChange (present);
    else
        // Noticed while a caller asked: told from the message queue, not inside its call.
        juce::MessageManager::callAsync ([weak = std::weak_ptr<bool> (alive), this, present] {
            if (weak.lock() != nullptr && onChange)
                onChange (present);
        });
}

class StatusItem::TrayIcon : public juce::SystemTrayIconComponent
{
public:
    explicit TrayIcon (StatusItem& o) : owner (o) {}
    void mouseDown (const juce::MouseEvent&) override { owner.click(); }

private:
    StatusItem& owner;
};

StatusItem::StatusItem (bool withButton)
{
    if (withButton && systemTrayAvailable())
    {
        tray = std::make_unique<TrayIcon> (*this);
        button = true;
    }
}

StatusItem::~StatusItem() = default;

void StatusItem::setImage (const juce::Image& image)
{
    currentImage = image;
    if (tray != nullptr && image.isValid())
        tray->setIconImage (image, image);
}

void StatusItem::setToolTip (const juce::String& text)
{
    tip = text;
    if (tray != nullptr)
        tray->setIconTooltip (text);
}

void StatusItem::click()
{
    if (menu != nullptr)
        menu->popUp (nullptr);
}
} // namespace zv::appkit
