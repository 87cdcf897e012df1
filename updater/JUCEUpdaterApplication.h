#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

namespace Zandrel::Updater
{

class UpdaterLookAndFeel;
class UpdaterWindow;

// The command that restarts the product: element 0 is the program, the rest its arguments, each
// wrapped in double quotes; filled from the tokens after "--" and extended at shutdown. Read by
// the entry point once JUCE's main has returned.
extern std::vector<std::string> RelaunchArguments;
// Set at shutdown from the window; the entry point relaunches only when it is set.
extern bool RelaunchRequested;
// Appended to the relaunch command when the update did not complete.
extern const std::string DisableAutoUpdateArgument;

// Keeps the process arguments after the program name as the bytes the process received; called
// by the entry point before JUCE's main.
void SetProcessTokens(int argumentCount, const char* const* arguments);

// The application object that JUCE drives: parses the command line, installs the look and feel,
// creates and starts the window, and at shutdown decides the relaunch from the window's flags.
// Created by CreateApplication and owned by JUCE; everything runs on the main thread.
class JUCEUpdaterApplication final : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication();
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    // Ends the process with status 1 on a usage error, without a display, or when the window
    // cannot start; JUCE's joined command line is not used.
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

private:
    std::unique_ptr<UpdaterWindow> mWindow;
    std::unique_ptr<UpdaterLookAndFeel> mLookAndFeel;
};

} // namespace Zandrel::Updater
