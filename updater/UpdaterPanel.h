#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Zandrel::Updater
{

// The content of the updater window: a message line over a progress bar, or, once an install has
// failed, over the "Launch Installer" and "Quit" buttons. It knows nothing of products: the window
// tells it what to show and gives it the actions the two buttons run. A member of the window,
// used on the main thread only; the progress bar reads the progress value from its own JUCE timer
// on that thread.
class UpdaterPanel final : public juce::Component, public juce::Button::Listener
{
public:
    // An empty callback makes its button do nothing.
    UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                 std::function<void()> onQuit);
    ~UpdaterPanel() override;

    // The text is read as Latin-1, one character per byte, up to its first zero byte.
    void SetMessage(const std::string& message);
    // From 0 to 1 the bar shows the filled part and the percentage; any other value shows stripes.
    void SetProgress(double progress);
    // true: the buttons replace the progress bar; false: the reverse.
    void ShowButtons(bool show);

    // juce::Component
    void resized() override;

    // juce::Button::Listener
    void buttonClicked(juce::Button* button) override;

private:
    double mProgress = 0.0;
    juce::Label mMessageLabel;
    juce::ProgressBar mProgressBar;
    juce::TextButton mLaunchInstallerButton;
    juce::TextButton mQuitButton;
    std::function<void()> mOnLaunchInstaller;
    std::function<void()> mOnQuit;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterPanel)
};

} // namespace Zandrel::Updater
