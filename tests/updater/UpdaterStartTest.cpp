// The updater program's start: usage errors, a missing display, and products that cannot be
// updated all end the process with status 1 before any window is shown.
#include "support/FaultServer.h"
#include "support/UpdaterTestSupport.h"
#include "updater/UpdaterSettings.h"

#include <gtest/gtest.h>

namespace Zandrel::Updater::Test
{
using namespace Zandrel::Test;

namespace
{

// Counts newline characters, so "updater: x\n" gives 1 while a message without its final newline
// gives 0; the failure tests use it to demand exactly one whole line.
int CountLines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// One command line that must be refused, with a name used for the generated test and the arguments
// passed to the updater.
struct UsageCase
{
    const char* name;
    std::vector<std::string> arguments;
};

// Parameterized over UsageCase on top of the shared UpdaterTest fixture, whose mScratch folder
// holds the stub product.
class UpdaterUsageTest : public UpdaterTest, public testing::WithParamInterface<UsageCase>
{
};

TEST_P(UpdaterUsageTest, PrintsTheTwoUsageLinesAndEndsWithStatusOne)
{
    const std::string stub = LayOutStubProduct(mScratch.Join("root"), "1.0.0");
    std::vector<std::string> arguments = GetParam().arguments;
    // Each argument equal to "STUB" is swapped for the path of the stub laid out above, so a
    // case's product path names a real product folder.
    for (std::string& argument : arguments)
        if (argument == "STUB")
            argument = stub;
    auto updater = StartUpdater(arguments);
    // Status 1, the exact usage text on standard output and an empty standard error together tell
    // a usage refusal apart from other failures.
    EXPECT_EQ(updater->WaitForExit(RunTimeout), 1);
    EXPECT_EQ(updater->ReadStandardOutput(), UsageText);
    EXPECT_EQ(updater->ReadStandardError(), "");
    // No recorded stub start means the product was never relaunched.
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
}

// Each case leaves the SKU missing, empty or unread: no arguments, an option as the last token,
// "--server" taking "--product-sku" as its value so "X" is left loose, or "--product-sku" placed
// after "--" where it belongs to the product's own command line.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterUsageTest,
    testing::Values(UsageCase{"NoArguments", {}}, UsageCase{"SkuOptionAsLastToken", {"--product-sku"}},
                    UsageCase{"EmptySku", {"--product-sku", "", "--", "STUB"}},
                    UsageCase{"ServerTakesTheSkuOptionAsItsValue", {"--server", "--product-sku", "X"}},
                    UsageCase{"SkuAfterTheSeparator", {"--", "STUB", "--product-sku", "X"}},
                    UsageCase{"AffinityWithoutValue", {"--product-sku", "A", "--affinity"}}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// A DISPLAY value put into the updater's environment, with a name for the generated test.
struct DisplayCase
{
    const char* name;
    std::optional<std::string> display;
};

class UpdaterWithoutDisplayTest : public UpdaterTest, public testing::WithParamInterface<DisplayCase>
{
};

TEST_P(UpdaterWithoutDisplayTest, SaysSoOnStandardErrorBeforeAnyRequest)
{
    FaultServer server;
    // A valid description is served, so the display is the only reason left to fail, and the empty
    // request list below shows the display is checked before the server is asked.
    server.RouteContent(DescriptionPath("ZSTUB"),
                        DescribeProduct("ZSTUB", "2.0.0", server.GetUrl("/p.pkg"), 1, ""));
    const std::string stub = LayOutStubProduct(mScratch.Join("root"), "1.0.0");
    auto updater = StartUpdater({"--product-sku", "ZSTUB", "--server", server.GetUrl(""), "--", stub},
                                {{"DISPLAY", GetParam().display}});
    EXPECT_EQ(updater->WaitForExit(RunTimeout), 1);
    EXPECT_EQ(updater->ReadStandardError(), "updater: no display is available to show the update window\n");
    EXPECT_EQ(updater->ReadStandardOutput(), "");
    EXPECT_TRUE(server.GetRequests().empty());
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
}

// Not "DISPLAY unset": JUCE then tries ":0", which another X server on the machine may hold.
INSTANTIATE_TEST_SUITE_P(Cases, UpdaterWithoutDisplayTest,
                         testing::Values(DisplayCase{"NoServerOnTheDisplay", std::string(":1999")},
                                         DisplayCase{"MalformedDisplayName", std::string(":abc")}),
                         [](const testing::TestParamInfo<DisplayCase>& info)
                         { return std::string(info.param.name); });

// What the resources server does for the product in a start that must fail.
enum class ServerAnswer
{
    None,         // nothing listens on the port
    NotFound,     // 404 for the description
    NoVersion,    // a description without a version
    OtherProduct, // a description of another SKU only
    MalformedUrl, // the "--server" value cannot be parsed
};

// One way the start can fail at the server, with a name for the generated test.
struct StartFailureCase
{
    const char* name;
    ServerAnswer answer;
};

class UpdaterStartFailureTest : public UpdaterTest, public testing::WithParamInterface<StartFailureCase>
{
};

TEST_P(UpdaterStartFailureTest, EndsWithStatusOneWithoutWindowOrRelaunch)
{
    // A working display is started first so that each failure below comes from the server's answer
    // and not from a missing display.
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    FaultServer server;
    // Defaults to this server's own URL; the None and MalformedUrl cases replace it.
    std::string serverUrl = server.GetUrl("");
    const std::string installer = server.GetUrl("/p.pkg");
    switch (GetParam().answer)
    {
    case ServerAnswer::None:
        serverUrl = "http://127.0.0.1:1";
        break;
    // No route is added, so the description path is unknown to the server.
    case ServerAnswer::NotFound:
        break;
    case ServerAnswer::NoVersion:
        // The body names the right SKU and an installer link but has no version field.
        server.RouteContent(DescriptionPath("ZSTUB"),
                            "{\"resources\": [{\"product_sku\": \"ZSTUB\", \"permalink\": \"" + installer +
                                "\"}]}");
        break;
    case ServerAnswer::OtherProduct:
        server.RouteContent(DescriptionPath("ZSTUB"), DescribeProduct("OTHER", "2.0.0", installer, 1, ""));
        break;
    case ServerAnswer::MalformedUrl:
        serverUrl = "http://[127.0.0.1";
        break;
    }
    const std::string stub = LayOutStubProduct(mScratch.Join("root"), "1.0.0");
    // The trailing "a" is an argument for the relaunched product, which must never be started
    // here.
    auto updater = StartUpdater({"--product-sku", "ZSTUB", "--server", serverUrl, "--", stub, "a"});

    EXPECT_EQ(updater->WaitForExit(RunTimeout), 1);
    const std::string errors = updater->ReadStandardError();
    // Exactly one line that begins with "updater: ", so a single message is printed and no later
    // stage reports anything.
    EXPECT_EQ(CountLines(errors), 1) << errors;
    EXPECT_EQ(errors.rfind("updater: ", 0), 0u) << errors;
    EXPECT_EQ(updater->ReadStandardOutput(), "");
    // No mapped window shows the failure came before the update window appeared.
    EXPECT_TRUE(mDisplay->GetMappedWindows().empty());
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
    // In every case the installer itself is never asked for.
    EXPECT_TRUE(server.GetRequests("/p.pkg").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterStartFailureTest,
    testing::Values(StartFailureCase{"ServerDown", ServerAnswer::None},
                    StartFailureCase{"UnknownSku", ServerAnswer::NotFound},
                    StartFailureCase{"DescriptionWithoutVersion", ServerAnswer::NoVersion},
                    StartFailureCase{"AnswerForAnotherProduct", ServerAnswer::OtherProduct},
                    StartFailureCase{"MalformedServerUrl", ServerAnswer::MalformedUrl}),
    [](const testing::TestParamInfo<StartFailureCase>& info) { return std::string(info.param.name); });

// The affinity is sent as a header field's value: one that could end the field's line and add
// fields of its own is refused before anything is asked.
struct AffinityCase
{
    // An affinity that must be refused, with a name for the generated test.
    const char* name;
    std::string affinity;
};

class UpdaterBadAffinityTest : public UpdaterTest, public testing::WithParamInterface<AffinityCase>
{
};

TEST_P(UpdaterBadAffinityTest, EndsWithStatusOneBeforeAnyRequest)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    FaultServer server;
    // The description is valid, so the empty request list below shows the affinity is checked
    // before any request is made.
    server.RouteContent(DescriptionPath("ZSTUB"),
                        DescribeProduct("ZSTUB", "2.0.0", server.GetUrl("/p.pkg"), 1, ""));
    const std::string stub = LayOutStubProduct(mScratch.Join("root"), "1.0.0");
    auto updater = StartUpdater({"--product-sku", "ZSTUB", "--server", server.GetUrl(""), "--affinity",
                                 GetParam().affinity, "--", stub});

    EXPECT_EQ(updater->WaitForExit(RunTimeout), 1);
    const std::string errors = updater->ReadStandardError();
    EXPECT_EQ(CountLines(errors), 1) << errors;
    EXPECT_EQ(errors.rfind("updater: ", 0), 0u) << errors;
    EXPECT_EQ(updater->ReadStandardOutput(), "");
    EXPECT_TRUE(server.GetRequests().empty());
    EXPECT_TRUE(mDisplay->GetMappedWindows().empty());
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
}

// The first three cases each end the header line with CR, LF or both and then start an
// "X-Injected" field; EscapeCharacter shows that another control byte, ESC, is refused too, unlike
// the tab accepted in the next test.
INSTANTIATE_TEST_SUITE_P(Cases, UpdaterBadAffinityTest,
                         testing::Values(AffinityCase{"LineEndAndAField", "x\r\nX-Injected: yes"},
                                         AffinityCase{"LineFeedAlone", "x\nX-Injected: yes"},
                                         AffinityCase{"CarriageReturnAlone", "x\rX-Injected: yes"},
                                         AffinityCase{"EscapeCharacter", "staging\x1b[2J"}),
                         [](const testing::TestParamInfo<AffinityCase>& info)
                         { return std::string(info.param.name); });

// HTTP allows a tab inside a field value: such an affinity is sent as it is.
TEST_F(UpdaterTest, AnAffinityWithATabReachesTheServerUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    FaultServer server; // no route: the description is not found, the start fails after asking
    const std::string stub = LayOutStubProduct(mScratch.Join("root"), "1.0.0");
    auto updater = StartUpdater(
        {"--product-sku", "ZSTUB", "--server", server.GetUrl(""), "--affinity", "stag\ting", "--", stub});

    EXPECT_EQ(updater->WaitForExit(RunTimeout), 1);
    const auto requests = server.GetRequests(DescriptionPath("ZSTUB"));
    // Exactly one description request shows the tabbed value was accepted and sent once before the
    // not-found answer ended the start.
    ASSERT_EQ(requests.size(), 1u) << updater->ReadStandardError();
    // The header name is read from the updater's own settings, so this check does not depend on
    // its text.
    EXPECT_EQ(requests[0].Header(Updater::GetAffinityHeaderName()), "stag\ting");
}

} // namespace
} // namespace Zandrel::Updater::Test
