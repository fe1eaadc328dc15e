/*
 * Shows the capture state as a coloured tray icon and as a menu whose text is refreshed at the
 * moment it opens. Construction builds the menu first and then the status item, which is given a
 * pointer to that menu. After that, updateStatusIcon changes only the icon, while menuWillOpen
 * pulls a fresh status through getStatus and rewrites the item titles. When the tray watcher
 * reports a tray, the status item is thrown away and made again, and the menu carries over
 * unchanged.
 */
#include "capture/app/StatusBarController.h"
#include "capture/app/Version.h"

#include "platform/appkit/SymbolImage.h"
#include "platform/appkit/SystemColours.h"

namespace zv::captureapp
{
namespace
{
constexpr int kIconPixels = 36;   // 18 points at twice the density
const juce::String notConnected (juce::CharPointer_UTF8 ("\xe2\xac\xa4  Not connected"));
const juce::String connected (juce::CharPointer_UTF8 ("\xe2\xac\xa4  Connected"));
} // namespace

// For lost 1 and invalid 2 this gives "1 block lost, 2 invalid blocks skipped"; for lost 0 and
// invalid 1 the text is still empty at the second step, so the comma is left out.
std::string lostBlocksText (uint64_t lost, uint64_t invalid)
{
    std::string text;
    if (lost != 0)
        text = std::to_string (lost) + (lost == 1 ? " block lost" : " blocks lost");
    if (invalid != 0)
        text += (text.empty() ? "" : ", ") + std::to_string (invalid) + (invalid == 1 ? " invalid block skipped" : " invalid blocks skipped");
    return text;
}

// shownState starts as the idle state, so that currentIconState has something to return even if no
// icon is ever drawn.
StatusBarController::StatusBarController() : version (ZELVORIN_CAPTURE_VERSION), shownState (iconStateFor (false, false))
{
    onQuit = [] {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    };
    buildMenu();
    createStatusItem();
    trayWatcher.onChange = [this] (bool present) {
        if (! present)
            return;   // the icon stays with its menu until a new tray takes it
        // A tray that came up (or a new one after the last went away): the item is placed in
        // it anew, whatever the old one had docked into.
        statusItem.reset();
        // The old item is gone by now, so the early return in createStatusItem cannot apply. The
        // assignment there alone would build the new item while the old one still existed.
        createStatusItem();
    };
}

StatusBarController::~StatusBarController() = default;

// A filled symbol and green mean registered; the arrow means a signal is present. Registration is
// tested first, so orange appears only for a signal without a client and grey only for neither.
StatusBarController::IconState StatusBarController::iconStateFor (bool registered, bool signalPresent)
{
    if (registered)
        return { signalPresent ? "arrowtriangle.right.square.fill" : "bolt.horizontal.circle.fill", appkit::colours::systemGreen };
    if (signalPresent)
        return { "arrowtriangle.right.square", appkit::colours::systemOrange };
    return { "bolt.horizontal.circle", appkit::colours::systemGray };
}

void StatusBarController::buildMenu()
{
    menu.clear();
    menu.onWillOpen = [this] { menuWillOpen(); };
    menu.addItem ("Zelvorin Connect           " + versionText()).enabled = false;
    menu.addSeparator();
    // The pointer is used long after further addItem calls, so menu must keep its items at fixed
    // addresses; a rebuild sets all three pointers again.
    connectionItem = &menu.addItem (notConnected);
    connectionItem->enabled = false;
    clientInfoItem = &menu.addItem ({});
    clientInfoItem->enabled = false;
    clientInfoItem->hidden = true;
    lossItem = &menu.addItem ({});
    lossItem->enabled = false;
    lossItem->hidden = true;
    menu.addSeparator();
    menu.addItem ("Show ZelvorinConnect Window", [this] { showCaptureWindow(); });
    menu.addSeparator();
    menu.addItem ("Quit ZelvorinConnect", [this] {
        if (onQuit)
            onQuit();
    }, "q");
}

void StatusBarController::createStatusItem()
{
    if (statusItem != nullptr && ! statusItem->hasButton() && ! trayWatcher.trayPresent())
        return;
    statusItem = std::make_unique<appkit::StatusItem> (true);
    statusItem->autosaveName = "com.zelvorin.capture.statusitem";
    statusItem->visible = true;
    if (! statusItem->hasButton())
        return;
    updateStatusIcon (false, false);
    statusItem->setToolTip ("Zelvorin Capture");
    statusItem->setMenu (&menu);
}

bool StatusBarController::hasButton() const noexcept { return statusItem != nullptr && statusItem->hasButton(); }

void StatusBarController::updateStatusIcon (bool registered, bool signalPresent)
{
    const auto state = iconStateFor (registered, signalPresent);
    const auto symbol = appkit::symbolImage (state.symbol, kIconPixels);
    // Without a usable symbol the previous icon and shownState are both left as they were.
    if (! symbol.isValid())
        return;
    shownState = state;
    if (statusItem != nullptr)
        statusItem->setImage (appkit::tintedImage (symbol, state.colour));
}

void StatusBarController::menuWillOpen()
{
    const StatusBarStatus status = getStatus ? getStatus() : StatusBarStatus {};
    if (connectionItem == nullptr || clientInfoItem == nullptr)
        return;
    if (lossItem != nullptr)
    {
        const auto missing = lostBlocksText (status.lostBlocks, status.invalidBlocks);
        lossItem->title = juce::String (juce::CharPointer_UTF8 ("\xe2\x9a\xa0  Audio not measured: ")) + juce::String::fromUTF8 (missing.c_str());
        lossItem->hidden = missing.empty();
    }
    if (status.registered)
    {
        connectionItem->title = connected;
        clientInfoItem->title = "    " + juce::String::fromUTF8 (status.clientIP.c_str()) + ":" + juce::String (status.clientPort);
        clientInfoItem->hidden = false;
    }
    else
    {
        connectionItem->title = notConnected;
        clientInfoItem->hidden = true;
    }
}

void StatusBarController::showCaptureWindow()
{
    if (auto* w = window.getComponent())
    {
        w->setVisible (true);
        w->toFront (true);
    }
}
} // namespace zv::captureapp
