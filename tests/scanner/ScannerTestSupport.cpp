/*
 * Implements the scanner test helpers. WriteFile creates a file and its folders, MakeBundle uses
 * it to write a minimal bundle property list, and SetHome and UnsetHome change HOME for the whole
 * process, so later tests see the change too.
 */
#include "scanner/ScannerTestSupport.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace Zandrel::Test
{

void WriteFile(const boost::filesystem::path& path, const std::string& text)
{
    boost::filesystem::create_directories(path.parent_path());
    // Binary, truncating mode keeps the bytes exactly as given and replaces whatever an earlier
    // write left in the same file.
    boost::filesystem::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // A failed ASSERT only returns from this helper, so the calling test goes on unless it checks
    // for a fatal failure itself.
    ASSERT_TRUE(file.good()) << path;
}

void MakeBundle(const boost::filesystem::path& bundle, const std::string& version)
{
    WriteFile(bundle / "Contents" / "Info.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                  "<plist version=\"1.0\">\n<dict>\n"
                                                  "  <key>CFBundleName</key>\n  <string>Test</string>\n"
                                                  "  <key>CFBundleVersion</key>\n  <string>" +
                                                      version + "</string>\n</dict>\n</plist>\n");
}

void SetHome(const std::string& home)
{
    ::setenv("HOME", home.c_str(), 1);
}

void UnsetHome()
{
    ::unsetenv("HOME");
}

} // namespace Zandrel::Test
