#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zv::ui
{
/** The look of the dashboard's glyph buttons: the button's text alone, large and centred in
    the button's own text colour, with no background, outline, hover or press feedback. */
class IconButtonLAF : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted,
                         bool shouldDrawButtonAsDown) override;
};

/** A push button showing a chart (two axes and a rising line) where its text would be, in the
    text colour, on its look's usual background: the chart glyph U+1F4C8 is in none of the
    desktop's fonts and showed as an empty box. */
class ChartButton : public juce::TextButton
{
public:
    /** The chart in the area: a square of `size` times the area's height, centred in it. */
    static juce::Path chartIcon (juce::Rectangle<float> area, float size);

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
};
} // namespace zv::ui
