// The dashboard as a component: its layout, the settings it reads from the processor, what
// each control does, the changes the client makes through the processor, the custom target
// editor and the dashboard's life beside the processor.
#include "tests/dashboard/DashboardHarness.h"

#include "plugin/ZelvorinAudioProcessor.h"
#include "plugin_ui/LoudnessDashboardComponent.h"
#include "platform/net/UdpSocket.h"
#include "shared/MeterProtocol.h"
#include "tests/plugin/ProcessorSession.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace zv::dashtest;
using Strings = std::vector<std::string>;

// The plain juce::String constructor expects ASCII, so captions with a ± sign have to be decoded
// as UTF-8 before they are compared.
juce::String utf8 (const char* s) { return juce::String::fromUTF8 (s); }

// The controls that come and go with the graph. graphToggleButton is not among them, since the
// tests click it while the graph is hidden.
std::vector<juce::Component*> graphControls (LoudnessDashboardComponent& d)
{
    return { &d.targetCombo, &d.zoneButton, &d.editCustomButton, &d.ebuDrawButton, &d.ebuHistoButton,
             &d.atscDrawButton, &d.atscHistoButton, &d.momentaryButton, &d.windowButton, &d.rangeButton };
}

//==============================================================================
TEST (DashboardLayout, AtTheEditorSize)
{
    // The expected numbers form one sum: 30 + 175 + 175 + 177 = 557. The 527 below the title band
    // does not divide by three, and the two pixels left over are expected in the third row.
    const DashboardLayout hidden (600, 630, false);
    EXPECT_EQ (hidden.A, 577);
    EXPECT_EQ (hidden.C, 577);
    EXPECT_EQ (hidden.R, 557);
    EXPECT_EQ (hidden.T, 30);
    EXPECT_EQ (hidden.Q, 527);
    EXPECT_EQ (hidden.m, 54);
    EXPECT_EQ (hidden.t1, 175);
    EXPECT_EQ (hidden.t2, 175);
    EXPECT_EQ (hidden.t3, 177);
    EXPECT_EQ (hidden.leftW, 288);
    EXPECT_EQ (hidden.rightW, 288);
    EXPECT_EQ (hidden.half + 8, 304);

    const DashboardLayout shown (600, 630, true);
    EXPECT_EQ (shown.G, 335);
    EXPECT_EQ (shown.C, 335);
    EXPECT_EQ (shown.R, 315);
    EXPECT_EQ (shown.footerY, 611);
    // The width is 600 less 8 on either side. The bottom edge is 367 + 239 = 606, which leaves 5
    // pixels above the footer at 611.
    EXPECT_EQ (shown.graphArea(), juce::Rectangle<int> (8, 367, 584, 239));
}

TEST (DashboardLayout, ChildrenAndFontsFollowTheGraphState)
{
    ZelvorinAudioProcessor processor;
    LoudnessDashboardComponent dash (processor);
    // setSize() calls resized() before it returns, so the children's bounds can be read straight
    // away, with no window and no message loop.
    dash.setSize (600, 630);

    // Graph hidden: rows of 175, 175, 177 below a 30-pixel title band; value boxes m = 54.
    EXPECT_EQ (dash.ebuMomentaryLabel.getBounds(), juce::Rectangle<int> (14, 75 + 20 + (175 - 54 - 18) / 2, 276, 50));
    // The rows start at 75, 250 and 425. Inside a row of 175 the offset is (175 - 54 - 18) / 2 =
    // 51 in whole pixels; the third row is 177 high and gets 52, hence y = 425 + 20 + 52 = 497 for
    // its labels.
    EXPECT_EQ (dash.ebuIntegratedLabel.getBounds(), juce::Rectangle<int> (14, 250 + 20 + 51, 276, 50));
    EXPECT_EQ (dash.truePeakLabel.getBounds(), juce::Rectangle<int> (310, 425 + 20 + 52, 154 - 12, 50));
    EXPECT_EQ (dash.dialogPercentLabel.getBounds(), juce::Rectangle<int> (296 + 14 + 154, 497, 288 - 154 - 12, 50));
    // The mark runs from 319 to 373 and the value labels of the same row from 321 to 371, so it
    // reaches two pixels past them above and below.
    EXPECT_EQ (dash.dialInZoneMark.getBounds(), juce::Rectangle<int> (592 - 42, 250 + 18 + 51, 22, 54));
    EXPECT_FLOAT_EQ (dash.ebuMomentaryLabel.getFont().getHeight(), 30.0f);
    EXPECT_FLOAT_EQ (dash.ebuIntegratedLabel.getFont().getHeight(), 38.0f);
    EXPECT_TRUE (dash.ebuIntegratedLabel.getFont().isBold());
}

