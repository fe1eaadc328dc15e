#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <deque>
#include <functional>
#include <string>

// A menu as a model: items with a title, an enabled and a hidden flag, an action and a key
// equivalent, and separators. It turns into a juce::PopupMenu to show, and into a component
// that draws it as the desktop draws an open menu (snapshots, a window without a tray).
namespace zv::appkit
{
struct MenuItem
{
    juce::String title;
    bool separator = false;
    bool enabled = true;
    bool hidden = false;
    juce::String keyEquivalent;   // lower-case letter, shown with the command modifier
    std::function<void()> action;
};

class Menu
{
public:
    /** Items stay at their addresses (a deque), so a caller may keep a pointer to one. */
    std::deque<MenuItem> items;
    /** Called before the menu is shown, each time. */
    std::function<void()> onWillOpen;

    MenuItem& addItem (const juce::String& title, std::function<void()> action = {}, const juce::String& key = {});
    void addSeparator();
    void clear() { items.clear(); }

    /** The visible items (hidden ones left out), as a popup menu whose items run the actions. */
    juce::PopupMenu toPopupMenu() const;

    /** Runs onWillOpen, then shows the menu at the mouse (or attached to a component). */
    void popUp (juce::Component* target = nullptr);

    /** Runs the action of the visible, enabled item with this title; false when there is none. */
    bool performItem (const juce::String& title);

    /** The visible items' titles, "—" for a separator (tests, logs). */
    juce::StringArray visibleTitles() const;

    /** Onwill-open, then the open menu drawn into an image at the scale (snapshots). */
    juce::Image renderOpenMenu (float scale = 1.0f);
};
} // namespace zv::appkit
