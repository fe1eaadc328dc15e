// The dashboard as the X server shows it: in a window on the private display, grabbed from the
// server, kept as PNG artefacts under the build folder (artefacts/dashboard), and checked where
// colours, positions and texts are fixed. Texts are compared with the same text drawn on its
// plain background at the place the layout gives it; colours with the composite of the listed
// ARGB values over what lies below.
#include "tests/dashboard/DashboardHarness.h"

#include "plugin/ZelvorinAudioProcessor.h"
#include "plugin_ui/LoudnessDashboardComponent.h"
#include "tests/plugin/ProcessorSession.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace zv::dashtest;

const juce::Colour background (0xff333e44);
const juce::Colour header (0xff293239);
const juce::Colour panel (0xff1a2228);
const juce::Colour ebuCardFill = composite (background, juce::Colour (0x332060c0));
const juce::Colour dialogueCardFill = composite (background, juce::Colour (0x2d208040));

juce::Colour whiteAt (int alpha) { return juce::Colour (0xffffffffu).withAlpha (static_cast<juce::uint8> (alpha)); }

juce::String utf8 (const char* s) { return juce::String::fromUTF8 (s); }

#define EXPECT_PIXEL(image, x, y, expected, tolerance)                                                       \
    EXPECT_LE (channelDistance ((image).getPixelAt (x, y), (expected)), tolerance)                             \
        << "at " << (x) << ", " << (y) << ": " << (image).getPixelAt (x, y).toDisplayString (false) << " for " \
        << (expected).toDisplayString (false)

/** A text of the dashboard where the layout puts it: the region (inside the text's area, clear
    of everything else drawn there) matches the text drawn alone on its background. */
void expectText (const juce::Image& shot, juce::Colour under, const juce::String& text, const juce::Font& font,
                 juce::Colour colour, juce::Rectangle<float> area, juce::Justification justification,
                 juce::Rectangle<int> region)
{
    const auto reference = textOnBackground (shot.getWidth(), shot.getHeight(), under, text, font, colour, area, justification);
    EXPECT_LE (regionDistance (shot, reference, region), 2) << "text \"" << text << "\"";
    // The region holds the text, not only its background.
    EXPECT_GT (pixelsOtherThan (reference, region, under, 40), 0) << "text \"" << text << "\"";
}

/** The plot of the graph at the editor's size (Part of the layout: graph area 8, 367, 584, 239). */
struct PlotGeometry
{
    int px = 52, py = 372, pw = 534, ph = 212;
    double lo, hi;

    PlotGeometry (double target, int halfSpan) : lo (target - halfSpan), hi (target + halfSpan) {}

    double y (double level) const { return py + ph * (hi - level) / (hi - lo); }
};

/** A dashed zone edge at y: dash pixels (px + 0..5 of every 10) stand out from the gaps. */
bool dashedEdgeAt (const juce::Image& shot, double y, int px)
{
    auto brightness = [] (juce::Colour c) { return c.getRed() + c.getGreen() + c.getBlue(); };
    for (const int row : { static_cast<int> (std::floor (y - 0.5)), static_cast<int> (std::floor (y + 0.5)) })
        if (brightness (shot.getPixelAt (px + 12, row)) > brightness (shot.getPixelAt (px + 18, row)) + 6)
            return true;
    return false;
}

/** The scale's three labels for a target and range. */
void expectScaleLabels (const juce::Image& shot, int target, int halfSpan)
{
    const PlotGeometry plot (target, halfSpan);
    struct Label
    {
        int level;
        float fontHeight;
        int alpha;
    };
    for (const Label l : { Label { target + halfSpan, 10.0f, 0x8c }, Label { target - halfSpan, 10.0f, 0x8c },
                           Label { target, 9.5f, 0x99 } })
    {
        const int y = static_cast<int> (std::nearbyint (plot.y (l.level)));
        expectText (shot, panel, juce::String (l.level), juce::Font (l.fontHeight), whiteAt (l.alpha),
                    juce::Rectangle<float> (8.0f, static_cast<float> (y - 6), 40.0f, 12.0f), juce::Justification::centredRight,
                    { 26, y - 3, 22, 7 });
    }
}