TEST (DashboardLayout, GraphShownAndExtremeSizes)
{
    ZelvorinAudioProcessor processor;
    // Written before the dashboard is built, because the dashboard takes its settings from the
    // processor at that point.
    processor.histogramVisible = true;
    LoudnessDashboardComponent dash (processor);
    dash.setSize (600, 630);
    EXPECT_EQ (dash.windowButton.getBounds(), juce::Rectangle<int> (19, 404, 20, 20));
    EXPECT_EQ (dash.rangeButton.getBounds(), juce::Rectangle<int> (17, 382, 25, 25));
    EXPECT_EQ (dash.targetCombo.getBounds(), juce::Rectangle<int> (292 - 91, 611, 148, 18));
    EXPECT_EQ (dash.zoneButton.getBounds(), juce::Rectangle<int> (292 + 63, 611, 44, 18));
    EXPECT_EQ (dash.ebuDrawButton.getBounds(), juce::Rectangle<int> (288 - 46, 315 - 71, 34, 16));
    EXPECT_EQ (dash.atscHistoButton.getBounds(), juce::Rectangle<int> (592 - 92, 315 - 71, 34, 16));

    // Narrower than the margins: zero widths, never negative ones; lower than 74: no rows.
    dash.setSize (5, 60);
    for (auto* child : dash.getChildren())
    {
        EXPECT_GE (child->getWidth(), 0);
        EXPECT_GE (child->getHeight(), 0);
    }
    const DashboardLayout low (5, 60, true);
    EXPECT_EQ (low.A, 7);
    EXPECT_EQ (low.R, 0);
    EXPECT_EQ (low.T, 0);
    EXPECT_EQ (low.leftW, 0);
    // With the graph hidden, 630 led to 577 and then 557, that is 53 and another 20 less. By the
    // same steps a height of 73 comes to exactly 0, which makes it the tallest size without rows.
    EXPECT_EQ (DashboardLayout (600, 73, false).R, 0);
}

