#pragma once

#include <string>
#include <vector>

namespace Zandrel::Updater
{

// What the updater's command line asks for. Tokens are the process arguments after the program
// name, taken as the bytes the process received (not re-decoded), so a path with bytes that are
// not UTF-8 reaches the relaunch unchanged.
struct UpdaterCommandLine
{
    // False for an option without its value or an empty SKU: the caller prints the usage lines.
    bool mAccepted = false;
    std::string mSku;
    std::string mServerUrl;
    std::string mAffinity;
    // The tokens after "--", each wrapped in double quotes (see QuoteRelaunchToken).
    std::vector<std::string> mRelaunchArguments;
};

// Reads the tokens in order: "--product-sku", "--server" and "--affinity" take the next token as
// their value whatever it is (the last one wins), other tokens before "--" are ignored, and every
// token after "--" belongs to the relaunch command. Option names match only byte for byte.
UpdaterCommandLine ParseUpdaterCommandLine(const std::vector<std::string>& tokens);

// A double quote in front unless the token begins with one, and one behind unless it ends with
// one; the empty token becomes two double quotes. Products rely on receiving their arguments so.
std::string QuoteRelaunchToken(const std::string& token);

// The program to execute for the relaunch command's first element: one leading double quote
// removed, then one trailing double quote when something is left.
std::string RelaunchProgramPath(const std::string& firstElement);

// The two usage lines, without their line ends.
extern const char* const UsageLine;
extern const char* const ExampleLine;

} // namespace Zandrel::Updater
