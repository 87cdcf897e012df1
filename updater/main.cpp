// Entry point of the updater: JUCE runs the application; once its main has returned, the product
// is started again when the window asked for it.
#include "basictools/Log.h"
#include "updater/JUCEUpdaterApplication.h"
#include "updater/ProcessEnd.h"

#include <csignal>

namespace
{
juce::JUCEApplicationBase* CreateApplication()
{
    return new Zandrel::Updater::JUCEUpdaterApplication();
}
} // namespace

int main(int argc, char* argv[])
{
    // A server that hangs up while a request is written must fail the send, not end the process
    // (the product would never be relaunched). Given back before the relaunch.
    std::signal(SIGPIPE, SIG_IGN);

    using namespace Zandrel::Updater;
    SetProcessTokens(argc, argv);
    juce::JUCEApplicationBase::createInstance = &CreateApplication;
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (RelaunchRequested && !RelaunchArguments.empty())
        return RelaunchProduct(RelaunchArguments);

    CLog::GetInstance();
    CLog::DestroyInstance();
    return 0;
}
