/*
 * Checks that the updater's built-in server URL and affinity header name have their expected
 * lengths and an https prefix, and that neither text appears as-is anywhere in the updater
 * program's bytes.
 */
#include "updater/UpdaterSettings.h"

#include "support/ScratchFolder.h"
#include "support/UpdaterProcess.h"

#include <gtest/gtest.h>

namespace Zandrel::Updater::Test
{
namespace
{

TEST(UpdaterSettingsTest, BuiltInTextsHaveTheirFixedLengths)
{
    EXPECT_EQ(GetDefaultServerUrl().size(), 29u);
    EXPECT_EQ(GetDefaultServerUrl().rfind("https://", 0), 0u);
    EXPECT_EQ(GetAffinityHeaderName().size(), 12u);
}

TEST(UpdaterSettingsTest, ProgramDoesNotHoldTheTextsInTheClear)
{
    const std::string program = Zandrel::Test::ReadWholeFile(Zandrel::Test::UpdaterProgramPath());
    // An empty read would let both find checks below pass with nothing to search, so the program
    // file must exist and hold bytes.
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(program.find(GetDefaultServerUrl()), std::string::npos);
    EXPECT_EQ(program.find(GetAffinityHeaderName()), std::string::npos);
}

} // namespace
} // namespace Zandrel::Updater::Test
