/*
 * Drives a HelperService directly, with no transport, through its Handle text interface and its
 * AcceptsPeer check. Each test builds the service from HelperSettings holding a version, an
 * install root inside a scratch folder and a blessed user id. It then sends command strings and
 * compares the reply text, which is the version, "ok", or a reply starting with "error: ". Other
 * tests run commands on threads. They show that a running uninstall does not hold up GETVERSION,
 * that installs of a package path swapped with a FIFO all end, and that Close makes later commands
 * refuse without acting.
 */
#include "tools/install_helper/HelperService.h"

#include "support/PackageTestSupport.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Zandrel::Test::MakePackage;
using Zandrel::Test::ReadWholeFile;

namespace Zandrel::InstallHelper
{
namespace
{
// Any uid other than 0 and the test's own, so that accepting it can only come from the blessed
// setting.
constexpr uid_t kBlessedUid = 1234;

class HelperServiceTest : public testing::Test
{
protected:
    // mTemp is declared before mService and is built first, so the initializer can take a path
    // inside it; the root and home folders are only made in the body, after the service exists.
    HelperServiceTest() : mService(HelperSettings{"1.2.3", mTemp.Join("root"), kBlessedUid})
    {
        fs::create_directories(mTemp.Join("root"));
        fs::create_directories(mTemp.Join("home"));
    }

