#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

// A pop-up button whose items each carry a represented object (a juce::var: none, a text or a
// number), as the desktop toolkits' pop-up buttons do. Items are addressed by index 0..n-1 (the
// ComboBox item ID is index + 1). The menu tells its delegate when it opens and closes, so that a
// refresh can leave a picker alone while the user is choosing.
namespace zv::appkit
{
class PopUpButton : public juce::ComboBox
{
public:
    explicit PopUpButton (const juce::String& name = {}) : juce::ComboBox (name) {}

    void removeAllItems()
    {
        clear (juce::dontSendNotification);
        represented.clear();
    }

    /** Appends an item; returns its index. */
    int addItemWithTitle (const juce::String& title, const juce::var& representedObject = {})
    {
        represented.push_back (representedObject);
        const int index = static_cast<int> (represented.size()) - 1;
        addItem (title.isEmpty() ? juce::String (" ") : title, index + 1);
        return index;
    }

    int numberOfItems() const noexcept { return static_cast<int> (represented.size()); }

    /** The selected item's index, -1 without one. */
    int indexOfSelectedItem() const { return getSelectedId() - 1; }

    /** Selects an item without sending the action (-1 clears the selection). */
    void selectItemAtIndex (int index)
    {
        if (index < 0 || index >= numberOfItems())
            setSelectedId (0, juce::dontSendNotification);
        else
            setSelectedId (index + 1, juce::dontSendNotification);
    }

    juce::String titleOfItem (int index) const { return getItemText (index); }
    juce::String titleOfSelectedItem() const { return indexOfSelectedItem() >= 0 ? getItemText (indexOfSelectedItem()) : juce::String(); }

    juce::var representedObjectOfItem (int index) const
    {
        return index >= 0 && index < numberOfItems() ? represented[static_cast<size_t> (index)] : juce::var();
    }
    juce::var representedObjectOfSelectedItem() const { return representedObjectOfItem (indexOfSelectedItem()); }

    /** The first item whose represented object satisfies the test, or -1. */
    int indexOfItemMatching (const std::function<bool (const juce::var&)>& test) const
    {
        for (int i = 0; i < numberOfItems(); ++i)
            if (test (represented[static_cast<size_t> (i)]))
                return i;
        return -1;
    }

    /** The first item with the title, or -1. */
    int indexOfItemWithTitle (const juce::String& title) const
    {
        for (int i = 0; i < numberOfItems(); ++i)
            if (getItemText (i) == title)
                return i;
        return -1;
    }

    /** Called when the menu opens and when it closes (the chosen item, if any, is selected by then). */
    std::function<void (PopUpButton&)> onMenuWillOpen, onMenuDidClose;

    bool isMenuOpen() const noexcept { return menuOpen; }

    void showPopup() override
    {
        menuOpen = true;
        if (onMenuWillOpen)
            onMenuWillOpen (*this);
        juce::PopupMenu menu;
        for (int i = 0; i < numberOfItems(); ++i)
            menu.addItem (i + 1, getItemText (i), true, getSelectedId() == i + 1);
        juce::Component::SafePointer<PopUpButton> safe (this);
        menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this).withItemThatMustBeVisible (getSelectedId())
                                .withMinimumWidth (getWidth()).withStandardItemHeight (getHeight()),
                            [safe] (int result) {
                                if (safe == nullptr)
                                    return;
                                safe->menuOpen = false;
                                if (result != 0)
                                    safe->setSelectedId (result, juce::sendNotificationSync);
                                if (safe != nullptr && safe->onMenuDidClose)
                                    safe->onMenuDidClose (*safe);
                            });
    }

private:
    std::vector<juce::var> represented;
    bool menuOpen = false;
};
} // namespace zv::appkit
