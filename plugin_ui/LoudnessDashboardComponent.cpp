/*
 * Draws a loudness dashboard with two cards of readouts and an optional timeline graph, and keeps
 * its settings in step with the audio processor. Settings are read from the processor into plain
 * fields, click handlers change a field and write it back, and the callbacks set on the processor
 * bring in changes made elsewhere. DashboardLayout turns the component size into one set of
 * coordinates that resized() and paint() both use, so labels land on the painted cards.
 * refreshFromProcessor() sets the readout texts and the cursor. paintTimeline() prepares the
 * series and leaves the dialogue one in a member, which the next refresh reads when the transport
 * is stopped.
 */
#include "plugin_ui/LoudnessDashboardComponent.h"

#include "plugin/ZelvorinAudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>

// The order is part of the stored state: the processor keeps an index into this table, 0 to 6, and
// the combo box uses that index plus 1 as its item id. Index 7, item id 8, stands for the custom
// target and has no row here.
const TargetPreset targetPresets[7] = {
    { -9.0, "Streaming (loud) -9" },
    { -14.0, "Streaming -14" },
    { -16.0, "Podcast -16" },
    { -18.0, "EBU R128 Music -18" },
    { -23.0, "EBU R128 -23" },
    { -24.0, "ATSC A/85 -24" },
    { -27.0, "NETFLIX -27" },
};

namespace
{
using zv::timeline::Record;
using zv::timeline::Records;

// Decodes a literal as UTF-8, which symbols outside ASCII need because a juce::String built from a
// plain char pointer expects ASCII.
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

/** A single-precision product rounded to the nearest integer, ties to even. */
int roundedProduct (float factor, int value) noexcept
{
    return static_cast<int> (std::nearbyint (factor * static_cast<float> (value)));
}

/** v rounded to the nearest integer, ties to even. */
int nearest (double v) noexcept { return static_cast<int> (std::nearbyint (v)); }

/** A value truncated toward zero, as the target texts show it. */
int truncated (double v) noexcept
{
    // Converting NaN or an out-of-range double to int is undefined, so non-finite values become 0
    // and the rest are clamped first. For example -23.7 gives -23.
    if (! std::isfinite (v))
        return 0;
    return static_cast<int> (std::clamp (v, -1.0e9, 1.0e9));
}

juce::Colour white (juce::uint8 alpha) { return juce::Colour (0xffffffffu).withAlpha (alpha); }

// A mode other than 1 or 2 reads as "off", the same fallback that readSettingsFromProcessor()
// applies to the stored value.
const char* drawModeText (int mode)
{
    switch (mode)
    {
        case 1: return "line";
        case 2: return "fill";
        default: return "off";
    }
}

// Speed 1 has no case of its own and reads "med" through the default, so counting upward gives
// fast, med, slow.
const char* speedText (int speed)
{
    switch (speed)
    {
        case 0: return "fast";
        case 2: return "slow";
        default: return "med";
    }
}

// The font size is a starting value; resized() replaces it with one that fits the row height.
void applyValueLabelLook (juce::Label& label, juce::Colour colour)
{
    label.setFont (juce::Font (30.0f));
    label.setJustificationType (juce::Justification::centred);
    label.setColour (juce::Label::textColourId, colour);
    label.setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
}

// The mark starts hidden, and refreshFromProcessor() shows it when an integrated value lies in the
// target zone. It lets clicks through to whatever lies under it.
void applyInZoneMarkLook (juce::Label& label)
{
    label.setText (utf8 ("✓"), juce::dontSendNotification);
    label.setFont (juce::Font (20.0f, juce::Font::bold));
    label.setColour (juce::Label::textColourId, juce::Colour (0xffffd700));
    label.setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    label.setJustificationType (juce::Justification::centredLeft);
    label.setInterceptsMouseClicks (false, false);
    label.setVisible (false);
}

// Leaves the label alone when the font is already right, so repeated layouts at the same text size
// cause no extra repaint.
void setFontIfDifferent (juce::Label& label, const juce::Font& font)
{
    if (label.getFont() != font)
    {
        label.setFont (font);
        label.repaint();
    }
}

/** The geometry of the plot inside the graph area and the mapping of levels and times onto it. */
struct Plot
{
    // Pixel position and size of the plot, in the component's coordinates.
    int px, py, pw, ph;
    // The level range and the start and length of the time window. hi must be above lo and span
    // above 0, because yOf() and xOf() divide by hi - lo and by span.
    double lo, hi, tStart, span;

    float bottom() const noexcept { return static_cast<float> (py + ph); }

    float yOf (double level) const noexcept
    {
        // NaN is placed at the bottom of the scale, since clamping would hand it on into the
        // coordinates. Other levels are held within lo to hi, so a curve runs along the edge
        // instead of leaving the plot.
        const double clamped = std::isnan (level) ? lo : std::clamp (level, lo, hi);
        // The ratio grows downward, as y does on screen. With lo -33 and hi -13, a level of -18
        // gives 5 / 20 = 0.25, a quarter of the way down.
        const double ratio = (hi - clamped) / (hi - lo);
        return static_cast<float> (py) + static_cast<float> (ph) * static_cast<float> (ratio);
    }

