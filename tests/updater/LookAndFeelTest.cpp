/*
 * Pixel tests of UpdaterLookAndFeel's progress bar, button background, close button and title bar.
 * Each test has the fixture's Draw paint into a cleared software image, then checks exact colours,
 * colours within a tolerance, or the bounds of ink found by FindInk. Text positions are checked
 * against widths from juce::Font in the pinned typeface, so the fixture's SetUp must have made
 * that typeface the default.
 */
#include "updater/LookAndFeelFixture.h"

#include "updater/UpdaterCloseButton.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace Zandrel::Updater::Test
{
namespace
{

// ---------------------------------------------------------------------------------------------
// Progress bar

constexpr int kBarWidth = 450;
// Text drawn at 0.45 of this height is 18 pixels tall.
constexpr int kBarHeight = 40;

class ProgressBarDrawing : public LookAndFeelFixture
{
protected:
    // The bar's size and the image's size are separate, so a bar without area can be drawn into an
    // image that still has pixels to check.
    juce::Image DrawBar(double progress, const juce::String& text, int width = kBarWidth,
                        int height = kBarHeight, int imageWidth = kBarWidth, int imageHeight = kBarHeight)
    {
        return Draw(imageWidth, imageHeight,
                    [&](juce::Graphics& g)
                    { mLookAndFeel.drawProgressBar(g, mBar, width, height, progress, text); });
    }

    juce::Colour Background() const { return mLookAndFeel.findColour(juce::ProgressBar::backgroundColourId); }
    juce::Colour Foreground() const { return mLookAndFeel.findColour(juce::ProgressBar::foregroundColourId); }

    // Declared before mBar because members are built in order and mBar keeps a reference to this
    // value.
    double mValue = 0.0;
    juce::ProgressBar mBar{mValue};
};

TEST_F(ProgressBarDrawing, ForegroundIsTheUpdatersCyan)
{
    EXPECT_EQ(Foreground(), juce::Colour(0xff00bcfa));
    // The bar has no colour of its own, so it finds the colour through the default look-and-feel
    // that the fixture set.
    EXPECT_EQ(mBar.findColour(juce::ProgressBar::foregroundColourId), juce::Colour(0xff00bcfa));
}

struct FilledCase
{
    const char* name;
    double progress;
    const char* text;
    bool whiteTextExpected; // some text over the filled part
    bool blackTextExpected; // some text over the empty part
};

class ProgressBarFill : public ProgressBarDrawing, public ::testing::WithParamInterface<FilledCase>
{
};

TEST_P(ProgressBarFill, FillsTheDoneShareAndDrawsTextBlackOverEmptyWhiteOverFilled)
{
    const FilledCase& c = GetParam();
    const juce::Image image = DrawBar(c.progress, c.text);
    // Truncated: at 0.5 the first 225 columns are fill.
    const int filled = static_cast<int>(kBarWidth * c.progress);
    const juce::Colour foreground = Foreground();
    const juce::Colour background = Background();

    // The top row holds no glyph: it shows the fill alone.
    for (int x = 0; x < kBarWidth; ++x)
        ASSERT_EQ(image.getPixelAt(x, 0), x < filled ? foreground : background) << "x " << x;

    bool whiteText = false;
    bool blackText = false;
    for (int y = 0; y < kBarHeight; ++y)
    {
        for (int x = 0; x < kBarWidth; ++x)
        {
            const juce::Colour pixel = image.getPixelAt(x, y);
            // Each test allows 1 for rounding when glyph edges blend with the fill.
            if (x < filled)
            {
                // Only white may lie over the cyan: black text would pull green and blue down.
                ASSERT_GE(pixel.getGreen() + 1, foreground.getGreen()) << x << "," << y;
                ASSERT_GE(pixel.getBlue() + 1, foreground.getBlue()) << x << "," << y;
                // The fill has little red, so red above 128 there can only come from white ink.
                whiteText = whiteText || pixel.getRed() > 128;
            }
            else
            {
                // Only black may lie over the grey background.
                ASSERT_LE(pixel.getRed(), background.getRed() + 1) << x << "," << y;
                // Black blended into grey keeps red and blue equal, while a blend with the cyan
                // fill would not.
                ASSERT_NEAR(pixel.getRed(), pixel.getBlue(), 1) << x << "," << y;
                blackText = blackText || pixel.getRed() < 128;
            }
        }
    }
    EXPECT_EQ(whiteText, c.whiteTextExpected);
    EXPECT_EQ(blackText, c.blackTextExpected);

    // Bold text of 0.45 of the bar's height, centred across the whole bar.
    const float textWidth = juce::Font(kBarHeight * 0.45f, juce::Font::bold).getStringWidthFloat(c.text);
    const InkBounds ink = FindInk(image, [&](int x, int, juce::Colour pixel)
                                  { return x < filled ? pixel.getRed() > 64 : pixel.getRed() < 180; });
    ASSERT_FALSE(ink.IsEmpty());
    EXPECT_GE(ink.left, kBarWidth / 2.0 - textWidth / 2.0 - 1.0);
    EXPECT_LE(ink.right, kBarWidth / 2.0 + textWidth / 2.0 + 1.0);
    // At least 80% of the measured width, since side bearings leave blank columns at the ends.
    EXPECT_GE(ink.right - ink.left + 1, 0.8 * textWidth);
}

// "Empty" has no filled columns and so no white text; "Full" has no empty part and so no black
// text.
INSTANTIATE_TEST_SUITE_P(Progress, ProgressBarFill,
                         ::testing::Values(FilledCase{"Empty", 0.0, "0%", false, true},
                                           FilledCase{"Half", 0.5, "50%", true, true},
                                           FilledCase{"Full", 1.0, "100%", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgressBarDrawing, EmptyTextInRangeDrawsOnlyTheBackground)
{
    // Neither fill nor text: every pixel must be the background, even at half progress.
    const juce::Image image = DrawBar(0.5, juce::String());
    for (int y = 0; y < kBarHeight; ++y)
        for (int x = 0; x < kBarWidth; ++x)
            ASSERT_EQ(image.getPixelAt(x, y), Background()) << x << "," << y;
}

struct StripeCase
{
    const char* name;
    double progress;
};

class ProgressBarStripes : public ProgressBarDrawing, public ::testing::WithParamInterface<StripeCase>
{
};

// Progress below 0, above 1, or NaN selects the moving stripes instead of a fill.
TEST_P(ProgressBarStripes, DrawsHalfCoveringStripesAndNoText)
{
    // A text is passed on purpose: the stripes never show one.
    const juce::Image image = DrawBar(GetParam().progress, "50%");
    const juce::Colour background = Background();
    // A stripe is the foreground at 85% alpha over the background.
    const juce::Colour stripe = background.overlaidWith(Foreground().withMultipliedAlpha(0.85f));

    for (int y = 0; y < kBarHeight; ++y)
    {
        for (int x = 0; x < kBarWidth; ++x)
        {
            // Anti-aliased edges blend the two colours; text would bring black or white.
            const juce::Colour pixel = image.getPixelAt(x, y);
            // Every pixel must stay within 2 of the range between the two colours, which
            // anti-aliasing allows and text would break.
            ASSERT_GE(pixel.getRed() + 2, std::min(stripe.getRed(), background.getRed())) << x << "," << y;
            ASSERT_LE(pixel.getRed(), std::max(stripe.getRed(), background.getRed()) + 2) << x << "," << y;
            ASSERT_GE(pixel.getBlue() + 2, std::min(stripe.getBlue(), background.getBlue())) << x << "," << y;
        }
    }

    // A stripe is half a period wide: about half of every row is stripe.
    for (const int y : {0, kBarHeight / 2, kBarHeight - 1})
    {
        int stripePixels = 0;
        int backgroundPixels = 0;
        for (int x = 0; x < kBarWidth; ++x)
        {
            // Stripes are matched within 2 and the background exactly, so blended edge pixels
            // count as neither.
            stripePixels += Near(image.getPixelAt(x, y), stripe, 2) ? 1 : 0;
            backgroundPixels += Near(image.getPixelAt(x, y), background, 0) ? 1 : 0;
        }
        // With a 450-pixel bar each count must be 225 plus or minus 45.
        EXPECT_NEAR(stripePixels, kBarWidth / 2, kBarWidth / 10) << "row " << y;
        EXPECT_NEAR(backgroundPixels, kBarWidth / 2, kBarWidth / 10) << "row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Progress, ProgressBarStripes,
                         ::testing::Values(StripeCase{"MinusOne", -1.0}, StripeCase{"OneAndAHalf", 1.5},
                                           StripeCase{"NotANumber",
                                                      std::numeric_limits<double>::quiet_NaN()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgressBarDrawing, StripesMoveWithTime)
{
    const juce::Image first = DrawBar(-1.0, juce::String());
    bool moved = false;
    // Up to 100 tries 5 ms apart, about half a second, comparing only the middle row.
    for (int attempt = 0; attempt < 100 && !moved; ++attempt)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const juce::Image later = DrawBar(-1.0, juce::String());
        for (int x = 0; x < kBarWidth && !moved; ++x)
            moved = later.getPixelAt(x, kBarHeight / 2) != first.getPixelAt(x, kBarHeight / 2);
    }
    EXPECT_TRUE(moved) << "the stripes stood still for half a second";
}

struct EmptyAreaCase
{
    const char* name;
    int width;
    int height;
    double progress;
};

class ProgressBarEmptyArea : public ProgressBarDrawing, public ::testing::WithParamInterface<EmptyAreaCase>
{
};

// A bar without area would give a stripe period of zero; it draws its background alone.
TEST_P(ProgressBarEmptyArea, DrawsOnlyTheBackground)
{
    const EmptyAreaCase& c = GetParam();
    // Every pixel of the 20 by 20 image, not only the bar's empty area, must be the background
    // colour.
    const juce::Image image = DrawBar(c.progress, "50%", c.width, c.height, 20, 20);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ASSERT_EQ(image.getPixelAt(x, y), Background()) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Size, ProgressBarEmptyArea,
                         ::testing::Values(EmptyAreaCase{"NoHeightStripes", 450, 0, -1.0},
                                           EmptyAreaCase{"NoWidthStripes", 0, 40, -1.0},
                                           EmptyAreaCase{"NoAreaNotANumber", 0, 0,
                                                         std::numeric_limits<double>::quiet_NaN()},
                                           EmptyAreaCase{"NoHeightFilled", 450, 0, 0.5},
                                           EmptyAreaCase{"NoWidthFilled", 0, 40, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Button background

constexpr int kButtonWidth = 110;
constexpr int kButtonHeight = 30;

class ButtonDrawing : public LookAndFeelFixture
{
protected:
    void SetUp() override
    {
        LookAndFeelFixture::SetUp();
        // The button's size is set after the base SetUp, once the look-and-feel is the default.
        mButton.setSize(kButtonWidth, kButtonHeight);
    }

    juce::Image DrawBackground(juce::Colour colour, bool highlighted, bool pressed)
    {
        return Draw(kButtonWidth, kButtonHeight,
                    [&](juce::Graphics& g)
                    { mLookAndFeel.drawButtonBackground(g, mButton, colour, highlighted, pressed); });
    }

    juce::TextButton mButton{"button"};
};

TEST_F(ButtonDrawing, LightenedPanelFaceIsTheGreyOfTheDesign)
{
    // Checks that JUCE's brighter(0.4) of the panel face gives the design's grey (123, 122, 127),
    // which the face cases rely on.
    EXPECT_EQ(juce::Colour(0xff47464d).brighter(0.4f), juce::Colour(123, 122, 127));
}

struct FaceCase
{
    const char* name;
    juce::uint32 colour;
    bool highlighted;
    bool pressed;
    bool lightened;
};

class ButtonFace : public ButtonDrawing, public ::testing::WithParamInterface<FaceCase>
{
};

TEST_P(ButtonFace, FillsFlatWithTheColourLightenedOnceUnderTheMouse)
{
    const FaceCase& c = GetParam();
    const juce::Colour given(c.colour);
    // Being highlighted or pressed lightens the colour once; both together still lighten it once.
    const juce::Colour expected = c.lightened ? given.brighter(0.4f) : given;
    const juce::Image image = DrawBackground(given, c.highlighted, c.pressed);

    // Everything away from the curved corners: flat, no outline, no gradient.
    const auto check = [&](int x, int y)
    {
        ASSERT_TRUE(Near(image.getPixelAt(x, y), expected, 2))
            << x << "," << y << " " << image.getPixelAt(x, y).toDisplayString(true);
    };
    // Two bands, inset 1 vertically and 5 horizontally, then 5 vertically and 1 horizontally,
    // cover the face but leave the curved corners and the outer ring unchecked.
    for (int y = 1; y < kButtonHeight - 1; ++y)
        for (int x = 5; x < kButtonWidth - 5; ++x)
            check(x, y);
    for (int y = 5; y < kButtonHeight - 5; ++y)
        for (int x = 1; x < kButtonWidth - 1; ++x)
            check(x, y);
}

INSTANTIATE_TEST_SUITE_P(State, ButtonFace,
                         ::testing::Values(FaceCase{"Normal", 0xff47464d, false, false, false},
                                           FaceCase{"Highlighted", 0xff47464d, true, false, true},
                                           FaceCase{"Pressed", 0xff47464d, false, true, true},
                                           FaceCase{"HighlightedAndPressed", 0xff47464d, true, true, true},
                                           FaceCase{"TranslucentKeepsAlpha", 0x8047464d, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ButtonDrawing, ButtonOfOnePixelDrawsNothing)
{
    for (const auto& [width, height] :
         {std::pair{1, 30}, std::pair{110, 1}, std::pair{1, 1}, std::pair{0, 0}})
    {
        // Only the button shrinks; the image stays 110 by 30, so any stray paint outside the
        // button is caught.
        mButton.setSize(width, height);
        const juce::Image image = DrawBackground(juce::Colour(0xff47464d), true, false);
        for (int y = 0; y < kButtonHeight; ++y)
            for (int x = 0; x < kButtonWidth; ++x)
                ASSERT_EQ(image.getPixelAt(x, y).getAlpha(), 0)
                    << width << "x" << height << " at " << x << "," << y;
    }
}

struct CornerCase
{
    const char* name;
    int connectedEdges;
    bool squareTopLeft;
    bool squareTopRight;
    bool squareBottomLeft;
    bool squareBottomRight;
};

class ButtonCorners : public ButtonDrawing, public ::testing::WithParamInterface<CornerCase>
{
};

TEST_P(ButtonCorners, SquareOnConnectedEdgesCurvedElsewhere)
{
    const CornerCase& c = GetParam();
    mButton.setConnectedEdges(c.connectedEdges);
    const juce::Image image = DrawBackground(juce::Colour(0xff47464d), false, false);

    // The corner pixel is a quarter covered by a square corner and untouched by a curved one.
    const auto expectCorner = [&](int x, int y, bool square, const char* corner)
    {
        // A square corner puts more than 32 of alpha in the corner pixel; a curved one leaves less
        // than 8.
        const int alpha = image.getPixelAt(x, y).getAlpha();
        if (square)
            EXPECT_GT(alpha, 32) << corner;
        else
            EXPECT_LT(alpha, 8) << corner;
    };
    expectCorner(0, 0, c.squareTopLeft, "top left");
    expectCorner(kButtonWidth - 1, 0, c.squareTopRight, "top right");
    expectCorner(0, kButtonHeight - 1, c.squareBottomLeft, "bottom left");
    expectCorner(kButtonWidth - 1, kButtonHeight - 1, c.squareBottomRight, "bottom right");
}

using B = juce::Button;
// A corner is square when it touches any connected edge: "LeftAndTop" squares the top left, top
// right and bottom left, and leaves only the bottom right curved.
INSTANTIATE_TEST_SUITE_P(
    Edges, ButtonCorners,
    ::testing::Values(
        CornerCase{"None", 0, false, false, false, false},
        CornerCase{"Left", B::ConnectedOnLeft, true, false, true, false},
        CornerCase{"Right", B::ConnectedOnRight, false, true, false, true},
        CornerCase{"Top", B::ConnectedOnTop, true, true, false, false},
        CornerCase{"Bottom", B::ConnectedOnBottom, false, false, true, true},
        CornerCase{"LeftAndTop", B::ConnectedOnLeft | B::ConnectedOnTop, true, true, true, false},
        CornerCase{"LeftAndRight", B::ConnectedOnLeft | B::ConnectedOnRight, true, true, true, true},
        CornerCase{"All", 15, true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Title-bar buttons

TEST_F(LookAndFeelFixture, CloseButtonIsTheUpdatersCrossOtherButtonsAreJuces)
{
    const std::unique_ptr<juce::Button> close(
        mLookAndFeel.createDocumentWindowButton(juce::DocumentWindow::closeButton));
    // The close button must be the updater's own type and be named "close".
    ASSERT_NE(dynamic_cast<UpdaterCloseButton*>(close.get()), nullptr);
    EXPECT_EQ(close->getName(), "close");

    for (const int kind : {juce::DocumentWindow::minimiseButton, juce::DocumentWindow::maximiseButton})
    {
        // Minimise and maximise still get a button, just not the updater's cross.
        const std::unique_ptr<juce::Button> other(mLookAndFeel.createDocumentWindowButton(kind));
        ASSERT_NE(other, nullptr) << kind;
        EXPECT_EQ(dynamic_cast<UpdaterCloseButton*>(other.get()), nullptr) << kind;
    }
}

struct CrossCase
{
    const char* name;
    juce::Button::ButtonState state;
    float radiusFactor;
    bool grey;
};

class CloseButtonDrawing : public LookAndFeelFixture, public ::testing::WithParamInterface<CrossCase>
{
};

TEST_P(CloseButtonDrawing, CrossFitsItsSquareInItsColourWithoutBackground)
{
    constexpr int kSide = 200;
    const CrossCase& c = GetParam();
    const std::unique_ptr<juce::Button> button(
        mLookAndFeel.createDocumentWindowButton(juce::DocumentWindow::closeButton));
    button->setSize(kSide, kSide);
    button->setState(c.state);
    const juce::Image image =
        Draw(kSide, kSide, [&](juce::Graphics& g) { button->paintEntireComponent(g, false); });

    // Normal case: radius 100 * 0.65 = 65, low 100 - 35.75 = 64.25 and high 135.75, so the ink
    // spans 64 to 135; pressed (0.6) gives 67 and 133, so 67 to 132.
    const float radius = kSide / 2.0f * c.radiusFactor;
    const float low = kSide / 2.0f - 0.55f * radius;
    const float high = kSide / 2.0f + 0.55f * radius;
    const InkBounds ink = FindInk(image, [](int, int, juce::Colour pixel) { return pixel.getAlpha() > 0; });
    ASSERT_FALSE(ink.IsEmpty());
    EXPECT_NEAR(ink.left, std::floor(low), 1.0);
    EXPECT_NEAR(ink.top, std::floor(low), 1.0);
    EXPECT_NEAR(ink.right, std::ceil(high) - 1.0, 1.0);
    EXPECT_NEAR(ink.bottom, std::ceil(high) - 1.0, 1.0);

    const juce::Colour expected = c.grey ? juce::Colour(0xff000000).brighter(0.6f) : juce::Colour(0xff000000);
    // The centre, where the arms cross, is fully covered: black, or black brightened by 0.6 when
    // grey.
    EXPECT_EQ(image.getPixelAt(kSide / 2, kSide / 2), expected);
    // A point on the vertical centre line just inside the top of the cross lies between the two
    // diagonal arms and must stay empty.
    EXPECT_EQ(image.getPixelAt(kSide / 2, static_cast<int>(low) + 2).getAlpha(), 0) << "between the arms";
}

// A pressed button is also under the mouse, so it is grey too.
INSTANTIATE_TEST_SUITE_P(State, CloseButtonDrawing,
                         ::testing::Values(CrossCase{"Normal", juce::Button::buttonNormal, 0.65f, false},
                                           CrossCase{"Highlighted", juce::Button::buttonOver, 0.65f, true},
                                           CrossCase{"Pressed", juce::Button::buttonDown, 0.6f, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloseButtonGrey, HighlightedBlackIsGrey95)
{
    // Checks the grey value, (95, 95, 95), that highlighted crosses are drawn in.
    EXPECT_EQ(juce::Colour(0xff000000).brighter(0.6f), juce::Colour(95, 95, 95));
}

// ---------------------------------------------------------------------------------------------
// Title bar

constexpr int kWindowWidth = 500;
// The title font is 0.4 of this height: 18.4.
constexpr int kTitleHeight = 46;

class TitleBarDrawing : public LookAndFeelFixture
{
protected:
    void SetUp() override
    {
        LookAndFeelFixture::SetUp();
        // Only a close button, and not added to the desktop, so the window is never active.
        mWindow = std::make_unique<juce::DocumentWindow>("Auto Update", juce::Colour(0xfff7f7f7),
                                                         juce::DocumentWindow::closeButton, false);
        mWindow->setSize(kWindowWidth, 166);
    }

    void TearDown() override
    {
        // The window is destroyed before the base TearDown clears the default look-and-feel.
        mWindow.reset();
        LookAndFeelFixture::TearDown();
    }

    // Deliberately a title space off centre and the on-the-left flag: neither moves the title.
    juce::Image DrawTitleBar(int titleSpaceWidth = 300, const juce::Image* icon = nullptr)
    {
        return Draw(kWindowWidth, kTitleHeight,
                    [&](juce::Graphics& g)
                    {
                        mLookAndFeel.drawDocumentWindowTitleBar(*mWindow, g, kWindowWidth, kTitleHeight, 10,
                                                                titleSpaceWidth, icon, true);
                    });
    }

    // The window is not on the desktop, so it is never the active window.
    juce::Colour BarColour() const { return juce::Colour(0xfff7f7f7).contrasting(0.02f); }

    InkBounds TextInk(const juce::Image& image) const
    {
        const juce::Colour bar = BarColour();
        // Ink is any pixel more than 8 off the bar colour in some channel, alpha included.
        return FindInk(image, [&](int, int, juce::Colour pixel) { return !Near(pixel, bar, 8); });
    }

    // Rounded up, so a bound checked against it can take in a partly covered last column.
    float TitleWidth() const
    {
        return std::ceil(
            juce::Font(kTitleHeight * 0.4f, juce::Font::bold).getStringWidthFloat("Auto Update"));
    }

    std::unique_ptr<juce::DocumentWindow> mWindow;
};

TEST_F(TitleBarDrawing, FlatBarWithTitleCentredOverTheWholeWindow)
{
    const juce::Image image = DrawTitleBar();
    for (const int x : {0, 5, kWindowWidth - 1})
        for (const int y : {0, kTitleHeight / 2, kTitleHeight - 1})
            EXPECT_EQ(image.getPixelAt(x, y), BarColour()) << x << "," << y;

    const float titleWidth = TitleWidth();
    // With a 100-pixel title this is (500 - 100) / 2 = 200.
    const int textX = static_cast<int>(kWindowWidth - titleWidth) / 2;
    const InkBounds ink = TextInk(image);
    ASSERT_FALSE(ink.IsEmpty());
    EXPECT_GE(ink.left, textX);
    EXPECT_LE(ink.right, textX + titleWidth);
    EXPECT_GE(ink.right - ink.left + 1, 0.8 * titleWidth);
    // Centred over the full 500 pixels, not over the 300-wide title space that starts at 10.
    EXPECT_NEAR(ink.CentreX(), kWindowWidth / 2.0, 3.0);
    EXPECT_NEAR((ink.top + ink.bottom + 1) / 2.0, kTitleHeight / 2.0, 4.0);
}

enum class TitleColourSource
{
    None,
    Window,
    LookAndFeel
};

struct TitleColourCase
{
    const char* name;
    TitleColourSource source;
};

class TitleBarColour : public TitleBarDrawing, public ::testing::WithParamInterface<TitleColourCase>
{
};

TEST_P(TitleBarColour, TitleIsTheWindowsTextColourElseContrastingGrey)
{
    // With no text colour set, the title is the window's background made contrasting by 0.4.
    juce::Colour expected = juce::Colour(0xfff7f7f7).contrasting(0.4f);
    if (GetParam().source == TitleColourSource::Window)
    {
        expected = juce::Colour(0xffc01020);
        mWindow->setColour(juce::DocumentWindow::textColourId, expected);
    }
    else if (GetParam().source == TitleColourSource::LookAndFeel)
    {
        expected = juce::Colour(0xff2040d0);
        mLookAndFeel.setColour(juce::DocumentWindow::textColourId, expected);
    }
    const juce::Image image = DrawTitleBar();

    // The stems of bold text cover whole pixels: the pixel furthest from the bar is the title's.
    const juce::Colour bar = BarColour();
    juce::Colour furthest = bar;
    int furthestDistance = 0;
    for (int y = 0; y < kTitleHeight; ++y)
    {
        for (int x = 0; x < kWindowWidth; ++x)
        {
            const juce::Colour pixel = image.getPixelAt(x, y);
            // Sum of channel differences; bold stems hold whole pixels of the title colour, so the
            // largest distance finds an unblended pixel.
            const int distance = std::abs(pixel.getRed() - bar.getRed()) +
                                 std::abs(pixel.getGreen() - bar.getGreen()) +
                                 std::abs(pixel.getBlue() - bar.getBlue());
            if (distance > furthestDistance)
            {
                furthest = pixel;
                furthestDistance = distance;
            }
        }
    }
    EXPECT_TRUE(Near(furthest, expected, 2)) << furthest.toDisplayString(true);
}

INSTANTIATE_TEST_SUITE_P(Colour, TitleBarColour,
                         ::testing::Values(TitleColourCase{"Default", TitleColourSource::None},
                                           TitleColourCase{"SetOnWindow", TitleColourSource::Window},
                                           TitleColourCase{"SetOnLookAndFeel",
                                                           TitleColourSource::LookAndFeel}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TitleBarDrawing, TitleWiderThanItsSpaceIsCutToTheSpaceAroundTheCentre)
{
    constexpr int kSpace = 40;
    // The title must be wider than twice the space, so cutting it is plainly visible.
    ASSERT_GT(TitleWidth(), 2 * kSpace);
    const InkBounds ink = TextInk(DrawTitleBar(kSpace));
    ASSERT_FALSE(ink.IsEmpty());
    // Ink must stay within the 40 pixels centred in the window: columns 230 to 270.
    EXPECT_GE(ink.left, (kWindowWidth - kSpace) / 2);
    EXPECT_LE(ink.right, (kWindowWidth - kSpace) / 2 + kSpace);
}

TEST_F(TitleBarDrawing, IconSitsBesideTheBarsLeftEdgeAndTheTitleStaysCentred)
{
    // A solid 10 by 10 red icon, scaled to the font height when drawn.
    juce::Image icon(juce::Image::ARGB, 10, 10, true, juce::SoftwareImageType());
    icon.clear(icon.getBounds(), juce::Colour(0xffff0000));
    const juce::Image image = DrawTitleBar(300, &icon);

    // Icon height: the font's height truncated; centred in a box 4 pixels wider at x 25.
    const int iconHeight = static_cast<int>(juce::Font(kTitleHeight * 0.4f, juce::Font::bold).getHeight());
    // The icon box starts at x 25 and is 4 pixels wider than the icon, so the icon starts 2 pixels
    // in.
    const int iconX = 25 + 2;
    const int iconY = (kTitleHeight - iconHeight) / 2;
    // The icon is drawn at 0.6 alpha over the bar.
    const juce::Colour expected = BarColour().overlaidWith(juce::Colour(0xffff0000).withAlpha(0.6f));
    EXPECT_TRUE(Near(image.getPixelAt(iconX + iconHeight / 2, iconY + iconHeight / 2), expected, 2));
    // The pixels 2 to the left of the icon and 1 past its right edge must be plain bar.
    EXPECT_TRUE(Near(image.getPixelAt(iconX - 2, iconY + iconHeight / 2), BarColour(), 0));
    EXPECT_TRUE(Near(image.getPixelAt(iconX + iconHeight + 1, iconY + iconHeight / 2), BarColour(), 0));

    const juce::Image withoutIcon = DrawTitleBar(300);
    const InkBounds title = TextInk(withoutIcon);
    // Every column of the title is identical with and without the icon, so the icon does not shift
    // the title.
    for (int y = 0; y < kTitleHeight; ++y)
        for (int x = title.left; x <= title.right; ++x)
            ASSERT_EQ(image.getPixelAt(x, y), withoutIcon.getPixelAt(x, y)) << x << "," << y;
}

// An icon without pixels has no proportions to scale by: the bar is drawn as without an icon.
TEST_F(TitleBarDrawing, IconWithoutPixelsDrawsAsNoIcon)
{
    const juce::Image noPixels;
    // A default-built image has no pixels.
    const juce::Image image = DrawTitleBar(300, &noPixels);
    const juce::Image withoutIcon = DrawTitleBar(300);
    for (int y = 0; y < kTitleHeight; ++y)
        for (int x = 0; x < kWindowWidth; ++x)
            ASSERT_EQ(image.getPixelAt(x, y), withoutIcon.getPixelAt(x, y)) << x << "," << y;
}

} // namespace
} // namespace Zandrel::Updater::Test
