/*
 * Runs the update manager's downloads end to end. A local nginx serves descriptions and ordinary
 * installers, and a fault server serves installers that break off or stall. Each test writes a
 * product description into nginx's document root, registers products through Make and AddProduct,
 * and launches downloads. It then steps the manager with Update or StepUntil and checks the
 * product statuses, the files in the download folder, the requests the servers saw, the emitted
 * events and the log lines. DownloadTest holds the servers, the scratch folder and the content
 * shared by all tests. The parameterised subclasses add rows of refused permalinks, folder layouts
 * and component shapes, and QueuedDownloadTest repeats the wiring in queued mode.
 */
#include "updatemanager/UpdateManagerTestSupport.h"

#include "support/DownloadTestSupport.h"
#include "support/FaultServer.h"
#include "support/LogLineRecorder.h"
#include "support/NginxServer.h"
#include "support/ScratchFolder.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace Zandrel::UpdateManager::Test
{
namespace
{
namespace fs = boost::filesystem;
using Zandrel::Test::FaultServer;
using Zandrel::Test::ReadWholeFile;

// Three products of the same type "soft", told apart by SKU. The SKU is the path segment Publish
// writes each description under.
const ProductKey kKey("SKU-A", "soft");
const ProductKey kKeyB("SKU-B", "soft");
const ProductKey kKeyC("SKU-C", "soft");
// 1 MiB, 1048576 bytes. Even the 10% cut, 104857 bytes, leaves more than kOverlap on disk, so
// every relaunch in the cut test is a resume.
constexpr std::size_t kSize = 1 << 20;
// Bytes asked for again before the end of a partial file on resume. A 100000-byte partial file
// gives "bytes=67232-", since 100000 - 32768 = 67232.
constexpr std::int64_t kOverlap = 32768;

// Uses lstat so that a link reports its own mode rather than its target's. Only the permission,
// setuid, setgid and sticky bits are kept (mask 07777). A path that cannot be stat'd gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Releases the fault server's stalls after a short delay, from a thread of its own, so that a call
// that waits for a stalled transfer (a stop) can return.
class DelayedRelease final
{
public:
    // Holds the server by reference, so the server must outlive this object. The 100 ms sleep
    // gives the blocking call that follows the construction time to start waiting before the
    // stalls are released.
    explicit DelayedRelease(FaultServer& server)
        : mThread(
              [&server]
              {
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  server.ReleaseStalls();
              })
    {
    }
    // The join makes leaving the enclosing scope wait for the release. By the closing brace, both
    // the release and the blocking call have finished.
    ~DelayedRelease() { mThread.join(); }

private:
    // Started in the constructor's initialiser, so the countdown begins as soon as the object
    // exists.
    std::thread mThread;
};

// nginx serves the descriptions and ordinary installers; the fault server the installers that
// break off or stall. Downloads go to a private folder.
class DownloadTest : public testing::Test
{
protected:
    // The "www" folder becomes nginx's document root, and Publish and PublishOnNginx write into
    // it. A failed start aborts only this SetUp, so subclasses check HasFatalFailure before going
    // on.
    void SetUp() override
    {
        Zandrel::Test::NginxServer::Options options;
        options.documentRoot = mTemp.MakeFolder("www");
        mNginx = std::make_unique<Zandrel::Test::NginxServer>(options);
        ASSERT_TRUE(mNginx->IsRunning()) << mNginx->GetStartError();
    }

    // Frees any reply still held open. A manager that lives in a fixture member, as in
    // QueuedDownloadTest, is destroyed after this, and its destruction waits for running
    // transfers.
    void TearDown() override { mServer.ReleaseStalls(); }

    // The description server is nginx's root URL, and downloads go to mFolder. The third argument
    // is a "shared" path under the scratch folder. Parallel is the default; QueuedDownloadTest
    // asks for Queued.
    std::unique_ptr<TestUpdateManager> Make(int mode = DownloadMode::Parallel)
    {
        return std::make_unique<TestUpdateManager>(mNginx->GetHttpUrl(""), mFolder, mTemp.Join("shared"),
                                                   mode);
    }

    // The description the server gives for the SKU; the size and MD5 are those of content.
    void Publish(const std::string& sku, const std::string& permalink, const std::string& content,
                 const std::string& version = "2.1.0")
    {
        // The path matches what BuildResourcesUrl builds for type "soft", the SKU, platform "mac"
        // and "latest", so nginx answers the manager's query with it. Because the size and MD5
        // come from content, a served body that differs fails the manager's check.
        mTemp.WriteFile("www/api/resources/soft/" + sku + "/mac/latest",
                        MakeAnswer({{sku, permalink, version, static_cast<std::int64_t>(content.size()),
                                     Md5Of(content), ""}}));
    }

    // An installer on nginx, described for the SKU.
    std::string PublishOnNginx(const std::string& sku, const std::string& name, const std::string& content)
    {
        // The file name is the permalink's last segment, which is also the name the download takes
        // in mFolder.
        mTemp.WriteFile("www/files/" + name, content);
        // Returned for tests that compare the job's URL or strip its scheme.
        const std::string url = mNginx->GetHttpUrl("/files/" + name);
        Publish(sku, url, content);
        return url;
    }

    // An installer on the fault server whose first reply sends cutAfter bytes, then stalls.
    std::string PublishStalling(const std::string& sku, const std::string& name, const std::string& content,
                                std::int64_t cutAfter)
    {
        // Content is captured by value because the route outlives this call. The cut and the stall
        // apply to every reply, so a resumed request is cut and held too.
        mServer.Route("/files/" + name,
                      [content, cutAfter](const FaultServer::Request& request)
                      {
                          FaultServer::Reply reply = FaultServer::ServeContent(content, request);
                          reply.cutAfter = cutAfter;
                          reply.stallAfterCut = true;
                          return reply;
                      });
        const std::string url = mServer.GetUrl("/files/" + name);
        Publish(sku, url, content);
        return url;
    }

    // Where the manager writes a download: the download folder plus the name taken from the URL.
    std::string Downloaded(const std::string& name) const { return mFolder + "/" + name; }

    // Waits until the partial file holds more than bytes. A stall of the server tells only what it
    // sent: the client may not have read it yet, and writes it out a buffer at a time.
    testing::AssertionResult WaitForPartialFileOver(const std::string& name, std::int64_t bytes) const
    {
        // A missing file counts as 0 bytes through the error_code overload, so the wait keeps
        // polling instead of throwing before the client has created the file.
        const std::string path = Downloaded(name);
        const auto onDisk = [&path]
        {
            boost::system::error_code error;
            const std::uintmax_t size = fs::file_size(path, error);
            return error ? std::int64_t{0} : static_cast<std::int64_t>(size);
        };
        // Used with kOverlap: it returns once more than 32768 bytes are on disk.
        if (WaitUntil([&] { return onDisk() > bytes; }))
        {
            return testing::AssertionSuccess();
        }
        // The message gives the size last seen, so a failure shows how far the client got.
        return testing::AssertionFailure()
               << path << " never held more than " << bytes << " bytes (it holds " << onDisk() << ")";
    }

    // Waits until the product's transfer has ended, without stepping the update manager.
    bool WaitForTransferEnd(UpdateManager& manager, const ProductKey& key)
    {
        // Reads the downloader's own status instead of the product status, which changes only on
        // Update. A test can then call Update once and check what that single step did. The
        // reference must stay valid while the wait runs.
        const BackgroundDownloader& downloader = *manager.GetProductInfo(key).mDownloader;
        return WaitUntil(
            [&]
            {
                const DownloadStatus status = downloader.GetStatus();
                // Any status other than Idle and InProgress counts as ended, whether the end is
                // success, error, interruption or pause.
                return status != DownloadStatus::Idle && status != DownloadStatus::InProgress;
            });
    }

    // Moves the download folder elsewhere and puts a link to it in its place; where it went.
    std::string MoveFolderBehindALink()
    {
        // The rename keeps the downloaded files. The link put at the old path still leads the
        // manager's folder path to them, but any check of the path itself now sees a link.
        const std::string elsewhere = mTemp.Join("elsewhere");
        fs::rename(mFolder, elsewhere);
        fs::create_directory_symlink(elsewhere, mFolder);
        return elsewhere;
    }

    // Declared first because the members below are built from it, and members are initialised in
    // declaration order.
    Zandrel::Test::ScratchFolder mTemp{"zandrel-um"};
    // Records the log lines the tests count with Count and Find. It is kept in the scratch folder.
    Zandrel::Test::LogLineRecorder mLog{mTemp.GetPath(), {"update_manager debug", "download info"}};
    // Not created here. The launch creates it, except in tests that lay something out at this path
    // first.
    const std::string mFolder = mTemp.Join("downloads");
    // The 1 MiB body that most installers serve. Its MD5 is what Publish describes.
    const std::string mContent = Zandrel::Test::MakeContent(kSize, 7);
    std::unique_ptr<Zandrel::Test::NginxServer> mNginx;
    // Declared last, so it is destroyed before nginx and the scratch folder.
    FaultServer mServer;
};

// With the Restart flag, even an installer that looks complete is deleted along with its confirm
// file, and the download starts again from byte 0.
TEST_F(DownloadTest, RestartRemovesTheInstallerAndItsConfirmFileAndFetchesFromTheStart)
{
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    // A complete-looking installer of the wrong content with a confirm file that vouches for it.
    mTemp.WriteFile("downloads/Product.pkg", std::string(kSize, 'x'));
    // The confirm file gives the right size and an empty checksum, so only the size vouches for
    // the 'x' bytes.
    mTemp.WriteFile("downloads/Product.pkg.confirm", "{\n    \"size\": \"" + std::to_string(kSize) +
                                                         "\",\n    \"checksum\": \"\",\n"
                                                         "    \"extension\": \".pkg\"\n}\n");
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");
    // The status comes from the confirm file alone: the size matches, so the wrong bytes are taken
    // for an available installer.
    ASSERT_EQ(StatusOf(*manager, kKey), ProductStatus::InstallerAvailable);

    ASSERT_TRUE(manager->LaunchDownload(kKey, LaunchDownloadFlags::Restart, "", ""));
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadInProgress);
    ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::InstallerAvailable));

    const Zandrel::Test::NginxRequest request = mNginx->WaitForRequest(1);
    EXPECT_EQ(request.target, "/files/Product.pkg");
    // An empty Range means the whole file was asked for, not a resume from the stale file.
    EXPECT_EQ(request.range, "");
    EXPECT_EQ(ReadWholeFile(Downloaded("Product.pkg")), mContent);
    // The fresh download gets a confirm file of its own once the step takes it up.
    EXPECT_TRUE(fs::exists(Downloaded("Product.pkg.confirm")));
}