//==============================================================================
TEST (DashboardSettings, ReadFromTheProcessorWithTheirLimits)
{
    // The first eight fields are written to the processor, and the eight want fields are what the
    // dashboard must hold after reading them.
    struct Case
    {
        int span, zone, ebuDraw, atscDraw, mom, window, ebuSpeed, atscSpeed;
        int wantSpan, wantZone, wantEbuDraw, wantAtscDraw, wantMom, wantWindow, wantEbuSpeed, wantAtscSpeed;
    };
    // Bad values are treated in two ways. Span, zone and the EBU and ATSC draw modes fall back to
    // a fixed value: span 7 becomes 10, zone 5 becomes 2 and not 3, draw mode 3 becomes 0. The
    // window and the two speeds are held at the nearest end: window 7 becomes 3 and -2 becomes 0,
    // speed 5 becomes 2 and -1 becomes 0. A momentary mode of 9 counts as 1.
    const Case cases[] = {
        { 10, 2, 2, 1, 0, 1, 1, 1, /**/ 10, 2, 2, 1, 0, 1, 1, 1 },
        { 5, 3, 1, 2, 1, 3, 0, 2, /**/ 5, 3, 1, 2, 1, 3, 0, 2 },
        { 7, 5, 3, 3, 9, 7, 5, -1, /**/ 10, 2, 0, 0, 1, 3, 2, 0 },
        { 20, 0, -1, 0, 0, -2, 3, 9, /**/ 20, 2, 0, 0, 0, 0, 2, 2 },
    };
    for (const auto& c : cases)
    {
        ZelvorinAudioProcessor processor;
        processor.histoHalfSpan = c.span;
        processor.histoZoneLU = c.zone;
        processor.ebuDrawMode = c.ebuDraw;
        processor.atscDrawMode = c.atscDraw;
        processor.momDrawMode = c.mom;
        processor.histoWindowMode = c.window;
        processor.ebuHistoMode = c.ebuSpeed;
        processor.atscHistoMode = c.atscSpeed;
        LoudnessDashboardComponent dash (processor);
        // The four spans differ, so the span alone tells which row failed.
        SCOPED_TRACE (c.span);
        EXPECT_EQ (dash.histoHalfSpan, c.wantSpan);
        EXPECT_EQ (dash.histoZoneLU, c.wantZone);
        EXPECT_EQ (dash.zoneButton.getButtonText(), formatPlusMinusLU (c.wantZone));
        EXPECT_EQ (dash.ebuDrawMode, c.wantEbuDraw);
        EXPECT_EQ (dash.atscDrawMode, c.wantAtscDraw);
        EXPECT_EQ (dash.momDrawMode, c.wantMom);
        EXPECT_EQ (dash.histoWindowMode, c.wantWindow);
        EXPECT_EQ (dash.ebuHistoMode, c.wantEbuSpeed);
        EXPECT_EQ (dash.atscHistoMode, c.wantAtscSpeed);
    }
}

TEST (DashboardSettings, TargetListAndItsCustomItem)
{
    {
        ZelvorinAudioProcessor processor;
        processor.histoTargetIdx = 3;
        LoudnessDashboardComponent dash (processor);
        EXPECT_EQ (dash.targetCombo.getNumItems(), 7);
        // Item ids are the target index plus one: index 3 is id 4. The seven presets take ids 1 to
        // 7, and the custom target, index 7, takes id 8.
        EXPECT_EQ (dash.targetCombo.getSelectedId(), 4);
        EXPECT_EQ (dash.targetCombo.getText(), "EBU R128 Music -18");
        EXPECT_EQ (dash.targetLUFS, -18.0);
    }
    {
        ZelvorinAudioProcessor processor;
        processor.setCustomTarget ({}, -20.7);
        processor.histoTargetIdx = 7;
        LoudnessDashboardComponent dash (processor);
        EXPECT_EQ (dash.targetCombo.getNumItems(), 8);
        // The generated name drops the fraction instead of rounding it: -20.7 is listed as -20,
        // while targetLUFS below keeps the full value.
        EXPECT_EQ (dash.targetCombo.getItemText (7), "Custom -20");
        EXPECT_EQ (dash.targetCombo.getSelectedId(), 8);
        EXPECT_EQ (dash.targetLUFS, -20.7);
    }
    {
        // A stored custom target is listed even while a preset is chosen; its label names it.
        ZelvorinAudioProcessor processor;
        processor.setCustomTarget ("Mix stem", -21.0);
        processor.histoTargetIdx = 4;
        LoudnessDashboardComponent dash (processor);
        EXPECT_EQ (dash.targetCombo.getItemText (7), "Mix stem");
        EXPECT_EQ (dash.targetCombo.getSelectedId(), 5);
        // Index 4 is the -23 preset. The stored custom value of -21 adds the eighth item but must
        // not become the target while a preset is chosen.
        EXPECT_EQ (dash.targetLUFS, -23.0);
    }
    {
        // Custom chosen but none stored: -24 and an item id that names nothing.
        ZelvorinAudioProcessor processor;
        processor.histoTargetIdx = 7;
        LoudnessDashboardComponent dash (processor);
        EXPECT_EQ (dash.targetLUFS, -24.0);
        EXPECT_EQ (dash.targetCombo.getNumItems(), 7);
        EXPECT_TRUE (dash.targetCombo.getText().isEmpty());
    }
}