//==============================================================================
TEST (DashboardScreens, GraphHiddenHeaderCardsAndCaptions)
{
    ZelvorinAudioProcessor processor;
    DashboardOnScreen screen (processor);
    screen.dash->refreshFromProcessor();
    pump (150);
    const auto shot = grabWindow (*screen.window);
    ASSERT_TRUE (shot.isValid());
    saveArtefact (shot, "dashboard-graph-hidden");

    EXPECT_PIXEL (shot, 2, 38, background, 0);
    EXPECT_PIXEL (shot, 100, 16, header, 0);
    EXPECT_PIXEL (shot, 450, 16, header, 0);
    EXPECT_PIXEL (shot, 100, 32, juce::Colour (0xff334455), 0);
    EXPECT_PIXEL (shot, 30, 110, ebuCardFill, 2);
    EXPECT_PIXEL (shot, 330, 110, dialogueCardFill, 2);
    // The integrated boxes (y 289, 96 high) over the cards.
    EXPECT_PIXEL (shot, 40, 300, composite (ebuCardFill, juce::Colour (0x1a4488ee)), 2);
    EXPECT_PIXEL (shot, 330, 300, composite (dialogueCardFill, juce::Colour (0x1a44cc88)), 2);
    // The cards end at y 602, on the background.
    EXPECT_PIXEL (shot, 150, 606, background, 0);

    expectText (shot, header, "Halvexon", juce::Font (20.0f), juce::Colours::white, { 0.0f, 0.0f, 600.0f, 33.0f },
                juce::Justification::centred, { 150, 2, 300, 29 });
    expectText (shot, ebuCardFill, "EBU R128", juce::Font (15.0f, juce::Font::bold), juce::Colour (0xffadd4ff),
                { 8.0f, 45.0f, 288.0f, 30.0f }, juce::Justification::centred, { 20, 48, 260, 25 });
    expectText (shot, dialogueCardFill, "ATSC A/85", juce::Font (15.0f, juce::Font::bold), juce::Colour (0xffaaffcc),
                { 304.0f, 45.0f, 288.0f, 30.0f }, juce::Justification::centred, { 316, 48, 260, 25 });
    // Row captions: row 1 at 75 + (175 - 72) / 2, the split third row at 425 + (177 - 72) / 2.
    expectText (shot, ebuCardFill, "Momentary", juce::Font (13.0f), juce::Colour (0xb2add4ff), { 8.0f, 126.0f, 288.0f, 18.0f },
                juce::Justification::centredBottom, { 20, 126, 260, 18 });
    expectText (shot, ebuCardFill, "LRA", juce::Font (13.0f), juce::Colour (0xb2add4ff), { 8.0f, 477.0f, 288.0f, 18.0f },
                juce::Justification::centredBottom, { 20, 477, 260, 18 });
    expectText (shot, dialogueCardFill, "True Peak", juce::Font (13.0f), juce::Colour (0xb2aaffcc), { 304.0f, 477.0f, 154.0f, 18.0f },
                juce::Justification::centredBottom, { 310, 477, 142, 18 });
    expectText (shot, dialogueCardFill, "Dialog %", juce::Font (13.0f), juce::Colour (0xb2aaffcc), { 458.0f, 477.0f, 134.0f, 18.0f },
                juce::Justification::centredBottom, { 464, 477, 120, 18 });
    // The values before any measurement.
    EXPECT_EQ (screen.dash->ebuIntegratedLabel.getText(), "--");
    EXPECT_EQ (screen.dash->dialogPercentLabel.getText(), "0.0%");
    EXPECT_FALSE (screen.dash->ebuInZoneMark.isVisible());
}