// A partial file without a confirm file is resumed kOverlap bytes before its end.
TEST_F(DownloadTest, AResumeAsksForTheLastBlockOfThePartialFileAgain)
{
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    mTemp.WriteFile("downloads/Product.pkg", mContent.substr(0, 100000));
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");
    // An installer file with no confirm file next to it counts as a paused download at
    // registration.
    ASSERT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadPaused);

    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::InstallerAvailable));

    // 100000 - 32768 = 67232, so the request is "bytes=67232-". The overlapping bytes are written
    // again with the same content.
    EXPECT_EQ(mNginx->WaitForRequest(1).range, "bytes=" + std::to_string(100000 - kOverlap) + "-");
    EXPECT_EQ(ReadWholeFile(Downloaded("Product.pkg")), mContent);
}

// One product that a launch without flags must refuse. statusName is the status as it appears in
// the warning line.
struct RefusedCase
{
    const char* label;
    const char* installedVersion;
    bool downloaded;
    const char* statusName;
};

// Names the row in test listings.
void PrintTo(const RefusedCase& row, std::ostream* out)
{
    *out << row.label;
}

class RefusedLaunchTest : public DownloadTest, public testing::WithParamInterface<RefusedCase>
{
};

// Both rows end in a warning naming the status, and no transfer starts.
TEST_P(RefusedLaunchTest, WithoutFlagsAnInstallerAvailableOrUpToDateProductIsRefused)
{
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    // A full body and a confirm file of matching size make the product "installer available".
    if (GetParam().downloaded)
    {
        mTemp.WriteFile("downloads/Product.pkg", mContent);
        mTemp.WriteFile("downloads/Product.pkg.confirm", "{\"size\": \"" + std::to_string(kSize) + "\"}");
    }
    auto manager = Make();
    // The UpToDate row passes "2.1.0", the version Publish describes by default.
    manager->AddProduct(kKey, GetParam().installedVersion, "");

    EXPECT_FALSE(manager->LaunchDownload(kKey, 0, "", ""));

    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Warning,
                         std::string(" Attempt to launch download for SKU-A (soft/SKU-A) but status is ") +
                             GetParam().statusName),
              1u)
        << mLog.GetText();
    // No "Download start" line: the refusal comes before the downloader is touched.
    EXPECT_EQ(mLog.Count("download", LogLevel::Notice, "Download start"), 0u);
}

// The generator uses each label as the test name, so labels must stay valid gtest identifiers:
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, RefusedLaunchTest,
                         testing::Values(RefusedCase{"InstallerAvailable", "1.0.0", true,
                                                     "installer available"},
                                         RefusedCase{"UpToDate", "2.1.0", false, "up-to-date"}),
                         [](const testing::TestParamInfo<RefusedCase>& info)
                         { return std::string(info.param.label); });

// A key never passed to AddProduct: launch, stop and cancel all return false and log an error.
TEST_F(DownloadTest, AnUnregisteredProductIsRefusedByEveryDownloadOperation)
{
    auto manager = Make();
    EXPECT_FALSE(manager->LaunchDownload(kKey, 0, "", ""));
    EXPECT_FALSE(manager->StopDownload(kKey));
    EXPECT_FALSE(manager->CancelDownload(kKey));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error,
                         "Could not find product info for SKU-A while launching download"),
              1u);
    // A count of 2: both StopDownload and CancelDownload log the "stopping download" line.
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error,
                         "Could not find product info for SKU-A while stopping download"),
              2u);
}

// A download whose file fails its checks: the server sends other bytes than described, or stops
// early without having announced a length.
struct BadFileCase
{
    // spoil changes the reply after ServeContent has filled it in and before it is sent.
    const char* label;
    std::function<void(FaultServer::Reply&)> spoil;
};

// Names the row in test listings.
void PrintTo(const BadFileCase& row, std::ostream* out)
{
    *out << row.label;
}

class BadDownloadTest : public DownloadTest, public testing::WithParamInterface<BadFileCase>
{
};

TEST_P(BadDownloadTest, EndsInDownloadErrorWithTheFileRemovedAndALaunchStartsAfresh)
{
    // Read on the fault server's thread and cleared on the test thread, hence atomic.
    std::atomic<bool> spoiled{true};
    mServer.Route("/files/Product.pkg",
                  [&](const FaultServer::Request& request)
                  {
                      FaultServer::Reply reply = FaultServer::ServeContent(mContent, request);
                      if (spoiled)
                      {
                          GetParam().spoil(reply);
                      }
                      return reply;
                  });
    Publish("SKU-A", mServer.GetUrl("/files/Product.pkg"), mContent);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");
    EventRecorder events(*manager);

    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    // Waits for the transfer alone, so that the single Update after it is the step that must
    // settle the error.
    ASSERT_TRUE(WaitForTransferEnd(*manager, kKey));
    manager->Update();

    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadError);
    EXPECT_FALSE(fs::exists(Downloaded("Product.pkg")));
    // A failed file produces a status change but no progress event.
    EXPECT_EQ(events.Count("progress"), 0u);
    EXPECT_EQ(events.GetEvents(), (std::vector<std::string>{"changed SKU-A"}));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info,
                         "State for product SKU-A (soft) switch from download in progress to download error"),
              1u);

    // Mended on the server: the next launch starts from the first byte.
    spoiled = false;
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::InstallerAvailable));
    const std::vector<FaultServer::Request> requests = mServer.GetRequests("/files/Product.pkg");
    // Two requests in all. The second has no Range header because the bad file was deleted,
    // leaving nothing to resume.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].HasHeader("Range"));
    EXPECT_EQ(ReadWholeFile(Downloaded("Product.pkg")), mContent);
}

// OtherBytes flips one bit of byte 1000: the size still matches, the MD5 does not.
// ShortWithoutLength omits Content-Length and cuts at half (524288 bytes), so the end of the body
// cannot be told from a complete one by its length. The result is DownloadError, not the
// DownloadInterrupted that a cut with a length gives.
INSTANTIATE_TEST_SUITE_P(Rows, BadDownloadTest,
                         testing::Values(BadFileCase{"OtherBytes", [](FaultServer::Reply& reply)
                                                     { reply.body[1000] ^= 1; }},
                                         BadFileCase{"ShortWithoutLength",
                                                     [](FaultServer::Reply& reply)
                                                     {
                                                         reply.sendContentLength = false;
                                                         reply.cutAfter = kSize / 2;
                                                     }}),
                         [](const testing::TestParamInfo<BadFileCase>& info)
                         { return std::string(info.param.label); });

TEST_F(DownloadTest, ACompletedDownloadIsTakenUpInOneStep)
{
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(WaitForTransferEnd(*manager, kKey));
    // Recorder and log are reset after the transfer, so only what the one Update does is counted.
    EventRecorder events(*manager);
    mLog.Clear();
    // The transfer does not write the confirm file. The step that takes the download up does.
    EXPECT_FALSE(fs::exists(Downloaded("Product.pkg.confirm")));

    manager->Update();

    EXPECT_TRUE(fs::exists(Downloaded("Product.pkg.confirm")));
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::InstallerAvailable);
    // A progress event at 100 comes first, then the change of status.
    EXPECT_EQ(events.GetEvents(), (std::vector<std::string>{"progress SKU-A 100 1 0", "changed SKU-A"}));
    ASSERT_EQ(events.GetProgressEvents().size(), 1u);
    EXPECT_EQ(events.GetProgressEvents()[0].mProgress, 100.0);
    EXPECT_EQ(
        mLog.Count("update_manager", LogLevel::Info,
                   "State for product SKU-A (soft) switch from download in progress to installer available"),
        1u);

    // The next steps keep it: the confirm file vouches for the installer.
    events.Clear();
    manager->Update();
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::InstallerAvailable);
    EXPECT_TRUE(events.GetEvents().empty());
}

// Writing the confirm file is part of taking the download up, and a failure there turns the
// finished transfer into an error.
TEST_F(DownloadTest, AConfirmFileThatCannotBeWrittenEndsInDownloadError)
{
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");
    // A folder where the confirm file must go: no writer can replace it.
    mTemp.MakeFolder("downloads/Product.pkg.confirm/inside");
    EventRecorder events(*manager);

    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(WaitForTransferEnd(*manager, kKey));
    // The error appears in the step: the transfer itself ended well.
    manager->Update();

    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadError);
    EXPECT_EQ(events.GetEvents(), (std::vector<std::string>{"changed SKU-A"}));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error,
                         "Could not write the confirm file of the download of SKU-A (SKU-A)"),
              1u);
}