//==============================================================================
TEST (DashboardActions, EveryButtonCyclesAndStoresItsSetting)
{
    ZelvorinAudioProcessor processor;
    processor.histogramVisible = true;
    DashboardOnScreen screen (processor);
    auto& d = *screen.dash;

    struct Cycle
    {
        juce::TextButton* button;
        std::vector<juce::String> texts;           // after each click (empty: the glyph stays)
        std::vector<int> values;                   // the processor's mirror after each click
        const std::atomic<int>* mirror;
    };
    // Each row depends on the value a fresh processor starts with: the zone's 3, 1, 2 is one full
    // turn beginning at 2. When a default or the order of a cycle changes, the row has to be
    // rewritten to match, texts and values together.
    const Cycle cycles[] = {
        { &d.zoneButton, { utf8 ("±3 LU"), utf8 ("±1 LU"), utf8 ("±2 LU") }, { 3, 1, 2 }, &processor.histoZoneLU },
        { &d.rangeButton, {}, { 20, 5, 10 }, &processor.histoHalfSpan },
        { &d.windowButton, {}, { 2, 3, 0, 1 }, &processor.histoWindowMode },
        { &d.ebuDrawButton, { "off", "line", "fill" }, { 0, 1, 2 }, &processor.ebuDrawMode },
        { &d.atscDrawButton, { "fill", "off", "line" }, { 2, 0, 1 }, &processor.atscDrawMode },
        { &d.ebuHistoButton, { "slow", "fast", "med" }, { 2, 0, 1 }, &processor.ebuHistoMode },
        { &d.atscHistoButton, { "slow", "fast", "med" }, { 2, 0, 1 }, &processor.atscHistoMode },
        { &d.momentaryButton, { "line", "off" }, { 1, 0 }, &processor.momDrawMode },
    };
    for (const auto& c : cycles)
    {
        // Read before the first click, because the range and window buttons have no texts of their
        // own in the table and must still show this caption after every click.
        const auto glyph = c.button->getButtonText();
        for (size_t i = 0; i < c.values.size(); ++i)
        {
            click (*c.button);
            EXPECT_EQ (c.button->getButtonText(), c.texts.empty() ? glyph : c.texts[i]) << glyph << " click " << i;
            EXPECT_EQ (c.mirror->load(), c.values[i]) << glyph << " click " << i;
        }
    }
    // The loop compared the processor's values. These two captions do not change with the setting,
    // so the dashboard's own copies are checked here, after a full turn of each.
    EXPECT_EQ (d.histoHalfSpan, 10);
    EXPECT_EQ (d.histoWindowMode, 1);
}

TEST (DashboardActions, TheGraphToggleShowsItsControlsAndRelayoutsTheCards)
{
    ZelvorinAudioProcessor processor;
    DashboardOnScreen screen (processor);
    auto& d = *screen.dash;
    for (auto* c : graphControls (d))
        EXPECT_FALSE (c->isVisible());
    // Kept as the reference for the way back: the second toggle has to restore exactly this
    // position.
    const int fullHeightY = d.ebuIntegratedLabel.getY();

    click (d.graphToggleButton);
    EXPECT_TRUE (processor.histogramVisible.load());
    // isShowing() also requires the parents to be visible and on screen, which is why this test
    // uses DashboardOnScreen. isVisible(), used for the hidden state, looks at the control's own
    // flag.
    for (auto* c : graphControls (d))
        EXPECT_TRUE (c->isShowing());
    EXPECT_LT (d.ebuIntegratedLabel.getY(), fullHeightY);

    // Nothing is measured in this test, so the mark is switched on by hand. Hiding the graph has
    // to switch it off again along with the graph's controls.
    d.ebuInZoneMark.setVisible (true);
    click (d.graphToggleButton);
    EXPECT_FALSE (processor.histogramVisible.load());
    for (auto* c : graphControls (d))
        EXPECT_FALSE (c->isVisible());
    EXPECT_FALSE (d.ebuInZoneMark.isVisible());
    EXPECT_EQ (d.ebuIntegratedLabel.getY(), fullHeightY);
}

