#pragma once

// The full-window loudness view of the plug-in editor: two readout cards (programme loudness
// after EBU R128 on the left, dialogue loudness after ATSC A/85 on the right) and, when
// switched on, the loudness timeline graph below them with its target, zone, window and range
// controls. The editor owns it, lays it over its whole area and refreshes its readouts; the
// dashboard has no timer of its own. Message thread only.
#include "plugin_ui/IconButtonLAF.h"
#include "plugin_ui/TimelineSeries.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class ZelvorinAudioProcessor;

/** A loudness target of the target list. */
struct TargetPreset
{
    double lufs;
    const char* name;
};

/** The seven presets of the target list; combo item id = row + 1, custom target = id 8. */
extern const TargetPreset targetPresets[7];

/** "±" followed by n and " LU" (for 2: ±2 LU). */
juce::String formatPlusMinusLU (int n);

/** The dashboard's layout for a size and graph state: integer arithmetic on the size, shared by
    resized, paint and the graph repaints. */
struct DashboardLayout
{
    DashboardLayout (int width, int height, bool graphVisible) noexcept;

    int W, H;
    bool graph;
    int A;                 // height between the 33-pixel header and the 20-pixel bottom band
    int G = 0;             // graph split (graph shown only)
    int footerY = 0;       // the target row below the graph
    int cx = 0;            // horizontal centre of the target row
    int C, R, T, Q;        // card space, card height, title band, rows' space
    int t1, t2, t3;        // row heights
    int rowTop1, rowTop2, rowTop3;
    int m;                 // value box height
    int iw, half, leftW, rightW, rightEdge, w5;

    /** Vertical offset of a value box within a row of height t. */
    int off (int t) const noexcept { return (t - m - 18) / 2; }

    /** The rectangle the timeline graph is painted in. */
    juce::Rectangle<int> graphArea() const noexcept;
};

class LoudnessDashboardComponent : public juce::Component
{
public:
    using IconButtonLAF = zv::ui::IconButtonLAF;

    explicit LoudnessDashboardComponent (ZelvorinAudioProcessor& processorToUse);
    ~LoudnessDashboardComponent() override;

    void visibilityChanged() override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Writes the cursor and the readouts from the processor's values, as the editor's
        periodic refresh does while the dashboard is visible, and repaints. */
    void refreshFromProcessor();

    /** Opens the custom target editor in a call-out box beside the edit button. The box is
        dismissed when the dashboard goes. */
    void showCustomTargetEditor();

    /** Draws the timeline graph into an area (the dashboard's paint passes the graph area). */
    void paintTimeline (juce::Graphics& g, juce::Rectangle<int> area);

    //==============================================================================
    // Run by the back button; the editor sets it.
    std::function<void()> onBack;

    ZelvorinAudioProcessor& processor;

    juce::TextButton backButton, resetButton;
    zv::ui::ChartButton graphToggleButton;   // shows/hides the timeline graph
    juce::Label ebuMomentaryLabel, ebuIntegratedLabel, ebuRangeLabel;
    juce::Label dialMomentaryLabel, dialIntegratedLabel, truePeakLabel, dialogPercentLabel;
    juce::Label ebuInZoneMark, dialInZoneMark;
    int ebuHistoMode = 1, atscHistoMode = 1;
    juce::TextButton ebuHistoButton, atscHistoButton;
    bool graphVisible = false;
    int histoWindowMode = 1;
    double cursorSeconds = -1.0; // host position for the cursor, -1 = none (written by the refresh)
    zv::timeline::Records ebuSeries, dialSeries;
    zv::timeline::SeriesCache ebuCache, dialCache;
    double targetLUFS = -24.0;
    int histoHalfSpan = 10;
    int histoZoneLU = 2;
    juce::ComboBox targetCombo;
    juce::TextButton zoneButton, editCustomButton, windowButton, rangeButton;
    int ebuDrawMode = 2, atscDrawMode = 1;
    int momDrawMode = 0;
    juce::TextButton ebuDrawButton, atscDrawButton, momentaryButton;
    IconButtonLAF iconLookAndFeel;

    //==============================================================================
    // Colours of the series and their controls
    static constexpr juce::uint32 ebuBlue = 0xff4488ee;
    static constexpr juce::uint32 dialogueGreen = 0xff44ff99;
    static constexpr juce::uint32 momentaryOrange = 0xffff9933;

    /** The name of a time window mode as the graph's footer shows it ("3 min" ... "Auto"). */
    static juce::String windowName (int mode);

private:
    class EditorContent;

    void readSettingsFromProcessor();
    void updateButtonTexts();
    void setGraphControlsVisible (bool visible);
    void selectTargetItem();
    void setCustomItem (const juce::String& text);
    static juce::String customItemText (double lufs, const juce::String& label);

    // Handlers
    void onBackClicked();
    void onToggleGraphClicked();
    void onResetClicked();
    void onTargetChanged();
    void onZoneClicked();
    void onWindowClicked();
    void onRangeClicked();
    void onEbuDrawModeClicked();
    void onAtscDrawModeClicked();
    void onEbuHistoModeClicked();
    void onAtscHistoModeClicked();
    void onMomentaryLineClicked();
    void onRemoteTargetChanged (int index);
    void onRemoteZoneChanged (int zone);
    void onUiStateRestored();
    void applyCustomTarget (int lufsValue, const juce::String& label);

    /** Repaints the graph area while the graph is shown. */
    void repaintGraph();

    void drawReadoutCard (juce::Graphics& g, juce::Rectangle<int> card, juce::Colour fill, juce::Colour border,
                          const juce::String& title, juce::Colour captionColour, const juce::String (&captions)[3]) const;

    juce::Component::SafePointer<juce::CallOutBox> customTargetBox;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessDashboardComponent)
};