// The fault server sends half the file and then holds the connection open.
TEST_F(DownloadTest, StopPausesCancelRemovesAndAnInterruptedDownloadStopsAsPaused)
{
    PublishStalling("SKU-A", "Product.pkg", mContent, kSize / 2);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");
    EventRecorder events(*manager);
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    // One stall means the server has sent the first 524288 bytes. The client may not have read
    // them yet.
    ASSERT_TRUE(WaitUntil([&] { return mServer.GetStallCount() == 1; }));
    // The paused progress is above zero only once the client has read some of what was sent.
    const BackgroundDownloader& downloader = *manager->GetProductInfo(kKey).mDownloader;
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; })) << "no byte of the body was read";

    {
        // StopDownload waits for the transfer, which the stalled reply holds open. The release 100
        // ms later lets it return, and the closing brace waits for that thread.
        DelayedRelease release(mServer);
        EXPECT_TRUE(manager->StopDownload(kKey));
    }
    // The downloader is Paused as soon as the stop returns. The product status follows only at the
    // next Update.
    EXPECT_EQ(manager->GetProductInfo(kKey).mDownloader->GetStatus(), DownloadStatus::Paused);
    manager->Update();
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadPaused);
    // Exactly one progress event: neither complete nor interrupted, and strictly between 0 and 1.
    ASSERT_EQ(events.GetProgressEvents().size(), 1u);
    const DownloadProgressEvent paused = events.GetProgressEvents()[0];
    EXPECT_FALSE(paused.mComplete);
    EXPECT_FALSE(paused.mInterrupted);
    EXPECT_GT(paused.mProgress, 0.0);
    EXPECT_LT(paused.mProgress, 1.0);
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info, "Stop download for SKU-A (SKU-A)"), 1u);

    // A later step recomputes it: still paused while the partial file is there.
    manager->Update();
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadPaused);
    ASSERT_TRUE(fs::exists(Downloaded("Product.pkg")));

    // Cancel deletes the partial file. The installed 1.0.0 is older than the described 2.1.0, so
    // the product falls back to UpdateNeeded.
    EXPECT_TRUE(manager->CancelDownload(kKey));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info, "Cancel download for product SKU-A"), 1u);
    EXPECT_FALSE(fs::exists(Downloaded("Product.pkg")));
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::UpdateNeeded);
    // Cancelling what is not there succeeds too.
    EXPECT_TRUE(manager->CancelDownload(kKey));
}

// The reply still announces the full length, so a cut at half is an interruption the client can
// detect.
TEST_F(DownloadTest, AnInterruptedDownloadIsReportedAndAStopMakesItPaused)
{
    mServer.Route("/files/Product.pkg",
                  [this](const FaultServer::Request& request)
                  {
                      FaultServer::Reply reply = FaultServer::ServeContent(mContent, request);
                      reply.cutAfter = kSize / 2;
                      return reply;
                  });
    Publish("SKU-A", mServer.GetUrl("/files/Product.pkg"), mContent);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");
    EventRecorder events(*manager);

    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(WaitForTransferEnd(*manager, kKey));
    manager->Update();

    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadInterrupted);
    ASSERT_EQ(events.GetProgressEvents().size(), 1u);
    EXPECT_TRUE(events.GetProgressEvents()[0].mInterrupted);
    // A stop on an interrupted product makes it paused at once, without an Update.
    EXPECT_TRUE(manager->StopDownload(kKey));
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadPaused);
}

// Cuts the transfer three times, at 104857, 524288 and 1038090 bytes. Each relaunch must resume
// kOverlap before the cut, and the fourth request completes the file.
TEST_F(DownloadTest, ATransferCutAtTenFiftyAndNinetyNinePercentEndsByteIdenticalAndVerified)
{
    const std::vector<std::int64_t> cuts{kSize / 10, kSize / 2, kSize * 99 / 100};
    std::atomic<std::size_t> served{0};
    mServer.Route("/files/Product.pkg",
                  [&](const FaultServer::Request& request)
                  {
                      FaultServer::Reply reply = FaultServer::ServeContent(mContent, request);
                      // Counts requests across server threads. Rows 0 to 2 are cut, and the fourth
                      // request is served whole.
                      const std::size_t index = served++;
                      if (index < cuts.size())
                      {
                          // A ranged request gets a 206 with the tail of the content, so start =
                          // kSize - body size. The second request, "bytes=72089-", gets 976487
                          // bytes: start is 72089, cutAfter is 524288 - 72089 = 452199, and the
                          // file ends exactly at the cut.
                          const std::int64_t start = reply.status == 206
                                                         ? static_cast<std::int64_t>(kSize) -
                                                               static_cast<std::int64_t>(reply.body.size())
                                                         : 0;
                          reply.cutAfter = cuts[index] - start;
                      }
                      return reply;
                  });
    Publish("SKU-A", mServer.GetUrl("/files/Product.pkg"), mContent);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");

    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    // Each round waits for the interruption and for the file to reach the cut, then relaunches,
    // which resumes.
    for (std::size_t cut = 0; cut < cuts.size(); ++cut)
    {
        ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::DownloadInterrupted)) << "cut " << cut;
        // The task reports the interruption a moment before its last bytes reach the file.
        EXPECT_TRUE(WaitUntil(
            [&]
            { return fs::file_size(Downloaded("Product.pkg")) == static_cast<std::uintmax_t>(cuts[cut]); }))
            << "cut " << cut;
        ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", "")) << "cut " << cut;
    }
    ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::InstallerAvailable));

    EXPECT_EQ(ReadWholeFile(Downloaded("Product.pkg")), mContent);
    const std::vector<FaultServer::Request> requests = mServer.GetRequests("/files/Product.pkg");
    // One whole request and three resumes.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    for (std::size_t i = 1; i < requests.size(); ++i)
    {
        // Each resume starts kOverlap before the previous cut. The first is 104857 - 32768 =
        // 72089.
        EXPECT_EQ(requests[i].Header("Range"), "bytes=" + std::to_string(cuts[i - 1] - kOverlap) + "-");
    }
}

// The transfer of Old.pkg is held at half while the description switches to New.pkg.
TEST_F(DownloadTest, ADescriptionThatChangesDuringTheDownloadIsTakenUpAtItsCompletion)
{
    PublishStalling("SKU-A", "Old.pkg", mContent, kSize / 2);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(WaitUntil([&] { return mServer.GetStallCount() == 1; }));

    const std::string newUrl = PublishOnNginx("SKU-A", "New.pkg", mContent);
    // Registering again re-reads the description while the download runs. The job keeps the old
    // URL and path until the transfer is taken up.
    manager->AddProduct(kKey, "1.0.0", "");
    const Installer& job = manager->GetProductInfo(kKey).mInstaller;
    EXPECT_EQ(job.mUrl, mServer.GetUrl("/files/Old.pkg"));
    EXPECT_EQ(job.mFilePath, Downloaded("Old.pkg"));

    mServer.ReleaseStalls();
    ASSERT_TRUE(WaitForTransferEnd(*manager, kKey));
    EventRecorder events(*manager);
    // This one step confirms Old.pkg, then adopts New.pkg. New.pkg is not on disk, so the product
    // returns to UpdateNeeded.
    manager->Update();

    EXPECT_EQ(job.mUrl, newUrl);
    EXPECT_EQ(job.mFilePath, Downloaded("New.pkg"));
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::UpdateNeeded);
    EXPECT_EQ(events.GetEvents(),
              (std::vector<std::string>{"progress SKU-A 100 1 0", "list", "changed SKU-A"}));
    // The finished Old.pkg still got its confirm file.
    EXPECT_TRUE(fs::exists(Downloaded("Old.pkg.confirm")));
}

TEST_F(DownloadTest, APermalinkWithoutSchemeIsFetchedOverHttp)
{
    const std::string url = PublishOnNginx("SKU-A", "Product.pkg", mContent);
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    // "127.0.0.1" before the port is a host, not a scheme.
    Publish("SKU-A", url.substr(std::string("http://").size()), mContent);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");

    // The log text is printed on failure to show why a scheme-less launch was refused.
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", "")) << mLog.GetText();
    ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::InstallerAvailable));

    // The request reached nginx, so the scheme-less permalink was fetched over http.
    EXPECT_EQ(mNginx->WaitForRequest(1).target, "/files/Product.pkg");
    EXPECT_EQ(ReadWholeFile(Downloaded("Product.pkg")), mContent);
}

// Installer names that look like a confirm file's temporary, and are not one.
struct LookalikeCase
{
    // Used as the test name.
    const char* label;
    // The installer's file name, served by nginx and expected in the download folder under the
    // same name.
    const char* name;
};

// Names the row in test listings.
void PrintTo(const LookalikeCase& row, std::ostream* out)
{
    *out << row.label;
}

class TemporaryLookalikeTest : public DownloadTest, public testing::WithParamInterface<LookalikeCase>
{
};

// Such names must neither be refused nor have the file removed as a leftover temporary.
TEST_P(TemporaryLookalikeTest, IsDownloadedLikeAnyInstaller)
{
    const std::string name = GetParam().name;
    PublishOnNginx("SKU-A", name, mContent);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");

    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", "")) << mLog.GetText();
    ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::InstallerAvailable)) << mLog.GetText();

    // The job's path is the name as served.
    EXPECT_EQ(manager->GetProductInfo(kKey).mInstaller.mFilePath, Downloaded(name));
    EXPECT_EQ(ReadWholeFile(Downloaded(name)), mContent);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TemporaryLookalikeTest,
    testing::Values(LookalikeCase{"TagAfterANameThatIsNoConfirmFile", "Installer.pkg.unfinished-a1B2c3"},
                    // As long as a temporary of Tool.pkg's confirm file, with another tag.
                    LookalikeCase{"OtherTagAfterAConfirmFilesName", "Tool.pkg.confirm.v2-beta-rc1abc123"}),
    [](const testing::TestParamInfo<LookalikeCase>& info) { return std::string(info.param.label); });

