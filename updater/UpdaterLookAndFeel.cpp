/*
 * Draws the updater's button backgrounds, progress bars, title bars and close buttons for JUCE,
 * leaving everything else to LookAndFeel_V3. A progress bar takes one of two paths: DrawStripes
 * when the progress is outside 0 to 1, or a filled rectangle followed by DrawTwoToneText
 * otherwise. The stripes' position is computed from the system millisecond counter on each paint,
 * so they move only as often as the bar is repainted.
 */
#include "updater/UpdaterLookAndFeel.h"

#include "updater/UpdaterCloseButton.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace Zandrel::Updater
{

namespace
{

constexpr float kButtonCornerSize = 4.0f;
// Stroke width of each cross line as a share of the unit square the cross is built in. The close
// button rescales the whole path.
constexpr float kCrossThickness = 0.168f;
constexpr float kStripeOpacity = 0.85f;
// The stripes shift one pixel left every 15 milliseconds, about 67 pixels per second.
constexpr int kStripeStepMilliseconds = 15;

void DrawStripes(juce::Graphics& g, juce::Colour foreground, int width, int height)
{
    // One stripe plus one gap spans twice the height. Each stripe is a parallelogram whose top
    // edge runs from x to x + height and whose bottom edge runs from x - height to x. For example,
    // height 20 gives period 40 and stripes 20 wide.
    const int period = 2 * height;
    const int phase =
        static_cast<int>(juce::Time::getMillisecondCounter() / kStripeStepMilliseconds) % period;
    const float halfPeriod = static_cast<float>(period) / 2.0f;
    const float bottom = static_cast<float>(height);

    juce::Path stripes;
    // The loop starts at -phase, never right of the left edge, and runs one period past the width,
    // so the leaning stripes cover both edges at every phase.
    for (int x = -phase; x < width + period; x += period)
    {
        const float left = static_cast<float>(x);
        stripes.startNewSubPath(left, 0.0f);
        stripes.lineTo(left + halfPeriod, 0.0f);
        stripes.lineTo(left, bottom);
        stripes.lineTo(left - halfPeriod, bottom);
        stripes.closeSubPath();
    }

    // A cleared ARGB image of the bar's size, filled with the foreground colour, serves as a tiled
    // fill drawn at kStripeOpacity. The stripes therefore show the foreground at 85% over the
    // background.
    juce::Image tile(juce::Image::ARGB, width, height, true);
    {
        juce::Graphics tileGraphics(tile);
        tileGraphics.fillAll(foreground);
    }
    g.setTiledImageFill(tile, 0, 0, kStripeOpacity);
    g.fillPath(stripes);
}

void DrawTwoToneText(juce::Graphics& g, const juce::String& text, int width, int height, double progress,
                     int filled)
{
    // The text is 45% of the bar height, for example 9 pixels on a 20-pixel bar.
    g.setFont(juce::Font(static_cast<float>(height) * 0.45f, juce::Font::bold));

    // Black over the empty part, white over the filled part.
    {
        juce::Graphics::ScopedSaveState state(g);
        g.setColour(juce::Colour(0xff000000));
        // The first pass leaves out the columns 0 to filled. The second leaves out a rectangle
        // from filled that is (1 - progress) * width wide, so each colour is drawn only over its
        // own part. For example, width 200 and progress 0.3 draw black over 60 to 200 and white
        // over 0 to 60.
        g.excludeClipRegion(juce::Rectangle<int>(0, 0, filled, height));
        g.drawText(text, 0, 0, width, height, juce::Justification::centred, false);
    }
    {
        juce::Graphics::ScopedSaveState state(g);
        g.setColour(juce::Colour(0xffffffff));
        g.excludeClipRegion(
            juce::Rectangle<int>(filled, 0, static_cast<int>((1.0 - progress) * width), height));
        g.drawText(text, 0, 0, width, height, juce::Justification::centred, false);
    }
}

} // namespace

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    // Cyan fill for every progress bar that uses this look and feel and sets no colour of its own.
    setColour(juce::ProgressBar::foregroundColourId, juce::Colour(0xff00bcfa));
}

UpdaterLookAndFeel::~UpdaterLookAndFeel() = default;

void UpdaterLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                              const juce::Colour& backgroundColour,
                                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    juce::Colour colour = backgroundColour;
    // Hover and press share one lighter face. For example, a channel of 71 becomes about 124.
    if (shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown)
        colour = colour.brighter(0.4f); // each channel: 255 - (255 - c) * 0.71428573

    // The shape is inset half a pixel and made one pixel smaller, so its edges fall on pixel
    // centres. A button 1 pixel wide or high, or less, draws nothing.
    const float width = static_cast<float>(button.getWidth()) - 1.0f;
    const float height = static_cast<float>(button.getHeight()) - 1.0f;
    if (!(width > 0.0f && height > 0.0f))
        return;

    const bool flatOnLeft = button.isConnectedOnLeft();
    const bool flatOnRight = button.isConnectedOnRight();
    const bool flatOnTop = button.isConnectedOnTop();
    const bool flatOnBottom = button.isConnectedOnBottom();

    juce::Path shape;
    // A corner is rounded only when neither side meeting there is connected to a neighbour. For
    // example, a button connected on the left keeps only its two right corners round.
    shape.addRoundedRectangle(0.5f, 0.5f, width, height, kButtonCornerSize, kButtonCornerSize,
                              !(flatOnLeft || flatOnTop), !(flatOnRight || flatOnTop),
                              !(flatOnLeft || flatOnBottom), !(flatOnRight || flatOnBottom));
    g.setColour(colour);
    g.fillPath(shape);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& progressBar, int width,
                                         int height, double progress, const juce::String& textToShow)
{
    const juce::Colour background = progressBar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour foreground = progressBar.findColour(juce::ProgressBar::foregroundColourId);

    g.fillAll(background);

    // An empty bar has nothing to show, and its stripe period would be zero.
    if (width <= 0 || height <= 0)
        return;

    // The test is written as a negated range check so that NaN, which fails every comparison, also
    // takes the stripes path.
    if (!(progress >= 0.0 && progress <= 1.0))
    {
        DrawStripes(g, foreground, width, height);
        return;
    }

    if (textToShow.isEmpty())
        return;

    // Truncated toward zero: width 200 at progress 0.333 fills 66 pixels.
    const int filled = static_cast<int>(width * progress);
    g.setColour(foreground);
    g.fillRect(0, 0, filled, height);
    DrawTwoToneText(g, textToShow, width, height, progress, filled);
}

void UpdaterLookAndFeel::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g,
                                                    int /*w*/, int h, int /*titleSpaceX*/, int titleSpaceW,
                                                    const juce::Image* icon, bool /*drawTitleTextOnLeft*/)
{
    const bool isActive = window.isActiveWindow();
    const juce::Colour background = window.getBackgroundColour();

    // The title bar is the window background pushed slightly away from itself, more so on the
    // active window.
    g.fillAll(background.contrasting(isActive ? 0.05f : 0.02f));

    const juce::Font font(static_cast<float>(h) * 0.4f, juce::Font::bold);
    g.setFont(font);

    // The width starts as the text's rounded-up width. With an icon, the icon's room plus 4 is
    // added, the sum is capped at titleSpaceW, and the room is then taken off again. A long title
    // is thus limited to titleSpaceW minus the icon's room.
    int titleWidth = static_cast<int>(std::ceil(font.getStringWidthFloat(window.getName())));

    // An image without pixels is drawn as no icon: its size would divide by zero.
    if (icon != nullptr && icon->isValid())
    {
        const int iconHeight = static_cast<int>(font.getHeight());
        // The icon is scaled to the font height, keeping its aspect. For example, a 64 by 32 image
        // at height 16 becomes 32 wide.
        const int iconWidth = icon->getWidth() * iconHeight / icon->getHeight();
        titleWidth = std::min(titleWidth + iconWidth + 4, titleSpaceW);

        g.setOpacity(isActive ? 1.0f : 0.6f);
        // The icon sits at a fixed 25 pixels from the left, centred vertically, and is drawn at
        // 60% opacity when the window is inactive.
        g.drawImageWithin(*icon, 25, (h - iconHeight) / 2, iconWidth + 4, iconHeight,
                          juce::RectanglePlacement::centred, false);
        titleWidth -= iconWidth + 4;
    }
    else
    {
        titleWidth = std::min(titleWidth, titleSpaceW);
    }

    // A text colour set on the window or on this look and feel wins. Otherwise the colour is a
    // contrast with the background, weaker when the window is inactive.
    if (window.isColourSpecified(juce::DocumentWindow::textColourId) ||
        isColourSpecified(juce::DocumentWindow::textColourId))
        g.setColour(window.findColour(juce::DocumentWindow::textColourId));
    else
        g.setColour(background.contrasting(isActive ? 0.7f : 0.4f));

    // The title is centred on the full window width and drawn with an ellipsis when it does not
    // fit titleWidth.
    g.drawText(window.getName(), (window.getWidth() - titleWidth) / 2, 0, titleWidth, h,
               juce::Justification::centredLeft, true);
}

juce::Button* UpdaterLookAndFeel::createDocumentWindowButton(int buttonType)
{
    // Minimise and maximise buttons come from LookAndFeel_V3 unchanged.
    if (buttonType != juce::DocumentWindow::closeButton)
        return juce::LookAndFeel_V3::createDocumentWindowButton(buttonType);

    juce::Path cross;
    // Two diagonals of the unit square. UpdaterCloseButton scales the whole path to fit, so only
    // their proportions matter.
    cross.addLineSegment(juce::Line<float>(0.0f, 0.0f, 1.0f, 1.0f), kCrossThickness);
    cross.addLineSegment(juce::Line<float>(1.0f, 0.0f, 0.0f, 1.0f), kCrossThickness);
    return std::make_unique<UpdaterCloseButton>("close", cross).release();
}

} // namespace Zandrel::Updater
