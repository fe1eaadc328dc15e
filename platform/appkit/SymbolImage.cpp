/*
 * Draws each known symbol in black on a cleared square image, placing its parts by fractions of
 * that square so that one drawing serves different sizes. symbolImage sets up the canvas, stroke
 * width and inset box that the branches share. tintedImage recolours a result by its alpha alone,
 * so what a symbol leaves transparent stays transparent.
 */
#include "platform/appkit/SymbolImage.h"

namespace zv::appkit
{
namespace
{
// A horizontal lightning bolt in the unit square.
juce::Path horizontalBolt (juce::Rectangle<float> box)
{
    // The last three points are the first three turned by half a circle about the centre, (x, y)
    // becoming (1 - x, 1 - y): (0.08, 0.60) pairs with (0.92, 0.40). Moving one point alone breaks
    // that symmetry.
    juce::Path p;
    const auto at = [&box] (float x, float y) { return juce::Point<float> (box.getX() + x * box.getWidth(), box.getY() + y * box.getHeight()); };
    p.startNewSubPath (at (0.08f, 0.60f));
    p.lineTo (at (0.52f, 0.20f));
    p.lineTo (at (0.46f, 0.46f));
    p.lineTo (at (0.92f, 0.40f));
    p.lineTo (at (0.48f, 0.80f));
    p.lineTo (at (0.54f, 0.54f));
    p.closeSubPath();
    return p;
}

// Isosceles, not right-angled: the tip points right from an upright left edge.
juce::Path rightTriangle (juce::Rectangle<float> box)
{
    juce::Path p;
    p.addTriangle (box.getX(), box.getY(), box.getX(), box.getBottom(), box.getRight(), box.getCentreY());
    return p;
}
} // namespace

juce::Image symbolImage (const juce::String& name, int size)
{
    if (size <= 0)
        return {};
    juce::Image image (juce::Image::ARGB, size, size, true);
    juce::Graphics g (image);
    g.setColour (juce::Colours::black);
    const float s = static_cast<float> (size);
    const float stroke = juce::jmax (1.0f, s / 12.0f);
    // Strokes are centred on their path, so the box is pulled in by half a stroke plus a margin of
    // 4 %. At size 24 the stroke is 2 and the inset 1.96, which leaves a box 20.08 wide.
    const auto box = juce::Rectangle<float> (0.0f, 0.0f, s, s).reduced (stroke * 0.5f + s * 0.04f);

    if (name == "bolt.horizontal.circle" || name == "bolt.horizontal.circle.fill")
    {
        const auto bolt = horizontalBolt (box.reduced (box.getWidth() * 0.2f));
        if (name.endsWith (".fill"))
        {
            juce::Path p;
            p.addEllipse (box);
            p.addPath (bolt);
            // With even-odd filling the bolt, lying inside the circle, is covered twice and
            // becomes a transparent hole.
            p.setUsingNonZeroWinding (false);
            g.fillPath (p);
        }
        else
        {
            g.drawEllipse (box, stroke);
            g.fillPath (bolt);
        }
    }
    else if (name == "arrowtriangle.right.square" || name == "arrowtriangle.right.square.fill")
    {
        const float corner = box.getWidth() * 0.22f;
        // A triangle's centre of mass lies a third of the way in from its upright edge, left of
        // its box's middle; the shift to the right offsets part of that.
        const auto triangle = rightTriangle (box.reduced (box.getWidth() * 0.3f, box.getHeight() * 0.27f).translated (box.getWidth() * 0.04f, 0.0f));
        if (name.endsWith (".fill"))
        {
            juce::Path p;
            p.addRoundedRectangle (box, corner);
            p.addPath (triangle);
            p.setUsingNonZeroWinding (false);
            g.fillPath (p);
        }
        else
        {
            g.drawRoundedRectangle (box, corner, stroke);
            g.fillPath (triangle);
        }
    }
    else if (name == "checkmark")
    {
        juce::Path p;
        p.startNewSubPath (box.getX() + box.getWidth() * 0.1f, box.getY() + box.getHeight() * 0.55f);
        p.lineTo (box.getX() + box.getWidth() * 0.4f, box.getY() + box.getHeight() * 0.85f);
        p.lineTo (box.getX() + box.getWidth() * 0.9f, box.getY() + box.getHeight() * 0.15f);
        g.strokePath (p, juce::PathStrokeType (stroke * 1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
    else if (name == "slider.horizontal.3")
    {
        for (int i = 0; i < 3; ++i)
        {
            const float y = box.getY() + box.getHeight() * (0.2f + 0.3f * static_cast<float> (i));
            g.drawLine (box.getX(), y, box.getRight(), y, stroke);
            const float knob = box.getX() + box.getWidth() * (i == 1 ? 0.7f : 0.3f);
            g.fillEllipse (knob - stroke * 1.5f, y - stroke * 1.5f, stroke * 3.0f, stroke * 3.0f);
        }
    }
    else
        return {};
    return image;
}

juce::Image tintedImage (const juce::Image& symbol, juce::Colour colour)
{
    if (! symbol.isValid())
        return symbol;
    juce::Image out (juce::Image::ARGB, symbol.getWidth(), symbol.getHeight(), true);
    const juce::Image::BitmapData src (symbol, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData dst (out, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < symbol.getHeight(); ++y)
        for (int x = 0; x < symbol.getWidth(); ++x)
        {
            // The colour's own alpha still counts: a half-transparent colour on a half-covered
            // pixel comes out at about a quarter.
            const float coverage = src.getPixelColour (x, y).getFloatAlpha();
            dst.setPixelColour (x, y, colour.withMultipliedAlpha (coverage));
        }
    return out;
}
} // namespace zv::appkit
