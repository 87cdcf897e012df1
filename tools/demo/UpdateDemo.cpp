// A console walk through one update with the subsystems built so far: the installed version is
// read by the scanner, the latest description is fetched from the resources server, the installer
// is downloaded in the background (size and MD5 checked), installed silently through the
// privileged install helper (blessed first when it does not answer), and the installed version is
// read again. Run by scripts/console_demo.sh against a local nginx and private folders.

#include "basictools/Log.h"
#include "updatemanager/src/ProductInfo.h"
#include "updatemanager/src/ResourceServerInfo.h"
#include "updatemanager/src/VersionNumber.h"
#include "updatemanager/src/install/HelperCommand.h"
#include "updatemanager/src/network/BackgroundDownloader.h"
#include "updatemanager/src/network/FetchJsonResource.h"
#include "updatemanager/src/network/HttpClient.h"
#include "updatemanager/src/network/SSLContextInitializer.h"
#include "updatemanager/src/scanner/Scanner.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <thread>

using namespace Zandrel::UpdateManager;

namespace
{

// Printed to standard output, followed by a return with status 1, whenever ParseOptions fails;
// only --log may be left out.
const char* const kUsage =
    "Usage: updater-demo --server URL --product-sku SKU --scanner FILE --download-folder DIR [--log FILE]\n";

// The five option values, each empty until given; an empty mLogSettings leaves the log
// configuration as it is.
struct Options
{
    std::string mServer;
    std::string mSku;
    std::string mScanner;
    std::string mDownloadFolder;
    std::string mLogSettings;
};

// Reads argv as option and value pairs. An unknown option, or one with no value after it, fails; a
// repeated option keeps its last value; the four options other than --log must end non-empty. For
// example "--server U --log" fails because --log is the last token.
bool ParseOptions(int argc, char** argv, Options& options)
{
    const std::map<std::string, std::string*> known{{"--server", &options.mServer},
                                                    {"--product-sku", &options.mSku},
                                                    {"--scanner", &options.mScanner},
                                                    {"--download-folder", &options.mDownloadFolder},
                                                    {"--log", &options.mLogSettings}};
    for (int i = 1; i < argc; i += 2)
    {
        const auto option = known.find(argv[i]);
        if (option == known.end() || i + 1 >= argc)
            return false;
        *option->second = argv[i + 1];
    }
    return !options.mServer.empty() && !options.mSku.empty() && !options.mScanner.empty() &&
           !options.mDownloadFolder.empty();
}

// Prints a blank line and a heading to mark the start of each demo stage.
void Step(const std::string& text)
{
    std::cout << "\n== " << text << std::endl;
}

// The version the scanner has recorded for the key, read again after the install to show the
// change.
std::string InstalledVersion(Scanner& scanner, const ProductKey& key)
{
    return scanner.Find(key).mVersion;
}

// Redraws a 40-cell bar on the same line, since each line starts with a carriage return; for
// fraction 0.26, done is int(10.4 + 0.5) = 10 '#' cells and 30 '.' cells, and the percentage is
// int(26.5) = 26.
void ShowProgress(double fraction)
{
    const int width = 40;
    const int done = static_cast<int>(fraction * width + 0.5);
    std::cout << "\r   [" << std::string(done, '#') << std::string(width - done, '.') << "] " << std::right
              << std::setw(3) << static_cast<int>(fraction * 100 + 0.5) << "%" << std::flush;
}

// Starts the download and polls every 50 ms while the status is Idle or InProgress, so the loop
// also waits through a start that has not yet changed the status; returns true only when the
// status ends Complete.
bool Download(BackgroundDownloader& downloader, const BackgroundDownloader::Data& data)
{
    downloader.StartDownload(data, true);
    for (DownloadStatus status = downloader.GetStatus();
         status == DownloadStatus::Idle || status == DownloadStatus::InProgress;
         status = downloader.GetStatus())
    {
        ShowProgress(downloader.GetDownloadFraction());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last draw shows the final fraction before the line is ended.
    ShowProgress(downloader.GetDownloadFraction());
    std::cout << std::endl;
    return downloader.GetStatus() == DownloadStatus::Complete;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::cout << kUsage;
        return 1;
    }
    if (!options.mLogSettings.empty())
        CLog::GetInstance()->LoadConf(options.mLogSettings, false, true);

    // Kept alive until main returns, across both the fetch and the download.
    Poco::Zandrel::SSLContextInitializer tls;
    const ProductKey key(options.mSku, "soft");

    Step("Installed version (scanner)");
    Scanner scanner(options.mScanner, "mac");
    const std::string installed = InstalledVersion(scanner, key);
    std::cout << "   " << options.mSku << ": " << installed << std::endl;

    Step("Latest description (resources server)");
    // The query string is added after BuildResourcesUrl, so the request asks for the intel build.
    const std::string url =
        BuildResourcesUrl(options.mServer, "soft", {options.mSku}, "mac", "latest") + "?architecture=intel";
    std::cout << "   GET " << url << std::endl;
    HttpClient client;
    boost::property_tree::ptree answer;
    if (!FetchJsonResource(client, url, answer, {}))
    {
        std::cout << "   the resources server did not answer with a description" << std::endl;
        return 1;
    }
    ProductInfo product;
    product.mRecord = scanner.Find(key);
    bool described = false;
    // With a default, get_child yields an empty tree when "resources" is missing, so no item is
    // tried and the demo ends with "no description".
    for (const auto& item : answer.get_child("resources", boost::property_tree::ptree()))
    {
        // The first item that AddResourceServerInfo accepts fills product.mDescription and ends
        // the search.
        if (AddResourceServerInfo(product, item.second))
        {
            described = true;
            break;
        }
    }
    if (!described)
    {
        std::cout << "   no description for " << options.mSku << std::endl;
        return 1;
    }
    const ProductDescription& latest = product.mDescription;
    std::cout << "   latest " << latest.mLatestVersion << ", installer " << latest.mPermalink << ", "
              << latest.mSize << " bytes, MD5 " << latest.mChecksum << std::endl;
    // Versions are compared as numbers from VersionToNumber; an installed version equal to or
    // above the latest ends the demo with status 0 before anything is downloaded.
    if (VersionToNumber(installed) >= VersionToNumber(latest.mLatestVersion))
    {
        std::cout << "   up to date" << std::endl;
        return 0;
    }
    std::cout << "   update needed (" << VersionToNumber(installed) << " < "
              << VersionToNumber(latest.mLatestVersion) << ")" << std::endl;

    Step("Download (background task, size and MD5 checked)");
    boost::filesystem::create_directories(options.mDownloadFolder);
    const std::string fileName = latest.mPermalink.substr(latest.mPermalink.find_last_of('/') + 1);
    const std::string path = (boost::filesystem::path(options.mDownloadFolder) / fileName).string();
    const BackgroundDownloader::Data data(latest.mPermalink, path, latest.mChecksum,
                                          static_cast<std::int64_t>(latest.mSize), 0, fileName);
    // The product's own downloader does the work; if it fails, its status is printed as an
    // integer.
    if (!Download(*product.mDownloader, data))
    {
        std::cout << "   download failed (status " << static_cast<int>(product.mDownloader->GetStatus())
                  << ")" << std::endl;
        return 1;
    }
    std::cout << "   " << path << " complete" << std::endl;

    Step("Silent install (privileged install helper)");
    // The demo reports an install only when the helper command reports success; otherwise it ends
    // with status 1.
    if (!ExecuteHelperCommand(BuildInstallCommand(path)))
    {
        std::cout << "   the install helper did not install the package" << std::endl;
        return 1;
    }
    std::cout << "   installed" << std::endl;

    Step("Installed version after the update (scanner)");
    // The same scanner reads the version again, showing whether the install changed it.
    std::cout << "   " << options.mSku << ": " << InstalledVersion(scanner, key) << std::endl;
    return 0;
}
