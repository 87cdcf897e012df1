#include "updatemanager/src/network/BackgroundDownloader.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "network/ProcessTls.h"
#include "support/DownloadTestSupport.h"
#include "support/FaultServer.h"
#include "support/HeldUpReply.h"
#include "support/LogLineRecorder.h"
#include "support/ScratchFolder.h"
#include "support/TestCa.h"

namespace Zandrel::Test
{
namespace
{
using UpdateManager::BackgroundDownloader;
using UpdateManager::DownloadStatus;
using Data = BackgroundDownloader::Data;
using Reply = FaultServer::Reply;
using Request = FaultServer::Request;

constexpr std::int64_t kOverlap = 32768;

// Sequence of replies: the i-th request of a path gets the i-th maker, the last one repeats.
FaultServer::Handler Script(std::vector<std::function<Reply(const Request&)>> makers)
{
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    return [makers = std::move(makers), count](const Request& request)
    {
        const std::size_t index = std::min(count->fetch_add(1), makers.size() - 1);
        return makers[index](request);
    };
}

// The content served with its ranges, the body cut after cutAfter bytes.
std::function<Reply(const Request&)> CutContent(const std::string& content, std::int64_t cutAfter)
{
    return [content, cutAfter](const Request& request)
    {
        Reply reply = FaultServer::ServeContent(content, request);
        reply.cutAfter = cutAfter;
        return reply;
    };
}

std::function<Reply(const Request&)> WholeContent(const std::string& content)
{
    return CutContent(content, -1);
}

std::string ExpectedRange(std::int64_t onDisk)
{
    return onDisk > kOverlap ? "bytes=" + std::to_string(onDisk - kOverlap) + "-" : std::string();
}

class DownloaderTest : public ::testing::Test
{
protected:
    std::string PathOf(const std::string& name) const { return (mFolder.GetPath() / name).string(); }

    Data Item(const std::string& urlPath, const std::string& content, const std::string& checksum) const
    {
        return Data(mServer.GetUrl(urlPath), PathOf("download.bin"), checksum,
                    static_cast<std::int64_t>(content.size()), 0, "");
    }

    DownloadStatus Download(const Data& item)
    {
        mDownloader.StartDownload(item, true);
        return WaitForEnd(mDownloader);
    }

    std::vector<std::string> RangesAsked(const std::string& urlPath) const
    {
        std::vector<std::string> ranges;
        for (const Request& request : mServer.GetRequests(urlPath))
        {
            ranges.push_back(request.Header("Range"));
        }
        return ranges;
    }

    // The rows' expected verdict lines, about download.bin.
    std::vector<std::string> ExpectedLines(const std::vector<std::string>& lines) const
    {
        return WithPath(lines, PathOf("download.bin"));
    }

    bool Exists(const std::string& name) const { return boost::filesystem::exists(PathOf(name)); }
    std::string Contents(const std::string& name) const { return ReadWholeFile(PathOf(name)); }

