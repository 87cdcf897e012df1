/*
 * Runs the updater as a JUCE application: the entry point stores the raw arguments, initialise
 * parses them, checks the affinity and the display, then installs the look and feel and starts the
 * window. shutdown reads the window's flags into the globals that the entry point uses to relaunch
 * the product after JUCE's main returns.
 */
#include "updater/JUCEUpdaterApplication.h"

#include "updatemanager/src/network/HeaderFieldText.h"
#include "updater/ProcessEnd.h"
#include "updater/UpdaterCommandLine.h"
#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterWindow.h"

#include <iostream>

namespace Zandrel::Updater
{

std::vector<std::string> RelaunchArguments;
bool RelaunchRequested = false;
const std::string DisableAutoUpdateArgument = "--disable-auto-update";

namespace
{
std::vector<std::string> ProcessTokens;

// JUCE finds no display when there is no window server to talk to; making a window then crashes.
bool IsDisplayAvailable()
{
    return !juce::Desktop::getInstance().getDisplays().displays.isEmpty();
}
} // namespace

void SetProcessTokens(int argumentCount, const char* const* arguments)
{
    ProcessTokens.clear();
    // Starts at 1 to skip the program name; a second call replaces the earlier tokens.
    for (int index = 1; index < argumentCount; ++index)
        ProcessTokens.emplace_back(arguments[index]);
}

JUCEUpdaterApplication::JUCEUpdaterApplication() = default;

JUCEUpdaterApplication::~JUCEUpdaterApplication() = default;

const juce::String JUCEUpdaterApplication::getApplicationName()
{
    return "Updater";
}

const juce::String JUCEUpdaterApplication::getApplicationVersion()
{
    return "2.9.1.2893";
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    const UpdaterCommandLine commandLine = ParseUpdaterCommandLine(ProcessTokens);
    if (!commandLine.mAccepted)
    {
        std::cout << UsageLine << std::endl;
        std::cout << ExampleLine << std::endl;
        EndProcessNow(1);
    }
    RelaunchArguments = commandLine.mRelaunchArguments;
    // The affinity goes out as a request header field's value: text that could end that field's
    // line and add fields of its own must not reach the server at all.
    if (!UpdateManager::IsValidHeaderFieldValue(commandLine.mAffinity))
    {
        ReportFailure("the affinity holds a control character that cannot be sent to the resources server");
        EndProcessNow(1);
    }

    if (!IsDisplayAvailable())
    {
        ReportFailure("no display is available to show the update window");
        EndProcessNow(1);
    }

    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    // The object stays owned by mLookAndFeel while JUCE keeps only the pointer, so it must live
    // until shutdown clears the default.
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    mWindow =
        std::make_unique<UpdaterWindow>(commandLine.mSku, commandLine.mServerUrl, commandLine.mAffinity);
    mWindow->Start();
}

void JUCEUpdaterApplication::shutdown()
{
    if (mWindow)
    {
        RelaunchRequested = mWindow->IsRelaunchRequested();
        // A relaunch after an incomplete install carries the disable argument; an empty relaunch
        // command gets nothing appended.
        if (!mWindow->IsInstallComplete() && !RelaunchArguments.empty())
            RelaunchArguments.push_back(DisableAutoUpdateArgument);
        // The window goes before the default look and feel is cleared, so no component still uses
        // it; mLookAndFeel itself is freed later with the application.
        mWindow.reset();
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String&) {}

} // namespace Zandrel::Updater