TEST (DashboardActions, TheBackButtonRunsOnBack)
{
    ZelvorinAudioProcessor processor;
    DashboardOnScreen screen (processor);
    click (screen.dash->backButton); // nothing set: nothing happens
    int backs = 0;
    screen.dash->onBack = [&] { ++backs; };
    click (screen.dash->backButton);
    EXPECT_EQ (backs, 1);
}

//==============================================================================
TEST (DashboardRemote, TheClientsTargetAndZoneMoveTheComboAndTheScale)
{
    ZelvorinAudioProcessor processor;
    processor.histogramVisible = true;
    DashboardOnScreen screen (processor);
    auto& d = *screen.dash;

    // The checks follow without pumping the message loop, so a message handled on this thread must
    // have reached the dashboard by the time the call returns.
    processor.handleControlMessage (R"({"type":"histo_target","index":3})");
    EXPECT_EQ (d.targetCombo.getSelectedId(), 4);
    EXPECT_EQ (d.targetLUFS, -18.0);

    processor.handleControlMessage (R"({"type":"histo_zone","zone":3})");
    EXPECT_EQ (d.histoZoneLU, 3);
    EXPECT_EQ (d.zoneButton.getButtonText(), utf8 ("±3 LU"));

    // An index beyond the list that comes with a level and a label is taken as the custom target:
    // 9 ends up as the eighth item, named Web, at -16.5.
    processor.handleControlMessage (R"({"type":"histo_target","index":9,"lufs":-16.5,"label":"Web"})");
    EXPECT_EQ (d.targetLUFS, -16.5);
    EXPECT_EQ (d.targetCombo.getNumItems(), 8);
    EXPECT_EQ (d.targetCombo.getText(), "Web");

    // A later custom target renames the one custom item.
    processor.setCustomTarget ({}, -23.7);
    // The callback is called directly, with the index of the custom target, so that the dashboard
    // reads the value stored on the line before.
    processor.onRemoteTargetChanged (7);
    EXPECT_EQ (d.targetLUFS, -23.7);
    EXPECT_EQ (d.targetCombo.getNumItems(), 8);
    EXPECT_EQ (d.targetCombo.getText(), "Custom -23");

    // Out of range: ignored.
    processor.onRemoteTargetChanged (-1);
    processor.onRemoteTargetChanged (8);
    processor.onRemoteZoneChanged (0);
    processor.onRemoteZoneChanged (4);
    // The four calls above lie one step outside the accepted ranges, 0 to 7 for the target and 1
    // to 3 for the zone. The values set earlier must survive all of them.
    EXPECT_EQ (d.targetLUFS, -23.7);
    EXPECT_EQ (d.targetCombo.getSelectedId(), 8);
    EXPECT_EQ (d.histoZoneLU, 3);
}

TEST (DashboardRemote, ARemoteChangeWithTheGraphHiddenUpdatesTheTarget)
{
    ZelvorinAudioProcessor processor;
    DashboardOnScreen screen (processor);
    // Index 0 is the -9 preset with item id 1. The combo has to follow even while it is hidden, or
    // it would show an old target once the graph is opened.
    processor.handleControlMessage (R"({"type":"histo_target","index":0})");
    EXPECT_EQ (screen.dash->targetLUFS, -9.0);
    EXPECT_EQ (screen.dash->targetCombo.getSelectedId(), 1);
    EXPECT_FALSE (screen.dash->editCustomButton.isShowing()); // and the graph's controls stay out of reach
}