// Permalinks whose file or scheme the downloader must not be given.
struct PermalinkCase
{
    const char* label;
    std::string permalink;
    const char* line;
};

// Names the row in test listings.
void PrintTo(const PermalinkCase& row, std::ostream* out)
{
    *out << row.label;
}

class RefusedPermalinkTest : public DownloadTest, public testing::WithParamInterface<PermalinkCase>
{
};

// Every row uses port 1 on 127.0.0.1. The refusal must come before any connection, and nothing
// inside or beside the download folder may be deleted.
TEST_P(RefusedPermalinkTest, IsRefusedWithAnErrorLineAndTouchesNothing)
{
    // A file inside the folder and one beside it, both of which must survive.
    mTemp.WriteFile("downloads/keep.txt", "mine");
    mTemp.WriteFile("keep-too.txt", "mine");
    // What an empty file name would take for the installer's confirm file: a stale one is removed.
    mTemp.WriteFile("downloads.confirm", "{\"size\": \"7\"}");
    Publish("SKU-A", GetParam().permalink, mContent);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");

    // The refusal is logged once, for this launch only.
    EXPECT_FALSE(manager->LaunchDownload(kKey, 0, "", ""));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error,
                         std::string("Can't download SKU-A: ") + GetParam().line),
              1u)
        << mLog.GetText();
    // The product does not become "in progress" from a refused launch.
    EXPECT_NE(StatusOf(*manager, kKey), ProductStatus::DownloadInProgress);

    // Neither a restart nor a cancel removes anything outside the folder, nor the folder.
    EXPECT_FALSE(manager->LaunchDownload(kKey, LaunchDownloadFlags::Restart, "", ""));
    // Cancel succeeds even for a product whose installer path was refused.
    EXPECT_TRUE(manager->CancelDownload(kKey));
    EXPECT_TRUE(fs::exists(mTemp.Join("downloads/keep.txt")));
    EXPECT_TRUE(fs::exists(mTemp.Join("keep-too.txt")));
    EXPECT_TRUE(fs::exists(mTemp.Join("downloads.confirm")));
    EXPECT_EQ(mLog.Count("download", LogLevel::Notice, "Download start"), 0u);
}

// Shared start of the refusal reason for a file name the folder cannot hold. The confirm-file test
// follows it with the quoted path.
const char* const kNotInside = "the file name taken from the URL gives ";
// Shared refusal reason for any scheme other than http or https.
const char* const kScheme = "the URL is neither http nor https";
// The end of the line of a name that a confirm file has or has while being written.
const char* const kConfirmNameTail = ", which is the name of a confirm file or of one being written";

// A server that names an installer after another installer's confirm file would have its own bytes
// vouch for that installer, or name its type.
TEST_F(DownloadTest, ADownloadNamedAsAnotherInstallersConfirmFileIsRefusedAndWritesNothing)
{
    // Product B's installer, downloaded and confirmed.
    PublishOnNginx("SKU-B", "Other.pkg", mContent);
    // Product B's installer with a confirm file whose size matches: B is "installer available".
    mTemp.WriteFile("downloads/Other.pkg", mContent);
    const std::string confirm = "{\"size\": \"" + std::to_string(kSize) + "\", \"extension\": \".pkg\"}";
    mTemp.WriteFile("downloads/Other.pkg.confirm", confirm);
    // Product A's installer, as the server names it, would replace that confirm file.
    PublishOnNginx("SKU-A", "Other.pkg.confirm", "{\"size\": \"1\", \"extension\": \".app\"}");
    auto manager = Make();
    manager->AddProduct(kKeyB, "1.0.0", "");
    // Registered before A, so B's status is established before A's description is read.
    ASSERT_EQ(StatusOf(*manager, kKeyB), ProductStatus::InstallerAvailable);
    manager->AddProduct(kKey, "1.0.0", "");
    // B's confirm file is no partial download of A's.
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::UpdateNeeded);

    // Both the plain launch and the restart are refused, hence the count of 2 below.
    EXPECT_FALSE(manager->LaunchDownload(kKey, 0, "", ""));
    EXPECT_FALSE(manager->LaunchDownload(kKey, LaunchDownloadFlags::Restart, "", ""));
    // A cancel of A removes nothing of B's.
    EXPECT_TRUE(manager->CancelDownload(kKey));

    // The line quotes the full path the name would take and ends with the confirm-file tail.
    const std::string line = std::string("Can't download SKU-A: ") + kNotInside + "\"" +
                             Downloaded("Other.pkg.confirm") + "\"" + kConfirmNameTail;
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, line), 2u) << mLog.GetText();
    EXPECT_EQ(mLog.Count("download", LogLevel::Notice, "Download start"), 0u);
    // No nginx request target may start with "/files/": the installer was never fetched.
    for (const Zandrel::Test::NginxRequest& request : mNginx->GetRequests())
    {
        EXPECT_EQ(request.target.rfind("/files/", 0), std::string::npos) << request.target;
    }
    std::vector<std::string> names;
    // The folder holds exactly B's two files, with no partial download or temporary of A's.
    for (const fs::directory_entry& entry : fs::directory_iterator(mFolder))
    {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Other.pkg", "Other.pkg.confirm"}));
    // B's confirm file and installer keep their bytes.
    EXPECT_EQ(ReadWholeFile(Downloaded("Other.pkg.confirm")), confirm);
    EXPECT_EQ(ReadWholeFile(Downloaded("Other.pkg")), mContent);
    // A later step still finds B available, so nothing of B's was invalidated.
    manager->Update();
    EXPECT_EQ(StatusOf(*manager, kKeyB), ProductStatus::InstallerAvailable);
}

// Found by the confirm-file fuzz target: the URL's extension, decoded, is one byte that is no
// UTF-8 ("%E9", an "é" in Latin-1). The confirm file recorded it as it was, which the JSON reader
// refuses: the download was never "installer available", and each status computation removed the
// confirm file again.
TEST_F(DownloadTest, ADownloadWhoseExtensionIsNotUtf8EndsConfirmed)
{
    // The client encodes the target once more, as the servers expect: nginx looks for this name.
    mTemp.WriteFile("www/files/Product.d%E9", mContent);
    // The permalink keeps "%E9" as it stands. The comment above explains why nginx's file carries
    // those three characters.
    Publish("SKU-A", mNginx->GetHttpUrl("/files/Product.d%E9"), mContent);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");

    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::InstallerAvailable)) << mLog.GetText();
    // The file in the download folder is named from the URL as it stands, including "%E9".
    const std::string installer = Downloaded("Product.d%E9");
    EXPECT_EQ(ReadWholeFile(installer), mContent);
    // The extension read back has U+FFFD, the UTF-8 replacement character, in place of the byte
    // that is no UTF-8.
    EXPECT_EQ(GetInstallerExtension(installer), ".d\xEF\xBF\xBD");

    // A later computation keeps it so.
    auto again = Make();
    again->AddProduct(kKey, "1.0.0", "");
    EXPECT_EQ(StatusOf(*again, kKey), ProductStatus::InstallerAvailable) << mLog.GetText();
    EXPECT_EQ(mLog.Find("Error reading confirm file").size(), 0u) << mLog.GetText();
}

// A confirm file nested far deeper than its reader's parser could recurse: the status computation
// refuses it (before, it overflowed the stack at every computation, since the file stayed), removes
// it and takes the installer for a partial download.
TEST_F(DownloadTest, ADeeplyNestedConfirmFileMakesAPartialDownloadAndIsRemoved)
{
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    mTemp.WriteFile("downloads/Product.pkg", mContent);
    // "size" followed by 200000 opening brackets, which the confirm reader must refuse rather than
    // parse.
    mTemp.WriteFile("downloads/Product.pkg.confirm", "{\"size\":" + std::string(200000, '['));
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");

    // The full installer stays, but without a readable confirm file it counts as a paused
    // download.
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadPaused);
    EXPECT_FALSE(fs::exists(Downloaded("Product.pkg.confirm")));
    // The line ends with "(" after the path, so any detail inside the brackets matches.
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error,
                         "Error reading confirm file " + Downloaded("Product.pkg.confirm") + "("),
              1u)
        << mLog.GetText();

    // The download goes on from there and ends confirmed.
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::InstallerAvailable));
    EXPECT_EQ(ReadWholeFile(Downloaded("Product.pkg")), mContent);
}

// EmptyName ends in "/", so the file name is empty. Dot and DotDot would name the folder itself or
// its parent. All three are reported as names the folder cannot hold.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedPermalinkTest,
    testing::Values(PermalinkCase{"EmptyName", "http://127.0.0.1:1/dl/", kNotInside},
                    PermalinkCase{"Dot", "http://127.0.0.1:1/dl/.", kNotInside},
                    PermalinkCase{"DotDot", "http://127.0.0.1:1/dl/..", kNotInside},
                    // Writing any confirm file would remove it.
                    PermalinkCase{"ConfirmFileTemporary",
                                  "http://127.0.0.1:1/dl/P.pkg.confirm.unfinished-a1B2c3", kNotInside},
                    // The server's bytes would be another installer's confirm file.
                    PermalinkCase{"ConfirmFile", "http://127.0.0.1:1/dl/P.pkg.confirm", kNotInside},
                    // The same file on a file system that ignores case, as macOS's usually do.
                    PermalinkCase{"ConfirmFileInCapitals", "http://127.0.0.1:1/dl/P.pkg.CONFIRM", kNotInside},
                    PermalinkCase{"Ftp", "ftp://127.0.0.1:1/Product.pkg", kScheme},
                    PermalinkCase{"File", "file:///etc/Product.pkg", kScheme},
                    PermalinkCase{"FtpWithoutScheme", "ftp.example/Product.pkg", kScheme},
                    // The downloader compares "ftp" without regard to case.
                    PermalinkCase{"FtpInMixedCaseWithoutScheme", "Ftp.example/Product.pkg", kScheme},
                    PermalinkCase{"FtpInOtherMixedCaseWithoutScheme", "fTP.example/Product.pkg", kScheme}),
    [](const testing::TestParamInfo<PermalinkCase>& info) { return std::string(info.param.label); });