    ScratchFolder mFolder{"zandrel-download"};
    FaultServer mServer;
    BackgroundDownloader mDownloader;
};

// ---------------------------------------------------------------------------------------------
// A transfer cut off part way, then started again.

struct CutRow
{
    const char* name;
    std::size_t size;
    std::int64_t cutAfter;
};

void PrintTo(const CutRow& row, std::ostream* out)
{
    *out << row.name;
}

class ResumeAfterCutTest : public DownloaderTest, public ::testing::WithParamInterface<CutRow>
{
};

TEST_P(ResumeAfterCutTest, NextStartAsksForTheRestLessTheOverlapAndCompletesIdentical)
{
    const CutRow& row = GetParam();
    LogLineRecorder log(mFolder.GetPath(), {"download info"});
    const std::string content = MakeContent(row.size);
    mServer.Route("/file.dmg", Script({CutContent(content, row.cutAfter), WholeContent(content)}));
    const Data item = Item("/file.dmg", content, Md5Of(content));

    const DownloadStatus first = Download(item);
    const std::string partial = Contents("download.bin");
    const DownloadStatus second = Download(item);

    EXPECT_EQ(DownloadStatus::Interrupted, first);
    EXPECT_EQ(content.substr(0, static_cast<std::size_t>(row.cutAfter)), partial);
    EXPECT_EQ(DownloadStatus::Complete, second);
    EXPECT_TRUE(Contents("download.bin") == content) << "the resumed file differs from the source";
    EXPECT_EQ((std::vector<std::string>{"", ExpectedRange(row.cutAfter)}), RangesAsked("/file.dmg"));
    EXPECT_EQ(Md5Of(content), mDownloader.GetChecksum());
    EXPECT_DOUBLE_EQ(1.0, mDownloader.GetProgress());
    // No cut falls on a block boundary, so the last read brings the bytes before the cut.
    EXPECT_EQ((std::vector<std::string>{"warning HttpClient::HasBytesToRead: Error",
                                        "warning Download in progress, connection interrupted",
                                        "info Download (resume)"}),
              VerdictLines(log));
}

INSTANTIATE_TEST_SUITE_P(Cuts, ResumeAfterCutTest,
                         ::testing::Values(CutRow{"TenPercent", 1000000, 100000},
                                           CutRow{"HalfWay", 1000000, 500000},
                                           CutRow{"NinetyNinePercent", 1000000, 990000},
                                           CutRow{"JustOverTheOverlap", 1000000, kOverlap + 1},
                                           CutRow{"AtMostTheOverlapOnDisk", 200000, 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, ResumeOverwritesTheLastBytesOfThePartialFile)
{
    const std::string content = MakeContent(150000);
    std::string partial = content.substr(0, 100000);
    std::fill(partial.end() - kOverlap, partial.end(), '\0');
    mFolder.WriteFile("download.bin", partial);
    mServer.RouteContent("/file.dmg", content);

    EXPECT_EQ(DownloadStatus::Complete, Download(Item("/file.dmg", content, Md5Of(content))));
    EXPECT_EQ(std::vector<std::string>{"bytes=67232-"}, RangesAsked("/file.dmg"));
    EXPECT_TRUE(Contents("download.bin") == content);
}

// A partial file longer than the source: left by an older, larger version of the installer, so
// its bytes before the resume point are not the source's either.

struct StaleRow
{
    const char* name;
    std::size_t onDisk;
    std::size_t sourceSize;
    bool sendLength;
    std::string range;
    DownloadStatus status;
    std::vector<std::string> lines;
};

void PrintTo(const StaleRow& row, std::ostream* out)
{
    *out << row.name;
}

class StaleLongerFileTest : public DownloaderTest, public ::testing::WithParamInterface<StaleRow>
{
};

// Without a checksum only the size can tell: with a length announced the file on disk must have the
// announced total, else it is removed; without one the file ends where the body ended.
TEST_P(StaleLongerFileTest, KeepsOnlyAFileThatIsTheSource)
{
    const StaleRow& row = GetParam();
    LogLineRecorder log(mFolder.GetPath(), {"download info"});
    mFolder.WriteFile("download.bin", MakeContent(row.onDisk, 2));
    const std::string content = MakeContent(row.sourceSize);
    mServer.Route("/file.dmg",
                  [content, &row](const Request& request)
                  {
                      Reply reply = FaultServer::ServeContent(content, request);
                      reply.sendContentLength = row.sendLength;
                      return reply;
                  });

    EXPECT_EQ(row.status, Download(Item("/file.dmg", content, "")));
    EXPECT_EQ(std::vector<std::string>{row.range}, RangesAsked("/file.dmg"));
    if (row.status == DownloadStatus::Complete)
    {
        EXPECT_TRUE(Contents("download.bin") == content) << "the file differs from the source";
    }
    else
    {
        EXPECT_FALSE(Exists("download.bin"));
    }
    EXPECT_EQ(ExpectedLines(row.lines), VerdictLines(log));
}

const char* const kNoChecksumLine = "warning No expected checksum for {path}. Can't verify download.";
const char* const kRemovedLine = "notice Download failed, remove file {quoted}";

INSTANTIATE_TEST_SUITE_P(
    Files, StaleLongerFileTest,
    ::testing::Values(
        StaleRow{"ResumedWithALength",
                 110000,
                 100000,
                 true,
                 "bytes=77232-",
                 DownloadStatus::Error,
                 {"info Download (resume)", "error The size of {path} is 110000 while 100000 is expected",
                  kNoChecksumLine, kRemovedLine}},
        StaleRow{"FromTheStartWithALength",
                 30000,
                 20000,
                 true,
                 "",
                 DownloadStatus::Error,
                 {"info Download (resume)", "error The size of {path} is 30000 while 20000 is expected",
                  kNoChecksumLine, kRemovedLine}},
        // The source ends at the resume point: a 416 that says everything asked for is there.
        StaleRow{"SatisfiedRangeNotSatisfiable",
                 110000,
                 110000 - kOverlap,
                 true,
                 "bytes=77232-",
                 DownloadStatus::Error,
                 {"info Download (resume)", "error The size of {path} is 110000 while 77232 is expected",
                  kNoChecksumLine, kRemovedLine}},
        StaleRow{"FromTheStartWithoutALength",
                 30000,
                 20000,
                 false,
                 "",
                 DownloadStatus::Complete,
                 {"info Download (resume)", "error Invalid expected size for {path} (-1)", kNoChecksumLine}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Stopping through the running flag.

constexpr std::size_t kStallSize = 1 << 20;
constexpr std::int64_t kStallPoint = 65536; // eight whole blocks
const std::string kStallContentOfOther = MakeContent(50000, 3);

class PauseTest : public DownloaderTest
{
protected:
    void SetUp() override
    {
        mContent = MakeContent(kStallSize);
        mServer.Route("/file.dmg", Script({[this](const Request& request)
                                           {
                                               Reply reply = FaultServer::ServeContent(mContent, request);
                                               reply.cutAfter = kStallPoint;
                                               reply.stallAfterCut = true;
                                               return reply;
                                           },
                                           WholeContent(mContent)}));
    }

    // Starts the download and waits until the task has taken every byte sent before the stall.
    ::testing::AssertionResult StartAndReachTheStall(BackgroundDownloader& downloader)
    {
        downloader.StartDownload(Item("/file.dmg", mContent, Md5Of(mContent)), true);
        const double stallFraction = static_cast<double>(kStallPoint) / static_cast<double>(kStallSize);
        if (!WaitUntil([&downloader, stallFraction] { return downloader.GetProgress() >= stallFraction; }))
        {
            return ::testing::AssertionFailure() << "the transfer never reached the stall";
        }
        return ::testing::AssertionSuccess();
    }

    std::string mContent;
    LogLineRecorder mLog{mFolder.GetPath(), {"download info"}};
};

TEST_F(PauseTest, ClearedRunningFlagEndsPausedAfterTheCurrentRead)
{
    ASSERT_TRUE(StartAndReachTheStall(mDownloader));

    // The task waits for bytes that do not come; it sees the stop without them.
    mDownloader.Stop(false);
    const DownloadStatus paused = WaitForFinalStatus(mDownloader);
    const bool running = mDownloader.IsRunning();
    mDownloader.Stop(true);
    mServer.ReleaseStalls();

    EXPECT_EQ(DownloadStatus::Paused, paused);
    EXPECT_TRUE(running) << "the task sets the flag again when it finds it cleared";
    EXPECT_EQ(std::vector<std::string>{"warning Download paused (progress: 0.0625, size: 65536)"},
              VerdictLines(mLog));
    EXPECT_EQ(mContent.substr(0, kStallPoint), Contents("download.bin"));

    EXPECT_EQ(DownloadStatus::Complete, Download(Item("/file.dmg", mContent, Md5Of(mContent))));
    EXPECT_TRUE(Contents("download.bin") == mContent);
    EXPECT_EQ((std::vector<std::string>{"", ExpectedRange(kStallPoint)}), RangesAsked("/file.dmg"));
    EXPECT_EQ((std::vector<std::string>{"warning Download paused (progress: 0.0625, size: 65536)",
                                        "info Download (resume)"}),
              VerdictLines(mLog));
}

TEST_F(PauseTest, DestructorWaitsForTheTaskToCloseItsFile)
{
    {
        BackgroundDownloader downloader;
        ASSERT_TRUE(StartAndReachTheStall(downloader));
        downloader.Stop(false);
    }

    // The task writes through a buffer that only its closing of the file flushes.
    EXPECT_EQ(mContent.substr(0, kStallPoint), Contents("download.bin"));
}

TEST_F(PauseTest, StartStopsThePreviousTaskAfterItsCurrentReadAndWaitsForIt)
{
    ASSERT_TRUE(StartAndReachTheStall(mDownloader));
    mServer.RouteContent("/other.dmg", kStallContentOfOther);

    mDownloader.StartDownload(Data(mServer.GetUrl("/other.dmg"), PathOf("other.bin"), "",
                                   static_cast<std::int64_t>(kStallContentOfOther.size()), 0, ""),
                              true);
    const std::string firstFile = Contents("download.bin");
    // The server answers one connection at a time: the new request waits for the stalled reply.
    mServer.ReleaseStalls();

    EXPECT_EQ(mContent.substr(0, kStallPoint), firstFile);
    EXPECT_EQ(DownloadStatus::Complete, WaitForEnd(mDownloader));
    EXPECT_TRUE(Contents("other.bin") == kStallContentOfOther);
}

// A server that holds the transfer up, by a stall or by sending a byte now and then, in a body of
// known length, inside a chunk header or inside the response's header, over HTTP and HTTPS (where
// a record arrives in pieces): a stop waits for none of them.

class HeldUpStopTest : public DownloaderTest, public ::testing::WithParamInterface<HoldUp>
{
public:
    // The HTTPS server's certificate, of the CA that this process's TLS set-up trusts.
    static void SetUpTestSuite()
    {
        sCertificate = ProcessTls::Get().GetCa().Issue(CertificateRequest::ForLoopback(), "held-up-server");
    }

protected:
    static TestCertificate sCertificate;
};

TestCertificate HeldUpStopTest::sCertificate;

TEST_P(HeldUpStopTest, StopReturnsWithoutWaitingForTheServer)
{
    const HoldUp& row = GetParam();
    std::unique_ptr<FaultServer> tlsServer =
        row.https ? std::make_unique<FaultServer>(sCertificate) : nullptr;
    FaultServer& server = row.https ? *tlsServer : mServer;
    LogLineRecorder log(mFolder.GetPath(), {"download info"});
    const std::string content = MakeContent(kStallSize);
    server.Route("/file.dmg", [content, row](const Request& request)
                 { return HeldUpReply(content, request, row, kStallPoint); });
    mDownloader.StartDownload(Data(server.GetUrl("/file.dmg"), PathOf("download.bin"), Md5Of(content),
                                   static_cast<std::int64_t>(content.size()), 0, ""),
                              true);
    const double holdUpFraction = static_cast<double>(kStallPoint) / static_cast<double>(kStallSize);
    // Only a body of known length shows its progress; for the others, the client has taken in
    // what the server sent before the hold-up once no byte of it waits on the connection.
    const bool showsProgress = row.place == HoldUpPlace::Body;
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            return (!showsProgress || mDownloader.GetProgress() >= holdUpFraction) &&
                   server.GetStallCount() + server.GetDripCount() == 1 && server.IsEverySentByteRead();
        }))
        << "the transfer never reached the hold-up";
    // A few drips' time, so that the task is inside the hold-up whichever it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));

    auto stop = std::async(std::launch::async, [this] { mDownloader.Stop(true); });
    const bool prompt = stop.wait_for(std::chrono::milliseconds(1000)) == std::future_status::ready;
    // A stop that waits for the server ends once the stall is released or the drip gives up.
    server.ReleaseStalls();
    stop.wait();

    EXPECT_TRUE(prompt) << "the stop waited for the server";
    EXPECT_EQ(DownloadStatus::Paused, mDownloader.GetStatus());
    const std::string onDisk = Contents("download.bin");
    if (row.place != HoldUpPlace::ResponseHeader)
    {
        EXPECT_GE(onDisk.size(), static_cast<std::size_t>(kStallPoint));
    }
    EXPECT_TRUE(content.compare(0, onDisk.size(), onDisk) == 0) << "the file is not the start of the source";
    EXPECT_EQ(1u, log.Find("Download paused (progress: ").size());
}

INSTANTIATE_TEST_SUITE_P(HoldUps, HeldUpStopTest, ::testing::ValuesIn(AllHoldUps()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Answers that end a transfer early; the partial file stays for a resume.

struct BrokenRow
{
    const char* name;
    std::size_t onDisk;
    std::function<Reply(const Request&)> reply;
    DownloadStatus status;
    std::size_t sizeAfter;
    std::vector<std::string> lines;
};

void PrintTo(const BrokenRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::string kSource = MakeContent(200000, 7);

Reply Refusal(int status, const std::string& reason, std::vector<std::pair<std::string, std::string>> headers)
{
    Reply reply;
    reply.status = status;
    reply.reason = reason;
    reply.headers = std::move(headers);
    reply.body = "<html>" + reason + "</html>";
    return reply;
}

class BrokenAnswerTest : public DownloaderTest, public ::testing::WithParamInterface<BrokenRow>
{
};

TEST_P(BrokenAnswerTest, EndsByTheSizeOnDiskAndKeepsTheFile)
{
    const BrokenRow& row = GetParam();
    LogLineRecorder log(mFolder.GetPath(), {"download info"});
    mFolder.WriteFile("download.bin", kSource.substr(0, row.onDisk));
    mServer.Route("/file.dmg", row.reply);

    EXPECT_EQ(row.status, Download(Item("/file.dmg", kSource, Md5Of(kSource))));
    EXPECT_EQ(std::vector<std::string>{ExpectedRange(static_cast<std::int64_t>(row.onDisk))},
              RangesAsked("/file.dmg"));
    EXPECT_EQ(kSource.substr(0, row.sizeAfter), Contents("download.bin"));
    EXPECT_EQ(row.lines, VerdictLines(log));
}

const auto kNotFound = [](const Request&) { return Refusal(404, "Not Found", {}); };

const char* const kResumeLine = "info Download (resume)";
const char* const kReadErrorLine = "warning HttpClient::HasBytesToRead: Error";

// With more than the overlap on disk past the resume point, a failed transfer stays resumable.
INSTANTIATE_TEST_SUITE_P(
    Answers, BrokenAnswerTest,
    ::testing::Values(
        BrokenRow{"NotFoundWithLittleOnDisk",
                  1000,
                  kNotFound,
                  DownloadStatus::Error,
                  1000,
                  {kResumeLine, "warning Download unknown error (size: 0)"}},
        BrokenRow{"NotFoundResumingFromLittle",
                  40000,
                  kNotFound,
                  DownloadStatus::Error,
                  40000,
                  {kResumeLine, "warning Download unknown error (size: 7232)"}},
        BrokenRow{"NotFoundResumingFromTheLimit",
                  2 * kOverlap,
                  kNotFound,
                  DownloadStatus::Error,
                  2 * kOverlap,
                  {kResumeLine, "warning Download unknown error (size: 32768)"}},
        BrokenRow{"NotFoundResumingFromJustPastTheLimit",
                  2 * kOverlap + 1,
                  kNotFound,
                  DownloadStatus::Interrupted,
                  2 * kOverlap + 1,
                  {kResumeLine, "warning Download unknown error (size: 32769)"}},
        BrokenRow{"NotFoundResumingFromMuch",
                  100000,
                  kNotFound,
                  DownloadStatus::Interrupted,
                  100000,
                  {kResumeLine, "warning Download unknown error (size: 67232)"}},
        BrokenRow{"RangeNotSatisfiableWithoutContentRange",
                  100000,
                  [](const Request&) { return Refusal(416, "Range Not Satisfiable", {}); },
                  DownloadStatus::Interrupted,
                  100000,
                  {kResumeLine, "warning Download connection failed"}},
        BrokenRow{"RangeNotSatisfiableWithBadTotal",
                  40000,
                  [](const Request&) {
                      return Refusal(416, "Range Not Satisfiable", {{"Content-Range", "bytes */many"}});
                  },
                  DownloadStatus::Error,
                  40000,
                  {kResumeLine, "warning Download unknown error (size: 7232)"}},
        BrokenRow{"ContentLengthLongerThanTheBody",
                  0,
                  [](const Request& request)
                  {
                      Reply reply = FaultServer::ServeContent(kSource.substr(0, 50000), request);
                      reply.headers.emplace_back("Content-Length", std::to_string(kSource.size()));
                      return reply;
                  },
                  DownloadStatus::Interrupted,
                  50000,
                  {kReadErrorLine, "warning Download in progress, connection interrupted"}},
        // A read never waits for a whole block, so where the body breaks off makes no difference.
        BrokenRow{"BodyCutOnABlockBoundary",
                  0,
                  CutContent(kSource, 8 * 8192),
                  DownloadStatus::Interrupted,
                  8 * 8192,
                  {kReadErrorLine, "warning Download in progress, connection interrupted"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Checks on the finished file.

struct CheckRow
{
    const char* name;
    std::size_t onDisk;
    std::function<Reply(const Request&)> reply;
    std::function<std::string(const std::string&)> expectedChecksum; // from the true MD5
    std::vector<std::string> lines;
};

void PrintTo(const CheckRow& row, std::ostream* out)
{
    *out << row.name;
}

class FailedCheckTest : public DownloaderTest, public ::testing::WithParamInterface<CheckRow>
{
};

TEST_P(FailedCheckTest, RemovesTheFileAndEndsError)
{
    const CheckRow& row = GetParam();
    LogLineRecorder log(mFolder.GetPath(), {"download info"});
    if (row.onDisk > 0)
    {
        mFolder.WriteFile("download.bin", kSource.substr(0, row.onDisk));
    }
    mServer.Route("/file.dmg", row.reply);

    EXPECT_EQ(DownloadStatus::Error,
              Download(Item("/file.dmg", kSource, row.expectedChecksum(Md5Of(kSource)))));
    EXPECT_FALSE(Exists("download.bin"));
    EXPECT_EQ(ExpectedLines(row.lines), VerdictLines(log));
}

Reply WithoutLength(const Request& request)
{
    Reply reply = FaultServer::ServeContent(kSource, request);
    reply.sendContentLength = false;
    return reply;
}

const auto kTrueChecksum = [](const std::string& md5) { return md5; };

const char* const kBadChecksumLine = "error Bad checksum for {path}";

INSTANTIATE_TEST_SUITE_P(
    Checks, FailedCheckTest,
    ::testing::Values(CheckRow{"WrongChecksum",
                               0,
                               WholeContent(kSource),
                               [](const std::string&) { return Md5Of("other"); },
                               {kBadChecksumLine, kRemovedLine}},
                      CheckRow{"UpperCaseChecksum",
                               0,
                               WholeContent(kSource),
                               [](const std::string& md5) { return boost::algorithm::to_upper_copy(md5); },
                               {kBadChecksumLine, kRemovedLine}},
                      CheckRow{"ContentLengthShorterThanTheBody",
                               0,
                               [](const Request& request)
                               {
                                   Reply reply = FaultServer::ServeContent(kSource, request);
                                   reply.headers.emplace_back("Content-Length", "150000");
                                   return reply;
                               },
                               kTrueChecksum,
                               {kBadChecksumLine, kRemovedLine}},
                      CheckRow{
                          "BodyWithoutLengthCutShort",
                          0,
                          [](const Request& request)
                          {
                              Reply reply = WithoutLength(request);
                              reply.cutAfter = 150000;
                              return reply;
                          },
                          kTrueChecksum,
                          {"error Invalid expected size for {path} (-1)", kBadChecksumLine, kRemovedLine}},
                      // The total of a resumed transfer without a length is unknown, so the size check fails.
                      CheckRow{"ResumedWithoutLength",
                               100000,
                               WithoutLength,
                               kTrueChecksum,
                               {"info Download (resume)",
                                "error The size of {path} is 200000 while 67231 is expected", kRemovedLine}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, UpperCaseChecksumNeverMatchesButTheComputedOneIsKept)
{
    mServer.RouteContent("/file.dmg", kSource);

    EXPECT_EQ(DownloadStatus::Error,
              Download(Item("/file.dmg", kSource, boost::algorithm::to_upper_copy(Md5Of(kSource)))));
    EXPECT_EQ(Md5Of(kSource), mDownloader.GetChecksum());
}

class WithoutLengthTest : public DownloaderTest, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(WithoutLengthTest, FromTheStartCompletesWhenTheChecksumMatches)
{
    LogLineRecorder log(mFolder.GetPath(), {"download debug"});
    const std::string content = MakeContent(GetParam());
    mServer.Route("/file.dmg",
                  [content](const Request& request)
                  {
                      Reply reply = FaultServer::ServeContent(content, request);
                      reply.sendContentLength = false;
                      return reply;
                  });

    EXPECT_EQ(DownloadStatus::Complete, Download(Item("/file.dmg", content, Md5Of(content))));
    EXPECT_TRUE(Contents("download.bin") == content);
    EXPECT_EQ(1u, log.Find("Invalid expected size for ").size());
}

// 16384 ends on a block boundary, where the read that finds the end returns nothing.
INSTANTIATE_TEST_SUITE_P(Sizes, WithoutLengthTest, ::testing::Values(10000, 16384));

TEST_F(DownloaderTest, FileThatCannotBeCreatedFailsTheSizeCheck)
{
    mServer.RouteContent("/file.dmg", kSource);
    Data item = Item("/file.dmg", kSource, "");
    item.mPath = PathOf("missing-folder/download.bin");

    EXPECT_EQ(DownloadStatus::Error, Download(item));
    EXPECT_EQ(1u, mServer.GetRequests("/file.dmg").size());
    EXPECT_FALSE(Exists("missing-folder"));
}

TEST_F(DownloaderTest, NoExpectedChecksumCompletesOnTheSizeAlone)
{
    mServer.RouteContent("/file.dmg", kSource);

    EXPECT_EQ(DownloadStatus::Complete, Download(Item("/file.dmg", kSource, "")));
    EXPECT_TRUE(Contents("download.bin") == kSource);
    EXPECT_EQ("", mDownloader.GetChecksum());
}

// ---------------------------------------------------------------------------------------------
// A server that ignores "Range" and answers with the whole file.

// The whole content with the given status whatever range was asked, cut after cutAfter bytes.
std::function<Reply(const Request&)> IgnoringRange(const std::string& content, int status,
                                                   const std::string& reason, std::int64_t cutAfter = -1)
{
    return [content, status, reason, cutAfter](const Request&)
    {
        Reply reply;
        reply.status = status;
        reply.reason = reason;
        reply.body = content;
        reply.cutAfter = cutAfter;
        return reply;
    };
}

struct IgnoredRangeRow
{
    const char* name;
    int status;
    const char* reason;
    std::size_t onDisk;
    bool withChecksum;
};

void PrintTo(const IgnoredRangeRow& row, std::ostream* out)
{
    *out << row.name;
}

class IgnoredRangeTest : public DownloaderTest, public ::testing::WithParamInterface<IgnoredRangeRow>
{
};

// Written at the resume offset, the whole body would pass the size check; without a checksum the
// corrupt file would be reported Complete.
TEST_P(IgnoredRangeTest, WholeBodyReplacesThePartialFile)
{
    const IgnoredRangeRow& row = GetParam();
    LogLineRecorder log(mFolder.GetPath(), {"download debug"});
    // Nothing of the partial file may survive, so it holds none of the source's bytes.
    mFolder.WriteFile("download.bin", std::string(row.onDisk, 'x'));
    mServer.Route("/file.dmg", IgnoringRange(kSource, row.status, row.reason));
    const std::string checksum = row.withChecksum ? Md5Of(kSource) : std::string();

    EXPECT_EQ(DownloadStatus::Complete, Download(Item("/file.dmg", kSource, checksum)));
    EXPECT_EQ(std::vector<std::string>{ExpectedRange(static_cast<std::int64_t>(row.onDisk))},
              RangesAsked("/file.dmg"));
    EXPECT_TRUE(Contents("download.bin") == kSource) << "the file differs from the source";
    EXPECT_EQ(checksum, mDownloader.GetChecksum());
    EXPECT_DOUBLE_EQ(1.0, mDownloader.GetProgress());
    EXPECT_EQ(1u, log.Find("Download (restart): the server sent the whole file instead of the range").size());
    std::vector<std::string> lines{
        "info Download (resume)",
        "info Download (restart): the server sent the whole file instead of the range"};
    if (!row.withChecksum)
    {
        lines.push_back(kNoChecksumLine);
    }
    EXPECT_EQ(ExpectedLines(lines), VerdictLines(log));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, IgnoredRangeTest,
    ::testing::Values(IgnoredRangeRow{"OkWithChecksum", 200, "OK", 100000, true},
                      IgnoredRangeRow{"OkWithoutChecksum", 200, "OK", 100000, false},
                      IgnoredRangeRow{"CreatedWithoutChecksum", 201, "Created", 150000, false},
                      IgnoredRangeRow{"AcceptedWithChecksum", 202, "Accepted", 40000, true},
                      IgnoredRangeRow{"FoundWithoutChecksum", 302, "Found", 100000, false},
                      IgnoredRangeRow{"PartialLongerThanTheSource", 200, "OK", 250000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, WholeBodyCutAfterAnIgnoredRangeLeavesOnlyWhatArrivedForTheNextResume)
{
    mFolder.WriteFile("download.bin", std::string(150000, 'x'));
    mServer.Route("/file.dmg", Script({IgnoringRange(kSource, 200, "OK", 100000), WholeContent(kSource)}));
    const Data item = Item("/file.dmg", kSource, Md5Of(kSource));

    const DownloadStatus first = Download(item);
    const std::string partial = Contents("download.bin");
    const DownloadStatus second = Download(item);

    EXPECT_EQ(DownloadStatus::Interrupted, first);
    EXPECT_TRUE(partial == kSource.substr(0, 100000)) << "the cut file is not the start of the source";
    EXPECT_EQ(DownloadStatus::Complete, second);
    EXPECT_TRUE(Contents("download.bin") == kSource);
    EXPECT_EQ((std::vector<std::string>{ExpectedRange(150000), ExpectedRange(100000)}),
              RangesAsked("/file.dmg"));
}

// ---------------------------------------------------------------------------------------------
// Where a transfer starts.

TEST_F(DownloaderTest, FtpUrlsInAnyCaseFetchNothing)
{
    for (const std::string scheme : {"ftp", "FTP", "fTp"})
    {
        const Data item(scheme + "://127.0.0.1:" + std::to_string(mServer.GetPort()) + "/file.dmg",
                        PathOf("download.bin"), "", 1000, 0, "");
        mDownloader.StartDownload(item, true);
        mDownloader.Stop(true);

        EXPECT_EQ(DownloadStatus::Idle, mDownloader.GetStatus()) << scheme;
    }
    EXPECT_TRUE(mServer.GetRequests().empty());
    EXPECT_FALSE(Exists("download.bin"));
}

struct StartRow
{
    const char* name;
    std::size_t onDisk;
    std::int64_t itemStart;
    std::string range;
    std::string line;
};

void PrintTo(const StartRow& row, std::ostream* out)
{
    *out << row.name;
}

class QueueItemStartTest : public DownloaderTest, public ::testing::WithParamInterface<StartRow>
{
};

TEST_P(QueueItemStartTest, ResumesOnlyWhenTheFileHasTheExpectedSize)
{
    const StartRow& row = GetParam();
    LogLineRecorder log(mFolder.GetPath(), {"download info"});
    std::string onDisk = kSource.substr(0, row.onDisk);
    std::fill(onDisk.end() - std::min<std::size_t>(row.onDisk, kOverlap), onDisk.end(), 'x');
    mFolder.WriteFile("download.bin", onDisk);
    mServer.RouteContent("/file.dmg", kSource);
    Data item = Item("/file.dmg", kSource, Md5Of(kSource));
    item.mStartingPosition = row.itemStart;

    mDownloader.StartDownloads({item});

    EXPECT_EQ(DownloadStatus::Complete, WaitForEnd(mDownloader));
    EXPECT_EQ(std::vector<std::string>{row.range}, RangesAsked("/file.dmg"));
    EXPECT_TRUE(Contents("download.bin") == kSource);
    EXPECT_EQ(std::vector<std::string>{row.line}, VerdictLines(log));
}

INSTANTIATE_TEST_SUITE_P(Starts, QueueItemStartTest,
                         ::testing::Values(StartRow{"SizeDiffersFromTheItemsStart", 50000, 0, "",
                                                    "info Download (restart): the file is already existing "
                                                    "but has the wrong size"},
                                           StartRow{"SizeMatchesTheItemsStart", 100000, 100000,
                                                    "bytes=67232-", "info Download (resume)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Queues.

class QueueTest : public DownloaderTest
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i)
        {
            mContents.push_back(MakeContent(40000 + 1000 * i, 10 + i));
        }
        mServer.RouteContent("/a.dmg", mContents[0]);
        mServer.Route("/b.php",
                      [this](const Request& request)
                      {
                          Reply reply = FaultServer::ServeContent(mContents[1], request);
                          reply.headers.emplace_back("Content-Disposition",
                                                     "attachment; filename=\"setup.pkg\"");
                          return reply;
                      });
        mServer.RouteContent("/c", mContents[2]);
    }

    std::vector<Data> Items() const
    {
        const char* paths[] = {"/a.dmg", "/b.php", "/c"};
        std::vector<Data> items;
        for (std::size_t i = 0; i < 3; ++i)
        {
            items.emplace_back(mServer.GetUrl(paths[i]), PathOf("item" + std::to_string(i)),
                               Md5Of(mContents[i]), static_cast<std::int64_t>(mContents[i].size()), 0,
                               "hash" + std::to_string(i));
        }
        return items;
    }

    std::vector<std::string> Checksums() const
    {
        return {Md5Of(mContents[0]), Md5Of(mContents[1]), Md5Of(mContents[2])};
    }

    std::vector<std::string> mContents;
};

TEST_F(QueueTest, QueueOfThreeCompletesWithAChecksumAndExtensionEach)
{
    mDownloader.StartDownloads(Items());

    EXPECT_EQ(DownloadStatus::Complete, WaitForEnd(mDownloader));
    EXPECT_EQ(-1, mDownloader.GetQueueIndex());
    EXPECT_EQ(Checksums(), mDownloader.GetChecksums());
    EXPECT_EQ((std::vector<std::string>{".dmg", ".pkg", ""}), mDownloader.GetExtensions());
    EXPECT_EQ(123000, mDownloader.GetQueueTotalSize());
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(Contents("item" + std::to_string(i)) == mContents[i]) << i;
    }
}

TEST_F(QueueTest, QueueStopsAtTheItemThatFailsItsChecksum)
{
    std::vector<Data> items = Items();
    items[1].mExpectedChecksum = Md5Of("other");

    mDownloader.StartDownloads(items);

    EXPECT_EQ(DownloadStatus::Error, WaitForEnd(mDownloader));
    EXPECT_EQ(1, mDownloader.GetQueueIndex());
    // The first item whole and the second as far as its progress went, over the queue's total.
    EXPECT_DOUBLE_EQ((40000.0 + 41000.0 * mDownloader.GetProgress()) / 123000.0,
                     mDownloader.GetDownloadFraction());
    EXPECT_TRUE(Contents("item0") == mContents[0]);
    EXPECT_FALSE(Exists("item1"));
    EXPECT_FALSE(Exists("item2"));
    EXPECT_TRUE(mServer.GetRequests("/c").empty());
}

TEST_F(QueueTest, QueueWithoutSizesCountsItemsForItsProgress)
{
    std::vector<Data> items = Items();
    for (Data& item : items)
    {
        item.mExpectedSize = 0;
    }
    items[1].mExpectedChecksum = Md5Of("other");

    mDownloader.StartDownloads(items);

    EXPECT_EQ(DownloadStatus::Error, WaitForEnd(mDownloader));
    ASSERT_EQ(1, mDownloader.GetQueueIndex());
    EXPECT_DOUBLE_EQ((1.0 + mDownloader.GetProgress()) / 3.0, mDownloader.GetDownloadFraction());
}

TEST_F(QueueTest, ExcludedNamesAreSkippedOnce)
{
    mDownloader.AddExcludedName("hash0");

    mDownloader.StartDownloads(Items());

    EXPECT_EQ(DownloadStatus::Complete, WaitForEnd(mDownloader));
    ASSERT_EQ(2u, mDownloader.GetQueue().size());
    EXPECT_EQ("hash1", mDownloader.GetQueue()[0].mName);
    EXPECT_EQ(mContents[1].size() + mContents[2].size(),
              static_cast<std::size_t>(mDownloader.GetQueueTotalSize()));
    EXPECT_TRUE(mServer.GetRequests("/a.dmg").empty());
    EXPECT_FALSE(Exists("item0"));
    EXPECT_TRUE(mDownloader.GetExcludedNames().empty());

    mDownloader.StartDownloads(Items());
    EXPECT_EQ(DownloadStatus::Complete, WaitForEnd(mDownloader));
    EXPECT_EQ(3u, mDownloader.GetQueue().size());
}

TEST_F(QueueTest, EveryItemExcludedLeavesTheDownloaderIdleWithoutAQueueIndex)
{
    for (const Data& item : Items())
    {
        mDownloader.AddExcludedName(item.mName);
    }

    mDownloader.StartDownloads(Items());
    mDownloader.Stop(true);

    EXPECT_EQ(DownloadStatus::Idle, mDownloader.GetStatus());
    EXPECT_EQ(-1, mDownloader.GetQueueIndex());
    EXPECT_EQ(0.0, mDownloader.GetDownloadFraction());
    EXPECT_TRUE(mServer.GetRequests().empty());
}

TEST_F(QueueTest, EmptyListChangesNothing)
{
    mDownloader.StartDownloads(Items());
    ASSERT_EQ(DownloadStatus::Complete, WaitForEnd(mDownloader));
    mDownloader.AddExcludedName("hash1");

    mDownloader.StartDownloads({});

    EXPECT_EQ(DownloadStatus::Complete, mDownloader.GetStatus());
    EXPECT_EQ(3u, mDownloader.GetQueue().size());
    EXPECT_EQ(std::vector<std::string>{"hash1"}, mDownloader.GetExcludedNames());
}

// ---------------------------------------------------------------------------------------------
// Secrets.

TEST_F(DownloaderTest, LogLinesNeverShowThePasswordOfTheUrl)
{
    LogLineRecorder log(mFolder.GetPath(), {"download debug", "web debug"});
    mServer.RouteContent("/file.dmg", kSource);
    const std::string url = "http://user:s3cr3t@127.0.0.1:" + std::to_string(mServer.GetPort()) + "/file.dmg";
    mFolder.MakeFolder("folder");

    EXPECT_EQ(DownloadStatus::Complete,
              Download(Data(url, PathOf("download.bin"), Md5Of(kSource), 1, 0, "")));
    // A folder in place of the file makes the task fail after it has taken the URL apart.
    EXPECT_EQ(DownloadStatus::Error, Download(Data(url, PathOf("folder"), "", 1, 0, "")));

    ASSERT_FALSE(log.Find("Download start http://user@127.0.0.1").empty());
    ASSERT_FALSE(log.Find("Error while downloading http://user@127.0.0.1").empty());
    EXPECT_EQ(std::string::npos, log.GetText().find("s3cr3t"));
    EXPECT_EQ("Basic dXNlcjpzM2NyM3Q=", mServer.GetRequests("/file.dmg").at(0).Header("Authorization"));
}

} // namespace
} // namespace Zandrel::Test
