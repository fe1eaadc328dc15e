// The uninstaller's alerts as JUCE windows, on a private virtual display without a window
// manager: the title, the text and the buttons in order; the first button answers 1000, the next
// 1001, and closing the alert any other way answers neither.
#include "tests/uninstaller/UninstallerTestSupport.h"
#include "uninstaller/JuceAlerts.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <vector>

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

// The confirmation as the user sees it, drawn on the virtual display and kept beside the test
// program (uninstaller-confirmation.png): every line of its text stands between the title and
// the buttons, none cut by them.
TEST (AlertWindow, TheConfirmationShowsItsWholeTextAboveTheButtons)
{
    ASSERT_TRUE (zv::test::displayAvailable()) << zv::test::displayProblem();

    static juce::Image shot;
    static juce::Rectangle<int> buttonArea;
    shot = {};
    buttonArea = {};
    JuceAlertPresenter alerts;
    alerts.onShown = [] (juce::AlertWindow& window) {
        for (auto* child : window.getChildren())
            if (dynamic_cast<juce::Button*> (child) != nullptr)
                buttonArea = buttonArea.isEmpty() ? child->getBounds() : buttonArea.getUnion (child->getBounds());
        shot = window.createComponentSnapshot (window.getLocalBounds(), true, 1.0f);
        answer = "";
        answerAlert (window);
    };
    alerts.showAlert (AlertStyle::warning, "Uninstall Halvexon?", kConfirmationText, { "Uninstall", "Cancel" });
    ASSERT_TRUE (shot.isValid());
    ASSERT_FALSE (buttonArea.isEmpty());
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("uninstaller-confirmation.png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (shot, out));
    }

    // Rows holding text: pixels far from the alert's background in brightness (its colour near the top
    // edge, inside the border), right of the icon column at the left.
    const auto background = shot.getPixelAt (shot.getWidth() / 2, 4);
    auto inkIn = [&] (int y, int fromX, int toX) {
        for (int x = fromX; x < toX; ++x)
        {
            const auto p = shot.getPixelAt (x, y);
            if (std::abs (p.getBrightness() - background.getBrightness()) > 0.35f)
                return true;
        }
        return false;
    };
    const int textLeft = shot.getWidth() / 5;
    std::vector<juce::Range<int>> lines;
    for (int y = 0; y < buttonArea.getY(); ++y)
        if (inkIn (y, textLeft, shot.getWidth() - 4))
        {
            if (! lines.empty() && lines.back().getEnd() == y)
                lines.back().setEnd (y + 1);
            else
                lines.push_back ({ y, y + 1 });
        }
    // The title and at least five lines of text (three paragraphs, the first wrapped at least
    // three times at this width), the last ending clear of the buttons.
    ASSERT_GE (lines.size(), 6u) << "text lines above the buttons";
    EXPECT_LT (lines.back().getEnd(), buttonArea.getY() - 2);
}
