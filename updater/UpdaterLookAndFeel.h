#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Zandrel::Updater
{

// The updater's flat appearance: a cyan progress bar with two-tone percentage text, or moving
// stripes when the progress is unknown; flat buttons with curved corners that lighten under the
// mouse; a flat title bar with the title centred over the whole window; a plain cross as the
// close button. The application owns the one instance and makes it JUCE's default look and feel
// before any window exists, and clears that before destroying it. Main thread only.
class UpdaterLookAndFeel final : public juce::LookAndFeel_V3
{
public:
    UpdaterLookAndFeel();
    ~UpdaterLookAndFeel() override;

    // juce::Button::LookAndFeelMethods
    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    // juce::ProgressBar::LookAndFeelMethods. A progress outside 0 to 1, or not a number, draws
    // stripes that move with the system's millisecond counter.
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& progressBar, int width, int height,
                         double progress, const juce::String& textToShow) override;

    // juce::DocumentWindow::LookAndFeelMethods. The title is centred over the whole window width,
    // whatever titleSpaceX and drawTitleTextOnLeft say.
    void drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                    int titleSpaceX, int titleSpaceW, const juce::Image* icon,
                                    bool drawTitleTextOnLeft) override;
    // Returns a new button that the caller owns: an UpdaterCloseButton for the close button.
    juce::Button* createDocumentWindowButton(int buttonType) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterLookAndFeel)
};

} // namespace Zandrel::Updater
