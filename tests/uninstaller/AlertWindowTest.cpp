// The uninstaller's alerts as JUCE windows, on a private virtual display without a window
// manager: the title, the text and the buttons in order; the first button answers 1000, the next
// 1001, and closing the alert any other way answers neither.
#include "tests/uninstaller/UninstallerTestSupport.h"
#include "uninstaller/JuceAlerts.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

using namespace zv::uninstaller;

namespace
{
// What the alert showed, and how the test answers it.
struct Seen
{
    juce::String title;
    juce::StringArray buttons;
    bool visible = false, modal = false;
};
Seen seen;
juce::String answer;  // a button to click, or "" for the escape key

void answerAlert (juce::AlertWindow& window)
{
    seen.title = window.getName();
    seen.visible = window.isVisible();
    seen.modal = window.isCurrentlyModal();
    for (auto* child : window.getChildren())
        if (auto* button = dynamic_cast<juce::Button*> (child))
            seen.buttons.add (button->getButtonText());

    juce::Component::SafePointer<juce::AlertWindow> alert (&window);
    juce::MessageManager::callAsync ([alert] {
        if (alert == nullptr)
            return;
        if (answer.isEmpty())
            static_cast<juce::Component*> (alert.getComponent())->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
        else
            alert->triggerButtonClick (answer);
    });
}
} // namespace

TEST (AlertWindow, ButtonsAnswerFromOneThousandInOrderAndEscapeAnswersNeither)
{
    ASSERT_TRUE (zv::test::displayAvailable()) << zv::test::displayProblem();

    JuceAlertPresenter alerts;
    alerts.onShown = answerAlert;
    struct Case
    {
        const char* answer;
        int expected;
    };
    for (const auto& c : { Case { "Uninstall", kFirstButtonResponse }, Case { "Cancel", kFirstButtonResponse + 1 },
                           Case { "", 0 } })
    {
        SCOPED_TRACE (c.answer);
        seen = {};
        answer = c.answer;
        EXPECT_EQ (alerts.showAlert (AlertStyle::warning, "Uninstall Halvexon?", "This will remove ...",
                                     { "Uninstall", "Cancel" }),
                   c.expected);
        EXPECT_EQ (seen.title, "Uninstall Halvexon?");
        EXPECT_EQ (seen.buttons, juce::StringArray ({ "Uninstall", "Cancel" }));
        EXPECT_TRUE (seen.visible);
        EXPECT_TRUE (seen.modal);
    }
}