// What lies at the download folder's place when a download is launched.
struct FolderCase
{
    const char* label;
    // Builds what lies at the folder path. The second argument is an existing empty folder that
    // must stay empty.
    std::function<void(const std::string& folder, const std::string& elsewhere)> layOut;
    // Rows that chown to another user can only be set up as root, and are skipped otherwise.
    bool needsRoot;
    // What LaunchDownload must return for this layout.
    bool launched;
    const char* reason; // of the error line, when refused
};

// Names the row in test listings.
void PrintTo(const FolderCase& row, std::ostream* out)
{
    *out << row.label;
}

class DownloadFolderLaunchTest : public DownloadTest, public testing::WithParamInterface<FolderCase>
{
};

// A launch may only write into a real folder owned by the running user, which then ends with mode
// 0700.
TEST_P(DownloadFolderLaunchTest, LaunchesOnlyIntoAPrivateFolderOfOurOwn)
{
    // chown to another user fails without root, so such rows are skipped rather than failed.
    if (GetParam().needsRoot && ::geteuid() != 0)
    {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    // Nothing may land here, whether through a link or otherwise.
    const std::string elsewhere = mTemp.MakeFolder("elsewhere").string();
    GetParam().layOut(mFolder, elsewhere);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");

    EXPECT_EQ(manager->LaunchDownload(kKey, 0, "", ""), GetParam().launched);

    if (GetParam().launched)
    {
        ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::InstallerAvailable));
        // Even the row that made the folder 0777 ends at 0700: the launch narrows the mode.
        EXPECT_EQ(ModeOf(mFolder), 0700u);
    }
    else
    {
        // The path appears inside both quote kinds, '"..."', as the manager formats it.
        EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error,
                             "Can't create download dir '\"" + mFolder + "\"': " + GetParam().reason),
                  1u)
            << mLog.GetText();
        EXPECT_EQ(mLog.Count("download", LogLevel::Notice, "Download start"), 0u);
    }
    // Checked in every row: no file was written through the folder path to elsewhere.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Missing lets the launch create the folder. The world-writable rows call chmod after mkdir
// because mkdir's mode is reduced by the umask. Link, File and OwnedByNobody are refused, each
// with its own reason.
INSTANTIATE_TEST_SUITE_P(
    Rows, DownloadFolderLaunchTest,
    testing::Values(FolderCase{"Missing", [](const std::string&, const std::string&) {}, false, true, ""},
                    FolderCase{"OwnFolderOthersCanWrite",
                               [](const std::string& f, const std::string&)
                               {
                                   ::mkdir(f.c_str(), 0777);
                                   ::chmod(f.c_str(), 0777);
                               },
                               false, true, ""},
                    FolderCase{"Link",
                               [](const std::string& f, const std::string& e)
                               { fs::create_directory_symlink(e, f); },
                               false, false, "it is a symbolic link"},
                    FolderCase{"File",
                               [](const std::string& f, const std::string&) { std::ofstream(f) << "x"; },
                               false, false, "it is not a folder"},
                    FolderCase{"OwnedByNobody",
                               [](const std::string& f, const std::string&)
                               {
                                   ::mkdir(f.c_str(), 0777);
                                   ::chmod(f.c_str(), 0777);
                                   // ASSERT works inside this void lambda. The chown gives the
                                   // folder to another user and group, which only root can do,
                                   // hence needsRoot.
                                   ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                               },
                               true, false, "it is owned by another user"}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.label); });

// A download folder that is a link: cancel reports failure and a restart is refused, so nothing is
// deleted through the link.
TEST_F(DownloadTest, ACancelThroughALinkedDownloadFolderRemovesNothing)
{
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    const std::string elsewhere = mTemp.MakeFolder("elsewhere").string();
    mTemp.WriteFile("elsewhere/Product.pkg", "someone else's");
    fs::create_directory_symlink(elsewhere, mFolder);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");

    // Unlike a cancel with nothing to delete, which succeeds, cancel fails here because the folder
    // is refused.
    EXPECT_FALSE(manager->CancelDownload(kKey));
    EXPECT_FALSE(manager->LaunchDownload(kKey, LaunchDownloadFlags::Restart, "", ""));

    EXPECT_EQ(ReadWholeFile(elsewhere + "/Product.pkg"), "someone else's");
}

// A download folder planted by someone else before ours exists, holding an installer and a
// confirm file: a link to a folder elsewhere, or a folder of another user.
struct PlantedFolderCase
{
    // Used as the test name.
    const char* label;
    // True lays the files elsewhere behind a link at the folder path. False gives the folder
    // itself to another user.
    bool link;
    // True gives a confirm file whose size matches the 1000-byte installer; false gives one that
    // claims 7.
    bool validConfirmFile;
};

// Names the row in test listings.
void PrintTo(const PlantedFolderCase& row, std::ostream* out)
{
    *out << row.label;
}

class PlantedDownloadFolderTest : public DownloadTest, public testing::WithParamInterface<PlantedFolderCase>
{
};

// Files planted in a refused folder must neither make the product available or paused nor be
// deleted, and the refusal is logged once however often the status is recomputed.
TEST_P(PlantedDownloadFolderTest, ItsFilesAreNeitherTakenUpNorRemovedAndTheRefusalIsLoggedOnce)
{
    const PlantedFolderCase& row = GetParam();
    if (!row.link && ::geteuid() != 0)
    {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    const std::string installer(1000, 'i');
    // 1000 for a confirm file that matches the installer, or 7 for a stale one.
    const std::string confirm =
        "{\"size\": \"" + std::to_string(row.validConfirmFile ? installer.size() : 7) + "\"}";
    // The files go where the link will point, or into the folder that is then given away.
    const std::string placeName = row.link ? "elsewhere" : "downloads";
    const std::string place = mTemp.Join(placeName);
    mTemp.WriteFile(placeName + "/Product.pkg", installer);
    mTemp.WriteFile(placeName + "/Product.pkg.confirm", confirm);
    if (row.link)
    {
        fs::create_directory_symlink(place, mFolder);
    }
    else
    {
        // Changes the owner of the folder WriteFile created; this needs root, which the skip above
        // ensures.
        ASSERT_EQ(::chown(mFolder.c_str(), 65534, 65534), 0);
    }
    auto manager = Make();

    // Registration already ignores the planted files: the product needs an update as if the folder
    // were empty.
    manager->AddProduct(kKey, "1.0.0", "");
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::UpdateNeeded);
    // A refresh succeeds and changes nothing.
    EXPECT_TRUE(manager->RefreshProduct(kKey));
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::UpdateNeeded);
    // The steps recompute a product in these statuses from its files.
    for (const ProductStatus status : {ProductStatus::DownloadPaused, ProductStatus::DownloadInterrupted,
                                       ProductStatus::InstallerAvailable})
    {
        // Forces each status that is derived from files. The two Updates each recompute it, and
        // each must land on UpdateNeeded again.
        manager->GetProductInfo(kKey).mInstaller.SetStatus(status);
        manager->Update();
        manager->Update();
        EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::UpdateNeeded) << GetStatusName(status);
    }

    // Neither a stale nor a valid confirm file was deleted or rewritten.
    EXPECT_EQ(ReadWholeFile(place + "/Product.pkg"), installer);
    EXPECT_EQ(ReadWholeFile(place + "/Product.pkg.confirm"), confirm);
    // Exactly one refusal line across registration, the refresh and six steps.
    EXPECT_EQ(
        mLog.Count("update_manager", LogLevel::Error, "The download folder \"" + mFolder + "\" is refused ("),
        1u)
        << mLog.GetText();
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantedDownloadFolderTest,
                         testing::Values(PlantedFolderCase{"LinkWithAStaleConfirmFile", true, false},
                                         PlantedFolderCase{"LinkWithAValidConfirmFile", true, true},
                                         PlantedFolderCase{"FolderOfAnotherUser", false, true}),
                         [](const testing::TestParamInfo<PlantedFolderCase>& info)
                         { return std::string(info.param.label); });

// The folder is moved behind a link after the transfer and before the step that would confirm it,
// so the confirm file would be written through the link.
TEST_F(DownloadTest, ACompletedDownloadWhoseFolderBecameALinkGetsNoConfirmFile)
{
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(WaitForTransferEnd(*manager, kKey));
    const std::string elsewhere = MoveFolderBehindALink();

    manager->Update();

    // The step refuses the folder and turns the finished transfer into an error.
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadError);
    EXPECT_FALSE(fs::exists(elsewhere + "/Product.pkg.confirm"));
    // The downloaded installer is left as it is, behind the link.
    EXPECT_EQ(ReadWholeFile(elsewhere + "/Product.pkg"), mContent);
}

// A link at the installer's own path must not lead the download to write into its target.
TEST_F(DownloadTest, ALinkPlantedAtTheInstallerPathIsNotWrittenThrough)
{
    PublishOnNginx("SKU-A", "Product.pkg", mContent);
    const fs::path victim = mTemp.WriteFile("elsewhere/victim.txt", "precious");
    // A real folder of our own with mode 0700, so only the link inside it is in question.
    ASSERT_EQ(::mkdir(mFolder.c_str(), 0700), 0);
    fs::create_symlink(victim, Downloaded("Product.pkg"));
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");

    // Either outcome passes: a refused launch, or a transfer whose step ends in something other
    // than "installer available".
    if (manager->LaunchDownload(kKey, 0, "", ""))
    {
        ASSERT_TRUE(WaitForTransferEnd(*manager, kKey));
        manager->Update();
    }

    EXPECT_NE(StatusOf(*manager, kKey), ProductStatus::InstallerAvailable);
    // The link's target keeps its bytes.
    EXPECT_EQ(ReadWholeFile(victim), "precious");
}

