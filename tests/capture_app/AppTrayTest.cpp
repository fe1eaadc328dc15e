// The status item and the desktop's system tray: with a tray the item has its button, icon, tool
// tip and menu; a tray that comes up after the application gets the item as soon as it announces
// itself, and a tray that goes away and comes back gets it again. A tray is stood in for by a
// window of this test (FakeTray) on the program's private display.
#include "WindowTestSupport.h"

#include "capture/app/StatusBarController.h"
#include "platform/appkit/StatusItem.h"
#include "platform/appkit/SystemColours.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <memory>

namespace
{
using zv::windowtest::FakeTray;
using zv::windowtest::pumpUntil;

TEST (AppTray, WithATrayTheStatusItemHasItsButtonIconTipAndMenu)
{
    FakeTray tray;
    ASSERT_TRUE (tray.ok());
    ASSERT_TRUE (zv::appkit::systemTrayAvailable());

    zv::captureapp::StatusBarController bar;
    ASSERT_TRUE (bar.hasButton());
    auto& item = *bar.statusItem;
    EXPECT_EQ (item.autosaveName, "com.zelvorin.capture.statusitem");
    EXPECT_EQ (item.toolTip(), "Zelvorin Capture");
    EXPECT_EQ (item.attachedMenu(), &bar.menu);
    EXPECT_STREQ (bar.currentIconState().symbol, "bolt.horizontal.circle");
    ASSERT_TRUE (item.image().isValid());
    bar.updateStatusIcon (true, true);
    EXPECT_STREQ (bar.currentIconState().symbol, "arrowtriangle.right.square.fill");
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

TEST (AppTray, ATrayThatComesUpLaterGetsTheStatusItemAndSoDoesTheNextOne)
{
    ASSERT_FALSE (zv::appkit::systemTrayAvailable()) << "the private display starts without a tray";
    zv::captureapp::StatusBarController bar;
    EXPECT_FALSE (bar.hasButton());
    // Asked again (as the display refresh does) while there is no tray, it stays without one.
    bar.createStatusItem();
    EXPECT_FALSE (bar.hasButton());

    auto tray = std::make_unique<FakeTray>();
    ASSERT_TRUE (tray->ok());
    ASSERT_TRUE (pumpUntil ([&] { return bar.hasButton(); }, 60000)) << "the tray's announcement was not taken";
    EXPECT_EQ (bar.statusItem->attachedMenu(), &bar.menu);
    EXPECT_EQ (bar.statusItem->toolTip(), "Zelvorin Capture");
    // Marked, so that an item placed anew is told from it (a new item may well be made at the
    // address the old one had).
    bar.statusItem->autosaveName = "the first item";

    // The tray goes away (its panel ends) and another comes up: the item is placed anew.
    tray.reset();
    ASSERT_TRUE (pumpUntil ([&] { return ! bar.trayWatcher.trayPresent(); }, 60000));
    tray = std::make_unique<FakeTray>();
    ASSERT_TRUE (pumpUntil ([&] { return bar.hasButton() && bar.statusItem->autosaveName != "the first item"; }, 60000));
    tray.reset();
    ASSERT_TRUE (pumpUntil ([&] { return ! bar.trayWatcher.trayPresent(); }, 60000));
}
} // namespace
