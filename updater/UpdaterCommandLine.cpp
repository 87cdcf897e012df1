/*
 * Turns the updater's argument tokens into an UpdaterCommandLine with a small state machine. Every
 * token after "--" is wrapped in double quotes when stored, and RelaunchProgramPath strips them
 * again from the first one to get the path to execute. The usage strings are defined here for the
 * caller to print.
 */
#include "updater/UpdaterCommandLine.h"

namespace Zandrel::Updater
{

const char* const UsageLine = "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- "
                              "RELAUNCH_ARG [RELAUNCH_ARG ...]]";
const char* const ExampleLine = "Example: updater --product-sku myproduct --affinity staging -- "
                                "\"/Application/Zandrel/My Product.app\" myarg1 myarg2";

namespace
{
// Options waits for an option name. Sku, Server and Affinity each wait for that option's value,
// then return to Options. Relaunch is never left and takes every remaining token.
enum class ParseState
{
    Options,
    Sku,
    Server,
    Affinity,
    Relaunch,
};
} // namespace

UpdaterCommandLine ParseUpdaterCommandLine(const std::vector<std::string>& tokens)
{
    UpdaterCommandLine result;
    ParseState state = ParseState::Options;
    for (const std::string& token : tokens)
    {
        switch (state)
        {
        case ParseState::Options:
            if (token == "--product-sku")
                state = ParseState::Sku;
            else if (token == "--server")
                state = ParseState::Server;
            else if (token == "--affinity")
                state = ParseState::Affinity;
            else if (token == "--")
                state = ParseState::Relaunch;
            break;
        case ParseState::Sku:
            result.mSku = token;
            state = ParseState::Options;
            break;
        case ParseState::Server:
            result.mServerUrl = token;
            state = ParseState::Options;
            break;
        case ParseState::Affinity:
            result.mAffinity = token;
            state = ParseState::Options;
            break;
        case ParseState::Relaunch:
            result.mRelaunchArguments.push_back(QuoteRelaunchToken(token));
            break;
        }
    }
    // Ending in Sku, Server or Affinity means the last option had no value. For example,
    // "--product-sku" alone is rejected, while "--product-sku x --" with nothing after it is
    // accepted with no relaunch arguments.
    const bool complete = state == ParseState::Options || state == ParseState::Relaunch;
    result.mAccepted = complete && !result.mSku.empty();
    return result;
}

// For example, a b becomes "a b", "x" stays as it is, and "x becomes "x".
std::string QuoteRelaunchToken(const std::string& token)
{
    std::string quoted = token;
    if (quoted.empty() || quoted.front() != '"')
        quoted.insert(quoted.begin(), '"');
    // A lone '"' begins the text and also counts as its end.
    if (token.empty() || token.back() != '"')
        quoted.push_back('"');
    return quoted;
}

std::string RelaunchProgramPath(const std::string& firstElement)
{
    std::string path = firstElement;
    // Only one quote is taken from each end. A lone double quote leaves an empty path, because the
    // second test sees nothing left.
    if (!path.empty() && path.front() == '"')
        path.erase(path.begin());
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

} // namespace Zandrel::Updater