TEST (DashboardRemote, ARestoredStateIsReadAgain)
{
    ZelvorinAudioProcessor saved;
    // The saved state hides the graph while the receiving processor shows it, so the restore has
    // to change the layout as well as the values.
    saved.histogramVisible = false;
    saved.histoTargetIdx = 7;
    saved.setCustomTarget ("Trailer", -20.0);
    saved.histoZoneLU = 1;
    saved.ebuHistoMode = 2;
    juce::MemoryBlock state;
    saved.getStateInformation (state);

    ZelvorinAudioProcessor processor;
    processor.histogramVisible = true;
    DashboardOnScreen screen (processor);
    auto& d = *screen.dash;
    const int graphY = d.ebuIntegratedLabel.getY();

    processor.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    ASSERT_TRUE (processor.onUiStateRestored); // the processor posts it once its network side runs
    // Called by hand in place of the posted call. The assertion before it makes sure that the
    // dashboard has installed the callback, since calling an empty one would throw.
    processor.onUiStateRestored();

    for (auto* c : graphControls (d))
        EXPECT_FALSE (c->isVisible());
    // Without the graph the three rows share more height, so the label in the second row moves
    // down.
    EXPECT_GT (d.ebuIntegratedLabel.getY(), graphY);
    EXPECT_EQ (d.targetCombo.getText(), "Trailer");
    EXPECT_EQ (d.targetLUFS, -20.0);
    EXPECT_EQ (d.zoneButton.getButtonText(), utf8 ("±1 LU"));
    EXPECT_EQ (d.ebuHistoButton.getButtonText(), "slow");
}

//==============================================================================
/** The client's acknowledgement port: a socket on loopback that the processor's manual
    connection points at (data to P, acknowledgements to P + 2). */
class AckCatcher
{
public:
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide.
    AckCatcher() { socket.bind ("127.0.0.1", 0); }

    // Works back from the bound port to the client's data port: with the socket on 40002 and an
    // offset of 2 this returns 40000, and acknowledgements sent to 40000 + 2 arrive here. No
    // socket of this class listens on the data port itself.
    int clientPort() const { return socket.localPort() - zv::proto::kAckPortOffset; }

    // Empties the socket and returns the texts in the order they were read. Each call therefore
    // reports what has come since the one before, and the tests compare whole lists, so an extra
    // message fails as surely as a lost one.
    Strings take()
    {
        Strings out;
        char buffer[1024];
        for (;;)
        {
            const auto read = socket.receive (buffer, sizeof (buffer));
            if (read.status != zv::platform::net::UdpSocket::ReadResult::Status::datagram)
                break;
            out.emplace_back (buffer, read.bytes);
        }
        return out;
    }

private:
    zv::platform::net::UdpSocket socket;
};

TEST (DashboardAcks, TargetAndZoneAreAcknowledgedOtherSettingsSendNothing)
{
    zv::test::Session session;
    session.prepare();
    auto& processor = *session.processor;
    processor.histogramVisible = true;
    AckCatcher client;
    processor.setUDPDestination ("127.0.0.1", client.clientPort());
    processor.syncTimer.stopTimer(); // no toggle sync in between
    DashboardOnScreen screen (processor);
    auto& d = *screen.dash;
    // Drops whatever connecting and opening the dashboard may have sent, so that the first
    // comparison starts from an empty socket.
    client.take();

    // The zone, three times from ±2.
    for (int i = 0; i < 3; ++i)
        click (d.zoneButton);
    // Every click sends a pair, the target first and then the zone, even though the target stays
    // at index 5. The zone runs 2, 3, 1, 2.
    EXPECT_EQ (client.take(), (Strings { R"({"type":"histo_target_ack","index":5})", R"({"type":"histo_zone_ack","zone":3})",
                                         R"({"type":"histo_target_ack","index":5})", R"({"type":"histo_zone_ack","zone":1})",
                                         R"({"type":"histo_target_ack","index":5})", R"({"type":"histo_zone_ack","zone":2})" }));

    // A preset chosen in the list.
    d.targetCombo.setSelectedId (2, juce::sendNotificationSync);
    // Item id 2 is target index 1. The pair that follows repeats the zone, still 2 after the full
    // turn above.
    EXPECT_EQ (processor.histoTargetIdx.load(), 1);
    EXPECT_EQ (client.take(), (Strings { R"({"type":"histo_target_ack","index":1})", R"({"type":"histo_zone_ack","zone":2})" }));

    // Everything else stays between the dashboard and the plug-in state.
    for (auto* button : { &d.rangeButton, &d.windowButton, &d.ebuDrawButton, &d.atscDrawButton, &d.ebuHistoButton,
                          &d.atscHistoButton, &d.momentaryButton })
        click (*button);
    click (d.graphToggleButton);
    // The second toggle brings the graph back. editCustomButton is clicked further down and is on
    // screen only with the graph.
    click (d.graphToggleButton);
    // Gives anything posted or timed the chance to send before the socket is expected to be empty.
    pump (100);
    EXPECT_EQ (client.take(), Strings {});

    // A remote change is acknowledged by the processor once, not again by the dashboard.
    processor.handleControlMessage (R"({"type":"histo_zone","zone":3})");
    // A single message, without the target that goes with a click. If the dashboard answered the
    // change as though it were its own, a target and zone pair would follow here.
    EXPECT_EQ (client.take(), Strings { R"({"type":"histo_zone_ack","zone":3})" });

    // A custom target of -20 with a blank label.
    click (d.editCustomButton);
    auto* box = findCallOutBox();
    ASSERT_NE (box, nullptr);
    auto& content = *contentOf (*box);
    // No custom target is stored, so the editor starts at -24 and four steps up make -20.
    for (int i = 0; i < 4; ++i)
        press (content, "+");
    childOf<juce::TextEditor> (content)->setText ("  ");
    press (content, "Set");
    EXPECT_EQ (processor.histoTargetIdx.load(), 7);
    EXPECT_EQ (d.targetCombo.getText(), "Custom -20");
    // The spaces are trimmed to an empty label, which is sent as such, while the list falls back
    // to the generated name. The zone of 3 comes from the remote change above.
    EXPECT_EQ (client.take(), (Strings { R"({"type":"histo_target_ack","index":7,"lufs":-20.00,"label":""})",
                                         R"({"type":"histo_zone_ack","zone":3})" }));
    EXPECT_TRUE (pumpUntil ([] { return findCallOutBox() == nullptr; })) << "the box goes";
}

