#include "updater/LookAndFeelFixture.h"

#include "updater/UpdaterPanel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace juce
{
// JUCE's own step of its message loop (juce_events), used to deliver the posted button clicks.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace Zandrel::Updater::Test
{
namespace
{

// Delivers every message already posted, the asynchronous button clicks among them.
void DeliverPostedMessages()
{
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
    {
    }
}

class UpdaterPanelTest : public LookAndFeelFixture
{
protected:
    void SetUp() override
    {
        LookAndFeelFixture::SetUp();
        mPanel = std::make_unique<UpdaterPanel>(
            "main", [this] { ++mLaunchInstallerCalls; }, [this] { ++mQuitCalls; });
    }

    void TearDown() override
    {
        mPanel.reset();
        LookAndFeelFixture::TearDown();
    }

    template <typename T>
    T& Child(const std::function<bool(T&)>& matches) const
    {
        for (juce::Component* child : mPanel->getChildren())
            if (auto* typed = dynamic_cast<T*>(child); typed != nullptr && matches(*typed))
                return *typed;
        throw std::runtime_error("no such child");
    }

    juce::Label& Message() const
    {
        return Child<juce::Label>([](juce::Label& label) { return label.getName() == "message"; });
    }
    juce::ProgressBar& Bar() const
    {
        return Child<juce::ProgressBar>([](juce::ProgressBar&) { return true; });
    }
    juce::TextButton& Button(const char* text) const
    {
        return Child<juce::TextButton>([text](juce::TextButton& button)
                                       { return button.getButtonText() == text; });
    }

    std::unique_ptr<UpdaterPanel> mPanel;
    int mLaunchInstallerCalls = 0;
    int mQuitCalls = 0;
};

TEST_F(UpdaterPanelTest, StartsWithMessageAndBarWhileTheButtonsWaitHidden)
{
    EXPECT_EQ(mPanel->getName(), "main");
    EXPECT_EQ(mPanel->getNumChildComponents(), 4);
    EXPECT_TRUE(Message().isVisible());
    EXPECT_TRUE(Message().getText().isEmpty());
    EXPECT_EQ(Message().getJustificationType(), juce::Justification(juce::Justification::centred));
    EXPECT_TRUE(Bar().isVisible());
    EXPECT_FALSE(Button("Launch Installer").isVisible());
    EXPECT_FALSE(Button("Quit").isVisible());
}

TEST_F(UpdaterPanelTest, ButtonsAreDarkGreyWithWhiteText)
{
    for (const char* text : {"Launch Installer", "Quit"})
    {
        juce::TextButton& button = Button(text);
        EXPECT_EQ(button.findColour(juce::TextButton::buttonColourId), juce::Colour(0xff47464d)) << text;
        EXPECT_EQ(button.findColour(juce::TextButton::textColourOffId), juce::Colour(0xffffffff)) << text;
        EXPECT_EQ(button.findColour(juce::TextButton::textColourOnId), juce::Colour(0xffffffff)) << text;
    }
}

TEST_F(UpdaterPanelTest, ShowButtonsSwapsTheBarForTheButtonsAndBack)
{
    mPanel->ShowButtons(true);
    EXPECT_FALSE(Bar().isVisible());
    EXPECT_TRUE(Button("Launch Installer").isVisible());
    EXPECT_TRUE(Button("Quit").isVisible());
    EXPECT_TRUE(Message().isVisible());

    mPanel->ShowButtons(false);
    EXPECT_TRUE(Bar().isVisible());
    EXPECT_FALSE(Button("Launch Installer").isVisible());
    EXPECT_FALSE(Button("Quit").isVisible());
}

struct LayoutCase
{
    const char* name;
    int width;
    int height;
    juce::Rectangle<int> label;
    juce::Rectangle<int> bar;
    juce::Rectangle<int> launchInstaller;
    juce::Rectangle<int> quit;
};

class UpdaterPanelLayout : public UpdaterPanelTest, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(UpdaterPanelLayout, PlacesEveryWidgetForThePanelSize)
{
    const LayoutCase& c = GetParam();
    for (const bool buttons : {false, true})
    {
        SCOPED_TRACE(buttons ? "buttons shown" : "bar shown");
        mPanel->ShowButtons(buttons);
        mPanel->setSize(c.width, c.height);
        EXPECT_EQ(Message().getBounds(), c.label);
        EXPECT_EQ(Bar().getBounds(), c.bar);
        EXPECT_EQ(Button("Launch Installer").getBounds(), c.launchInstaller);
        EXPECT_EQ(Button("Quit").getBounds(), c.quit);
        EXPECT_FLOAT_EQ(Message().getFont().getHeight(), 20.0f);
        EXPECT_FALSE(Message().getFont().isBold());
        mPanel->setSize(1, 1); // so that the next pass resizes again
    }
}

INSTANTIATE_TEST_SUITE_P(
    Size, UpdaterPanelLayout,
    ::testing::Values(
        LayoutCase{"WindowSize",
                   500,
                   120,
                   {0, 0, 500, 60},
                   {25, 55, 450, 40},
                   {70, 65, 110, 30},
                   {320, 65, 110, 30}},
        // Half the height caps the bar; a short panel puts it at the top.
        LayoutCase{
            "Short", 500, 50, {0, 0, 500, 25}, {25, 0, 450, 25}, {70, -5, 110, 30}, {320, -5, 110, 30}},
        LayoutCase{
            "Tall", 300, 400, {0, 0, 300, 200}, {25, 335, 250, 40}, {20, 345, 110, 30}, {170, 345, 110, 30}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MessageCase
{
    const char* name;
    std::string message;
    juce::String shown;
};

class UpdaterPanelMessage : public UpdaterPanelTest, public ::testing::WithParamInterface<MessageCase>
{
};

TEST_P(UpdaterPanelMessage, ShowsEachByteAsOneLatin1CharacterUpToTheFirstZero)
{
    mPanel->SetMessage("Downloading latest version...");
    mPanel->SetMessage(GetParam().message);
    EXPECT_EQ(Message().getText(), GetParam().shown);
    DeliverPostedMessages(); // the label's asynchronous notification finds no listener
}

INSTANTIATE_TEST_SUITE_P(
    Text, UpdaterPanelMessage,
    ::testing::Values(MessageCase{"Ascii", "Install failed.", "Install failed."},
                      MessageCase{"Latin1Byte", "caf\xe9",
                                  juce::String(juce::CharPointer_UTF8("caf\xc3\xa9"))},
                      MessageCase{"Utf8IsTwoCharacters", "caf\xc3\xa9",
                                  juce::String(juce::CharPointer_UTF8("caf\xc3\x83\xc2\xa9"))},
                      MessageCase{"EndsAtZeroByte", std::string("Update\0 failed.", 15), "Update"},
                      MessageCase{"EmptyEmptiesTheLine", "", juce::String()}),
    [](const auto& info) { return std::string(info.param.name); });

// The bar reads the stored value from its own timer; the messages of that timer are delivered here
// until the painted bar matches, for at most a second.
TEST_F(UpdaterPanelTest, BarPicksTheStoredProgressUpByItself)
{
    mPanel->setSize(500, 120);
    juce::ProgressBar& bar = Bar();
    const juce::Colour foreground = mLookAndFeel.findColour(juce::ProgressBar::foregroundColourId);
    const juce::Colour background = mLookAndFeel.findColour(juce::ProgressBar::backgroundColourId);
    const auto barShows = [&](const std::function<bool(const juce::Image&)>& matches)
    {
        for (int attempt = 0; attempt < 200; ++attempt)
        {
            DeliverPostedMessages();
            const juce::Image image = Draw(bar.getWidth(), bar.getHeight(),
                                           [&](juce::Graphics& g) { bar.paintEntireComponent(g, false); });
            if (matches(image))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };

    mPanel->SetProgress(0.25);
    const int filled = static_cast<int>(bar.getWidth() * 0.25);
    EXPECT_TRUE(barShows(
        [&](const juce::Image& image) {
            return image.getPixelAt(filled - 1, 0) == foreground && image.getPixelAt(filled, 0) == background;
        }))
        << "the bar never showed a quarter";

    mPanel->SetProgress(-1.0);
    EXPECT_TRUE(barShows(
        [&](const juce::Image& image)
        {
            const juce::Colour stripe = background.overlaidWith(foreground.withMultipliedAlpha(0.85f));
            int stripePixels = 0;
            for (int x = 0; x < image.getWidth(); ++x)
                stripePixels += Near(image.getPixelAt(x, 0), stripe, 2) ? 1 : 0;
            return stripePixels > image.getWidth() / 3 && stripePixels < 2 * image.getWidth() / 3;
        }))
        << "the bar never showed stripes";
}

TEST_F(UpdaterPanelTest, EachButtonClickRunsItsOwnCallback)
{
    mPanel->ShowButtons(true);

    Button("Launch Installer").triggerClick();
    DeliverPostedMessages();
    EXPECT_EQ(mLaunchInstallerCalls, 1);
    EXPECT_EQ(mQuitCalls, 0);

    Button("Quit").triggerClick();
    DeliverPostedMessages();
    EXPECT_EQ(mLaunchInstallerCalls, 1);
    EXPECT_EQ(mQuitCalls, 1);

    juce::TextButton stranger("Quit");
    mPanel->buttonClicked(&stranger);
    EXPECT_EQ(mLaunchInstallerCalls, 1);
    EXPECT_EQ(mQuitCalls, 1);
}

TEST_F(UpdaterPanelTest, EmptyCallbacksAreNotRun)
{
    UpdaterPanel panel("main", {}, {});
    panel.ShowButtons(true);
    for (juce::Component* child : panel.getChildren())
    {
        if (auto* button = dynamic_cast<juce::Button*>(child))
        {
            EXPECT_NO_THROW(panel.buttonClicked(button)) << button->getButtonText();
        }
    }
}

} // namespace
} // namespace Zandrel::Updater::Test