    // An executable script that records its run and ends with the status.
    std::string MakeUninstaller(int status)
    {
        // The status is part of the name, so scripts with different statuses do not overwrite each
        // other.
        const std::string path = mTemp.Join("uninstall-" + std::to_string(status));
        // The script writes the file "ran" in the scratch folder, which shows it was started, then
        // exits with the given status.
        std::ofstream(path) << "#!/bin/sh\necho ran > '" << mTemp.Join("ran") << "'\nexit " << status << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    Zandrel::Test::ScratchFolder mTemp;
    HelperService mService;
};

TEST_F(HelperServiceTest, AcceptsOnlyRootAndTheBlessingUser)
{
    // Picks 65534, or 65533 when the test itself runs as 65534, so the refused uid never equals
    // the helper's own, which is accepted.
    const uid_t nobody = geteuid() == 65534 ? 65533 : 65534; // any user but this one
    EXPECT_TRUE(mService.AcceptsPeer(0));
    EXPECT_TRUE(mService.AcceptsPeer(kBlessedUid));
    EXPECT_TRUE(mService.AcceptsPeer(geteuid())); // the helper's own user
    EXPECT_FALSE(mService.AcceptsPeer(nobody));
    // The uid one above the blessed one is refused, so only the exact blessed uid is taken.
    EXPECT_FALSE(mService.AcceptsPeer(kBlessedUid + 1));
}

TEST_F(HelperServiceTest, AnswersItsVersion)
{
    EXPECT_EQ(mService.Handle("GETVERSION"), "1.2.3");
}

TEST_F(HelperServiceTest, CreatesTheSharedFolderUnderTheRoot)
{
    // The folder appears at Library/Zandrel/Zandrel Hub below the configured root, not below the
    // real system root.
    EXPECT_EQ(mService.Handle("CREAQVX"), "ok");
    EXPECT_TRUE(fs::is_directory(mTemp.Join("root/Library/Zandrel/Zandrel Hub")));
    // A second request must also answer "ok", so a folder that already exists is not an error.
    EXPECT_EQ(mService.Handle("CREAQVX"), "ok");
}

TEST_F(HelperServiceTest, InstallsAPackageWithOrWithoutHome)
{
    // The blank in the file name checks that a quoted path with a space reaches the installer
    // whole.
    const std::string package = mTemp.Join("a b.pkg");
    ASSERT_TRUE(MakePackage(mTemp.Join("stage"), package, {{"opt/a/file", "one"}}));

    // The home form needs two blanks between the quoted home and COMMAND, as the parser requires.
    EXPECT_EQ(mService.Handle("INSTALL \"" + mTemp.Join("home") + "\"  COMMAND \"" + package + "\""), "ok");
    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/opt/a/file")), "one");
    // Removing the installed tree lets the second, home-less install prove that it writes the file
    // again.
    fs::remove_all(mTemp.Join("root/opt"));
    EXPECT_EQ(mService.Handle("INSTALL  COMMAND \"" + package + "\""), "ok");
    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/opt/a/file")), "one");
}

TEST_F(HelperServiceTest, RunsTheUninstallerAndReportsItsStatus)
{
    EXPECT_EQ(mService.Handle("UNINSTA \"" + MakeUninstaller(0) + "\""), "ok");
    EXPECT_TRUE(fs::exists(mTemp.Join("ran")));
    // A nonzero exit is reported with its status in the error text instead of "ok".
    EXPECT_EQ(mService.Handle("UNINSTA \"" + MakeUninstaller(3) + "\""),
              "error: uninstaller ended with status 3");
}

TEST_F(HelperServiceTest, AnswersItsVersionDuringALongCommand)
{
    // The uninstaller ends well only if the flag appears while it runs, which the test makes
    // only after the version came back.
    const std::string uninstaller = mTemp.Join("waiting-uninstaller");
    // The script touches "started", then checks for "flag" 300 times at 10 ms, about three
    // seconds, exiting 0 once it appears and 1 if it never does.
    std::ofstream(uninstaller) << "#!/bin/sh\ntouch '" << mTemp.Join("started")
                               << "'\nfor i in $(seq 300); do\n  [ -e '" << mTemp.Join("flag")
                               << "' ] && exit 0\n  sleep 0.01\ndone\nexit 1\n";
    chmod(uninstaller.c_str(), 0755);
    std::string uninstallReply;
    // Handle runs on its own thread so that the main thread can send GETVERSION while the
    // uninstall is still inside Handle.
    std::thread command([&] { uninstallReply = mService.Handle("UNINSTA \"" + uninstaller + "\""); });

    // Waits up to 1000 × 10 ms = 10 s for the script to start, so the version request really
    // overlaps the running uninstall.
    for (int i = 0; i < 1000 && !fs::exists(mTemp.Join("started")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // If Handle took one command at a time, this call would wait until the script gave up with
    // status 1, and the uninstall reply would then be an error instead of "ok".
    EXPECT_EQ(mService.Handle("GETVERSION"), "1.2.3");
    std::ofstream(mTemp.Join("flag")) << "";
    command.join();
    EXPECT_EQ(uninstallReply, "ok");
}

TEST_F(HelperServiceTest, NeverWaitsOnAPackageSwappedForAFifo)
{
    // The package path keeps turning from a good package into a FIFO and back while installs
    // run: each install must end (installed or refused), however the swaps fall between its
    // check and its reading, and leave the helper free for the next command.
    const std::string good = mTemp.Join("good.pkg");
    ASSERT_TRUE(MakePackage(mTemp.Join("stage"), good, {{"file", "x"}}));
    const std::string fifo = mTemp.Join("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string package = mTemp.Join("swapped.pkg");
    const std::string next = mTemp.Join("next");
    // The package path starts as a hard link to the good archive, so the first installs see a real
    // package.
    ASSERT_EQ(link(good.c_str(), package.c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<bool> installsEnded{false};
    std::thread swapper(
        [&]
        {
            // Each pass links the FIFO, then the good file, to next and renames it over package;
            // rename replaces the name in one step, so package always exists and is one or the
            // other. When link fails because next is still there, that source is skipped.
            while (!stop)
                for (const std::string& source : {fifo, good})
                    if (link(source.c_str(), next.c_str()) == 0)
                        rename(next.c_str(), package.c_str());
        });
    std::thread installs(
        [&]
        {
            // Installs repeat for two seconds or until stop, and their replies are ignored because
            // either outcome is allowed.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!stop && std::chrono::steady_clock::now() < end)
                mService.Handle("INSTALL  COMMAND \"" + package + "\"");
            installsEnded = true;
        });

    // Allows 1500 × 10 ms = 15 s for the two-second loop to finish; an install blocked opening the
    // FIFO keeps installsEnded false, which endedInTime records.
    for (int i = 0; i < 1500 && !installsEnded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool endedInTime = installsEnded;
    stop = true;
    swapper.join();
    // An install stuck opening the FIFO is let go by a writer that comes and goes.
    for (int i = 0; i < 1000 && !installsEnded; ++i)
    {
        // A non-blocking open for writing succeeds only while a reader has the FIFO open, and it
        // completes a reader's pending open; closing at once gives that reader end of file.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            close(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // join returns only after the install thread has left its loop, so the unblocking loop above
    // must run first or the test could hang here.
    installs.join();

    EXPECT_TRUE(endedInTime) << "an install waited on the FIFO";
    // A final command checks that the service still takes orders after all the installs.
    EXPECT_EQ(mService.Handle("CREAQVX"), "ok");
}

TEST_F(HelperServiceTest, RefusesCommandsOnceClosed)
{
    // After Close, Handle answers with the ending error and does not act: the Library folder below
    // the root is never made.
    mService.Close();
    EXPECT_EQ(mService.Handle("CREAQVX"), "error: the helper is ending");
    EXPECT_FALSE(fs::exists(mTemp.Join("root/Library")));
}

struct FailingCommand
{
    const char* mLabel;
    std::string mCommand; // "@" stands for the test's folder
};

void PrintTo(const FailingCommand& row, std::ostream* out)
{
    *out << row.mLabel;
}

// Reuses the service fixture, with one FailingCommand per instance.
class HelperServiceFailureTest : public HelperServiceTest, public testing::WithParamInterface<FailingCommand>
{
};

TEST_P(HelperServiceFailureTest, AnswersAnErrorText)
{
    std::string command = GetParam().mCommand;
    // Replaces each "@" with the scratch folder path, searching again from the start after each
    // replacement.
    for (auto at = command.find('@'); at != std::string::npos; at = command.find('@'))
        command.replace(at, 1, mTemp.GetPath().string());
    // Every row gets the same inputs: a plain non-executable file, a valid good.pkg holding
    // "file", and link.pkg, a symbolic link to it. A failure therefore comes from the command and
    // not from a missing input.
    std::ofstream(mTemp.Join("plain")) << "not executable";
    ASSERT_TRUE(MakePackage(mTemp.Join("stage"), mTemp.Join("good.pkg"), {{"file", "x"}}));
    fs::create_symlink(mTemp.Join("good.pkg"), mTemp.Join("link.pkg"));

    const std::string reply = mService.Handle(command);

    // rfind from position 0 only tests whether the reply starts with "error: ".
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << reply;
    // good.pkg holds "file", so its absence below the root shows that no failing install wrote it,
    // including through link.pkg.
    EXPECT_FALSE(fs::exists(mTemp.Join("root/file")));
}

// The rows cover an unknown keyword, a home that is not a folder, relative home, package and
// uninstaller paths, a missing or non-archive package, a package named through a link, and an
// uninstaller that is missing or not executable.
INSTANTIATE_TEST_SUITE_P(
    Commands, HelperServiceFailureTest,
    testing::Values(FailingCommand{"Unknown", "REBOOT"},
                    FailingCommand{"HomeNotAFolder", "INSTALL \"@/missing\"  COMMAND \"@/good.pkg\""},
                    FailingCommand{"RelativeHome", "INSTALL \"home\"  COMMAND \"@/good.pkg\""},
                    FailingCommand{"RelativePackage", "INSTALL  COMMAND \"good.pkg\""},
                    FailingCommand{"MissingPackage", "INSTALL  COMMAND \"@/missing.pkg\""},
                    FailingCommand{"PackageIsNotAnArchive", "INSTALL  COMMAND \"@/plain\""},
                    FailingCommand{"PackageIsALink", "INSTALL  COMMAND \"@/link.pkg\""},
                    FailingCommand{"UninstallerNotExecutable", "UNINSTA \"@/plain\""},
                    FailingCommand{"UninstallerMissing", "UNINSTA \"@/missing\""},
                    FailingCommand{"UninstallerRelative", "UNINSTA \"plain\""}),
    [](const testing::TestParamInfo<FailingCommand>& info) { return std::string(info.param.mLabel); });
} // namespace
} // namespace Zandrel::InstallHelper
