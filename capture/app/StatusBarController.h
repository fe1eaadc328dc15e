#pragma once

#include "platform/appkit/Menu.h"
#include "platform/appkit/StatusItem.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The capture application's status item: an icon that tells whether a display client is
// registered and whether audio arrives, and a menu with the version, the connection state, the
// client's address and the commands to show the capture window and to quit. Main thread only.
namespace zv::captureapp
{
struct StatusBarStatus
{
    bool registered = false;
    bool signalPresent = false;
    std::string clientIP;
    uint16_t clientPort = 0;
    uint64_t lostBlocks = 0;      // blocks the capture side could not read in time
    uint64_t invalidBlocks = 0;   // blocks skipped as invalid
};

/** "12 blocks lost", "3 invalid blocks skipped", both joined by ", ", or empty when none. */
std::string lostBlocksText (uint64_t lost, uint64_t invalid);

class StatusBarController
{
public:
    /** Window and status source none; builds the menu and places the status item. */
    StatusBarController();
    ~StatusBarController();

    StatusBarController (const StatusBarController&) = delete;
    StatusBarController& operator= (const StatusBarController&) = delete;

    juce::Component::SafePointer<juce::DocumentWindow> window;
    std::function<StatusBarStatus()> getStatus;
    std::unique_ptr<appkit::StatusItem> statusItem;
    appkit::Menu menu;
    appkit::MenuItem* connectionItem = nullptr;
    appkit::MenuItem* clientInfoItem = nullptr;
    appkit::MenuItem* lossItem = nullptr;   // shown while audio went unmeasured
    std::string version;

    void buildMenu();
    /** Creates the status item; with a button: grey idle icon, tool tip, menu attached. Asked
        again while the item has no button (the display refresh does), it creates nothing until
        the tray watcher has seen a tray come up: no display traffic while there is no tray. */
    void createStatusItem();
    /** The icon of the state (the button: the status item's, when it has one). */
    void updateStatusIcon (bool registered, bool signalPresent);
    /** Refreshes the connection and client lines; called each time the menu opens. */
    void menuWillOpen();
    /** Brings the capture window forward and activates the application. */
    void showCaptureWindow();

    /** True when the status item exists and has its button. */
    bool hasButton() const noexcept;

    /** Follows the desktop's tray: a tray that comes up gets the status item at once. */
    appkit::TrayWatcher trayWatcher;

    /** The symbol and colour of a state. */
    struct IconState
    {
        const char* symbol;
        juce::Colour colour;
    };
    static IconState iconStateFor (bool registered, bool signalPresent);

    /** The state last shown by updateStatusIcon. */
    IconState currentIconState() const noexcept { return shownState; }

    /** The application's quit (default: the JUCE application's systemRequestedQuit). */
    std::function<void()> onQuit;

private:
    IconState shownState;
};
} // namespace zv::captureapp
