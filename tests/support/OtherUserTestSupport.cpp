/*
 * Lets tests check behaviour as an unprivileged account whose ids come from the "nobody" entry,
 * falling back to 65534. RunAsOtherUser forks; the child drops its supplementary groups, then its
 * group, then its user, calls body and sends the result back through a close-on-exec pipe.
 * Meanwhile the parent reads under a deadline and reaps the child. GiveToOtherUser changes the
 * owner of a tree without following links, so that the child can work on files the test created.
 */
#include "support/OtherUserTestSupport.h"

#include "platform/FileDescriptor.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace Zandrel::Test
{
namespace
{
void WriteReport(int pipe, const std::string& report)
{
    std::size_t done = 0;
    while (done < report.size())
    {
        // Retries after EINTR and continues after a partial write; any other failure leaves the
        // report short, which the parent sees as a missing or cut report.
        const ssize_t written = write(pipe, report.data() + done, report.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}
} // namespace

uid_t GetOtherUserId()
{
    const passwd* user = getpwnam("nobody");
    return user ? user->pw_uid : 65534;
}

gid_t GetOtherGroupId()
{
    const passwd* user = getpwnam("nobody");
    return user ? user->pw_gid : 65534;
}

std::string RunAsOtherUser(const std::function<std::string()>& body, std::chrono::milliseconds limit)
{
    // Only root may switch to another uid, so the check runs before anything is forked.
    if (geteuid() != 0)
        return "the test process is not root, so it cannot become another user";
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return std::string("cannot make a pipe: ") + std::strerror(errno);
    Platform::FileDescriptor readEnd(ends[0]);
    Platform::FileDescriptor writeEnd(ends[1]);
    const uid_t user = GetOtherUserId();
    const gid_t group = GetOtherGroupId();
    const pid_t child = fork();
    if (child < 0)
        return std::string("cannot fork: ") + std::strerror(errno);
    if (child == 0)
    {
        readEnd.Reset();
        std::string report;
        // Groups and gid must change before setuid, because once root is given up they can no
        // longer be changed; the geteuid check confirms the switch.
        if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0 || geteuid() != user)
            report = std::string("cannot become the other user: ") + std::strerror(errno);
        else
        {
            try
            {
                report = body();
            }
            catch (const std::exception& error)
            {
                report = std::string("exception: ") + error.what();
            }
            catch (...)
            {
                report = "an exception that is not a std::exception";
            }
        }
        // A marker first, so that an empty report is told from a child that never got here.
        WriteReport(writeEnd.Get(), "+" + report);
        // _exit runs none of the copied test process's exit handlers or static destructors.
        _exit(0);
    }
    // The parent closes its copy of the write end, so read returns 0 once the child's end closes
    // at exit, which ends the loop below.
    writeEnd.Reset();
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return "the child did not end within the limit, and was killed: " + received;
        }
        pollfd wanted = {readEnd.Get(), POLLIN, 0};
        // Waits at most the time left; on timeout poll returns 0 and the loop goes back to the
        // deadline check.
        const int ready = poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(readEnd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file means the child closed its end, normally by exiting.
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Without the "+" the child never reached WriteReport, for example because it crashed inside
    // body; a report of only "+" gives an empty string.
    if (received.empty() || received.front() != '+')
        return "the child ended without a report (wait status " + std::to_string(status) + ")";
    return received.substr(1);
}

void GiveToOtherUser(const fs::path& path)
{
    const uid_t user = GetOtherUserId();
    const gid_t group = GetOtherGroupId();
    if (lchown(path.c_str(), user, group) != 0)
        throw std::runtime_error("cannot give " + path.string() +
                                 " to the other user: " + std::strerror(errno));
    // symlink_status keeps a link to a folder from being walked; only the link itself was re-owned
    // above.
    if (!fs::is_directory(fs::symlink_status(path)))
        return;
    // The iterator does not descend into linked folders by default, and lchown changes each link
    // rather than its target.
    for (fs::recursive_directory_iterator it(path), end; it != end; ++it)
        if (lchown(it->path().c_str(), user, group) != 0)
            throw std::runtime_error("cannot give " + it->path().string() +
                                     " to the other user: " + std::strerror(errno));
}

} // namespace Zandrel::Test