// Destroying the manager mid-transfer must stop the transfer and wait for its task before
// returning.
TEST_F(DownloadTest, DestroyingTheManagerDuringATransferStopsAndAwaitsTheTask)
{
    PublishStalling("SKU-A", "Product.pkg", mContent, kSize / 2);
    auto manager = Make();
    manager->AddProduct(kKey, "1.0.0", "");
    // Observes the downloader without keeping it alive. It expires only once nothing else holds
    // it.
    const std::weak_ptr<BackgroundDownloader> downloader = manager->GetProductInfo(kKey).mDownloader;
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(WaitUntil([&] { return mServer.GetStallCount() == 1; }));

    {
        // reset blocks on the stalled transfer, which the delayed release lets end.
        DelayedRelease release(mServer);
        manager.reset();
    }

    // Expired: the manager's destruction released the downloader and its task, not only its own
    // reference.
    EXPECT_TRUE(downloader.expired());
    // Shorter than kSize: the transfer was stopped, not completed.
    EXPECT_LT(fs::file_size(Downloaded("Product.pkg")), static_cast<std::uintmax_t>(kSize));
}

// A product with two components: "fonts" installed in its latest version, "sounds" not.
class ComponentDownloadTest : public DownloadTest
{
protected:
    // The download folder, nginx and descriptions come from DownloadTest. This adds two components
    // and installed-component information.
    void SetUp() override
    {
        DownloadTest::SetUp();
        // A failed nginx start only returns from the base SetUp, so this one must stop too.
        if (HasFatalFailure())
        {
            return;
        }
        // Only sounds.zip exists on nginx. fonts.zip is never written, so a request for it would
        // fail.
        mTemp.WriteFile("www/files/sounds.zip", mSounds);
        PublishComponents(mNginx->GetHttpUrl("/files/sounds.zip"));
        // The second line matches fonts' described hash "fonts-2", and the tests expect fonts as
        // UpToDate.
        mTemp.WriteFile("prefs/Install/fonts.info", "1\nfonts-2\n");
    }

    // The description of both components, "sounds" fetched from soundsPermalink.
    void PublishComponents(const std::string& soundsPermalink)
    {
        // The product's own installer is described with size 1 and checksum "c". The tests expect
        // no confirm file for it, since only components are fetched.
        mTemp.WriteFile(
            "www/api/resources/soft/SKU-A/mac/latest",
            MakeAnswer({{"SKU-A", mNginx->GetHttpUrl("/files/Product.pkg"), "2.1.0", 1, "c",
                         "\"components\": [" +
                             Component("fonts", "f", "fonts-2", mNginx->GetHttpUrl("/files/fonts.zip")) +
                             ", " + Component("sounds", mSounds, "sounds-2", soundsPermalink) + "]"}}));
    }

    // Builds one component entry. Its name is the kind plus " files", which is what a launch by
    // name passes, as in "sounds files".
    static std::string Component(const std::string& kind, const std::string& content, const std::string& hash,
                                 const std::string& permalink)
    {
        return "{\"name\": \"" + kind + " files\", \"kind\": \"" + kind + "\", \"hash\": \"" + hash +
               "\", \"checksum\": \"" + Md5Of(content) + "\", \"size\": " + std::to_string(content.size()) +
               ", \"permalink\": \"" + permalink + "\"}";
    }

    // The two component shapes of a download: a silent job fetches every pending component, any
    // job one component asked for by its kind.
    std::unique_ptr<TestUpdateManager> RegisterAndLaunch(bool allComponents, bool& launched)
    {
        // The silent flag follows allComponents. The one-component shape asks for "sounds" by
        // kind.
        auto manager = Register(allComponents);
        launched = manager->LaunchDownload(kKey, 0, allComponents ? "" : "sounds", "");
        return manager;
    }

    // Registers the product with display name "A", the name used in the error lines, and a prefs
    // path in the folder that also holds Install/fonts.info.
    std::unique_ptr<TestUpdateManager> Register(bool silent)
    {
        auto manager = Make();
        manager->SetSilentInstall(silent);
        ProductRecord record(kKey, "A", "1.0.0", "");
        record.mPrefsPath = mTemp.Join("prefs/Prefs.plist");
        manager->AddProduct(record);
        return manager;
    }

    // Only sounds.zip was fetched, confirmed and marked available.
    void ExpectSoundsAlone(TestUpdateManager& manager)
    {
        // The last request nginx saw was for sounds.zip.
        const std::vector<Zandrel::Test::NginxRequest> requests = mNginx->GetRequests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().target, "/files/sounds.zip");
        EXPECT_EQ(ReadWholeFile(Downloaded("sounds.zip")), mSounds);
        EXPECT_TRUE(fs::exists(Downloaded("sounds.zip.confirm")));
        // fonts.zip is absent. It is described as installed, and no transfer of it was made.
        EXPECT_FALSE(fs::exists(Downloaded("fonts.zip")));
        EXPECT_FALSE(fs::exists(Downloaded("Product.pkg.confirm")));
        const std::vector<InstallerComponent>& components =
            manager.GetProductInfo(kKey).mInstaller.mComponents;
        // Two components in description order, fonts then sounds.
        ASSERT_EQ(components.size(), 2u);
        EXPECT_EQ(components[0].GetStatus(), ProductStatus::UpToDate);
        EXPECT_EQ(components[1].GetStatus(), ProductStatus::InstallerAvailable);
    }

    const std::string mSounds = mContent.substr(0, 200000);
};

// With silent install and no kind given, every component still pending is fetched. Here that is
// only sounds.
TEST_F(ComponentDownloadTest, ASilentJobFetchesThePendingComponentsAndConfirmsEachOne)
{
    auto manager = Register(true);

    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(StepUntil(*manager, kKey, ProductStatus::InstallerAvailable));

    ExpectSoundsAlone(*manager);
    // The confirm file keeps the product available at the next step.
    manager->Update();
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::InstallerAvailable);
}

TEST_F(ComponentDownloadTest, OneComponentAskedForByKindOrNameIsFetchedAndConfirmedAlone)
{
    // A launch by kind and a launch by name, each with a fresh manager over the same download
    // folder.
    for (const auto& [kind, name] : {std::pair<std::string, std::string>{"sounds", ""}, {"", "sounds files"}})
    {
        auto manager = Register(false);
        ASSERT_TRUE(manager->LaunchDownload(kKey, LaunchDownloadFlags::Restart, kind, name)) << kind << name;
        ASSERT_TRUE(WaitForTransferEnd(*manager, kKey));
        manager->Update();
        EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::InstallerAvailable);
        ExpectSoundsAlone(*manager);
    }
}

TEST_F(ComponentDownloadTest, AComponentThatIsNotDescribedIsRefused)
{
    auto manager = Register(false);

    // Neither an unknown kind nor an unknown name starts anything. Each logs the text that was
    // asked for.
    EXPECT_FALSE(manager->LaunchDownload(kKey, 0, "music", ""));
    EXPECT_FALSE(manager->LaunchDownload(kKey, 0, "", "music files"));

    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, "Component music not found for product A"), 1u);
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, "Component music files not found for product A"),
              1u);
    EXPECT_EQ(mLog.Count("download", LogLevel::Notice, "Download start"), 0u);
}

// A component download in either shape whose "sounds" file the downloader must not be given.
struct RefusedComponentCase
{
    // Used as the test name.
    const char* label;
    // True launches every pending component silently; false asks for "sounds" by kind.
    bool allComponents;
    // The permalink given to the "sounds" component.
    const char* permalink;
    // The expected text after "Can't download A: ".
    const char* line;
};

// Names the row in test listings.
void PrintTo(const RefusedComponentCase& row, std::ostream* out)
{
    *out << row.label;
}

class RefusedComponentTest : public ComponentDownloadTest,
                             public testing::WithParamInterface<RefusedComponentCase>
{
};

// The same permalink refusals as for a product installer, applied to a component in both shapes.
TEST_P(RefusedComponentTest, IsRefusedWithAnErrorLineAndStartsNothing)
{
    PublishComponents(GetParam().permalink);
    // Starts true so that the EXPECT_FALSE below shows RegisterAndLaunch wrote the result.
    bool launched = true;
    auto manager = RegisterAndLaunch(GetParam().allComponents, launched);

    EXPECT_FALSE(launched);
    EXPECT_EQ(
        mLog.Count("update_manager", LogLevel::Error, std::string("Can't download A: ") + GetParam().line),
        1u)
        << mLog.GetText();
    // A refused component launch leaves the product out of "in progress".
    EXPECT_NE(StatusOf(*manager, kKey), ProductStatus::DownloadInProgress);
    EXPECT_EQ(mLog.Count("download", LogLevel::Notice, "Download start"), 0u);
}

// Each refusal (an ftp scheme, no file name, the name of a confirm file) in both shapes.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedComponentTest,
    testing::Values(RefusedComponentCase{"AllWithFtp", true, "ftp://127.0.0.1:1/sounds.zip", kScheme},
                    RefusedComponentCase{"AllWithoutFileName", true, "http://127.0.0.1:1/dl/", kNotInside},
                    RefusedComponentCase{"OneWithFtp", false, "ftp://127.0.0.1:1/sounds.zip", kScheme},
                    RefusedComponentCase{"OneWithoutFileName", false, "http://127.0.0.1:1/dl/", kNotInside},
                    RefusedComponentCase{"AllNamedAsAConfirmFile", true,
                                         "http://127.0.0.1:1/dl/Product.pkg.confirm", kNotInside},
                    RefusedComponentCase{"OneNamedAsAConfirmFile", false,
                                         "http://127.0.0.1:1/dl/Product.pkg.confirm", kNotInside}),
    [](const testing::TestParamInfo<RefusedComponentCase>& info) { return std::string(info.param.label); });

