/*
 * Turns the menu model into what each use needs: a juce::PopupMenu to show, an image of the open
 * menu, a list of titles, or a direct run of one action. All of them leave hidden items out. popUp
 * and renderOpenMenu call onWillOpen before they read the items, so that changes made there show
 * up; performItem and visibleTitles take the items as they stand.
 */
#include "platform/appkit/Menu.h"

namespace zv::appkit
{
MenuItem& Menu::addItem (const juce::String& title, std::function<void()> action, const juce::String& key)
{
    MenuItem item;
    item.title = title;
    item.action = std::move (action);
    item.keyEquivalent = key;
    items.push_back (std::move (item));
    return items.back();
}

void Menu::addSeparator()
{
    MenuItem item;
    item.separator = true;
    item.enabled = false;
    items.push_back (std::move (item));
}

namespace
{
juce::String shortcutText (const juce::String& key)
{
    // Only the first character counts, upper-cased for the key press. Without this return, an item
    // with no key would get a shortcut text built from character 0.
    if (key.isEmpty())
        return {};
    return juce::KeyPress (static_cast<int> (key.toUpperCase()[0]), juce::ModifierKeys::commandModifier, 0).getTextDescriptionWithIcons();
}
} // namespace

juce::PopupMenu Menu::toPopupMenu() const
{
    juce::PopupMenu popup;
    for (const auto& item : items)
    {
        if (item.hidden)
            continue;
        if (item.separator)
        {
            popup.addSeparator();
            continue;
        }
        juce::PopupMenu::Item entry (item.title);
        entry.setEnabled (item.enabled);
        entry.shortcutKeyDescription = shortcutText (item.keyEquivalent);
        if (item.action)
            entry.setAction (item.action);
        popup.addItem (std::move (entry));
    }
    return popup;
}

void Menu::popUp (juce::Component* target)
{
    if (onWillOpen)
        onWillOpen();
    auto options = juce::PopupMenu::Options();
    if (target != nullptr)
        options = options.withTargetComponent (target);
    // The popup holds copies of the titles and actions, so later changes to items don't reach a
    // menu that is already open.
    toPopupMenu().showMenuAsync (options);
}

bool Menu::performItem (const juce::String& title)
{
    // Titles need not be unique: the first match that can run wins, and one without an action is
    // passed over.
    for (auto& item : items)
        if (! item.hidden && ! item.separator && item.enabled && item.title == title && item.action)
        {
            auto action = item.action;   // the action may change the menu
            action();
            return true;
        }
    return false;
}

juce::StringArray Menu::visibleTitles() const
{
    juce::StringArray titles;
    for (const auto& item : items)
        if (! item.hidden)
            titles.add (item.separator ? juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x94")) : item.title);
    return titles;
}

juce::Image Menu::renderOpenMenu (float scale)
{
    if (onWillOpen)
        onWillOpen();
    auto& lf = juce::LookAndFeel::getDefaultLookAndFeel();
    constexpr int standardHeight = 22;
    int width = 160;
    int height = 4;
    struct Row
    {
        const MenuItem* item;
        int top, height;
    };
    std::vector<Row> rows;
    for (const auto& item : items)
    {
        if (item.hidden)
            continue;
        int w = 0, h = 0;
        // The shortcut is joined to the title only for measuring, so that the width leaves room
        // for both; drawing passes them separately.
        const auto text = item.separator ? juce::String() : item.title + (item.keyEquivalent.isEmpty() ? "" : "      " + shortcutText (item.keyEquivalent));
        lf.getIdealPopupMenuItemSize (text, item.separator, standardHeight, w, h);
        width = juce::jmax (width, w + 20);
        rows.push_back ({ &item, height, h });
        height += h;
    }
    // Rows of 22 and 11 get the tops 4 and 26, and the height ends as 4 + 22 + 11 + 4 = 41, or 82
    // pixels at scale 2.
    height += 4;
    juce::Image image (juce::Image::ARGB, juce::roundToInt (static_cast<float> (width) * scale), juce::roundToInt (static_cast<float> (height) * scale), true);
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (scale));
    lf.drawPopupMenuBackground (g, width, height);
    for (const auto& row : rows)
    {
        const auto& item = *row.item;
        lf.drawPopupMenuItem (g, { 0, row.top, width, row.height }, item.separator, item.enabled, false, false, false, item.title,
                              shortcutText (item.keyEquivalent), nullptr, nullptr);
    }
    return image;
}
} // namespace zv::appkit
