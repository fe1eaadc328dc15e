#pragma once

#include <juce_graphics/juce_graphics.h>

// The few symbol images the capture application asks the desktop for, drawn here as vector
// shapes: black on transparent, in a square of the given size in pixels.
namespace zv::appkit
{
/** The symbol's image, or an invalid image for a name this set does not have. Known names:
    "bolt.horizontal.circle", "bolt.horizontal.circle.fill", "arrowtriangle.right.square",
    "arrowtriangle.right.square.fill", "checkmark", "slider.horizontal.3". */
juce::Image symbolImage (const juce::String& name, int sizeInPixels);

/** The image with every pixel in the colour, keeping the pixel's coverage (source-atop fill):
    only the symbol's pixels take the colour. An invalid image comes back as it is. */
juce::Image tintedImage (const juce::Image& symbol, juce::Colour colour);
} // namespace zv::appkit