//==============================================================================
TEST (DashboardCustomTarget, TheEditorStartsFromTheStoredTarget)
{
    struct Case
    {
        bool stored;
        double lufs;
        const char* label;
        const char* shown;
    };
    // The level is rounded to a whole number, halves away from zero, and held between -60 and 0:
    // -0.4 shows 0 without a minus sign, -0.5 shows -1, -23.5 shows -24, -75 shows -60 and 3 shows
    // 0. With nothing stored the editor starts at -24.
    const Case cases[] = {
        { false, 0.0, "", "-24 LUFS" }, { true, -75.0, "", "-60 LUFS" },    { true, -0.4, "", "0 LUFS" },
        { true, -0.5, "", "-1 LUFS" },  { true, -23.5, "Web", "-24 LUFS" }, { true, 3.0, "", "0 LUFS" },
    };
    for (const auto& c : cases)
    {
        ZelvorinAudioProcessor processor;
        processor.histogramVisible = true;
        if (c.stored)
            processor.setCustomTarget (c.label, c.lufs);
        DashboardOnScreen screen (processor);
        click (screen.dash->editCustomButton);
        auto* box = findCallOutBox();
        ASSERT_NE (box, nullptr);
        auto& content = *contentOf (*box);
        EXPECT_EQ (childOf<juce::Label> (content)->getText(), c.shown) << c.lufs;
        EXPECT_EQ (childOf<juce::TextEditor> (content)->getText(), c.label);
        EXPECT_EQ (childOf<juce::TextEditor> (content)->getTextToShowWhenEmpty(), "Label (optional)");
        // dismiss() posts its request, so the box is still there until the loop has run. Without
        // the wait the next case could find this box instead of its own.
        box->dismiss();
        EXPECT_TRUE (pumpUntil ([] { return findCallOutBox() == nullptr; })) << "gone before the next case";
    }
}