// The parameter is allComponents.
class ComponentShapeTest : public ComponentDownloadTest, public testing::WithParamInterface<bool>
{
};

// The component counterpart of the folder-become-link test: no confirm file for sounds.zip behind
// the link.
TEST_P(ComponentShapeTest, ACompletedDownloadWhoseFolderBecameALinkGetsNoConfirmFile)
{
    bool launched = false;
    auto manager = RegisterAndLaunch(GetParam(), launched);
    ASSERT_TRUE(launched) << mLog.GetText();
    ASSERT_TRUE(WaitForTransferEnd(*manager, kKey));
    const std::string elsewhere = MoveFolderBehindALink();

    manager->Update();

    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::DownloadError);
    EXPECT_FALSE(fs::exists(elsewhere + "/sounds.zip.confirm"));
    EXPECT_EQ(ReadWholeFile(elsewhere + "/sounds.zip"), mSounds);
    const std::vector<InstallerComponent>& components = manager->GetProductInfo(kKey).mInstaller.mComponents;
    ASSERT_EQ(components.size(), 2u);
    // The sounds component is not marked available after the refusal.
    EXPECT_NE(components[1].GetStatus(), ProductStatus::InstallerAvailable);
}

// The test name gives the shape instead of true or false.
INSTANTIATE_TEST_SUITE_P(Shapes, ComponentShapeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info)
                         { return std::string(info.param ? "AllComponents" : "OneComponent"); });

// Queued mode through real transfers: how the update manager wires the queue's answers to the
// downloads (the queue's own rules are DownloadQueueTest's).
class QueuedDownloadTest : public DownloadTest
{
protected:
    // One queued-mode manager per test, kept as a member so helpers can reach it. It is destroyed
    // after TearDown has released any stalls.
    void SetUp() override
    {
        DownloadTest::SetUp();
        if (HasFatalFailure())
        {
            return;
        }
        mManager = Make(DownloadMode::Queued);
    }

    // Installed version 1.0.0 against the described 2.1.0, so every registered product needs an
    // update.
    void Register(const ProductKey& key) { mManager->AddProduct(key, "1.0.0", ""); }
    // SKUs in queue order. The first entry is the one downloading.
    std::vector<std::string> Queue() const { return mManager->GetQueuedSkus(); }
    // The product status as StatusOf reports it, for the fixture's own manager.
    ProductStatus Status(const ProductKey& key) { return StatusOf(*mManager, key); }

    std::unique_ptr<TestUpdateManager> mManager;
};

// Two launches in queued mode: the first runs, and the second waits without a transfer of its own.
TEST_F(QueuedDownloadTest, TheSecondWaitsUntilTheFirstCompletes)
{
    PublishOnNginx("SKU-A", "A.pkg", mContent);
    PublishOnNginx("SKU-B", "B.pkg", mContent.substr(0, 300000));
    Register(kKey);
    Register(kKeyB);

    EXPECT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    EXPECT_TRUE(mManager->LaunchDownload(kKeyB, 0, "", ""));
    // A second launch of a product already queued returns true and adds no second entry.
    EXPECT_TRUE(mManager->LaunchDownload(kKeyB, 0, "", ""));

    EXPECT_EQ(Status(kKey), ProductStatus::DownloadInProgress);
    EXPECT_EQ(Status(kKeyB), ProductStatus::WaitingForOtherDownloads);
    EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-A", "SKU-B"}));
    // Idle: a waiting product's downloader has not been started.
    EXPECT_EQ(mManager->GetProductInfo(kKeyB).mDownloader->GetStatus(), DownloadStatus::Idle);

    ASSERT_TRUE(StepUntil(*mManager, kKey, ProductStatus::InstallerAvailable));
    // The step that completes A starts B and drops A from the queue.
    EXPECT_EQ(Status(kKeyB), ProductStatus::DownloadInProgress);
    EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-B"}));
    ASSERT_TRUE(StepUntil(*mManager, kKeyB, ProductStatus::InstallerAvailable));
    EXPECT_TRUE(Queue().empty());
}

// A failed first download frees the queue for the next one, just as a completed one does.
TEST_F(QueuedDownloadTest, TheSecondStartsWhenTheFirstFails)
{
    // No file by this name exists on nginx, so A's transfer fails.
    Publish("SKU-A", mNginx->GetHttpUrl("/files/missing.pkg"), mContent);
    PublishOnNginx("SKU-B", "B.pkg", mContent);
    Register(kKey);
    Register(kKeyB);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(mManager->LaunchDownload(kKeyB, 0, "", ""));

    ASSERT_TRUE(StepUntil(*mManager, kKey, ProductStatus::DownloadError));

    // By the step that sets A's error, B has left the waiting status.
    EXPECT_NE(Status(kKeyB), ProductStatus::WaitingForOtherDownloads);
    ASSERT_TRUE(StepUntil(*mManager, kKeyB, ProductStatus::InstallerAvailable));
    EXPECT_TRUE(Queue().empty());
}

// A and B both stall, and C is served whole. C bypasses the queue, then B jumps ahead of A.
TEST_F(QueuedDownloadTest, JumpQueuePausesTheFirstAndBypassQueueLeavesTheQueueAlone)
{
    PublishStalling("SKU-A", "A.pkg", mContent, kSize / 2);
    // B is held up too: were it done before the next step, that step would already start A again.
    PublishStalling("SKU-B", "B.pkg", mContent, kSize / 2);
    PublishOnNginx("SKU-C", "C.pkg", mContent);
    Register(kKey);
    Register(kKeyB);
    Register(kKeyC);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(WaitUntil([&] { return mServer.GetStallCount() == 1; }));
    // Only more than the overlap on disk makes A's next start a resume.
    ASSERT_TRUE(WaitForPartialFileOver("A.pkg", kOverlap));

    // BypassQueue starts C at once without a queue entry: the queue still holds only SKU-A.
    EXPECT_TRUE(mManager->LaunchDownload(kKeyC, LaunchDownloadFlags::BypassQueue, "", ""));
    EXPECT_EQ(Status(kKeyC), ProductStatus::DownloadInProgress);
    EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-A"}));

    // The stop of A does not wait for its held-up server.
    EXPECT_TRUE(mManager->LaunchDownload(kKeyB, LaunchDownloadFlags::JumpQueue, "", ""));
    // The jump puts B first and A second, and A's downloader is Paused.
    EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-B", "SKU-A"}));
    EXPECT_EQ(Status(kKeyB), ProductStatus::DownloadInProgress);
    EXPECT_EQ(mManager->GetProductInfo(kKey).mDownloader->GetStatus(), DownloadStatus::Paused);
    mManager->Update();
    // The paused downloader shows up as DownloadPaused after a step.
    EXPECT_EQ(Status(kKey), ProductStatus::DownloadPaused);
    // B's server now lets it finish. A is still stopped and will be relaunched later.
    mServer.ReleaseStalls();

    // When B is done, A goes on from where it was paused.
    ASSERT_TRUE(StepUntil(*mManager, kKeyB, ProductStatus::InstallerAvailable));
    EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-A"}));
    ASSERT_TRUE(StepUntil(*mManager, kKey, ProductStatus::InstallerAvailable));
    EXPECT_EQ(ReadWholeFile(Downloaded("A.pkg")), mContent);
    // A's last request carried a Range header: it resumed from the file it was paused with.
    EXPECT_TRUE(mServer.GetRequests("/files/A.pkg").back().HasHeader("Range"));
    ASSERT_TRUE(StepUntil(*mManager, kKeyC, ProductStatus::InstallerAvailable));
}

// A is already up to date (2.1.0), so its launch is refused and leaves no queue entry behind.
TEST_F(QueuedDownloadTest, ARefusedLaunchLeavesNoQueueEntryBehind)
{
    PublishOnNginx("SKU-A", "A.pkg", mContent);
    PublishOnNginx("SKU-B", "B.pkg", mContent);
    mManager->AddProduct(kKey, "2.1.0", "");
    Register(kKeyB);

    EXPECT_FALSE(mManager->LaunchDownload(kKey, 0, "", ""));
    EXPECT_TRUE(Queue().empty());
    // With the queue still empty, B starts at once.
    EXPECT_TRUE(mManager->LaunchDownload(kKeyB, 0, "", ""));
    EXPECT_EQ(Status(kKeyB), ProductStatus::DownloadInProgress);
}

// B's permalink has no file name. B is refused either when it would start at once or when it
// reaches the front behind A.
TEST_F(QueuedDownloadTest, AnUnusablePermalinkNeitherKeepsNorBlocksAQueuePlace)
{
    PublishOnNginx("SKU-A", "A.pkg", mContent);
    // No file name: refused only once the launch has taken its queue place.
    Publish("SKU-B", "http://127.0.0.1:1/dl/", mContent);
    PublishOnNginx("SKU-C", "C.pkg", mContent.substr(0, 300000));
    Register(kKey);
    Register(kKeyB);
    Register(kKeyC);

    // It took the free first place, and gives it back.
    EXPECT_FALSE(mManager->LaunchDownload(kKeyB, 0, "", ""));
    EXPECT_TRUE(Queue().empty());

    // Queued behind A, it cannot start when A is done: C, behind it, starts instead.
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(mManager->LaunchDownload(kKeyB, 0, "", ""));
    ASSERT_TRUE(mManager->LaunchDownload(kKeyC, 0, "", ""));
    // B is accepted into the queue: its permalink is checked only when it reaches the front.
    EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-A", "SKU-B", "SKU-C"}));
    EXPECT_EQ(Status(kKeyB), ProductStatus::WaitingForOtherDownloads);
    ASSERT_TRUE(StepUntil(*mManager, kKey, ProductStatus::InstallerAvailable));

    // The step that completes A drops B on refusal and starts C in the same pass.
    EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-C"}));
    // B is neither waiting nor downloading after being dropped.
    EXPECT_NE(Status(kKeyB), ProductStatus::WaitingForOtherDownloads);
    EXPECT_NE(Status(kKeyB), ProductStatus::DownloadInProgress);
    ASSERT_TRUE(StepUntil(*mManager, kKeyC, ProductStatus::InstallerAvailable));
    EXPECT_TRUE(Queue().empty());
    // C's smaller file, 300000 bytes, arrives whole.
    EXPECT_EQ(ReadWholeFile(Downloaded("C.pkg")), mContent.substr(0, 300000));
}

