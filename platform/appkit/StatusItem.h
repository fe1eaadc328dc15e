#pragma once

#include "platform/appkit/Menu.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

// The status item in the desktop's notification area, on JUCE's tray icon where the desktop
// offers a tray. Without a tray the item exists without a button: it keeps its image, tool tip
// and menu so that the rest of the application (and its tests) work the same.
namespace zv::appkit
{
/** True when the display's desktop has a system tray now (an owner of the screen's tray
    selection): asked of the display each time, nothing kept between calls. */
bool systemTrayAvailable();

/** Follows the screen's system tray without asking the display again and again: a tray that
    comes up announces itself to every client with a MANAGER message on the root window, and
    one that goes away takes its selection window with it. Both arrive as events on a display
    connection of the watcher's own, read on the message thread when they come (JUCE's event
    loop watches its socket), so nothing is polled. Message thread only. */
class TrayWatcher
{
public:
    TrayWatcher();
    ~TrayWatcher();

    TrayWatcher (const TrayWatcher&) = delete;
    TrayWatcher& operator= (const TrayWatcher&) = delete;

    /** Whether a tray is there, as the events so far tell (those already received are read
        first). False without a display. */
    bool trayPresent();

    /** Called on the message thread when a tray comes up (true), goes away (false) or is
        replaced by another (true), once for each change. */
    std::function<void (bool present)> onChange;

private:
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    struct Connection;
    std::unique_ptr<Connection> connection;
    /** Reads the events received; a change is told to onChange at once with `notify`, else
        from the message queue. */
    void readEvents (bool notify);
};

class StatusItem
{
public:
    /** A variable-length item; with `withButton` false (or no tray) it has no button. */
    explicit StatusItem (bool withButton);
    ~StatusItem();

    StatusItem (const StatusItem&) = delete;
    StatusItem& operator= (const StatusItem&) = delete;

    bool hasButton() const noexcept { return button; }

    juce::String autosaveName;
    bool visible = false;

    void setImage (const juce::Image& image);
    const juce::Image& image() const noexcept { return currentImage; }
    void setToolTip (const juce::String& text);
    const juce::String& toolTip() const noexcept { return tip; }
    void setMenu (Menu* newMenu) { menu = newMenu; }
    Menu* attachedMenu() const noexcept { return menu; }

    /** What a click does: opens the attached menu. */
    void click();

private:
    class TrayIcon;
    bool button = false;
    std::unique_ptr<TrayIcon> tray;
    juce::Image currentImage;
    juce::String tip;
    Menu* menu = nullptr;
};
} // namespace zv::appkit
