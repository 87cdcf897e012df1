#pragma once

#include <string>
#include <vector>

namespace Zandrel::Updater
{

// The ways the updater's process ends, used on the main thread only.

// Flushes standard output and error (also what the log redirected into a file) and destroys the
// log instance, so that nothing written so far is lost when the process image is replaced or the
// process ends without running destructors.
void ReleaseProcessOutput();

// Ends the process at once with the status, after ReleaseProcessOutput; no destructor runs.
[[noreturn]] void EndProcessNow(int status);

// Writes "updater: " and the reason as one line on standard error.
void ReportFailure(const std::string& reason);

// Replaces the process with the relaunch command: element 0 (its double quotes removed, see
// RelaunchProgramPath) is executed with execv, without a shell or a search of the executable path,
// and gets every element, quotes kept, as its argument vector. Every signal is unblocked first and
// SIGPIPE, which the updater ignores, is given back its default. Returns 1 with a line on standard
// error only when execv fails (mask and SIGPIPE restored); the log has been released by then.
int RelaunchProduct(const std::vector<std::string>& arguments);

} // namespace Zandrel::Updater