TEST (DashboardScreens, GraphShownEmptyScaleFooterAndLegend)
{
    ZelvorinAudioProcessor processor;
    processor.histogramVisible = true;
    DashboardOnScreen screen (processor);
    screen.dash->refreshFromProcessor();
    pump (150);
    const auto shot = grabWindow (*screen.window);
    ASSERT_TRUE (shot.isValid());
    saveArtefact (shot, "dashboard-graph-shown-empty");

    const PlotGeometry plot (-24.0, 10);
    EXPECT_PIXEL (shot, 100, 400, panel, 0);
    const auto band = composite (panel, whiteAt (0x0a));
    EXPECT_PIXEL (shot, 100, 470, band, 1);
    EXPECT_PIXEL (shot, 100, 478, composite (band, whiteAt (0x59)), 2); // the target line
    EXPECT_TRUE (dashedEdgeAt (shot, plot.y (-22.0), plot.px));
    EXPECT_TRUE (dashedEdgeAt (shot, plot.y (-26.0), plot.px));
    EXPECT_FALSE (dashedEdgeAt (shot, plot.y (-21.0), plot.px));

    // The scale for the default target (ATSC A/85, -24) and range ±10: -14, -34 and -24.
    expectScaleLabels (shot, -24, 10);

    // Footer, right-aligned in the plot's top row (clear of the tick line at 6:00).
    expectText (shot, panel, utf8 ("Time: 8 min   Range: ±10 LU"), juce::Font (9.5f), whiteAt (0x66),
                { 52.0f, 373.0f, 532.0f, 11.0f }, juce::Justification::centredRight, { 460, 373, 124, 11 });

    // Time axis 0:00 .. 8:00, a tick every two minutes (x = 52 + 534 t / 480).
    expectText (shot, panel, "2:00", juce::Font (10.0f), whiteAt (0x8c), { 164.0f, 586.0f, 44.0f, 20.0f },
                juce::Justification::centred, { 166, 588, 40, 16 });
    expectText (shot, panel, "4:00", juce::Font (10.0f), whiteAt (0x8c), { 297.0f, 586.0f, 44.0f, 20.0f },
                juce::Justification::centred, { 299, 588, 40, 16 });

    // Legend, in the plot's top row opposite the footer (clear of the curves' fill, which covers
    // the bottom): the EBU swatch and the dialogue line, with their names.
    EXPECT_PIXEL (shot, 64, 378, composite (panel, juce::Colour (0x4c4488ee)), 2);
    EXPECT_PIXEL (shot, 160, 377, juce::Colour (0xff44ff99), 0);
    expectText (shot, panel, "EBU R128", juce::Font (9.5f), whiteAt (0x8c), { 78.0f, 371.0f, 60.0f, 14.0f },
                juce::Justification::centredLeft, { 78, 373, 60, 11 });
    expectText (shot, panel, "ATSC A/85", juce::Font (9.5f), whiteAt (0x8c), { 174.0f, 371.0f, 66.0f, 14.0f },
                juce::Justification::centredLeft, { 188, 373, 52, 11 }); // clear of the tick line at 2:00

    // The hint that there is nothing yet, in the middle of the plot.
    EXPECT_GT (pixelsOtherThan (shot, { 200, 460, 100, 14 }, band, 30), 20);
}

TEST (DashboardScreens, TheClientsTargetAndZoneMoveTheScale)
{
    ZelvorinAudioProcessor processor;
    processor.histogramVisible = true;
    DashboardOnScreen screen (processor);
    processor.handleControlMessage (R"({"type":"histo_target","index":3})");
    processor.handleControlMessage (R"({"type":"histo_zone","zone":3})");
    pump (150);
    const auto shot = grabWindow (*screen.window);
    ASSERT_TRUE (shot.isValid());
    saveArtefact (shot, "dashboard-remote-target-zone");

    expectScaleLabels (shot, -18, 10);
    const PlotGeometry plot (-18.0, 10);
    EXPECT_TRUE (dashedEdgeAt (shot, plot.y (-15.0), plot.px));
    EXPECT_TRUE (dashedEdgeAt (shot, plot.y (-21.0), plot.px));
    EXPECT_FALSE (dashedEdgeAt (shot, plot.y (-16.0), plot.px));
    EXPECT_EQ (screen.dash->targetCombo.getText(), "EBU R128 Music -18");
}

//==============================================================================
/** The first pixel from the top of a plot column that is (nearly) the EBU line colour. */
int ebuLineRow (const juce::Image& shot, int x, int top, int bottom)
{
    for (int y = top; y <= bottom; ++y)
        if (channelDistance (shot.getPixelAt (x, y), juce::Colour (0xff4488ee)) <= 40)
            return y;
    return -1;
}

