#pragma once

#include "platform/appkit/Menu.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The status item in the desktop's notification area, on JUCE's tray icon where the desktop
// offers a tray. Without a tray the item exists without a button: it keeps its image, tool tip
// and menu so that the rest of the application (and its tests) work the same.
namespace zv::appkit
{
/** True when the display's desktop has a system tray (an owner of the tray selection). */
bool systemTrayAvailable();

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
