#include "plugin_ui/IconButtonLAF.h"

namespace zv::ui
{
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
} // namespace zv::ui