TEST (DashboardScreens, AProgrammeWithALevelChangeOnTheTimeline)
{
    // A minute of a 1 kHz tone at -30 dBFS peak, then a minute at -18, on both channels of a
    // prepared processor: the programme reads about -30 LUFS, then about -18.
    zv::test::Session session;
    session.prepare();
    auto& processor = *session.processor;
    session.play (60.0, zv::test::tone (1000.0, -30.0, session.rate));
    session.play (60.0, zv::test::tone (1000.0, -18.0, session.rate));

    processor.histogramVisible = true;
    processor.histoWindowMode = 3; // Auto: the whole programme
    DashboardOnScreen screen (processor);
    screen.dash->refreshFromProcessor();
    pump (150);
    const auto shot = grabWindow (*screen.window);
    ASSERT_TRUE (shot.isValid());
    saveArtefact (shot, "dashboard-programme-level-change");

    // The window the history asks for: [first - pad, end + pad], pad = max(5 % of it, 5 s).
    const auto extent = processor.ebuHistory.extent();
    ASSERT_TRUE (extent.hasRecords);
    double end = extent.lastTime + 1.0;
    if (extent.bucketCount > 0)
        end = std::max (end, extent.bucketSecond + 1.0);
    const double pad = std::max (0.05 * (end - extent.firstTime), 5.0);
    const double tStart = std::max (extent.firstTime - pad, 0.0), tEnd = end + pad;
    EXPECT_NEAR (end, 120.0, 2.0);

    const PlotGeometry plot (-24.0, 10);
    auto columnAt = [&] (double t) { return static_cast<int> (std::lround (plot.px + plot.pw * (t - tStart) / (tEnd - tStart))); };
    for (const auto& [t, level] : { std::pair { 30.0, -30.0 }, std::pair { 50.0, -30.0 }, std::pair { 90.0, -18.0 }, std::pair { 110.0, -18.0 } })
    {
        const int row = ebuLineRow (shot, columnAt (t), plot.py, plot.py + plot.ph);
        EXPECT_NEAR (row, plot.y (level), 3.0) << "at " << t << " s";
    }

    // The host position (the end of the programme) as the cursor.
    EXPECT_NEAR (screen.dash->cursorSeconds, 120.0, 0.1);
    EXPECT_GT (shot.getPixelAt (columnAt (screen.dash->cursorSeconds), 420).getBrightness(), 0.6f);

    // The legend stands clear of the filled curve: its name reads on the plot's bare panel.
    expectText (shot, panel, "EBU R128", juce::Font (9.5f), whiteAt (0x8c), { 78.0f, 371.0f, 60.0f, 14.0f },
                juce::Justification::centredLeft, { 78, 373, 60, 11 });

    // The readouts came from the processor; true peak in the unit the editor gives it.
    EXPECT_NE (screen.dash->ebuIntegratedLabel.getText(), "--");
    EXPECT_TRUE (screen.dash->ebuIntegratedLabel.getText().endsWith (" LUFS"));
    EXPECT_TRUE (screen.dash->truePeakLabel.getText().endsWith (" dBTP")) << screen.dash->truePeakLabel.getText();
}

TEST (DashboardScreens, AHoleInTheHistoryBreaksTheLineAndItsFill)
{
    // -20 LUFS from 0 to 59 s and from 70 to 119 s, nothing in between; drawn unsmoothed with
    // its fill in the "Auto" window [0, 126] (pad 6 s).
    ZelvorinAudioProcessor processor;
    for (int t = 0; t < 120; ++t)
        if (t < 60 || t >= 70)
        {
            processor.ebuHistory.appendToBucket (t + 0.5, -20.0);
            processor.ebuHistory.flush();
        }
    processor.histogramVisible = true;
    processor.histoWindowMode = 3;
    processor.ebuHistoMode = 0;
    DashboardOnScreen screen (processor);
    pump (150);
    const auto shot = grabWindow (*screen.window);
    ASSERT_TRUE (shot.isValid());
    saveArtefact (shot, "dashboard-history-with-a-hole");

    const PlotGeometry plot (-24.0, 10);
    auto columnAt = [&] (double t) { return static_cast<int> (std::lround (plot.px + plot.pw * t / 126.0)); };
    const int belowLine = static_cast<int> (std::lround (plot.y (-20.0))) + 10;
    const auto fill = composite (panel, juce::Colour (0x4c4488ee));
    EXPECT_PIXEL (shot, columnAt (40.0), belowLine, fill, 2);
    EXPECT_PIXEL (shot, columnAt (100.0), belowLine, fill, 2);
    EXPECT_PIXEL (shot, columnAt (65.0), belowLine, panel, 0);
    EXPECT_EQ (ebuLineRow (shot, columnAt (65.0), plot.py, plot.py + plot.ph), -1);
    EXPECT_NEAR (ebuLineRow (shot, columnAt (40.0), plot.py, plot.py + plot.ph), plot.y (-20.0), 2.0);
}

