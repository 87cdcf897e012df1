#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Zandrel::Updater
{

// The title-bar close button of the updater's windows: a plain cross, black, grey under the mouse
// and a little smaller while pressed; no background. Made by UpdaterLookAndFeel for the window that
// owns it; main thread only, like every component.
class UpdaterCloseButton final : public juce::Button
{
public:
    // shape: the cross in any coordinates; it is scaled to fit the button when drawn.
    UpdaterCloseButton(const juce::String& name, juce::Path shape);
    ~UpdaterCloseButton() override;

protected:
    // juce::Button
    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                     bool shouldDrawButtonAsDown) override;

private:
    juce::Path mShape;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterCloseButton)
};

} // namespace Zandrel::Updater
