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
} // namespace zv::ui
