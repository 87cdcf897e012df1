#pragma once

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace Zandrel::Test
{

// The unprivileged user ("nobody", else 65534) that rows run as when root's privileges would hide
// what they check: root passes every mode check, a customer's updater does not.
uid_t GetOtherUserId();
gid_t GetOtherGroupId();

// Runs body in a forked child of the test that has become the other user (its groups dropped), and
// waits for it at most limit, killing it by its id past that. Empty when body returned empty;
// otherwise what body returned, or why the child did not report (it could not change user, it
// crashed, it was killed). The child ends with _exit: nothing of the test's runs after body.
std::string RunAsOtherUser(const std::function<std::string()>& body,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

// Gives path, and everything below it, to the other user, without following links.
void GiveToOtherUser(const boost::filesystem::path& path);

} // namespace Zandrel::Test