TEST (DashboardCustomTarget, NudgesStayWithinTheRangeAndTheLayoutIsFixed)
{
    ZelvorinAudioProcessor processor;
    processor.histogramVisible = true;
    // One step above the lower end, so that a few nudges are enough to run into it.
    processor.setCustomTarget ({}, -59.0);
    DashboardOnScreen screen (processor);
    click (screen.dash->editCustomButton);
    auto* box = findCallOutBox();
    ASSERT_NE (box, nullptr);
    auto& content = *contentOf (*box);
    auto& value = *childOf<juce::Label> (content);
    auto& minus = *buttonOf (content, "-");
    auto& plus = *buttonOf (content, "+");

    EXPECT_EQ (content.getWidth(), 180);
    EXPECT_EQ (content.getHeight(), 100);
    EXPECT_EQ (minus.getBounds(), juce::Rectangle<int> (8, 8, 32, 32));
    // The top row fills the width without gaps: 8 + 32 = 40, 40 + 100 = 140, 140 + 32 = 172, which
    // leaves the same margin of 8 on the right of 180.
    EXPECT_EQ (value.getBounds(), juce::Rectangle<int> (40, 8, 100, 32));
    EXPECT_EQ (plus.getBounds(), juce::Rectangle<int> (140, 8, 32, 32));
    EXPECT_EQ (childOf<juce::TextEditor> (content)->getBounds(), juce::Rectangle<int> (8, 46, 164, 22));
    EXPECT_EQ (buttonOf (content, "Set")->getBounds(), juce::Rectangle<int> (60, 71, 60, 24));

    // The first step goes from -59 to -60, and the other two must change nothing. The handlers are
    // called directly, so no message loop is needed between the steps.
    for (int i = 0; i < 3; ++i)
        minus.onClick();
    EXPECT_EQ (value.getText(), "-60 LUFS");
    // Sixty steps lead from -60 to 0; the two extra ones test the upper end.
    for (int i = 0; i < 62; ++i)
        plus.onClick();
    EXPECT_EQ (value.getText(), "0 LUFS");
    // Nothing reaches the processor before Set.
    double lufs = 0.0;
    juce::String label;
    // getCustomTarget() reports whether a target is stored and fills both arguments. The -59 from
    // the start must still be there after 65 nudges.
    ASSERT_TRUE (processor.getCustomTarget (lufs, label));
    EXPECT_EQ (lufs, -59.0);

    // Set with a label between spaces: the word alone, stored and shown.
    childOf<juce::TextEditor> (content)->setText ("  Promo  ");
    press (content, "Set");
    ASSERT_TRUE (processor.getCustomTarget (lufs, label));
    EXPECT_EQ (lufs, 0.0);
    EXPECT_EQ (label, "Promo");
    EXPECT_EQ (screen.dash->targetCombo.getText(), "Promo");
    // The new level takes effect in the dashboard as well as in the processor, although a
    // different target was chosen when the editor was opened.
    EXPECT_EQ (screen.dash->targetLUFS, 0.0);
    EXPECT_TRUE (pumpUntil ([] { return findCallOutBox() == nullptr; })) << "the box goes";
}

TEST (DashboardCustomTarget, ChoosingTheCustomItemOpensTheEditor)
{
    ZelvorinAudioProcessor processor;
    processor.histogramVisible = true;
    processor.setCustomTarget ("Web", -16.0);
    DashboardOnScreen screen (processor);
    auto& d = *screen.dash;
    // Id 8 is the custom item. The synchronous notification runs the combo's handler inside this
    // call, so the choice and its level can be checked before the editor has opened.
    d.targetCombo.setSelectedId (8, juce::sendNotificationSync);
    EXPECT_EQ (processor.histoTargetIdx.load(), 7);
    EXPECT_EQ (d.targetLUFS, -16.0);
    // Waited for through the message loop, so the test does not depend on the box being there as
    // soon as the choice is made.
    ASSERT_TRUE (pumpUntil ([] { return findCallOutBox() != nullptr; })) << "the box opens";
    auto* box = findCallOutBox();
    EXPECT_EQ (childOf<juce::Label> (*contentOf (*box))->getText(), "-16 LUFS");
    box->dismiss(); // a click outside: the edit is dropped
    EXPECT_TRUE (pumpUntil ([] { return findCallOutBox() == nullptr; })) << "the box goes";
}

} // namespace