    float xOf (double t) const noexcept
    {
        // Times are not clamped, so one outside the window lands outside the plot; callers clip or
        // test the result. The sum is done in double and narrowed to float at the end.
        return static_cast<float> (static_cast<double> (px) + static_cast<double> (pw) * (t - tStart) / span);
    }
};

// Builds the line and the filled shape in a single pass over the records, which must be in time
// order. A gap in time ends the current run, and each run of the fill is closed down to the bottom
// of the plot, so silence between recordings stays empty.
void drawSeries (juce::Graphics& g, const Records& records, int mode, juce::Colour lineColour, juce::Colour fillColour,
                 float thickness, const Plot& plot, double bucket)
{
    // The empty test must come before records.front() is used further down.
    if (mode == 0 || ! (plot.span > 0.0) || records.empty())
        return;

    const float bottom = plot.bottom();
    auto pointOf = [&] (const Record& r) {
        // A point is drawn half a bucket after its record's time, so it sits in the middle of the
        // stretch it covers.
        const float x = plot.xOf (r.time + 0.5 * bucket);
        const float y = std::clamp (plot.yOf (r.loudness), static_cast<float> (plot.py), bottom);
        return juce::Point<float> (x, y);
    };

    juce::Path line, fill;
    const bool filled = mode == 2;
    bool fillOpen = false;

    auto previousPoint = pointOf (records.front());
    line.startNewSubPath (previousPoint);
    if (filled)
    {
        fill.startNewSubPath (previousPoint.x, bottom);
        fill.lineTo (previousPoint);
        fillOpen = true;
    }

    // Neighbouring records further apart than this are not joined. A bucket of 0.1 s gives 1.5 *
    // 0.5 = 0.75 s, and a bucket of 2 s gives 3 s, so at that size one missing bucket, a distance
    // of 4 s, already breaks the curve.
    const double gapThreshold = 1.5 * std::max (bucket, 0.5);
    for (size_t i = 1; i < records.size(); ++i)
    {
        const auto point = pointOf (records[i]);
        const double previousTime = records[i - 1].time;
        // A previous record with a negative time never counts as the start of a gap, so it is
        // joined to the next one whatever the distance.
        if (previousTime >= 0.0 && records[i].time - previousTime > gapThreshold)
        {
            if (fillOpen)
            {
                // Drops from the last point before the gap to the bottom and closes the shape, so
                // the fill does not stretch across the gap.
                fill.lineTo (previousPoint);
                fill.lineTo (previousPoint.x, bottom);
                fill.closeSubPath();
                fillOpen = false;
            }
            line.startNewSubPath (point);
        }
        else
        {
            line.lineTo (point);
        }

        if (filled)
        {
            if (! fillOpen)
            {
                // The first point after a gap starts a new shape on the bottom edge right below
                // it, and the lineTo after this block raises it to the curve.
                fill.startNewSubPath (point.x, bottom);
                fillOpen = true;
            }
            fill.lineTo (point);
        }
        previousPoint = point;
    }
    if (fillOpen)
    {
        // Closes the last run, which no later gap has ended.
        fill.lineTo (previousPoint);
        fill.lineTo (previousPoint.x, bottom);
        fill.closeSubPath();
    }

    // The clip holds back points outside the time window and the thickness of the stroke at the
    // edges. The saved state lifts it again on return, so later drawing is not cut.
    juce::Graphics::ScopedSaveState state (g);
    g.reduceClipRegion (juce::Rectangle<int> (plot.px, plot.py, plot.pw, plot.ph));
    if (filled && ! fill.isEmpty())
    {
        // The fill goes first so that the line stays visible on top of it.
        g.setColour (fillColour);
        g.fillPath (fill);
    }
    if (! line.isEmpty())
    {
        g.setColour (lineColour);
        g.strokePath (line, juce::PathStrokeType (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
}

} // namespace

juce::String formatPlusMinusLU (int n) { return utf8 ("±") + juce::String (n) + " LU"; }

//==============================================================================
DashboardLayout::DashboardLayout (int width, int height, bool graphVisible) noexcept
    : W (width), H (height), graph (graphVisible)
{
    // Height left for the content, or 0 when the component is lower than 54 pixels. A height of
    // 500 gives 447, which the examples below carry on with.
    A = H - 33 >= 21 ? H - 53 : 0;
    if (graph)
    {
        // The graph variant divides the height between cards and timeline: 0.58 * 447 = 259.26
        // rounds to 259.
        G = roundedProduct (0.58f, A);
        // The lower limit of 8 keeps the footer row below the cards when little height is left.
        // For 447 and 259 the result is 259 + 29 + 193 = 481.
        footerY = G + 29 + std::max (A - G + 5, 8);
        cx = std::max (W - 16, 0) / 2;
        // Subtracts the rounded 0.42 share: 447 - 188 = 259.
        C = std::max (A - roundedProduct (0.42f, A), 0);
    }
    else
    {
        C = A;
    }
    // R is the height of a card, T its title strip of at most 30 pixels, and Q what remains for
    // the three rows. C = 259 gives R = 239, T = 30 and Q = 209.
    R = std::max (C - 20, 0);
    T = std::min (R, 30);
    Q = R - T;

    // The third row takes what the division leaves over, so the heights always add up to Q: 209
    // splits into 69, 69 and 71. drawReadoutCard() repeats this split for its captions, so the two
    // must change together.
    const int third = Q / 3;
    t1 = third;
    t2 = std::min (third, Q - t1);
    t3 = Q - t1 - t2;
    // 45 is the top of the cards. With T = 30 the rows start at 75, 144 and 213.
    rowTop1 = 45 + T;
    rowTop2 = rowTop1 + t1;
    rowTop3 = rowTop2 + t2;

    // m sets the height of the values and, in resized(), their font size. It follows the row
    // height between its limits without a jump: below 129 it is 20, Q = 129 gives 43 - 22 = 21, Q
    // = 227 gives 75 - 22 = 53, and above that it stays at 54. With no room for rows it is 38.
    if (Q <= 0)
        m = 38;
    else if (Q > 227)
        m = 54;
    else if (Q < 129)
        m = 20;
    else
        m = Q / 3 - 22;

    // The two cards have margins of 8 and a gap of 8 between them. A width of 600 gives iw = 592
    // and half = 296, so the left card covers 8 to 296 and the right one 304 to 592.
    iw = std::max (W - 8, 0);
    half = iw / 2;
    leftW = std::max (half - 8, 0);
    rightW = std::max (iw - half - 8, 0);
    rightEdge = half + 8 + rightW;
    // Width of the True Peak part of the last row, 10 pixels more than half so its longer unit
    // fits; Dialog % gets the rest. A card of 288 splits into 154 and 134, and the limit keeps a
    // very narrow card from being exceeded.
    w5 = std::min (rightW, rightW / 2 + 10);
}

juce::Rectangle<int> DashboardLayout::graphArea() const noexcept
{
    // The share is worked out again from A instead of read from G, which the constructor computes
    // only for a layout with the graph. With A = 447 the area runs from y = 291 to 476, 5 pixels
    // above the footer row at 481.
    const int g = roundedProduct (0.58f, A);
    return { 8, g + 32, std::max (W - 16, 0), std::max (A - g - 3, 0) };
}

//==============================================================================
/** The custom target editor shown in the call-out box: a whole-LUFS level with "-" and "+",
    an optional label and "Set". It belongs to its box; it reaches the dashboard only through a
    safe pointer, so a box that outlives the dashboard changes nothing when Set is pressed. */
class LoudnessDashboardComponent::EditorContent : public juce::Component
{
public:
    EditorContent (LoudnessDashboardComponent& dashboardToUse, double level, const juce::String& label)
        : dashboard (&dashboardToUse)
    {
        // NaN is replaced first because neither the comparison nor the rounding below could handle
        // it.
        if (std::isnan (level))
            level = -24.0;
        // The low limit is tested before the cast, so minus infinity never reaches it, and levels
        // above 0 become 0. Halves round away from zero: -23.5 becomes -24.
        lufsValue = level < -60.0 ? -60 : static_cast<int> (std::round (std::min (level, 0.0)));

        // valueText() reads lufsValue, so the level has to be settled before this.
        valueLabel.setText (valueText(), juce::dontSendNotification);
        valueLabel.setFont (juce::Font (18.0f, juce::Font::bold));
        valueLabel.setJustificationType (juce::Justification::centred);
        valueLabel.setColour (juce::Label::textColourId, juce::Colours::white);
        addAndMakeVisible (valueLabel);

        minusButton.setButtonText ("-");
        plusButton.setButtonText ("+");
        minusButton.onClick = [this] { nudgeCustomTarget (-1); };
        plusButton.onClick = [this] { nudgeCustomTarget (+1); };
        addAndMakeVisible (minusButton);
        addAndMakeVisible (plusButton);

        labelEditor.setText (label, false);
        labelEditor.setTextToShowWhenEmpty ("Label (optional)", juce::Colour (0xff808080));
        labelEditor.setFont (juce::Font (13.0f));
        addAndMakeVisible (labelEditor);

        setButton.setButtonText ("Set");
        setButton.onClick = [this] { onSetCustomClicked(); };
        addAndMakeVisible (setButton);

        // Setting the size calls resized(), so it comes after the children have been added and set
        // up.
        setSize (180, 100);
    }

    ~EditorContent() override = default;

    void resized() override
    {
        // The 180 by 100 box leaves 164 by 84 inside the margin. The steps below use 32 + 6 + 22 +
        // 6 = 66 of that height, so the last row gets 18 pixels instead of the 24 it asks for.
        auto area = getLocalBounds().reduced (8);
        auto top = area.removeFromTop (32);
        minusButton.setBounds (top.removeFromLeft (32));
        plusButton.setBounds (top.removeFromRight (32));
        valueLabel.setBounds (top);
        area.removeFromTop (6);
        labelEditor.setBounds (area.removeFromTop (22));
        area.removeFromTop (6);
        // The button keeps its size, centred on what is left of the row.
        const auto row = area.removeFromTop (24);
        // In a row of 18 pixels the offset is (18 - 24) / 2 = -3, so the button reaches 3 pixels
        // beyond the row on both sides and keeps its full height.
        setButton.setBounds (row.getX() + (row.getWidth() - 60) / 2, row.getY() + (row.getHeight() - 24) / 2, 60, 24);
    }

    void nudgeCustomTarget (int delta)
    {
        // The same limits as in the constructor hold here; at -60 or 0 a further press changes
        // nothing.
        lufsValue = std::clamp (lufsValue + delta, -60, 0);
        valueLabel.setText (valueText(), juce::dontSendNotification);
    }

    void onSetCustomClicked()
    {
        // The pointer is null once the dashboard has been deleted, and then the click just closes
        // the box.
        if (auto* d = dashboard.getComponent())
            d->applyCustomTarget (lufsValue, labelEditor.getText().trim());

        for (auto* parent = getParentComponent(); parent != nullptr; parent = parent->getParentComponent())
            if (auto* box = dynamic_cast<juce::CallOutBox*> (parent))
            {
                // dismiss() posts a message and returns, so this content and the button whose
                // handler is running still exist when the handler ends.
                box->dismiss();
                break;
            }
    }

    // The level being edited, a whole number from -60 to 0.
    int lufsValue = -24;
    juce::Label valueLabel;
    juce::TextButton minusButton, plusButton, setButton;
    juce::TextEditor labelEditor;

private:
    juce::String valueText() const { return juce::String (lufsValue) + " LUFS"; }

    juce::Component::SafePointer<LoudnessDashboardComponent> dashboard;
};

//==============================================================================
LoudnessDashboardComponent::LoudnessDashboardComponent (ZelvorinAudioProcessor& processorToUse)
    : processor (processorToUse)
{
    // Must come first: the button texts, the visibility of the graph controls and the layout below
    // are taken from these fields.
    readSettingsFromProcessor();

    backButton.setButtonText (utf8 ("←"));
    backButton.setTooltip ("Back to main view");
    backButton.onClick = [this] { onBackClicked(); };
    addAndMakeVisible (backButton);

    graphToggleButton.setButtonText (utf8 ("📈"));   // for assistive technology; drawn as a path
    graphToggleButton.setTooltip ("Show / hide loudness timeline graph");
    graphToggleButton.onClick = [this] { onToggleGraphClicked(); };
    addAndMakeVisible (graphToggleButton);

    resetButton.setButtonText ("Reset");
    resetButton.onClick = [this] { onResetClicked(); };
    addAndMakeVisible (resetButton);

    for (auto* label : { &ebuMomentaryLabel, &ebuIntegratedLabel, &ebuRangeLabel })
        applyValueLabelLook (*label, juce::Colour (0xffadd4ff));
    for (auto* label : { &dialMomentaryLabel, &dialIntegratedLabel, &truePeakLabel, &dialogPercentLabel })
        applyValueLabelLook (*label, juce::Colour (0xffaaffcc));
    // Overrides the common look for the two integrated values, so it has to follow the loops
    // above, which would otherwise reset the colour and font.
    for (auto* label : { &ebuIntegratedLabel, &dialIntegratedLabel })
    {
        label->setColour (juce::Label::textColourId, juce::Colours::white);
        label->setFont (juce::Font (40.0f, juce::Font::bold));
    }
    for (auto* label : { &ebuMomentaryLabel, &ebuIntegratedLabel, &ebuRangeLabel, &dialMomentaryLabel,
                         &dialIntegratedLabel, &truePeakLabel, &dialogPercentLabel })
    {
        // The placeholder stays until refreshFromProcessor() finds a value worth showing.
        label->setText ("--", juce::dontSendNotification);
        addAndMakeVisible (*label);
    }

    for (auto* mark : { &ebuInZoneMark, &dialInZoneMark })
    {
        applyInZoneMarkLook (*mark);
        addAndMakeVisible (*mark);
    }

    // Ids start at 1 because a JUCE combo box uses 0 for "nothing selected".
    for (int i = 0; i < 7; ++i)
        targetCombo.addItem (targetPresets[i].name, i + 1);
    {
        // Item 8 is added here only when the processor holds a custom target; otherwise
        // setCustomItem() adds it once one is set.
        double lufs = 0.0;
        juce::String label;
        if (processor.getCustomTarget (lufs, label))
            targetCombo.addItem (customItemText (lufs, label), 8);
    }
    selectTargetItem();
    targetCombo.setTooltip (utf8 ("Loudness target — sets vertical centre of graph"));
    targetCombo.onChange = [this] { onTargetChanged(); };
    // The graph controls are added hidden, and setGraphControlsVisible() near the end of the
    // constructor decides whether they show.
    addChildComponent (targetCombo);

    editCustomButton.setButtonText (utf8 ("✎"));
    editCustomButton.setTooltip ("Edit custom target level and label");
    editCustomButton.onClick = [this] { showCustomTargetEditor(); };
    addChildComponent (editCustomButton);

    zoneButton.setButtonText (formatPlusMinusLU (histoZoneLU));
    zoneButton.setTooltip ("Target zone: cycle +/-1 / +/-2 / +/-3 LU");
    zoneButton.onClick = [this] { onZoneClicked(); };
    addChildComponent (zoneButton);

    windowButton.setButtonText (utf8 ("↔"));
    windowButton.setTooltip ("Cycle time window: 3 min / 8 min / 50 min / Auto");
    windowButton.onClick = [this] { onWindowClicked(); };
    rangeButton.setButtonText (utf8 ("↕"));
    rangeButton.setTooltip ("Cycle vertical range: +/-5 / +/-10 / +/-20 LU");
    rangeButton.onClick = [this] { onRangeClicked(); };
    for (auto* button : { &windowButton, &rangeButton })
    {
        // A component does not own its look and feel, so the destructor has to take this one off
        // again.
        button->setLookAndFeel (&iconLookAndFeel);
        button->setColour (juce::TextButton::textColourOffId, white (0x8c));
        addChildComponent (*button);
    }

    // Ties a button to its tooltip, colour and click handler, so that one loop can set up the five
    // buttons of the series.
    struct SeriesButton
    {
        juce::TextButton* button;
        const char* tooltip;
        juce::uint32 colour;
        void (LoudnessDashboardComponent::*handler)();
    };
    const SeriesButton seriesButtons[] = {
        { &ebuDrawButton, "EBU R128 graph: cycle off / line / fill", ebuBlue, &LoudnessDashboardComponent::onEbuDrawModeClicked },
        { &ebuHistoButton, "EBU histogram: slow / med / fast", ebuBlue, &LoudnessDashboardComponent::onEbuHistoModeClicked },
        { &atscDrawButton, "ATSC A/85 graph: cycle off / line / fill", dialogueGreen, &LoudnessDashboardComponent::onAtscDrawModeClicked },
        { &atscHistoButton, "ATSC histogram: slow / med / fast", dialogueGreen, &LoudnessDashboardComponent::onAtscHistoModeClicked },
        { &momentaryButton, "Momentary graph: toggle line on/off", momentaryOrange, &LoudnessDashboardComponent::onMomentaryLineClicked },
    };
    updateButtonTexts();
    for (const auto& b : seriesButtons)
    {
        const juce::Colour colour (b.colour);
        b.button->setTooltip (b.tooltip);
        b.button->setColour (juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
        b.button->setColour (juce::TextButton::buttonOnColourId, juce::Colours::transparentBlack);
        b.button->setColour (juce::TextButton::textColourOffId, colour);
        b.button->setColour (juce::TextButton::textColourOnId, colour);
        // JUCE's V4 look draws the outline of a text button in the combo box outline colour, which
        // is why that id is set on a button.
        b.button->setColour (juce::ComboBox::outlineColourId, colour.withAlpha (static_cast<juce::uint8> (0x73)));
        // The handler is copied into the lambda because b refers to an array that is gone once the
        // constructor returns.
        b.button->onClick = [this, handler = b.handler] { (this->*handler)(); };
        addChildComponent (*b.button);
    }

    setGraphControlsVisible (graphVisible);

    // These callbacks hold a bare this pointer, so they must be cleared before the component is
    // gone; the destructor does that.
    processor.onRemoteTargetChanged = [this] (int index) { onRemoteTargetChanged (index); };
    processor.onRemoteZoneChanged = [this] (int zone) { onRemoteZoneChanged (zone); };
    processor.onUiStateRestored = [this] { onUiStateRestored(); };
}

LoudnessDashboardComponent::~LoudnessDashboardComponent()
{
    // An open custom target editor is a window of its own that can outlive the dashboard: it
    // goes with it (and its Set does nothing once the dashboard is gone).
    if (auto* box = customTargetBox.getComponent())
        box->dismiss();

    // The buttons point to iconLookAndFeel, and JUCE asserts when a look is destroyed while a
    // component still uses it, so they let go first.
    windowButton.setLookAndFeel (nullptr);
    rangeButton.setLookAndFeel (nullptr);
    // The processor is held by reference and lives on, and without this it would call into a
    // deleted dashboard.
    processor.onRemoteTargetChanged = nullptr;
    processor.onRemoteZoneChanged = nullptr;
    processor.onUiStateRestored = nullptr;
}

juce::String LoudnessDashboardComponent::windowName (int mode)
{
    // The names follow the order in which onWindowClicked() steps through the modes, and values
    // outside 0 to 2 read as "Auto".
    switch (mode)
    {
        case 0: return "3 min";
        case 1: return "8 min";
        case 2: return "50 min";
        default: return "Auto";
    }
}

//==============================================================================
void LoudnessDashboardComponent::readSettingsFromProcessor()
{
    // Stored values may be out of range, so each setting below is checked or clamped before use.
    // The corrected value stays in the field and is not written back.
    graphVisible = processor.histogramVisible.load();

    const int targetIndex = processor.histoTargetIdx.load();
    if (targetIndex == 7)
    {
        double lufs = 0.0;
        juce::String label;
        // If the index says custom but the processor has no custom target, -24 is used.
        targetLUFS = processor.getCustomTarget (lufs, label) ? lufs : -24.0;
    }
    else
    {
        // The clamp keeps a stray index inside the seven presets.
        targetLUFS = targetPresets[std::clamp (targetIndex, 0, 6)].lufs;
    }

    const int span = processor.histoHalfSpan.load();
    // Only the spans that onRangeClicked() cycles through are accepted. This also keeps the span
    // above 0, which the scaling in Plot depends on.
    histoHalfSpan = (span == 5 || span == 10 || span == 20) ? span : 10;
    const int zone = processor.histoZoneLU.load();
    histoZoneLU = (zone >= 1 && zone <= 3) ? zone : 2;

    auto drawMode = [] (int v) { return (v == 1 || v == 2) ? v : 0; };
    ebuDrawMode = drawMode (processor.ebuDrawMode.load());
    atscDrawMode = drawMode (processor.atscDrawMode.load());
    // The momentary series has no filled mode, so a non-zero value means "line".
    momDrawMode = processor.momDrawMode.load() != 0 ? 1 : 0;
    histoWindowMode = std::clamp (processor.histoWindowMode.load(), 0, 3);
    ebuHistoMode = std::clamp (processor.ebuHistoMode.load(), 0, 2);
    atscHistoMode = std::clamp (processor.atscHistoMode.load(), 0, 2);
}

void LoudnessDashboardComponent::updateButtonTexts()
{
    // The window and range buttons are left out because they carry a fixed symbol; their current
    // setting is written inside the plot instead.
    ebuHistoButton.setButtonText (speedText (ebuHistoMode));
    atscHistoButton.setButtonText (speedText (atscHistoMode));
    zoneButton.setButtonText (formatPlusMinusLU (histoZoneLU));
    ebuDrawButton.setButtonText (drawModeText (ebuDrawMode));
    atscDrawButton.setButtonText (drawModeText (atscDrawMode));
    momentaryButton.setButtonText (momDrawMode == 1 ? "line" : "off");
}

void LoudnessDashboardComponent::setGraphControlsVisible (bool visible)
{
    // The list type is spelled out because the pointers have different types and the compiler
    // could not deduce a common one. Back, graph toggle and Reset are not listed, as they stay
    // visible without the graph.
    for (auto* c : std::initializer_list<juce::Component*> { &targetCombo, &zoneButton, &editCustomButton, &ebuDrawButton,
                                                              &ebuHistoButton, &atscDrawButton, &atscHistoButton,
                                                              &momentaryButton, &windowButton, &rangeButton })
        c->setVisible (visible);
}

void LoudnessDashboardComponent::selectTargetItem()
{
    const int index = processor.histoTargetIdx.load();
    // The selection is changed silently. A notification would run onTargetChanged(), which sends
    // acknowledgements and, for the custom item, opens the editor.
    targetCombo.setSelectedId (index == 7 ? 8 : std::clamp (index, 0, 6) + 1, juce::dontSendNotification);
}

juce::String LoudnessDashboardComponent::customItemText (double lufs, const juce::String& label)
{
    // The user's label wins. Without one, a level of -23.4 is named "Custom -23".
    return label.isNotEmpty() ? label : "Custom " + juce::String (truncated (lufs));
}

void LoudnessDashboardComponent::setCustomItem (const juce::String& text)
{
    // The presets fill seven places, so an eighth item means the custom one exists and just needs
    // its new text. Adding it again would give two items the id 8.
    if (targetCombo.getNumItems() <= 7)
        targetCombo.addItem (text, 8);
    else
        targetCombo.changeItemText (8, text);
}

//==============================================================================
void LoudnessDashboardComponent::visibilityChanged()
{
    if (isVisible())
        repaint();
}

void LoudnessDashboardComponent::resized()
{
    // paint() builds its layout from the same three inputs, which keeps the value labels under
    // their painted captions.
    const DashboardLayout l (getWidth(), getHeight(), graphVisible);
    const int W = l.W;

    backButton.setBounds (4, 4, 28, 25);
    graphToggleButton.setBounds (W - 90, 4, 32, 25);
    resetButton.setBounds (W - 54, 4, 50, 25);

    if (graphVisible)
    {
        // The footer controls are placed around the centre: edit button from cx - 114 to cx - 94,
        // combo box from cx - 91 to cx + 57, zone button from cx + 63 to cx + 107. They keep their
        // old bounds while the graph is hidden, so showing it has to call resized() again.
        targetCombo.setBounds (l.cx - 91, l.footerY, 148, 18);
        zoneButton.setBounds (l.cx + 63, l.footerY, 44, 18);
        editCustomButton.setBounds (l.cx - 114, l.footerY, 20, 18);
        rangeButton.setBounds (17, l.G + 47, 25, 25);
        windowButton.setBounds (19, l.G + 69, 20, 20);
        momentaryButton.setBounds (l.leftW - 46, l.rowTop2 - 81, 34, 16);
        ebuDrawButton.setBounds (l.leftW - 46, l.R - 71, 34, 16);
        ebuHistoButton.setBounds (l.leftW - 84, l.R - 71, 34, 16);
        atscDrawButton.setBounds (l.rightEdge - 54, l.R - 71, 34, 16);
        atscHistoButton.setBounds (l.rightEdge - 92, l.R - 71, 34, 16);
    }

    const int leftValueW = std::max (l.half - 20, 0);
    const int rightValueW = std::max (l.iw - l.half - 20, 0);
    const int valueH = l.m - 4;
    ebuMomentaryLabel.setBounds (14, l.rowTop1 + 20 + l.off (l.t1), leftValueW, valueH);
    ebuIntegratedLabel.setBounds (14, l.rowTop2 + 20 + l.off (l.t2), leftValueW, valueH);
    ebuRangeLabel.setBounds (14, l.rowTop3 + 20 + l.off (l.t3), leftValueW, valueH);
    ebuInZoneMark.setBounds (l.leftW - 34, l.rowTop2 + 18 + l.off (l.t2), 22, l.m);
    dialMomentaryLabel.setBounds (l.half + 14, l.rowTop1 + 20 + l.off (l.t1), rightValueW, valueH);
    dialIntegratedLabel.setBounds (l.half + 14, l.rowTop2 + 20 + l.off (l.t2), rightValueW, valueH);
    // The last row of the right card is shared: True Peak has the first w5 pixels, and Dialog %
    // starts right after them. paint() divides the captions at the same place.
    truePeakLabel.setBounds (l.half + 14, l.rowTop3 + 20 + l.off (l.t3), std::max (l.w5 - 12, 0), valueH);
    dialogPercentLabel.setBounds (l.half + 14 + l.w5, l.rowTop3 + 20 + l.off (l.t3), std::max (l.rightW - l.w5 - 12, 0), valueH);
    dialInZoneMark.setBounds (l.rightEdge - 42, l.rowTop2 + 18 + l.off (l.t2), 22, l.m);

    // The text is 8 pixels smaller than the row's value height, up to 30. m = 20 gives 12 and a
    // bold size of 20; from m = 38 on it stays at 30 with a bold size of 38.
    const float fv = l.m < 20 ? 12.0f : static_cast<float> (std::min (30, l.m - 8));
    const juce::Font plain (fv);
    const juce::Font bold (std::clamp (fv + 8.0f, 14.0f, 42.0f), juce::Font::bold);
    for (auto* label : { &ebuMomentaryLabel, &ebuRangeLabel, &dialMomentaryLabel, &truePeakLabel, &dialogPercentLabel })
        setFontIfDifferent (*label, plain);
    for (auto* label : { &ebuIntegratedLabel, &dialIntegratedLabel })
        setFontIfDifferent (*label, bold);
}

//==============================================================================
void LoudnessDashboardComponent::drawReadoutCard (juce::Graphics& g, juce::Rectangle<int> card, juce::Colour fill,
                                                  juce::Colour border, const juce::String& title, juce::Colour captionColour,
                                                  const juce::String (&captions)[3]) const
{
    // The card must start at y = 45, as both calls in paint() do, because the title, divider and
    // captions are placed from that fixed number and not from the rectangle.
    const auto cardF = card.toFloat();
    g.setColour (fill);
    g.fillRoundedRectangle (cardF, 10.0f);
    g.setColour (border);
    g.drawRoundedRectangle (cardF, 10.0f, 1.0f);

    const int x = card.getX(), width = card.getWidth(), height = card.getHeight();
    // The title strip is limited just as T is in DashboardLayout.
    const int tc = std::min (height, 30);
    g.setColour (captionColour);
    g.setFont (juce::Font (15.0f, juce::Font::bold));
    g.drawText (title, juce::Rectangle<int> (x, 45, width, tc), juce::Justification::centred, true);

    g.setColour (border.withAlpha (static_cast<juce::uint8> (0x4c)));
    g.fillRect (x + 8, 44 + tc, width - 16, 1);

    // Repeats the row split of DashboardLayout. If one of them changed alone, the captions would
    // drift away from the value labels that resized() places.
    const int qc = height - tc;
    const int third = qc / 3;
    const int t1 = std::min (qc, third);
    const int t2 = std::min (third, qc - t1);
    const int t3 = qc - t1 - t2;
    const int heights[3] = { t1, t2, t3 };
    const int tops[3] = { 45 + tc, 45 + tc + t1, 45 + tc + t1 + t2 };

    const auto dimmed = captionColour.withAlpha (static_cast<juce::uint8> (std::lround (captionColour.getAlpha() * 0.7)));
    g.setColour (dimmed);
    g.setFont (juce::Font (13.0f));
    // Caption and value form a block of 72 pixels centred in the row, with the caption in its top
    // 18. In a row of 100 it starts 14 pixels down; in a row of 69 the offset is -3 / 2 = -1, so
    // it starts just above the row. An empty caption is skipped.
    for (int i = 0; i < 3; ++i)
        if (captions[i].isNotEmpty())
            g.drawText (captions[i], juce::Rectangle<int> (x, tops[i] + (heights[i] - 72) / 2, width, 18),
                        juce::Justification::centredBottom, true);
}

void LoudnessDashboardComponent::paint (juce::Graphics& g)
{
    const DashboardLayout l (getWidth(), getHeight(), graphVisible);
    const int W = l.W;

    g.fillAll (juce::Colour (0xff333e44));

    g.setColour (juce::Colour (0xff293239));
    g.fillRect (0, 0, W, 33);
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (20.0f));
    g.drawText ("Halvexon", juce::Rectangle<int> (0, 0, W, 33), juce::Justification::centred, true);
    g.setColour (juce::Colour (0xff334455));
    g.fillRect (0, 32, W, 1);

    // With the graph shown, refreshFromProcessor() prefers a running average for this row, and the
    // caption says so.
    const juce::String rowOne = graphVisible ? "Momentary (AVG)" : "Momentary";
    const juce::String leftCaptions[3] = { rowOne, "Integrated", "LRA" };
    // The third caption is empty because that row holds two values, whose captions are drawn
    // separately below.
    const juce::String rightCaptions[3] = { rowOne, "Integrated", {} };
    drawReadoutCard (g, { 8, 45, l.leftW, l.R }, juce::Colour (0x332060c0), juce::Colour (0x994488ee), "EBU R128",
                     juce::Colour (0xffadd4ff), leftCaptions);
    drawReadoutCard (g, { l.half + 8, 45, l.rightW, l.R }, juce::Colour (0x2d208040), juce::Colour (0x9944cc88), "ATSC A/85",
                     juce::Colour (0xffaaffcc), rightCaptions);

    // The same centring of a 72 pixel block as in drawReadoutCard(), so these two captions line up
    // with "LRA" on the left card.
    const int y3 = l.rowTop3 + (l.t3 - 72) / 2;
    g.setColour (juce::Colour (0xb2aaffcc));
    g.setFont (juce::Font (13.0f));
    g.drawText ("True Peak", juce::Rectangle<int> (l.half + 8, y3, l.w5, 18), juce::Justification::centredBottom, true);
    g.drawText ("Dialog %", juce::Rectangle<int> (l.half + 8 + l.w5, y3, l.rightW - l.w5, 18), juce::Justification::centredBottom, true);

    // The highlight adds 12 pixels above and below the 72 pixel block, which gives its height of
    // 96. For a row at 144 that is 69 high it starts at 144 - 12 - 1 = 131.
    const int boxY = l.rowTop2 - 12 + (l.t2 - 72) / 2;
    // The height is chosen from the card width before clamping, so a card with no width gets the
    // low box of 42.
    auto highlight = [&] (int x, int width, int cardWidthBeforeClamp, juce::uint32 fill, juce::uint32 outline) {
        const juce::Rectangle<float> box (static_cast<float> (x), static_cast<float> (boxY), static_cast<float> (width),
                                          cardWidthBeforeClamp <= 0 ? 42.0f : 96.0f);
        g.setColour (juce::Colour (fill));
        g.fillRoundedRectangle (box, 10.0f);
        g.setColour (juce::Colour (outline));
        g.drawRoundedRectangle (box, 10.0f, 1.5f);
    };
    // Starting at 22 with a width of leftW - 28 leaves 14 pixels to the card's edge on either
    // side.
    highlight (22, std::max (l.leftW - 28, 0), l.half - 8, 0x1a4488ee, 0xbf4488ee);
    highlight (l.half + 22, std::max (l.rightW - 28, 0), l.iw - l.half - 8, 0x1a44cc88, 0xbf44cc88);

    if (graphVisible)
        paintTimeline (g, l.graphArea());
}

//==============================================================================
void LoudnessDashboardComponent::paintTimeline (juce::Graphics& g, juce::Rectangle<int> area)
{
    const int ax = area.getX(), ay = area.getY(), aw = area.getWidth(), ah = area.getHeight();

    // 1. Panel
    g.setColour (juce::Colour (0xff1a2228));
    // The panel is drawn before the size and time checks, so a small graph or one without a time
    // window still shows its background.
    g.fillRoundedRectangle (area.toFloat(), 8.0f);
    g.setColour (juce::Colour (0xff334455));
    g.drawRoundedRectangle (area.toFloat(), 8.0f, 1.0f);

    // 2. Too small for a plot
    if (ah < 37 || aw - 44 < 16)
        return;

    // Around the plot, 44 pixels on the left hold the axis title and level labels, 5 are kept
    // above, 6 on the right, and 22 below for the time labels. An area of 584 by 185 gives a plot
    // of 534 by 158.
    Plot plot;
    plot.px = ax + 44;
    plot.py = ay + 5;
    plot.pw = std::max (aw - 50, 0);
    plot.ph = std::max (ah - 27, 0);
    // The range is symmetric, so the target always lies at half height and a new target moves the
    // curves instead of the target line.
    plot.lo = targetLUFS - histoHalfSpan;
    plot.hi = targetLUFS + histoHalfSpan;
    const int px = plot.px, py = plot.py, pw = plot.pw, ph = plot.ph;

    // 3, 4. Where the history lies, and the time window
    const auto window = zv::timeline::timelineWindowFor (processor.ebuHistory.extent(), histoWindowMode, cursorSeconds);
    // The window comes from the extent of the EBU history and is used for the other two series as
    // well, so the three share one time axis.
    const double tStart = window.tStart, tEnd = window.tEnd;
    const double span = tEnd - tStart;
    if (! (span > 0.0))
        return;
    plot.tStart = tStart;
    plot.span = span;

    // 5. Scale lines
    g.setFont (juce::Font (10.0f));
    // The 0.01 of slack keeps the end levels themselves from being dropped through floating-point
    // rounding.
    auto withinRange = [&] (double level) { return level >= plot.lo - 0.01 && level <= plot.hi + 0.01; };
    // Faint lines halfway between target and edge: 5 LU from it at a half span of 10, and 10 LU at
    // 20. The narrow span of 5 goes without them.
    if (histoHalfSpan >= 10)
    {
        g.setColour (white (0x12));
        for (const double level : { targetLUFS + histoHalfSpan / 2, targetLUFS - histoHalfSpan / 2 })
            if (withinRange (level) && pw > 0)
                g.fillRect (px, nearest (plot.yOf (level)), pw, 1);
    }
    auto drawLevelLine = [&] (double level) {
        if (! withinRange (level))
            return;
        const int y = nearest (plot.yOf (level));
        if (pw > 0)
        {
            g.setColour (white (0x2e));
            g.fillRect (px, y, pw, 1);
        }
        g.setColour (white (0x8c));
        // Labels end at ax + 40, 4 pixels before the plot. A target of -23 with a half span of 10
        // labels the edges -13 and -33.
        g.drawText (juce::String (std::lround (level)), juce::Rectangle<int> (ax, y - 6, 40, 12),
                    juce::Justification::centredRight, false);
    };
    drawLevelLine (plot.hi);
    drawLevelLine (plot.lo);

    // 6. Axis title, reading upward
    {
        juce::Graphics::ScopedSaveState state (g);
        const float pivotX = static_cast<float> (ax + 9);
        const float pivotY = static_cast<float> (py) + static_cast<float> (ph) / 2.0f;
        // Turns the drawing a quarter turn anticlockwise around the pivot, so text laid out
        // horizontally around that point reads upward. The saved state undoes it for the steps
        // that follow.
        g.addTransform (juce::AffineTransform::rotation (-juce::MathConstants<float>::halfPi, pivotX, pivotY));
        g.setColour (white (0x61));
        g.setFont (juce::Font (9.0f));
        g.drawText ("LUFS", juce::Rectangle<float> (pivotX - 18.0f, pivotY - 5.0f, 36.0f, 10.0f), juce::Justification::centred, false);
    }

    // 7. Target line and label
    {
        // Drawn after the scale lines and brighter than they are. The number beside it is cut
        // toward zero, not rounded, as in customItemText().
        const int y = nearest (plot.yOf (targetLUFS));
        if (pw > 0)
        {
            g.setColour (white (0x59));
            g.fillRect (px, y, pw, 1);
        }
        g.setColour (white (0x99));
        g.setFont (juce::Font (9.5f));
        g.drawText (juce::String (truncated (targetLUFS)), juce::Rectangle<int> (ax, y - 6, 40, 12),
                    juce::Justification::centredRight, false);
    }

    // 8. Tolerance zone
    if (targetLUFS + histoZoneLU <= plot.hi + 0.1 && targetLUFS - histoZoneLU >= plot.lo)
    {
        // Louder means higher on screen, so the upper edge has the smaller y and bottom - top is
        // positive.
        const float top = plot.yOf (targetLUFS + histoZoneLU);
        const float bottom = plot.yOf (targetLUFS - histoZoneLU);
        g.setColour (white (0x0a));
        g.fillRect (juce::Rectangle<float> (static_cast<float> (px), top, static_cast<float> (pw), bottom - top));
        g.setColour (white (0x38));
        // Dashes of 6 pixels start every 10, and the last one is shortened to end at the plot's
        // right edge. Half a pixel is taken off so the dash is centred on the edge.
        for (const float edge : { top, bottom })
            for (int x = px; x < px + pw; x += 10)
                g.fillRect (juce::Rectangle<float> (static_cast<float> (x), edge - 0.5f,
                                                    static_cast<float> (std::min (6, px + pw - x)), 1.0f));
    }

    // 9. Time axis
    {
        g.setFont (juce::Font (10.0f));
        const double step = zv::timeline::tickStepFor (span);
        const int labelY = nearest (plot.bottom()) + 2;
        // Starts at the first multiple of the step inside the window, so labels stay on round
        // times: a window from 130 with a step of 60 begins at 180. The small addition keeps a
        // tick that falls on tEnd when the repeated additions have drifted a little.
        for (double t = step * std::ceil (tStart / step); t <= tEnd + 0.001; t += step)
        {
            const float x = plot.xOf (t);
            // A tick up to one pixel outside is still drawn, which covers rounding at the edges.
            if (x < static_cast<float> (px - 1) || x > static_cast<float> (px + pw + 1))
                continue;
            const int xi = nearest (x);
            if (ph > 0)
            {
                g.setColour (white (0x1a));
                g.fillRect (xi, py, 1, ph);
            }
            g.setColour (white (0x8c));
            g.drawText (juce::String (zv::timeline::tickLabel (t)), juce::Rectangle<int> (xi - 22, labelY, 44, 20), juce::Justification::centred, false);
        }
    }

    // 10. Series
    zv::timeline::TimelineRequest request;
    // The request carries the window, the width in pixels and the chosen speeds, from which the
    // drawable records are prepared.
    request.tStart = tStart;
    request.tEnd = tEnd;
    request.plotWidth = pw;
    request.ebuSpeed = ebuHistoMode;
    request.dialogueSpeed = atscHistoMode;
    // refreshFromProcessor() works out the alignment from the same three inputs for its cursor
    // lookup. Both must stay alike, or the readout would belong to another moment than the curve
    // under the cursor.
    request.alignment = zv::timeline::timeAlignmentFor (processor.hostProfile.load(), processor.transport.realtimePlayback.load(),
                                                        processor.transport.lastBlockSize.load());
    const zv::timeline::StoreHistory momentary (processor.momentaryHistory), ebu (processor.ebuHistory),
        anchor (processor.anchorHistory);
    Records momentarySeries;
    // ebuSeries, dialSeries and the two caches are members and outlast this paint, and
    // refreshFromProcessor() looks up the dialogue value in dialSeries. The returned bucket is a
    // length in seconds that drawSeries() uses for centring points and finding gaps.
    const double bucket = zv::timeline::prepareTimelineSeries ({ momentary, ebu, anchor }, request, ebuCache, dialCache,
                                                               momentarySeries, ebuSeries, dialSeries);

    // 11. Drawn back to front: momentary, EBU, dialogue
    drawSeries (g, momentarySeries, momDrawMode, juce::Colour (0xbfff9933), juce::Colour (0x2eff9933), 1.0f, plot, bucket);
    drawSeries (g, ebuSeries, ebuDrawMode, juce::Colour (0xff4488ee), juce::Colour (0x4c4488ee), 1.5f, plot, bucket);
    drawSeries (g, dialSeries, atscDrawMode, juce::Colour (0xff44ff99), juce::Colour (0x3844ff99), 2.0f, plot, bucket);

    // 12. Nothing recorded yet
    if (momentarySeries.empty() && ebuSeries.empty() && dialSeries.empty())
    {
        // The test looks at the records and not at the draw modes, so switching the curves off
        // does not bring up this hint.
        g.setColour (white (0x4c));
        g.setFont (juce::Font (13.0f));
        g.drawText ("Play audio to build the loudness timeline", juce::Rectangle<int> (px, ay - 5, pw, ph),
                    juce::Justification::centred, false);
    }

    // 13. Cursor
    if (cursorSeconds >= 0.0 && cursorSeconds >= tStart - 0.5 && cursorSeconds <= tEnd + 0.5)
    {
        // cursorSeconds is -1 when the host gives no usable position, and the test above then
        // skips the cursor. Half a second of slack keeps it visible at the ends of the window.
        const float cx = plot.xOf (cursorSeconds);
        g.setColour (white (0xcc));
        if (ph > 0)
            g.fillRect (nearest (cx), py, 1, ph);
        juce::Path triangle;
        triangle.addTriangle (cx - 4.0f, static_cast<float> (py), cx + 4.0f, static_cast<float> (py), cx, static_cast<float> (py + 6));
        g.fillPath (triangle);
    }

    // 14. Footer
    g.setColour (white (0x66));
    g.setFont (juce::Font (9.5f));
    g.drawText ("Time: " + windowName (histoWindowMode) + "   Range: " + utf8 ("±") + juce::String (histoHalfSpan) + " LU",
                juce::Rectangle<int> (px, py + 1, pw - 2, 11), juce::Justification::centredRight, false);

    // 15. Legend, in the plot's top row opposite the footer: at the bottom it was drawn over the
    // filled EBU curve, which covers the plot's bottom wherever there is history; the top row is
    // reached only by levels above the top of the scale.
    const int lx = px, ly = py + 17;
    // The swatch repeats the fill and line colours given to drawSeries() above, so a change of
    // colour has to be made in both places. The legend is drawn whatever the draw modes are.
    const juce::Rectangle<float> ebuSwatch (static_cast<float> (lx + 4), static_cast<float> (ly - 14), 18.0f, 6.0f);
    g.setColour (juce::Colour (0x4c4488ee));
    g.fillRect (ebuSwatch);
    g.setColour (juce::Colour (0xff4488ee));
    g.drawRect (ebuSwatch, 1.0f);
    g.setColour (white (0x8c));
    g.drawText ("EBU R128", juce::Rectangle<int> (lx + 26, ly - 18, 60, 14), juce::Justification::centredLeft, false);
    g.setColour (juce::Colour (0xff44ff99));
    g.fillRect (lx + 100, ly - 12, 18, 2);
    g.setColour (white (0x8c));
    g.drawText ("ATSC A/85", juce::Rectangle<int> (lx + 122, ly - 18, 66, 14), juce::Justification::centredLeft, false);
}

//==============================================================================
void LoudnessDashboardComponent::refreshFromProcessor()
{
    auto& p = processor;
    // Stands for "no value"; the shown() test below turns it into "--".
    constexpr double none = -std::numeric_limits<double>::infinity();

    const double position = p.transport.hostPositionSeconds.load();
    // NaN, infinite and negative positions all become -1, which the tests for >= 0 here and in
    // paintTimeline() read as "no cursor".
    cursorSeconds = std::isfinite (position) && position >= 0.0 ? position : -1.0;
    // This only marks the component as dirty. The painting happens later, after the values below
    // have been set.
    repaint();

    // Row 1, EBU: the published short-term value; with the graph, its running average or the
    // history at the cursor.
    double e = p.publishedLoudness.load();
    // Later sources replace earlier ones: the published value, then the running average, then the
    // history record at the cursor if it is above -70. A source without a usable value leaves the
    // previous one standing.
    if (graphVisible)
    {
        if (std::isfinite (p.shortTermAverage.value) && p.shortTermAverage.value > -120.0)
            e = p.shortTermAverage.value;
        zv::loudness::LoudnessHistoryRecord record;
        if (cursorSeconds >= 0.0 && p.ebuHistory.valueAt (cursorSeconds, record) && std::isfinite (record.loudness)
            && record.loudness > -70.0)
            e = record.loudness;
    }

    // Row 1, dialogue
    auto* anchorMeter = p.dialogueAnchorMeter.get();
    // The meter may be absent, in which case the value starts out as "none".
    double d = anchorMeter != nullptr ? anchorMeter->shortTermDialogueLoudness() : none;
    if (graphVisible)
    {
        if (std::isfinite (p.anchorAverage.value) && p.anchorAverage.value > -120.0)
            d = p.anchorAverage.value;
        // While the transport plays, the average or live value stands. When it is stopped, the
        // value at the cursor is looked up, so moving the playhead reads off the timeline.
        if (! p.transport.loudnessTransportPlaying.load() && cursorSeconds >= 0.0)
        {
            // At medium and slow speed the curve holds prepared records, so the value comes from
            // what was last painted and agrees with it.
            if (atscHistoMode != zv::timeline::Speed::fast)
            {
                // Finds the first record later than the cursor; the one before it is the last at
                // or before the cursor. With records at 0, 2 and 4 s, a cursor at 3 finds 4 and
                // steps back to 2. This needs the series sorted by time. If the cursor lies before
                // the first record, the earlier value stays.
                const auto after = std::upper_bound (dialSeries.begin(), dialSeries.end(), cursorSeconds,
                                                     [] (double t, const Record& r) { return t < r.time; });
                if (after != dialSeries.begin())
                {
                    const double v = std::prev (after)->loudness;
                    if (std::isfinite (v) && v > -70.0)
                        d = v;
                }
            }
            else
            {
                const auto align = zv::timeline::timeAlignmentFor (p.hostProfile.load(), p.transport.realtimePlayback.load(),
                                                                   p.transport.lastBlockSize.load());
                // Takes the alignment offset off the cursor time to get the time to look up in the
                // anchor history.
                const double u = cursorSeconds - align.offset (0);
                zv::loudness::LoudnessHistoryRecord record;
                if (std::isfinite (u) && u >= 0.0 && p.anchorHistory.valueAt (u, record) && std::isfinite (record.loudness)
                    && record.loudness > -70.0)
                    d = record.loudness;
                else
                    d = none;
            }
        }
    }

    // Finite values below -70 are moved to -120, which shown() rejects, so the quietest value
    // these two readouts show is -70.0.
    if (std::isfinite (e) && e < -70.0)
        e = -120.0;
    if (std::isfinite (d) && d < -70.0)
        d = -120.0;

    auto shown = [] (double v) { return std::isfinite (v) && v > -120.0; };
    auto setValue = [] (juce::Label& label, bool show, double v, const char* unit) {
        label.setText (show ? juce::String (v, 1) + unit : juce::String ("--"), juce::dontSendNotification);
    };

    const int gating = p.gatingModeIndex.load();
    // Gating modes 1 and 2 choose their own slot and anything else takes slot 0, so a stray index
    // cannot leave the array.
    const double integrated = p.integratedLoudness[static_cast<size_t> (gating == 1 ? 1 : gating == 2 ? 2 : 0)].load();
    const double range = p.loudnessRange.load();
    const double dialogueIntegrated = anchorMeter != nullptr ? anchorMeter->integratedDialogueLoudness() : none;
    const double truePeak = p.maxTruePeakDb();
    float speech = 0.0f;
    // The share of decided sub-blocks that were speech: 30 of 120 gives 25 %. The count is tested
    // first to avoid dividing by zero, and with nothing decided the readout is 0.0% and not "--".
    if (auto* detector = p.dialogueDetector.get(); detector != nullptr && detector->decidedSubBlocks() > 0)
        speech = 100.0f * static_cast<float> (detector->speechSubBlocks()) / static_cast<float> (detector->decidedSubBlocks());

    setValue (ebuMomentaryLabel, shown (e), e, " LUFS");
    setValue (ebuIntegratedLabel, shown (integrated), integrated, " LUFS");
    // A range of exactly 0 is shown as "--" as well.
    setValue (ebuRangeLabel, shown (range) && range > 0.0, range, " LU");
    setValue (dialMomentaryLabel, shown (d), d, " LUFS");
    setValue (dialIntegratedLabel, shown (dialogueIntegrated), dialogueIntegrated, " LUFS");
    setValue (truePeakLabel, shown (truePeak), truePeak, " dBTP");   // the unit the editor gives true peak
    setValue (dialogPercentLabel, std::isfinite (speech) && speech >= 0.0f, static_cast<double> (speech), "%");

    // Both ends belong to the zone: a target of -23 with a zone of 2 accepts -25 up to and
    // including -21.
    auto inZone = [this] (double v) {
        return v >= targetLUFS - histoZoneLU && v <= targetLUFS + histoZoneLU;
    };
    // The marks depend on the graph being visible because the target and zone are chosen among its
    // controls.
    ebuInZoneMark.setVisible (graphVisible && shown (integrated) && inZone (integrated));
    dialInZoneMark.setVisible (graphVisible && shown (dialogueIntegrated) && inZone (dialogueIntegrated));
}

//==============================================================================
void LoudnessDashboardComponent::repaintGraph()
{
    if (! graphVisible)
        return;
    // Repaints just the panel and leaves the cards alone. The layout is asked for with true
    // because a hidden graph has already returned, and the intersection trims an area that reaches
    // past a small component.
    const auto area = DashboardLayout (getWidth(), getHeight(), true).graphArea().getIntersection (getLocalBounds());
    if (! area.isEmpty())
        repaint (area);
}

void LoudnessDashboardComponent::onBackClicked()
{
    // The callback is set by the owner and may be empty, and calling an empty std::function
    // throws.
    if (onBack)
        onBack();
}

void LoudnessDashboardComponent::onToggleGraphClicked()
{
    // The flag is flipped first because setGraphControlsVisible(), resized() and the repaint below
    // work from the new value.
    graphVisible = ! graphVisible;
    setGraphControlsVisible (graphVisible);
    if (! graphVisible)
    {
        // Hidden at once; when the graph comes back, the marks wait for the next refresh to decide
        // on them.
        ebuInZoneMark.setVisible (false);
        dialInZoneMark.setVisible (false);
    }
    processor.histogramVisible = graphVisible;
    resized();
    repaint();
}

void LoudnessDashboardComponent::onResetClicked()
{
    processor.resetLoudnessMeasurements();
    processor.sendLoudnessResetAck();
    repaint();
}

void LoudnessDashboardComponent::onTargetChanged()
{
    // Reached when the user picks an item, since the changes of selection made in this code are
    // silent.
    const int id = targetCombo.getSelectedId();
    if (id == 8)
    {
        double lufs = 0.0;
        juce::String label;
        if (processor.getCustomTarget (lufs, label))
            targetLUFS = lufs;
        processor.histoTargetIdx = 7;
        // Picking the custom item selects the stored level right away and also opens the editor,
        // so it can be changed in one go.
        showCustomTargetEditor();
    }
    else if (id >= 1 && id <= 7)
    {
        // Item ids 1 to 7 map to preset indices 0 to 6.
        targetLUFS = targetPresets[id - 1].lufs;
        processor.histoTargetIdx = id - 1;
    }
    processor.sendHistoTargetAcks();
    repaintGraph();
}

void LoudnessDashboardComponent::onZoneClicked()
{
    // Cycles 1, 2, 3 and back to 1, the range that readSettingsFromProcessor() accepts.
    histoZoneLU = histoZoneLU == 3 ? 1 : histoZoneLU + 1;
    zoneButton.setButtonText (formatPlusMinusLU (histoZoneLU));
    // Stored before the acknowledgement is sent, so the processor already holds the new zone at
    // that point.
    processor.histoZoneLU = histoZoneLU;
    processor.sendHistoTargetAcks();
    repaint();
}

void LoudnessDashboardComponent::onWindowClicked()
{
    // Four modes, 0 to 3, wrapping from "Auto" back to "3 min".
    histoWindowMode = (histoWindowMode + 1) % 4;
    processor.histoWindowMode = histoWindowMode;
    repaintGraph();
}

void LoudnessDashboardComponent::onRangeClicked()
{
    // Cycles 5, 10, 20 and back to 5.
    histoHalfSpan = histoHalfSpan == 5 ? 10 : histoHalfSpan == 10 ? 20 : 5;
    processor.histoHalfSpan = histoHalfSpan;
    repaintGraph();
}

void LoudnessDashboardComponent::onEbuDrawModeClicked()
{
    // Steps from off to line to fill and round again.
    ebuDrawMode = (ebuDrawMode + 1) % 3;
    ebuDrawButton.setButtonText (drawModeText (ebuDrawMode));
    processor.ebuDrawMode = ebuDrawMode;
    repaintGraph();
}

void LoudnessDashboardComponent::onAtscDrawModeClicked()
{
    atscDrawMode = (atscDrawMode + 1) % 3;
    atscDrawButton.setButtonText (drawModeText (atscDrawMode));
    processor.atscDrawMode = atscDrawMode;
    repaintGraph();
}

void LoudnessDashboardComponent::onEbuHistoModeClicked()
{
    // Steps from fast to med to slow and round again. The new speed takes effect on the next
    // paint, when the series is prepared with it.
    ebuHistoMode = (ebuHistoMode + 1) % 3;
    ebuHistoButton.setButtonText (speedText (ebuHistoMode));
    processor.ebuHistoMode = ebuHistoMode;
    repaintGraph();
}

void LoudnessDashboardComponent::onAtscHistoModeClicked()
{
    atscHistoMode = (atscHistoMode + 1) % 3;
    atscHistoButton.setButtonText (speedText (atscHistoMode));
    processor.atscHistoMode = atscHistoMode;
    repaintGraph();
}

void LoudnessDashboardComponent::onMomentaryLineClicked()
{
    // A plain switch between off and line, as this series has no filled mode.
    momDrawMode = momDrawMode == 0 ? 1 : 0;
    momentaryButton.setButtonText (momDrawMode == 1 ? "line" : "off");
    processor.momDrawMode = momDrawMode;
    repaintGraph();
}

void LoudnessDashboardComponent::onRemoteTargetChanged (int index)
{
    // An index outside 0 to 7 is ignored. Unlike onTargetChanged(), this handler neither writes
    // the index back nor sends an acknowledgement, so a remote change is not echoed from here.
    if (index < 0 || index > 7)
        return;
    if (index < 7)
    {
        targetLUFS = targetPresets[index].lufs;
        targetCombo.setSelectedId (index + 1, juce::dontSendNotification);
        repaintGraph();
        return;
    }

    double lufs = 0.0;
    juce::String label;
    if (! processor.getCustomTarget (lufs, label))
        return;
    // Reached only when the processor has a custom target; otherwise the display keeps its
    // previous target.
    targetLUFS = lufs;
    // The item has to exist before id 8 can be selected, so it is added or renamed first.
    setCustomItem (customItemText (lufs, label));
    targetCombo.setSelectedId (8, juce::dontSendNotification);
    repaintGraph();
}

void LoudnessDashboardComponent::onRemoteZoneChanged (int zone)
{
    if (zone < 1 || zone > 3)
        return;
    // As with a remote target, the value is taken over for display without being stored or
    // acknowledged here.
    histoZoneLU = zone;
    zoneButton.setButtonText (formatPlusMinusLU (zone));
    repaint();
}

void LoudnessDashboardComponent::onUiStateRestored()
{
    // Refreshes the fields first, because the widget updates below are derived from them.
    readSettingsFromProcessor();
    ebuHistoButton.setButtonText (speedText (ebuHistoMode));
    atscHistoButton.setButtonText (speedText (atscHistoMode));

    if (processor.histoTargetIdx.load() == 7)
    {
        double lufs = 0.0;
        juce::String label;
        // The restored custom target can have a new level or label, so item 8 is added or renamed
        // before it is selected. The other branch needs nothing but the selection.
        if (processor.getCustomTarget (lufs, label))
            setCustomItem (customItemText (lufs, label));
        targetCombo.setSelectedId (8, juce::dontSendNotification);
    }
    else
    {
        selectTargetItem();
    }

    updateButtonTexts();
    setGraphControlsVisible (graphVisible);
    // The restored state can show or hide the graph, which changes the whole layout.
    resized();
    repaint();
}

//==============================================================================
void LoudnessDashboardComponent::showCustomTargetEditor()
{
    double level = -24.0;
    juce::String label;
    if (! processor.getCustomTarget (level, label))
    {
        // Set again because both variables were passed by reference, so a failed call cannot leave
        // anything behind in them.
        level = -24.0;
        label.clear();
    }

    // One box at a time: a second opening replaces the first.
    if (auto* open = customTargetBox.getComponent())
        open->dismiss();

    auto content = std::make_unique<EditorContent> (*this, level, label);
    // The box takes ownership of the content and deletes itself when dismissed. The null parent
    // makes it a desktop window of its own, hence the button's position in screen coordinates.
    auto& box = juce::CallOutBox::launchAsynchronously (std::move (content), editCustomButton.getScreenBounds(), nullptr);
    // Kept as a checked pointer that becomes null when the box deletes itself, so the test above
    // and the destructor cannot touch a dead box.
    customTargetBox = &box;
}

void LoudnessDashboardComponent::applyCustomTarget (int lufsValue, const juce::String& label)
{
    // Called by the editor's Set button. The target and index are stored before the
    // acknowledgements go out at the end.
    processor.setCustomTarget (label, static_cast<double> (lufsValue));
    processor.histoTargetIdx = 7;
    targetLUFS = lufsValue;
    // Gives the same text as customItemText() would for this whole number.
    setCustomItem (label.isNotEmpty() ? label : "Custom " + juce::String (lufsValue));
    // A notification here would run onTargetChanged() and open the editor again just after Set.
    targetCombo.setSelectedId (8, juce::dontSendNotification);
    processor.sendHistoTargetAcks();
    repaintGraph();
}
