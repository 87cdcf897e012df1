/*
 * Lays out the window's message label, progress bar and two buttons, and turns the window's calls
 * into what they show. The progress bar is built on a reference to mProgress, so SetProgress only
 * stores the value and the bar picks it up by itself. SetMessage and ShowButtons change the
 * children directly. Clicks come back through buttonClicked, which runs the matching callback
 * given to the constructor.
 */
#include "updater/UpdaterPanel.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Zandrel::Updater
{

namespace
{

constexpr juce::uint32 kButtonFaceColour = 0xff47464d;
constexpr juce::uint32 kButtonTextColour = 0xffffffff;
constexpr int kButtonWidth = 110;
constexpr int kButtonHeight = 30;
constexpr float kMessageFontHeight = 20.0f;

} // namespace

UpdaterPanel::UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                           std::function<void()> onQuit)
    : juce::Component(name), mMessageLabel("message", juce::String()), mProgressBar(mProgress),
      mLaunchInstallerButton("Launch Installer"), mQuitButton("Quit"),
      mOnLaunchInstaller(std::move(onLaunchInstaller)), mOnQuit(std::move(onQuit))
{
    mMessageLabel.setJustificationType(juce::Justification::centred);

    // Both buttons get the same dark face and white text in both toggle states, with this panel as
    // their listener.
    for (juce::TextButton* button : {&mLaunchInstallerButton, &mQuitButton})
    {
        button->addListener(this);
        button->setColour(juce::TextButton::buttonColourId, juce::Colour(kButtonFaceColour));
        button->setColour(juce::TextButton::textColourOffId, juce::Colour(kButtonTextColour));
        button->setColour(juce::TextButton::textColourOnId, juce::Colour(kButtonTextColour));
    }

    addAndMakeVisible(mMessageLabel);
    addAndMakeVisible(mProgressBar);
    // The buttons start hidden: they appear only once an install has failed.
    addChildComponent(mLaunchInstallerButton);
    addChildComponent(mQuitButton);
}

UpdaterPanel::~UpdaterPanel() = default;

void UpdaterPanel::SetMessage(const std::string& message)
{
    // Latin-1: every byte is the character of the same code, never part of a UTF-8 sequence.
    std::vector<juce::juce_wchar> characters;
    // One slot more for the zero terminator that CharPointer_UTF32 reads up to.
    characters.reserve(message.size() + 1);
    for (const char byte : message)
    {
        // Stops at the first zero byte. For example, the bytes a, b, zero, c show as ab.
        if (byte == '\0')
            break;
        characters.push_back(static_cast<juce::juce_wchar>(static_cast<unsigned char>(byte)));
    }
    characters.push_back(0);

    // With asynchronous notification, the label's listeners hear of the change later on the
    // message thread, not inside this call.
    mMessageLabel.setText(juce::String(juce::CharPointer_UTF32(characters.data())),
                          juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double progress)
{
    mProgress = progress;
}

void UpdaterPanel::ShowButtons(bool show)
{
    mProgressBar.setVisible(!show);
    mLaunchInstallerButton.setVisible(show);
    mQuitButton.setVisible(show);
}

void UpdaterPanel::resized()
{
    const int width = getWidth();
    const int height = getHeight();
    // The bar height is half the panel, up to 40 pixels. For the 500 by 120 panel it is 40, placed
    // 25 pixels from the left, right and bottom, so its top is at y 55.
    const int barHeight = std::min(height / 2, 40);

    mMessageLabel.setBounds(0, 0, width, height / 2);
    mMessageLabel.setFont(juce::Font(kMessageFontHeight, juce::Font::plain));
    mProgressBar.setBounds(25, height - barHeight - 25, width - 50, barHeight);
    // Each 110-pixel button is centred on a quarter point of the width, with its top 55 pixels
    // above the bottom. At width 500 the buttons start at 125 - 55 = 70 and 375 - 55 = 320.
    mLaunchInstallerButton.setBounds(width / 4 - 55, height - 55, kButtonWidth, kButtonHeight);
    mQuitButton.setBounds((3 * width) / 4 - 55, height - 55, kButtonWidth, kButtonHeight);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    // Only the panel's own two buttons run a callback; any other sender is ignored.
    if (button == &mLaunchInstallerButton)
    {
        if (mOnLaunchInstaller)
            mOnLaunchInstaller();
    }
    else if (button == &mQuitButton)
    {
        if (mOnQuit)
            mOnQuit();
    }
}

} // namespace Zandrel::Updater
