// The capture window as launch leaves it: hidden where a tray shows the status item, open where
// there is none; every control at its place with its text and initial value, the engine and the
// configuration block in the window's format; the window shown, closed and shown again keeps its
// controls' state, and without a tray its close button minimises it rather than hide it.
#include "WindowTestSupport.h"

namespace zv::windowtest
{
namespace
{
// The table's texts with characters outside ASCII go through here, because juce::String's plain
// const char* constructor takes ASCII only; the escapes have to be read as UTF-8 to compare equal
// to what the controls hold.
juce::String u (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// Reads a control's text through whichever base class it has, so that one table can cover labels,
// buttons, fields and pickers. The first cast that succeeds decides.
juce::String textOf (juce::Component& c)
{
    if (auto* label = dynamic_cast<juce::Label*> (&c))
        return label->getText();
    // The base class juce::Button covers both TextButton and ToggleButton, so push buttons and
    // check boxes need no cases of their own.
    if (auto* button = dynamic_cast<juce::Button*> (&c))
        return button->getButtonText();
    if (auto* editor = dynamic_cast<juce::TextEditor*> (&c))
        return editor->getText();
    if (auto* picker = dynamic_cast<juce::ComboBox*> (&c))
        return picker->getText();
    // Any other component, such as the slider, has no text here. A table entry that gives such a
    // control a text therefore fails its comparison instead of passing unnoticed.
    return {};
}

} // namespace

TEST (WindowLayout, LaunchBuildsTheHiddenWindowWithEveryControlInPlace)
{
    // The tray has to exist before WindowApp is built, because launch decides whether the window
    // stays hidden. Declared first, it is also destroyed last, so it outlives the application.
    FakeTray tray;
    ASSERT_TRUE (tray.ok());
    WindowApp w;
    auto& app = w.app();
    // An assertion rather than an expectation, since the lines below dereference the window.
    ASSERT_NE (app.window, nullptr);
    EXPECT_FALSE (app.window->isVisible()) << "built hidden";
    EXPECT_EQ (app.window->getName(), "Halvexon Connect");
    EXPECT_TRUE (app.window->isAlwaysOnTop()) << "floating level";
    EXPECT_FALSE (app.window->isResizable());
    ASSERT_NE (app.window->getContentComponent(), nullptr);
    // Only the size is compared: withZeroOrigin drops the content's position inside the window,
    // which depends on the title bar and border.
    EXPECT_EQ (app.window->getContentComponent()->getBounds().withZeroOrigin(), juce::Rectangle<int> (0, 0, 530, 770));

    struct Expected
    {
        // The component ID that findWindowControl looks up; it also names the entry in a failure
        // message.
        const char* id;
        // Empty means that the text is not compared, except for a text editor, where empty is
        // itself the expected value.
        juce::String text;
        // JUCE counts y from the top, so partFrame has to flip it. For heroLabel in the 770 high
        // content: 770 - 740 - 18 = 12 from the top.
        juce::Rectangle<int> frame;   // the Parts' frame, from the bottom left
    };
    // The signal cells stand 32 apart, so cell 15 starts at 11 + 480 = 491 and ends at 519, inside
    // the headings' right edge of 520. Label 15 reads "Rtr" at launch although the chosen format
    // has 12 channels; WindowReadoutsTest expects the labels from 12 on to be empty once the
    // display has been refreshed, so this entry holds for the launch state only.
    const Expected table[] = {
        { "heroLabel", "Halvexon Connect", { 10, 740, 320, 18 } },
        { "statusLabel", {}, { 10, 712, 320, 18 } },   // the engine's status line by now
        { "playingLabel", u ("\xe2\x96\xb6 \xe2\x80\x94"), { 340, 712, 170, 18 } },
        { "headingOutput", "Output Device & Format", { 10, 684, 510, 18 } },
        { "deviceCaption", "Device:", { 10, 652, 50, 18 } },
        { "outputDevicePicker", {}, { 64, 650, 270, 24 } },
        { "refreshOutputDevicesButton", u ("\xe2\x86\xba"), { 338, 650, 35, 24 } },
        { "userPresetsButton", "User Presets", { 378, 650, 142, 24 } },
        { "formatCaption", "Format:", { 10, 622, 52, 18 } },
        { "formatPicker", "7.1.4 Atmos (12ch)", { 64, 620, 270, 24 } },
        { "channelMatrixButton", "Channel Matrix", { 378, 620, 142, 24 } },
        { "srStatusLabel", {}, { 10, 596, 510, 18 } },
        { "headingSignal", "Signal Monitor", { 10, 574, 510, 18 } },
        { "signalCell0", {}, { 11, 534, 28, 28 } },
        { "signalCell15", {}, { 11 + 32 * 15, 534, 28, 28 } },
        { "signalCellLabel0", "L", { 11, 519, 28, 14 } },
        { "signalCellLabel3", "LFE", { 11 + 32 * 3, 519, 28, 14 } },
        { "signalCellLabel15", "Rtr", { 11 + 32 * 15, 519, 28, 14 } },
        { "headingConnection", "Manual Connection", { 10, 490, 510, 18 } },
        { "ipCaption", "IP:", { 10, 462, 20, 18 } },
        { "ipField", "127.0.0.1", { 34, 460, 125, 22 } },
        { "portCaption", "Port:", { 166, 462, 36, 18 } },
        { "portField", "6000", { 199, 460, 65, 22 } },
        { "nameCaption", "Name:", { 270, 462, 45, 18 } },
        { "nameField", "", { 320, 460, 64, 22 } },   // 6 points short of the button
        { "connectBtn", "Manual Connect", { 390, 456, 130, 28 } },
        { "nicCaption", "NIC:", { 10, 428, 32, 18 } },
        { "nicPicker", "Auto (best NIC)", { 44, 426, 300, 22 } },
        { "refreshNICButton", u ("\xe2\x86\xba"), { 348, 426, 35, 22 } },
        { "headingMTC", "MIDI Timecode (MTC)", { 10, 396, 510, 18 } },
        { "mtcDeviceCaption", "Device:", { 10, 366, 50, 18 } },
        { "mtcDevicePicker", u ("\xe2\x80\x94 None \xe2\x80\x94"), { 64, 364, 260, 24 } },
        { "refreshMTCButton", u ("\xe2\x86\xba"), { 328, 364, 35, 24 } },
        { "mtcEnableBtn", "Send MTC to meter", { 10, 334, 180, 22 } },
        { "mtcTCLabel", "TC: --:--:--:--  (no device)", { 198, 334, 322, 18 } },
        { "headingRate", "Update Rate", { 10, 306, 510, 18 } },
        { "rateMinCaption", "10 Hz", { 10, 276, 38, 18 } },
        { "updateRateSlider", {}, { 52, 274, 336, 22 } },
        { "rateMaxCaption", "60 Hz", { 392, 276, 50, 18 } },
        { "updateRateLabel", "30 Hz", { 444, 276, 76, 18 } },
        { "rmsCaption", "RMS Window:", { 10, 248, 88, 18 } },
        { "rmsPicker", "100 ms", { 100, 244, 120, 22 } },
        { "headingLoudness", "Loudness (EBU R128 / Dialogue / Leq)", { 10, 214, 510, 18 } },
        { "loudEnableBtn", "EBU R128", { 50, 182, 140, 22 } },
        { "diEnableBtn", "ATSC A85", { 220, 182, 110, 22 } },
        { "leqEnableBtn", "Leq Mode", { 375, 182, 110, 22 } },
        { "gateCaption", "Gate:", { 10, 158, 40, 18 } },
        { "gatingPicker", "G10 (BS.1770-4)", { 50, 154, 140, 22 } },
        { "leqModePicker", "Leq(a)", { 375, 154, 110, 22 } },
        { "loudnessHeading", "Loudness", { 55, 118, 170, 18 } },
        { "dialogueHeading", "Dial Anchor", { 220, 118, 170, 18 } },
        { "leqHeading", "Leq", { 375, 118, 170, 18 } },
        { "loudMLabel", u ("M:  \xe2\x80\x94"), { 55, 96, 170, 18 } },
        { "loudDMLabel", u ("DX M: \xe2\x80\x94"), { 220, 96, 170, 18 } },
        { "leqALabel", u ("Leq M: \xe2\x80\x94"), { 375, 96, 170, 18 } },
        { "loudILabel", u ("I:  \xe2\x80\x94"), { 55, 78, 170, 18 } },
        { "loudDILabel", u ("DX I: \xe2\x80\x94"), { 220, 78, 170, 18 } },
        { "leqCLabel", u ("Leq I: \xe2\x80\x94"), { 375, 78, 170, 18 } },
        { "loudLRALabel", u ("LRA: \xe2\x80\x94"), { 55, 60, 170, 18 } },
        { "loudDPLabel", u ("DX%: \xe2\x80\x94"), { 220, 60, 170, 18 } },
        { "loudTPLabel", u ("TP: \xe2\x80\x94"), { 375, 60, 170, 18 } },
        { "resetLoudnessButton", "Reset Loudness", { 195, 22, 130, 22 } },
        { "versionLabel", "Version " ZELVORIN_CAPTURE_VERSION, { 400, 9, 120, 18 } },
    };
    for (const auto& e : table)
    {
        SCOPED_TRACE (e.id);
        auto* c = app.findWindowControl (e.id);
        // A missing control ends the whole test here, because the next line dereferences it. A
        // wrong frame or text is only recorded, and the loop goes on to the other entries.
        ASSERT_NE (c, nullptr);
        EXPECT_EQ (c->getBounds(), partFrame (e.frame.getX(), e.frame.getY(), e.frame.getWidth(), e.frame.getHeight()));
        // Entries without a text, such as statusLabel, are checked for their frame alone. The cast
        // keeps nameField in: its expected "" is a real value, and a field that starts with text
        // must fail.
        if (e.text.isNotEmpty() || dynamic_cast<juce::TextEditor*> (c) != nullptr)
        {
            EXPECT_EQ (textOf (*c), e.text);
        }
    }

    // Initial values and lists.
    EXPECT_TRUE (w.control<juce::ToggleButton> ("loudEnableBtn").getToggleState());
    EXPECT_TRUE (w.control<juce::ToggleButton> ("diEnableBtn").getToggleState());
    EXPECT_FALSE (w.control<juce::ToggleButton> ("leqEnableBtn").getToggleState());
    EXPECT_FALSE (w.control<juce::ToggleButton> ("mtcEnableBtn").getToggleState());
    auto& slider = w.control<juce::Slider> ("updateRateSlider");
    EXPECT_EQ (slider.getMinimum(), 10.0);
    EXPECT_EQ (slider.getMaximum(), 60.0);
    EXPECT_EQ (slider.getValue(), 30.0);
    EXPECT_EQ (slider.getInterval(), 0.0) << "any value, not only tick values";

    auto& formats = w.control<appkit::PopUpButton> ("formatPicker");
    // The loop below indexes seven items, so a shorter list has to stop the test first.
    ASSERT_EQ (formats.numberOfItems(), 7);
    const char* names[] = { "Stereo (2ch)", "5.1 (6ch)", "7.1 (8ch)", "7.1.2 (10ch)", "7.1.4 Atmos (12ch)", "9.1.4 Atmos (14ch)", "9.1.6 Atmos (16ch)" };
    // Each item carries its format's channel count, not its index: item 4, "7.1.4 Atmos (12ch)",
    // carries 12, the number expected below in the configuration block and the automatic state.
    const int raws[] = { 2, 6, 8, 10, 12, 14, 16 };
    for (int i = 0; i < 7; ++i)
    {
        EXPECT_EQ (formats.titleOfItem (i), names[i]);
        EXPECT_EQ (static_cast<int> (formats.representedObjectOfItem (i)), raws[i]);
    }
    auto& rms = w.control<appkit::PopUpButton> ("rmsPicker");
    ASSERT_EQ (rms.numberOfItems(), 3);
    // The items carry the window length in milliseconds, so 130.0 belongs to the item shown as
    // "130 ms".
    EXPECT_EQ (static_cast<double> (rms.representedObjectOfItem (0)), 70.0);
    EXPECT_EQ (static_cast<double> (rms.representedObjectOfItem (2)), 130.0);
    auto& nic = w.control<appkit::PopUpButton> ("nicPicker");
    EXPECT_EQ (nic.titleOfItem (0), "Auto (best NIC)");
    EXPECT_EQ (nic.representedObjectOfItem (0).toString(), "");
    EXPECT_EQ (w.control<appkit::PopUpButton> ("gatingPicker").numberOfItems(), 3);
    EXPECT_EQ (w.control<appkit::PopUpButton> ("leqModePicker").titleOfItem (2), "Leq(m)");

    // The format picker's format is applied: engine, configuration block, log, automatic state.
    EXPECT_EQ (w.engine().currentMeterFormat(), capture::MeterFormat::atmos7_1_4);
    const auto driver = w.readAsDriver();
    // The block's values mean something only if the block could be mapped, so this comes before
    // they are compared.
    ASSERT_TRUE (driver.mapped);
    EXPECT_EQ (driver.storedCount, 12);
    EXPECT_EQ (driver.meterChannels, 12u);
    // Calling front() on an empty vector is undefined, hence the assertion before it.
    ASSERT_FALSE (w.logLines.empty());
    EXPECT_EQ (w.logLines.front(), "Format \xe2\x86\x92 7.1.4 Atmos (12ch)");
    // The state is written some time after launch, so the message loop has to run until it
    // appears. Without the assertion the next lines would dereference an empty optional.
    ASSERT_TRUE (pumpUntil ([&] { return w.automaticState().has_value(); }, 3000)) << "the first start writes the automatic state";
    EXPECT_EQ (w.automaticState()->meterFormat, 12);
    EXPECT_EQ (w.automaticState()->updateRateHz, 30.0);
}

TEST (WindowLayout, WithoutATrayTheWindowOpensAtLaunchAndItsCloseButtonMinimisesIt)
{
    WindowApp w;
    auto& app = w.app();
    // The precondition of this test: no FakeTray is created, and if a status item were shown all
    // the same, the checks below would test the other case.
    ASSERT_FALSE (app.statusBar->hasButton());
    EXPECT_TRUE (app.window->isVisible()) << "nothing else would show the application";
    // Minimised, which the window manager carries out (the private display has none): what
    // the application decides is that the window is not hidden.
    app.window->closeButtonPressed();
    EXPECT_TRUE (app.window->isVisible()) << "a hidden window could not be found again";
    app.showMainWindow();
    EXPECT_TRUE (app.window->isVisible());
}

TEST (WindowLayout, ShownClosedAndShownAgainKeepsEveryControl)
{
    FakeTray tray;
    ASSERT_TRUE (tray.ok());
    WindowApp w;
    auto& app = w.app();
    app.showMainWindow();
    EXPECT_TRUE (app.window->isVisible());
    // Both values differ from the launch values, 100 ms here and 6000 for the port, so a window
    // built anew on reopening would be noticed below.
    choose (w.control<appkit::PopUpButton> ("rmsPicker"), 2);
    w.control<juce::TextEditor> ("portField").setText ("7100");
    app.window->closeButtonPressed();
    EXPECT_FALSE (app.window->isVisible()) << "hidden, not destroyed";
    EXPECT_FALSE (app.applicationShouldHandleReopen (false)) << "a reopen shows the window and returns false";
    EXPECT_TRUE (app.window->isVisible());
    EXPECT_EQ (w.control<appkit::PopUpButton> ("rmsPicker").getText(), "130 ms");
    EXPECT_EQ (w.control<juce::TextEditor> ("portField").getText(), "7100");

    // A pinned address that no interface has shows as "Auto (best NIC)" after a rebuild; the
    // engine keeps it until the user picks an item.
    w.engine().setPinnedNIC ("10.200.0.7");
    // The press rebuilds the picker's list, and only then is the pinned address looked for among
    // its items.
    press (w.control<juce::TextButton> ("refreshNICButton"));
    auto& nic = w.control<appkit::PopUpButton> ("nicPicker");
    EXPECT_EQ (nic.indexOfSelectedItem(), 0);
    EXPECT_EQ (nic.getText(), "Auto (best NIC)");
    // Falling back to item 0 must change the display only. If the rebuild reported its selection
    // as a user's choice, the pinned address would be lost here.
    EXPECT_EQ (w.engine().pinnedNIC, "10.200.0.7");
}
} // namespace zv::windowtest

namespace zv::windowtest
{
TEST (WindowLayout, ControlLogLinesAreStampedAndCutToTheNewest199)
{
    WindowApp w;
    auto& app = w.app();
    // The window has no log view of its own; with one, lines are stamped, kept and cut.
    app.controlLogView = std::make_unique<juce::TextEditor>();
    app.controlLogView->setMultiLine (true);
    app.controlLogView->setSize (400, 200);
    // 219 is the largest count that is still kept whole; the cut comes with the next line.
    for (int i = 1; i <= 219; ++i)
        app.appendControlLog ("line " + std::to_string (i));
    // Without trimEnd the final line break would yield an extra empty entry, and the count would
    // be 220.
    auto lines = juce::StringArray::fromLines (app.controlLogView->getText().trimEnd());
    ASSERT_EQ (lines.size(), 219);
    EXPECT_TRUE (lines[0].startsWith ("[")) << lines[0];
    EXPECT_TRUE (lines[0].endsWith ("] line 1")) << lines[0];
    EXPECT_TRUE (app.controlLogView->getText().endsWith ("\n"));

    app.appendControlLog ("line 220");
    const auto text = app.controlLogView->getText();
    EXPECT_TRUE (text.endsWith ("] line 220\n")) << "the newest line last, with its line break";
    lines = juce::StringArray::fromLines (text.trimEnd());
    ASSERT_EQ (lines.size(), 199);
    EXPECT_TRUE (lines[0].endsWith ("] line 22")) << lines[0];
}
} // namespace zv::windowtest

namespace zv::windowtest
{
// The window as drawn: every section's rule ends at the same x (the headings' right edge, 520),
// and the name field and the connect button stand apart, window background between them.
TEST (WindowLayout, SectionRulesEndTogetherAndTheConnectButtonStandsClearOfTheNameField)
{
    WindowApp w;
    auto* content = w.app().window->getContentComponent();
    ASSERT_NE (content, nullptr);
    // At scale 1 a pixel of the picture has the same coordinates as the content, so control bounds
    // can be used on it directly.
    const auto shot = content->createComponentSnapshot (content->getLocalBounds(), true, 1.0f);
    // This point lies left of and above every frame in the layout table, which start at x = 10 and
    // 12 from the top, so it shows bare background.
    const auto background = shot.getPixelAt (5, 5);
    // The absolute difference works for dark ink on light and light on dark; the threshold lets
    // faint edge pixels and small shades pass as background.
    auto inked = [&] (int x, int y) { return std::abs (shot.getPixelAt (x, y).getBrightness() - background.getBrightness()) > 0.25f; };

    for (const char* id : { "headingOutput", "headingSignal", "headingConnection", "headingMTC", "headingRate", "headingLoudness" })
    {
        SCOPED_TRACE (id);
        const auto bounds = w.app().findWindowControl (id)->getBounds();
        // -1 stands for no ink found; a heading that draws nothing keeps it and fails both
        // comparisons.
        int left = -1, right = -1;
        // The scan covers the picture's full width, not just the heading's bounds, so a rule
        // running past its frame is caught. It also means that nothing else may be drawn in a
        // heading's rows.
        for (int y = bounds.getY(); y < bounds.getBottom(); ++y)
            for (int x = 0; x < shot.getWidth(); ++x)
                if (inked (x, y))
                {
                    left = left < 0 ? x : std::min (left, x);
                    right = std::max (right, x);
                }
        EXPECT_EQ (left, 12);
        // The frame starts at 10 and is 510 wide, so its right edge is 520 and the last pixel
        // column inside it is 519.
        EXPECT_EQ (right, 519);
    }

    const auto field = w.app().findWindowControl ("nameField")->getBounds();
    const auto button = w.app().findWindowControl ("connectBtn")->getBounds();
    // By the layout table the field ends at 320 + 64 = 384 and the button starts at 390, which
    // leaves 6.
    EXPECT_GE (button.getX() - field.getRight(), 4);
    // getRight() is the first column outside the field, so column 385 is tested, within the gap,
    // over the field's full height.
    for (int y = field.getY(); y < field.getBottom(); ++y)
        EXPECT_FALSE (inked (field.getRight() + 1, y)) << "row " << y;
}
} // namespace zv::windowtest
