#include "platform/appkit/StatusItem.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

namespace zv::appkit
{
namespace
{
bool lookForTray()
{
    const char* name = std::getenv ("DISPLAY");
    if (name == nullptr || *name == '\0')
        return false;
    Display* display = XOpenDisplay (name);
    if (display == nullptr)
        return false;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string (DefaultScreen (display));
    const Atom atom = XInternAtom (display, selection.c_str(), True);
    const bool owned = atom != None && XGetSelectionOwner (display, atom) != None;
    XCloseDisplay (display);
    return owned;
}
} // namespace

bool systemTrayAvailable()
{
    // A tray may come up after the application (a panel started later at login); looking is
    // a round trip to the display, so the answer is kept for two seconds.
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point checked {};
    static bool available = false;
    const std::lock_guard<std::mutex> lock (mutex);
    const auto now = std::chrono::steady_clock::now();
    if (checked == std::chrono::steady_clock::time_point {} || now - checked > std::chrono::seconds (2))
    {
        available = lookForTray();
        checked = now;
    }
    return available;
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
