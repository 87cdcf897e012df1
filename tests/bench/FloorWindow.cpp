// The floor of the updater's idle cost: a minimal JUCE window of the updater's size with a 50 ms
// timer that does nothing, built with the same libraries. scripts/bench_app.sh compares the
// updater's CPU use against it.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
class FloorWindow final : public juce::DocumentWindow, private juce::Timer
{
public:
    FloorWindow()
        : juce::DocumentWindow("Floor window", juce::Colour(0xfff7f7f7), juce::DocumentWindow::closeButton,
                               true)
    {
        setUsingNativeTitleBar(false);
        setTitleBarHeight(46);
        centreWithSize(500, 120);
        setVisible(true);
        startTimer(50);
    }

    void closeButtonPressed() override { juce::JUCEApplication::quit(); }

private:
    void timerCallback() override {}
};

class FloorApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Floor"; }
    const juce::String getApplicationVersion() override { return "1.0"; }
    void initialise(const juce::String&) override { mWindow = std::make_unique<FloorWindow>(); }
    void shutdown() override { mWindow.reset(); }

private:
    std::unique_ptr<FloorWindow> mWindow;
};
} // namespace

START_JUCE_APPLICATION(FloorApplication)