// B is already up to date, so its jump is refused. A keeps the first place and finishes whole.
TEST_F(QueuedDownloadTest, AJumpThatIsRefusedGivesTheFirstPlaceBack)
{
    PublishStalling("SKU-A", "A.pkg", mContent, kSize / 2);
    PublishOnNginx("SKU-B", "B.pkg", mContent);
    Register(kKey);
    // Registered as installed at 2.1.0, the described version: a launch of B must be refused.
    mManager->AddProduct(kKeyB, "2.1.0", "");
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(WaitUntil([&] { return mServer.GetStallCount() == 1; }));

    {
        // The release frees A's stalled reply in case the jump's handling of A waits on it.
        DelayedRelease release(mServer);
        EXPECT_FALSE(mManager->LaunchDownload(kKeyB, LaunchDownloadFlags::JumpQueue, "", ""));
    }

    EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-A"}));
    // A is first again and downloading.
    EXPECT_EQ(Status(kKey), ProductStatus::DownloadInProgress);
    ASSERT_TRUE(StepUntil(*mManager, kKey, ProductStatus::InstallerAvailable));
    EXPECT_EQ(ReadWholeFile(Downloaded("A.pkg")), mContent);
}

// A jump whose launch is refused only once it has taken the first place, for what its installer's
// URL is.
struct RefusedJumpCase
{
    // Used as the test name.
    const char* name;
    // F's permalink, which is refused only once the jump has taken the first place.
    const char* permalink;
};

class RefusedJumpTest : public QueuedDownloadTest, public testing::WithParamInterface<RefusedJumpCase>
{
protected:
    // F is published with the row's permalink and registered before each test. kKeyF is already
    // built, since member initialisers run before SetUp.
    void SetUp() override
    {
        QueuedDownloadTest::SetUp();
        if (HasFatalFailure())
        {
            return;
        }
        Publish("SKU-F", GetParam().permalink, mContent);
        Register(kKeyF);
    }

    // A, served as served, has ended its transfer as ended when F jumps the queue ahead of it and
    // is refused: A stays first, the next step takes it up as settled and moves the queue on to
    // C, and A is not fetched again.
    void ExpectOvertakenEndedDownloadTakenUp(const std::string& served, DownloadStatus ended,
                                             ProductStatus settled)
    {
        // A is served these bytes in one uninterrupted reply, while its description keeps
        // mContent's size and MD5.
        mServer.RouteContent("/files/A.pkg", served);
        Publish("SKU-A", mServer.GetUrl("/files/A.pkg"), mContent);
        PublishOnNginx("SKU-C", "C.pkg", mContent.substr(0, 300000));
        Register(kKey);
        Register(kKeyC);
        ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
        ASSERT_TRUE(mManager->LaunchDownload(kKeyC, 0, "", ""));
        // A's transfer has ended but no Update has run, so the product is still "in progress" at
        // the front of the queue.
        ASSERT_TRUE(WaitForTransferEnd(*mManager, kKey));
        ASSERT_EQ(mManager->GetProductInfo(kKey).mDownloader->GetStatus(), ended);
        // Exactly one request so far, the baseline for the check after C completes.
        ASSERT_EQ(mServer.GetRequests("/files/A.pkg").size(), 1u);

        // The refused jump leaves the queue as it was: A, then C.
        EXPECT_FALSE(mManager->LaunchDownload(kKeyF, LaunchDownloadFlags::JumpQueue, "", ""));
        EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-A", "SKU-C"}));

        // One step takes up A's ended transfer, removes A from the queue and starts C.
        mManager->Update();
        EXPECT_EQ(Status(kKey), settled);
        EXPECT_EQ(Status(kKeyC), ProductStatus::DownloadInProgress);
        EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-C"}));
        ASSERT_TRUE(StepUntil(*mManager, kKeyC, ProductStatus::InstallerAvailable));
        // C starts only once A is out of the queue, so a second fetch of A would have reached the
        // server by now.
        EXPECT_EQ(mServer.GetRequests("/files/A.pkg").size(), 1u);
        EXPECT_EQ(Status(kKey), settled);
    }

    const ProductKey kKeyF{"SKU-F", "soft"};
};

// A is stopped by the jump, then launched again when F is refused. It resumes and completes before
// C starts.
TEST_P(RefusedJumpTest, TheDownloadItOvertookRunsAgainInItsPlace)
{
    PublishStalling("SKU-A", "A.pkg", mContent, kSize / 2);
    PublishOnNginx("SKU-C", "C.pkg", mContent.substr(0, 300000));
    Register(kKey);
    Register(kKeyC);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(mManager->LaunchDownload(kKeyC, 0, "", ""));
    ASSERT_TRUE(WaitUntil([&] { return mServer.GetStallCount() == 1; }));
    // Only more than the overlap on disk makes A's start after the jump a resume.
    ASSERT_TRUE(WaitForPartialFileOver("A.pkg", kOverlap));

    // Refused only after the jump has already stopped A.
    EXPECT_FALSE(mManager->LaunchDownload(kKeyF, LaunchDownloadFlags::JumpQueue, "", ""));

    // A asks for the rest of its file, which the server, still held up, does not send yet.
    for (int step = 0; step < 3; ++step)
    {
        // Three steps while the server still holds A. A stays first and in progress, and C keeps
        // waiting.
        mManager->Update();
    }
    EXPECT_EQ(Status(kKey), ProductStatus::DownloadInProgress);
    EXPECT_EQ(Status(kKeyC), ProductStatus::WaitingForOtherDownloads);
    EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-A", "SKU-C"}));
    // C was never started during the jump.
    EXPECT_EQ(mManager->GetProductInfo(kKeyC).mDownloader->GetStatus(), DownloadStatus::Idle);
    // F never became "in progress".
    EXPECT_NE(Status(kKeyF), ProductStatus::DownloadInProgress);

    mServer.ReleaseStalls();
    ASSERT_TRUE(StepUntil(*mManager, kKey, ProductStatus::InstallerAvailable));
    EXPECT_EQ(ReadWholeFile(Downloaded("A.pkg")), mContent);
    // A's last request carried a Range header: it resumed from the data it had before the jump.
    EXPECT_TRUE(mServer.GetRequests("/files/A.pkg").back().HasHeader("Range"));
    ASSERT_TRUE(StepUntil(*mManager, kKeyC, ProductStatus::InstallerAvailable));
    EXPECT_TRUE(Queue().empty());
}

TEST_P(RefusedJumpTest, ADownloadItOvertookThatHadCompletedIsTakenUpByTheNextStep)
{
    // A completed whole before the jump, so the step takes it up as available.
    ExpectOvertakenEndedDownloadTakenUp(mContent, DownloadStatus::Complete,
                                        ProductStatus::InstallerAvailable);
}

TEST_P(RefusedJumpTest, ADownloadItOvertookThatHadFailedIsTakenUpByTheNextStepAndNotFetchedAgain)
{
    // A's installer arrives whole but is not the one described: its checksum fails.
    std::string altered = mContent;
    // Flipping one bit of the last byte keeps the size but fails the MD5, so the transfer ends in
    // Error.
    altered.back() ^= 1;
    ExpectOvertakenEndedDownloadTakenUp(altered, DownloadStatus::Error, ProductStatus::DownloadError);
}

// With nothing running and the queue empty, a refused jump leaves no entry, and C then starts at
// once.
TEST_P(RefusedJumpTest, WhileNothingRunsLeavesTheQueueEmpty)
{
    PublishOnNginx("SKU-C", "C.pkg", mContent.substr(0, 300000));
    Register(kKeyC);

    EXPECT_FALSE(mManager->LaunchDownload(kKeyF, LaunchDownloadFlags::JumpQueue, "", ""));
    EXPECT_TRUE(Queue().empty());
    EXPECT_NE(Status(kKeyF), ProductStatus::DownloadInProgress);

    ASSERT_TRUE(mManager->LaunchDownload(kKeyC, 0, "", ""));
    EXPECT_EQ(Status(kKeyC), ProductStatus::DownloadInProgress);
    EXPECT_EQ(Queue(), (std::vector<std::string>{"SKU-C"}));
    ASSERT_TRUE(StepUntil(*mManager, kKeyC, ProductStatus::InstallerAvailable));
}

// Test names come from the rows' name field.
INSTANTIATE_TEST_SUITE_P(Refusals, RefusedJumpTest,
                         testing::Values(RefusedJumpCase{"FtpUrl", "ftp://127.0.0.1:1/files/F.pkg"},
                                         RefusedJumpCase{"NoFileName", "http://127.0.0.1:1/dl/"}),
                         [](const testing::TestParamInfo<RefusedJumpCase>& info) { return info.param.name; });

} // namespace
} // namespace Zandrel::UpdateManager::Test
