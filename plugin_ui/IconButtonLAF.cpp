/*
 * Draws buttons in two ways: a look that reduces a button to its centred text, and a button that
 * paints a chart in place of text. The chart is built as a filled outline scaled to the button's
 * bounds, so it needs no font. ChartButton still asks its current look for the background, so the
 * look assigned to it decides what appears behind the icon.
 */
#include "plugin_ui/IconButtonLAF.h"

#include <algorithm>

namespace zv::ui
{
// Empty on purpose: the override keeps the base look from painting its own background and outline.
void IconButtonLAF::drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool)
{
}

void IconButtonLAF::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    // Always the "off" colour of the button itself: toggled, hovered or pressed look the same.
    g.setColour (button.findColour (juce::TextButton::textColourOffId, false));
    g.setFont (juce::Font (static_cast<float> (button.getHeight()) * 0.82f));
    g.drawText (button.getButtonText(),
                juce::Rectangle<float> (0.0f, 0.0f, static_cast<float> (button.getWidth()), static_cast<float> (button.getHeight())),
                juce::Justification::centred, false);
}

juce::Path ChartButton::chartIcon (juce::Rectangle<float> area, float size)
{
    // Only the height sets the size, so a wide button gets the same square icon: 100 by 50 at 0.64
    // gives a side of 32.
    const float side = area.getHeight() * size;
    const auto box = juce::Rectangle<float> (side, side).withCentre (area.getCentre());
    // Maps fractions of the square to coordinates, with y growing downwards, so 0.9 lies near the
    // bottom.
    auto at = [&box] (float x, float y) { return juce::Point<float> (box.getX() + x * box.getWidth(), box.getY() + y * box.getHeight()); };
    const float stroke = std::max (1.0f, side * 0.09f);

    juce::Path axes;
    axes.startNewSubPath (at (0.1f, 0.08f));
    axes.lineTo (at (0.1f, 0.9f));
    axes.lineTo (at (0.94f, 0.9f));
    juce::Path trend;
    trend.startNewSubPath (at (0.24f, 0.72f));
    trend.lineTo (at (0.44f, 0.48f));
    trend.lineTo (at (0.6f, 0.6f));
    trend.lineTo (at (0.86f, 0.22f));

    juce::Path icon;
    // Axes and trend are stroked separately because their joints differ: square corners here,
    // rounded ones below.
    juce::PathStrokeType (stroke, juce::PathStrokeType::mitered, juce::PathStrokeType::square).createStrokedPath (icon, axes);
    juce::Path line;
    juce::PathStrokeType (stroke, juce::PathStrokeType::curved, juce::PathStrokeType::rounded).createStrokedPath (line, trend);
    icon.addPath (line);
    return icon;
}

void ChartButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    auto& look = getLookAndFeel();
    const bool on = getToggleState();
    look.drawButtonBackground (g, *this, findColour (on ? buttonOnColourId : buttonColourId), highlighted, down);
    // A disabled button keeps its colour at half opacity.
    g.setColour (findColour (on ? textColourOnId : textColourOffId).withMultipliedAlpha (isEnabled() ? 1.0f : 0.5f));
    g.fillPath (chartIcon (getLocalBounds().toFloat(), 0.64f));
}

} // namespace zv::ui
