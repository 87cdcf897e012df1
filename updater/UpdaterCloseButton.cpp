/*
 * Draws the close button as its stored cross shape with no background. The shape is scaled into a
 * square centred in the button, sized from the button's shorter side, and its colour follows the
 * highlight state.
 */
#include "updater/UpdaterCloseButton.h"

#include <algorithm>
#include <utility>

namespace Zandrel::Updater
{

UpdaterCloseButton::UpdaterCloseButton(const juce::String& name, juce::Path shape)
    : juce::Button(name), mShape(std::move(shape))
{
}

UpdaterCloseButton::~UpdaterCloseButton() = default;

void UpdaterCloseButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                                     bool shouldDrawButtonAsDown)
{
    const float width = static_cast<float>(getWidth());
    const float height = static_cast<float>(getHeight());
    // The radius is 0.65 of half the shorter side, or 0.6 while pressed. For a 20 by 16 button it
    // is 8 * 0.65 = 5.2, so the cross fits a 5.72-pixel square.
    const float radius = std::min(width / 2.0f, height / 2.0f) * (shouldDrawButtonAsDown ? 0.6f : 0.65f);

    juce::Colour colour(0xff000000);
    if (shouldDrawButtonAsHighlighted)
        colour = colour.brighter(0.6f); // each channel: 255 - (255 - c) * 0.625

    g.setColour(colour);
    g.fillPath(mShape, mShape.getTransformToScaleToFit(width / 2.0f - 0.55f * radius,
                                                       height / 2.0f - 0.55f * radius, 1.1f * radius,
                                                       1.1f * radius, true, juce::Justification::centred));
}

} // namespace Zandrel::Updater