//==============================================================================
// The graph button's chart, which no installed font has (it showed as an empty box), is drawn
// over the button's usual background: its axes at the left and bottom, its line rising to the
// top right, and nothing along the top or down the right side, where a missing glyph's box
// would be. Compared with the same button without a chart, only the chart differs.
TEST (ChartButton, DrawsTheChartAsAPathOnItsBackground)
{
    zv::ui::ChartButton chart;
    juce::TextButton plain;
    juce::Image images[2];
    int i = 0;
    for (juce::TextButton* button : { static_cast<juce::TextButton*> (&chart), &plain })
    {
        button->setSize (40, 40);
        button->setColour (juce::TextButton::textColourOffId, juce::Colours::white);
        button->setColour (juce::TextButton::buttonColourId, juce::Colours::black);
        images[i] = juce::Image (juce::Image::ARGB, 40, 40, true);
        juce::Graphics g (images[i++]);
        button->paintEntireComponent (g, true);
    }
    auto inked = [&] (int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += std::abs (images[0].getPixelAt (x, y).getBrightness() - images[1].getPixelAt (x, y).getBrightness()) > 0.5f ? 1 : 0;
        return n;
    };
    // The chart's square: 0.64 of 40 = 25.6, centred (7.2 .. 32.8).
    EXPECT_GT (inked (8, 12, 11, 29), 30) << "vertical axis";
    EXPECT_GT (inked (11, 29, 31, 32), 30) << "horizontal axis";
    EXPECT_GT (inked (26, 10, 32, 16), 6) << "the line's rising end";
    EXPECT_EQ (inked (12, 3, 37, 9), 0) << "no top edge";
    EXPECT_EQ (inked (33, 3, 37, 28), 0) << "no right edge";
}

TEST (IconButtonLook, DrawsTheGlyphAloneInItsOffColour)
{
    zv::ui::IconButtonLAF look;
    juce::TextButton button (utf8 ("↔"));
    button.setLookAndFeel (&look);
    button.setSize (20, 20);
    button.setColour (juce::TextButton::textColourOffId, whiteAt (0x8c));
    button.setColour (juce::TextButton::buttonColourId, juce::Colours::red); // never drawn

    auto render = [&] {
        juce::Image image (juce::Image::ARGB, 20, 20, true);
        juce::Graphics g (image);
        button.paintEntireComponent (g, true);
        return image;
    };
    auto same = [] (const juce::Image& a, const juce::Image& b) {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    };

    const auto normal = render();
    // The glyph at 0.82 of the button's height (16.4 for 20), centred, nothing else.
    juce::Image reference (juce::Image::ARGB, 20, 20, true);
    {
        juce::Graphics g (reference);
        g.setColour (whiteAt (0x8c));
        g.setFont (juce::Font (16.4f));
        g.drawText (utf8 ("↔"), juce::Rectangle<float> (0.0f, 0.0f, 20.0f, 20.0f), juce::Justification::centred, false);
    }
    EXPECT_TRUE (same (normal, reference));

    button.setState (juce::Button::buttonOver);
    EXPECT_TRUE (same (render(), normal));
    button.setState (juce::Button::buttonDown);
    EXPECT_TRUE (same (render(), normal));
    button.setState (juce::Button::buttonNormal);

    // The "on" colour and toggling change nothing; the "off" colour recolours the glyph.
    button.setColour (juce::TextButton::textColourOnId, juce::Colours::green);
    button.setToggleState (true, juce::dontSendNotification);
    EXPECT_TRUE (same (render(), normal));
    button.setColour (juce::TextButton::textColourOffId, juce::Colours::orange);
    EXPECT_FALSE (same (render(), normal));
    button.setLookAndFeel (nullptr);
}
} // namespace
