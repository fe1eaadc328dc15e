/*
 * Shows an alert as a JUCE window on top of the others and blocks until it is answered. The result
 * is the pressed button's response number, counted up from kFirstButtonResponse in the order of
 * the buttons.
 */
#include "uninstaller/JuceAlerts.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zv::uninstaller
{
namespace
{
juce::MessageBoxIconType iconFor (AlertStyle style)
{
    switch (style)
    {
        case AlertStyle::informational: return juce::MessageBoxIconType::InfoIcon;
        case AlertStyle::warning:
        // Leaves the switch for the warning icon below, which a value outside the enumeration
        // would get too.
        case AlertStyle::critical: break;
    }
    return juce::MessageBoxIconType::WarningIcon;
}
} // namespace

int JuceAlertPresenter::showAlert (AlertStyle style, const std::string& title, const std::string& message,
                                   const std::vector<std::string>& buttons)
{
    juce::AlertWindow window (juce::String::fromUTF8 (title.c_str()), juce::String::fromUTF8 (message.c_str()),
                              iconFor (style));
    // The third button answers kFirstButtonResponse + 2; Return presses the first.
    for (size_t i = 0; i < buttons.size(); ++i)
        window.addButton (juce::String::fromUTF8 (buttons[i].c_str()), kFirstButtonResponse + int (i),
                          i == 0 ? juce::KeyPress (juce::KeyPress::returnKey) : juce::KeyPress());

    // Comes to the front like an ordinary application's alert, whatever else has the focus.
    juce::Process::makeForegroundProcess();
    window.setAlwaysOnTop (true);
    window.enterModalState (true);
    window.toFront (true);
    // The window is already modal here, so the callback can end it.
    if (onShown != nullptr)
        onShown (window);
    return window.runModalLoop();
}
} // namespace zv::uninstaller
