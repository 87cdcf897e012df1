#pragma once

#include "updater/UpdaterLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace Zandrel::Updater::Test
{

// The typeface every text of these tests is drawn in, so that expected text widths come from
// juce::Font and match what was drawn. Installed by the machine set-up (fonts-dejavu-core).
inline const char* const kPinnedTypeface = "DejaVu Sans";

// Makes an UpdaterLookAndFeel JUCE's default, as the application does, with the pinned typeface.
class LookAndFeelFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mLookAndFeel.setDefaultSansSerifTypefaceName(kPinnedTypeface);
        juce::LookAndFeel::setDefaultLookAndFeel(&mLookAndFeel);
        ASSERT_EQ(juce::Font(20.0f).getTypefacePtr()->getName(), juce::String(kPinnedTypeface))
            << "the font " << kPinnedTypeface << " is missing (scripts/setup.sh installs fonts-dejavu-core)";
    }

    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    Updater::UpdaterLookAndFeel mLookAndFeel;
};

// A cleared ARGB image of the given size after draw has painted into it.
inline juce::Image Draw(int width, int height, const std::function<void(juce::Graphics&)>& draw)
{
    juce::Image image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    {
        juce::Graphics g(image);
        draw(g);
    }
    return image;
}

// Every channel, alpha included, within tolerance.
inline bool Near(juce::Colour actual, juce::Colour expected, int tolerance)
{
    return std::abs(actual.getRed() - expected.getRed()) <= tolerance &&
           std::abs(actual.getGreen() - expected.getGreen()) <= tolerance &&
           std::abs(actual.getBlue() - expected.getBlue()) <= tolerance &&
           std::abs(actual.getAlpha() - expected.getAlpha()) <= tolerance;
}

// Inclusive pixel bounds of the pixels that isInk accepts; empty when there are none.
struct InkBounds
{
    int left = 0;
    int right = -1;
    int top = 0;
    int bottom = -1;

    bool IsEmpty() const { return right < left; }
    double CentreX() const { return (left + right + 1) / 2.0; }
};

inline InkBounds FindInk(const juce::Image& image,
                         const std::function<bool(int x, int y, juce::Colour)>& isInk)
{
    InkBounds bounds;
    bool found = false;
    for (int y = 0; y < image.getHeight(); ++y)
    {
        for (int x = 0; x < image.getWidth(); ++x)
        {
            if (!isInk(x, y, image.getPixelAt(x, y)))
                continue;
            if (!found)
            {
                bounds = {x, x, y, y};
                found = true;
            }
            bounds.left = std::min(bounds.left, x);
            bounds.right = std::max(bounds.right, x);
            bounds.top = std::min(bounds.top, y);
            bounds.bottom = std::max(bounds.bottom, y);
        }
    }
    return bounds;
}

} // namespace Zandrel::Updater::Test
