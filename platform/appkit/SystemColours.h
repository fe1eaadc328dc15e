#pragma once

#include <juce_graphics/juce_graphics.h>

// The desktop's named colours in their light appearance, for controls that the application
// colours by meaning (connected, warning, idle) rather than by look-and-feel.
namespace zv::appkit::colours
{
inline const juce::Colour systemGreen { 0xff34c759 };
inline const juce::Colour systemOrange { 0xffff9500 };
inline const juce::Colour systemGray { 0xff8e8e93 };
inline const juce::Colour systemRed { 0xffff3b30 };
inline const juce::Colour accent { 0xff007aff };
inline const juce::Colour label { 0xd9000000 };             // black at 85 %
inline const juce::Colour secondaryLabel { 0x80000000 };    // black at 50 %
inline const juce::Colour tertiaryLabel { 0x42000000 };     // black at 26 %
inline const juce::Colour windowBackground { 0xffececec };
} // namespace zv::appkit::colours
