/*
 * Helpers for tests that run the real updater: reading the stub product's record of its starts,
 * laying out a stub bundle, packaging a folder with tar, and forming the resources server's answer
 * and request path. UpdaterTest owns a scratch folder and an optional Xvfb display, and
 * StartUpdater builds each run's environment from them, confining install paths to the scratch
 * folder, before starting the updater with output kept in a fresh run folder.
 */
#include "support/UpdaterTestSupport.h"

#include "support/ChildProcess.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <unistd.h>

namespace Zandrel::Test
{

const char* const UsageText =
    "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG "
    "...]]\n"
    "Example: updater --product-sku myproduct --affinity staging -- \"/Application/Zandrel/My Product.app\" "
    "myarg1 myarg2\n";

std::vector<StubStart> ReadStubStarts(const std::string& recordFile)
{
    const std::string text = ReadWholeFile(recordFile);
    std::vector<std::string> fields;
    size_t start = 0;
    // The record file is a sequence of NUL-terminated fields; text after the last NUL is dropped.
    for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start))
    {
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<StubStart> starts;
    for (size_t index = 0; index < fields.size(); ++index)
    {
        // A start begins with the six fields version, v, sigpipe, s, blocked, b; every later field
        // up to the next such group is one of its arguments, and fields before the first group are
        // ignored. For example version,2.0,sigpipe,default,blocked,,--x gives one start of version
        // 2.0, blocked empty, arguments {--x}.
        if (fields[index] == "version" && index + 5 < fields.size() && fields[index + 2] == "sigpipe" &&
            fields[index + 4] == "blocked")
        {
            starts.push_back(StubStart{fields[index + 1], fields[index + 3], fields[index + 5], {}});
            index += 5;
        }
        else if (!starts.empty())
            starts.back().arguments.push_back(fields[index]);
    }
    return starts;
}

std::string BundleInfoPlist(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleIdentifier</key><string>com.Zandrel.Stub</string>\n"
           "<key>CFBundleVersion</key><string>" +
           version + "</string>\n</dict>\n</plist>\n";
}

std::string LayOutStubProduct(const std::string& folder, const std::string& version)
{
    const boost::filesystem::path bundle = boost::filesystem::path(folder) / "Applications/Stub.app/Contents";
    boost::filesystem::create_directories(bundle / "MacOS");
    std::ofstream(bundle / "Info.plist") << BundleInfoPlist(version);
    const boost::filesystem::path program = bundle / "MacOS/stub";
    // Copies the built stub over any earlier copy and makes it executable, so the bundle's program
    // runs as the stub.
    boost::filesystem::copy_file(ZANDREL_STUB_PRODUCT, program,
                                 boost::filesystem::copy_options::overwrite_existing);
    boost::filesystem::permissions(program, boost::filesystem::perms(0755));
    return program.string();
}

bool MakePackage(const std::string& stageFolder, const std::string& packagePath)
{
    // The archive holds the stage's contents under "./"-relative names.
    return RunAndCapture({"/usr/bin/tar", "--create", "--file", packagePath, "--directory", stageFolder, "."})
               .exitStatus == 0;
}

std::string DescribeProduct(const std::string& sku, const std::string& version, const std::string& url,
                            std::int64_t size, const std::string& md5)
{
    return "{\"resources\": [{\"product_sku\": \"" + sku + "\", \"name\": \"Stub\", \"version\": \"" +
           version + "\", \"permalink\": \"" + url +
           "\", \"resources_site_link\": \"http://127.0.0.1/\", \"size\": " + std::to_string(size) +
           ", \"checksum\": \"" + md5 + "\"}]}";
}

std::string DescriptionPath(const std::string& sku)
{
    // For sku myproduct this is /api/resources/soft/myproduct/mac/latest.
    return "/api/resources/soft/" + sku + "/mac/latest";
}

UpdaterTest::UpdaterTest() = default;

UpdaterTest::~UpdaterTest() = default;

void UpdaterTest::StartDisplay()
{
    mDisplay = std::make_unique<XvfbDisplay>();
    // ASSERT_TRUE returns only from this function, hence the caller's ASSERT_NO_FATAL_FAILURE;
    // mDisplay is kept even when the server did not start.
    ASSERT_TRUE(mDisplay->IsRunning()) << mDisplay->GetStartError();
}

std::unique_ptr<UpdaterProcess>
UpdaterTest::StartUpdater(const std::vector<std::string>& arguments,
                          std::map<std::string, std::optional<std::string>> environment)
{
    std::map<std::string, std::optional<std::string>> variables = {
        {"DISPLAY", mDisplay ? std::optional<std::string>(mDisplay->GetName()) : std::nullopt},
        {"ZANDREL_STUB_RECORD", RecordFile()},
    };
    // A run that reaches an install must never bless a helper outside a private folder.
    for (const char* sandboxVariable :
         {"ZANDREL_XPC_SYSTEM_SERVICES", "ZANDREL_PRIVILEGED_HELPER_DIR", "ZANDREL_INSTALL_ROOT"})
        if (std::getenv(sandboxVariable) == nullptr)
            variables[sandboxVariable] =
                mScratch.MakeFolder(std::string("sandbox/") + sandboxVariable).string();
    // The caller's entries go last, so they override DISPLAY, the record file and the sandbox
    // folders, and a nullopt removes one.
    for (auto& [name, value] : environment)
        variables[name] = value;
    // Each run gets its own folder (run-1, run-2, ...) so its output files do not overwrite an
    // earlier run's.
    const boost::filesystem::path output = mScratch.MakeFolder("run-" + std::to_string(++mRuns));
    // The child sees "updater" as argument 0, whatever the program's path.
    std::vector<std::string> all = {"updater"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<UpdaterProcess>(UpdaterProgramPath(), all, variables, output.string());
}

void UpdaterTest::KeepPicture(const WindowPicture& picture, const std::string& label)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const boost::filesystem::path folder =
        boost::filesystem::path(ZANDREL_BINARY_ROOT) / "Testing/updater-screenshots";
    boost::system::error_code error;
    // A folder that cannot be made is not fatal here; the failed save below is reported instead.
    boost::filesystem::create_directories(folder, error);
    const std::string path =
        (folder / (std::string(test->test_suite_name()) + "." + test->name() + "-" + label + ".png"))
            .string();
    if (XvfbDisplay::SavePicture(picture, path))
        std::cout << "screenshot: " << path << std::endl;
    else
        std::cout << "screenshot could not be saved: " << path << std::endl;
}

std::string UpdaterTest::UniqueName(const std::string& stem) const
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized test names contain '/', which would make the name a path; e.g. stem pkg, test
    // Runs/1 and process 4242 give pkg-Runs_1-4242.
    std::string name = stem + "-" + test->name() + "-" + std::to_string(getpid());
    for (char& character : name)
        if (character == '/')
            character = '_';
    return name;
}

} // namespace Zandrel::Test
