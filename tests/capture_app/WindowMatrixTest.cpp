// The channel matrix window: one row per meter channel of the engine's format, its pickers
// following the configuration block's map; "Apply" and "Reset" write the block as the virtual
// device reads it, each with one generation step; a format change rebuilds the window.
#include "WindowTestSupport.h"

namespace zv::windowtest
{
namespace
{
std::vector<juce::String> shownItems (captureapp::AppDelegate& app)
{
    std::vector<juce::String> titles;
    for (auto& picker : app.matrixPickers)
        titles.push_back (picker->getText());
    return titles;
}
} // namespace

TEST (WindowMatrix, RowsFollowTheMapAndApplyAndResetWriteTheBlock)
{
    WindowApp w;
    auto& app = w.app();

    press (w.control<juce::TextButton> ("channelMatrixButton"));
    ASSERT_NE (app.matrixWindow, nullptr);
    EXPECT_TRUE (app.matrixWindow->isVisible());
    EXPECT_EQ (app.matrixWindow->getName(), "Channel Matrix");
    auto* content = app.matrixWindow->getContentComponent();
    ASSERT_NE (content, nullptr);
    EXPECT_EQ (content->getHeight(), 26 * 12 + 90);
    EXPECT_EQ (content->getWidth(), 260);
    ASSERT_EQ (app.matrixPickers.size(), 12u);
    EXPECT_EQ (w.control<juce::Label> ("matrixHeading").getText(), "FORMAT 7.1.4 Atmos (12ch)");
    const char* labels[] = { "L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr" };
    for (int i = 0; i < 12; ++i)
    {
        SCOPED_TRACE (i);
        auto& row = w.control<juce::Label> ("matrixRowLabel" + juce::String (i));
        EXPECT_EQ (row.getText(), labels[i]);
        const int y = 26 * (12 - i) + 19;   // from the bottom of the content
        EXPECT_EQ (row.getBounds(), juce::Rectangle<int> (30, content->getHeight() - y - 22, 60, 22));
        auto& picker = *app.matrixPickers[static_cast<size_t> (i)];
        EXPECT_EQ (picker.getBounds(), juce::Rectangle<int> (115, content->getHeight() - y - 22, 120, 22));
        ASSERT_EQ (picker.numberOfItems(), 33);
        EXPECT_EQ (picker.titleOfItem (0), "Silence");
        EXPECT_EQ (static_cast<int> (picker.representedObjectOfItem (0)), -1);
        EXPECT_EQ (picker.titleOfItem (32), "Src 32");
        EXPECT_EQ (picker.getText(), "Src " + juce::String (i + 1)) << "the identity map of a new block";
    }
    // A second press only brings the window forward.
    auto* first = app.matrixWindow.get();
    press (w.control<juce::TextButton> ("channelMatrixButton"));
    EXPECT_EQ (app.matrixWindow.get(), first);

    // 7.1.4 -> 7.1.2: the window is built anew with ten rows; the map is left alone.
    choose (w.control<appkit::PopUpButton> ("formatPicker"), 3);
    ASSERT_NE (app.matrixWindow, nullptr);
    EXPECT_NE (app.matrixWindow.get(), first);
    EXPECT_TRUE (app.matrixWindow->isVisible());
    EXPECT_FALSE (first->isVisible());
    ASSERT_EQ (app.matrixPickers.size(), 10u);
    EXPECT_EQ (w.control<juce::Label> ("matrixHeading").getText(), "FORMAT 7.1.2 (10ch)");
    auto driver = w.readAsDriver();
    EXPECT_EQ (driver.meterChannels, 10u);
    EXPECT_EQ (driver.channelMap[8], 8);

    // "Reset": the format's default map, one generation step.
    w.logLines.clear();
    uint32_t generation = driver.generation;
    press (w.control<juce::TextButton> ("matrixReset"));
    driver = w.readAsDriver();
    EXPECT_EQ (driver.generation, generation + 1);
    const int expected[] = { 0, 1, 2, 3, 4, 5, 6, 7, 10, 11 };
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (driver.channelMap[static_cast<size_t> (i)], expected[i]) << i;
    EXPECT_EQ (driver.meterChannels, 10u);
    EXPECT_EQ (shownItems (app), (std::vector<juce::String> { "Src 1", "Src 2", "Src 3", "Src 4", "Src 5", "Src 6", "Src 7", "Src 8", "Src 11", "Src 12" }));
    ASSERT_EQ (w.logLines.size(), 1u);
    EXPECT_EQ (w.logLines[0], "Channel matrix reset (7.1.2 (10ch))");

    // An entry of 40 shows as "Silence" and "Apply" writes -1 for it; choices elsewhere are taken.
    std::vector<int> map (w.config().channelMap.begin(), w.config().channelMap.end());
    map[3] = 40;
    w.config().setChannelMap (map, 10);
    app.closeChannelMatrix();
    EXPECT_EQ (app.matrixWindow, nullptr);
    press (w.control<juce::TextButton> ("channelMatrixButton"));
    ASSERT_EQ (app.matrixPickers.size(), 10u);
    EXPECT_EQ (app.matrixPickers[3]->getText(), "Silence");
    choose (*app.matrixPickers[0], 2);   // Src 2
    choose (*app.matrixPickers[1], 1);   // Src 1
    EXPECT_EQ (w.readAsDriver().channelMap[0], 0) << "a choice takes effect only on Apply";
    generation = w.readAsDriver().generation;
    w.logLines.clear();
    press (w.control<juce::TextButton> ("matrixApply"));
    driver = w.readAsDriver();
    EXPECT_EQ (driver.generation, generation + 1);
    EXPECT_EQ (driver.channelMap[0], 1);
    EXPECT_EQ (driver.channelMap[1], 0);
    EXPECT_EQ (driver.channelMap[3], -1);
    EXPECT_EQ (driver.channelMap[8], 10);
    EXPECT_EQ (driver.channelMap[12], 12) << "entries from N on keep their values";
    EXPECT_EQ (w.logLines, (std::vector<std::string> { "Channel matrix applied (10 strips)" }));

    // A picture of the matrix window's content (a build artefact).
    {
        auto* matrixContent = app.matrixWindow->getContentComponent();
        const auto image = matrixContent->createComponentSnapshot (matrixContent->getLocalBounds());
        auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("channel-matrix.png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        EXPECT_TRUE (out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out));
    }

    // The close button: the window goes, the next press builds a new one.
    app.matrixWindow->closeButtonPressed();
    EXPECT_EQ (app.matrixWindow, nullptr);

    // Applied and reset maps reach the automatic state.
    ASSERT_TRUE (pumpUntil ([&] {
        const auto s = w.automaticState();
        return s && s->channelMap.size() == 32 && s->channelMap[0] == 1;
    }));
    EXPECT_EQ (w.automaticState()->channelMap[3], -1);
    EXPECT_EQ (w.automaticState()->meterChannelCount, 10);
}
} // namespace zv::windowtest
