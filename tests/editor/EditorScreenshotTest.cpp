// The editor as the X server shows it, after prepare and a few refreshes: background and panel,
// the title, the status in orange, the readouts' dashes and the dimmed groups, compared with
// what a fresh label of the expected text paints. The pictures are kept next to the test
// program (build/tests/editor/*.png).
#include "tests/editor/EditorHarness.h"

#include <gtest/gtest.h>

using namespace zv::test;

namespace
{
// The default look's window background, and the loudness panel over it: black at 20 %.
const juce::Colour background (0xff323e44);
const juce::Colour panel (static_cast<juce::uint8> (0x32 * 0.8 + 0.5), static_cast<juce::uint8> (0x3e * 0.8 + 0.5),
                          static_cast<juce::uint8> (0x44 * 0.8 + 0.5));
const juce::Colour white (0xffffffff);
const juce::Colour orange (0xffffa500);

void expectColourNear (juce::Colour actual, juce::Colour expected, const char* where)
{
    EXPECT_NEAR (actual.getRed(), expected.getRed(), 1) << where;
    EXPECT_NEAR (actual.getGreen(), expected.getGreen(), 1) << where;
    EXPECT_NEAR (actual.getBlue(), expected.getBlue(), 1) << where;
}
} // namespace

TEST (EditorScreenshot, FreshWindowAfterPrepare)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    s.refresh (3);
    auto& e = s.editor();

    const auto picture = screenshot (e);
    ASSERT_TRUE (picture.isValid());
    savePng (picture, "editor-fresh.png");
    ASSERT_EQ (picture.getWidth(), 600);
    ASSERT_EQ (picture.getHeight(), 630);

    // Background above and below the panel, the panel from y 340 to 609.
    expectColourNear (picture.getPixelAt (3, 36), background, "form");
    expectColourNear (picture.getPixelAt (3, 339), background, "just above the panel");
    expectColourNear (picture.getPixelAt (3, 340), panel, "panel top");
    expectColourNear (picture.getPixelAt (597, 609), panel, "panel bottom");
    expectColourNear (picture.getPixelAt (3, 610), background, "below the panel");
    expectColourNear (picture.getPixelAt (597, 628), background, "bottom right");

    // The title: white text where the reference puts it, nothing else there.
    {
        juce::Image reference (juce::Image::RGB, 205, 35, true);
        juce::Graphics g (reference);
        g.fillAll (background);
        g.setColour (white);
        g.setFont (20.0f);
        g.drawText ("Halvexon", juce::Rectangle<int> (15, 0, 190, 35), juce::Justification::centredLeft, true);
        const auto title = picture.getClippedImage ({ 0, 0, 205, 35 }).createCopy();
        EXPECT_EQ (differingPixels (title, reference), 0) << "title";
        EXPECT_GT (pixelsNear (title, white, 8), 40) << "white strokes of the title";
    }

    // Status in orange.
    const auto status = areaOf (picture, e.connectionStatusLabel);
    EXPECT_EQ (differingPixels (status, referenceLabel (e, e.connectionStatusLabel, "Waiting for client...", orange, true)), 0);
    EXPECT_GT (pixelsNear (status, orange, 8), 20) << "orange strokes";

    // Readouts before any measurement, in the enabled loudness group.
    for (auto* label : { &e.truePeakReadout, &e.momentaryReadout, &e.integratedReadout, &e.rangeReadout, &e.dialogueIntegratedReadout,
                         &e.dialogueShortTermReadout, &e.speechPercentReadout })
        EXPECT_EQ (differingPixels (areaOf (picture, *label), referenceLabel (e, *label, label->getText(), white, true)), 0)
            << label->getText();
    EXPECT_EQ (e.integratedReadout.getText(), "I: --");
    EXPECT_EQ (e.truePeakReadout.getText(), "--");

    // Leq and timecode are off in a new instance: their captions and readouts are dimmed.
    struct Dimmed
    {
        juce::Label* label;
        const char* text;
        juce::Justification justification;
    };
    for (const auto& d : { Dimmed { &e.leqCaption, "Leq (dB):", juce::Justification::centredRight },
                           Dimmed { &e.leqReadout, "Leq(m):  --", juce::Justification::centredLeft },
                           Dimmed { &e.timecodeSourceCaption, "Timecode Source:", juce::Justification::centredRight } })
    {
        const auto area = areaOf (picture, *d.label);
        EXPECT_EQ (differingPixels (area, referenceLabel (e, *d.label, d.text, white, false, d.justification)), 0) << d.text;
        EXPECT_GT (differingPixels (area, referenceLabel (e, *d.label, d.text, white, true, d.justification)), 10)
            << d.text << " would look different enabled";
    }
    const auto enabledCaption = areaOf (picture, e.loudnessCaption);
    EXPECT_EQ (differingPixels (enabledCaption, referenceLabel (e, e.loudnessCaption, "Loudness (LUFS):", white, true,
                                                                juce::Justification::centredRight)),
               0);

    // The dashboard arrow is drawn (the face carries the glyph).
    const auto arrow = areaOf (picture, e.dashboardButton);
    EXPECT_EQ (differingPixels (arrow, referenceButton (e, e.dashboardButton, juce::String::fromUTF8 ("\xe2\x86\x92"))), 0);
    EXPECT_GT (differingPixels (arrow, referenceButton (e, e.dashboardButton, {})), 10) << "the arrow adds pixels to the button";
}

// The same window while a client is connected and a programme has been measured.
TEST (EditorScreenshot, ConnectedWindowWithReadings)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& p = s.processor();
    s.session.play (4.0, tone (1000.0, -23.0, 48000.0));
    p.setUDPDestination ("127.0.0.1", 9300);
    p.clientName = "Desk";
    s.refresh (2);
    auto& e = s.editor();

    const auto picture = screenshot (e);
    ASSERT_TRUE (picture.isValid());
    savePng (picture, "editor-connected.png");

    EXPECT_EQ (differingPixels (areaOf (picture, e.connectionStatusLabel),
                                referenceLabel (e, e.connectionStatusLabel, "Connected: Desk", juce::Colour (0xff008000), true)),
               0);
    EXPECT_EQ (differingPixels (areaOf (picture, e.integratedReadout), referenceLabel (e, e.integratedReadout, "I: -23.0 LUFS", white, true)),
               0);
    EXPECT_EQ (differingPixels (areaOf (picture, e.truePeakReadout), referenceLabel (e, e.truePeakReadout, "-23.0 dBTP", white, true)), 0);
}
