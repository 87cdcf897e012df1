#include "updatemanager/src/ReleaseNotes.h"

#include "basictools/StringTools.h"
#include "support/LogLineRecorder.h"
#include "support/ScratchFolder.h"
#include "updatemanager/DescriptionTestSupport.h"
#include "updatemanager/src/ResourceServerInfo.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <fstream>
#include <string>

namespace Zandrel::UpdateManager
{
namespace
{

using Zandrel::Test::DescribedProduct;
using Zandrel::Test::LogLineRecorder;
using Zandrel::Test::MakeProduct;
using Zandrel::Test::Minimal;
using Zandrel::Test::ParseJson;
using Zandrel::Test::ReadWholeFile;
using Zandrel::Test::ScratchFolder;
namespace pt = boost::property_tree;

class ReleaseNotesTest : public ::testing::Test
{
protected:
    // Resources folder "<tmp>/with blank/res", so the notes go to "<tmp>/with blank/restemp".
    std::string ResourcesFolder() const { return (mFolder.GetPath() / "with blank" / "res").string(); }
    // The notes folder is a sibling of the resources folder, not a child: "res" becomes "restemp"
    // under the same parent.
    boost::filesystem::path NotesFolder() const { return mFolder.GetPath() / "with blank" / "restemp"; }
    boost::filesystem::path NotesFile() const { return NotesFolder() / "soft_SKU1.html"; }

    // Starts from the Minimal description, so the notes are the only thing that varies, and
    // returns AddResourceServerInfo's result unchanged.
    bool Add(const std::string& notes, const std::string& resourcesFolder)
    {
        pt::ptree description = ParseJson(Minimal());
        description.put("release_notes_html", notes);
        return AddResourceServerInfo(mProduct.mRecord, mProduct.mDescription, description, resourcesFolder);
    }
    bool Add(const std::string& notes) { return Add(notes, ResourcesFolder()); }

    ScratchFolder mFolder;
    // mLog is built from mFolder's path, so mFolder must stay declared above it; members are
    // initialized in declaration order.
    LogLineRecorder mLog{mFolder.GetPath(), {"description debug"}};
    DescribedProduct mProduct = MakeProduct("");
};

TEST_F(ReleaseNotesTest, StyleBlockHasItsFixedLength)
{
    // Every expected file content starts with this block, so its length is pinned at 196 bytes
    // here.
    EXPECT_EQ(std::strlen(kReleaseNotesStyle), 196u);
}

TEST_F(ReleaseNotesTest, WritesStraightenedNotesAndEncodedUrl)
{
    // Only the parent is created here; the call itself makes the "restemp" folder inside it.
    boost::filesystem::create_directories(mFolder.GetPath() / "with blank");

    // Curly double and single quotes, an accented letter and a character outside the basic plane.
    ASSERT_TRUE(Add("<p>\u201Ca\u201D \u2018b\u2019 \u00e9 \U0001F600</p>"));

    // Curly double and single quotes become straight ones, while the accented letter and the emoji
    // pass through unchanged. Two newlines separate the style block from the notes.
    EXPECT_EQ(ReadWholeFile(NotesFile()),
              std::string(kReleaseNotesStyle) + "\n\n<p>\"a\" 'b' \u00e9 \U0001F600</p>");
    EXPECT_EQ(mProduct.mDescription.mReleaseNotesUrl,
              "file://" + ReplaceAll(NotesFile().string(), " ", "%20"));
    // A successful write logs nothing under AddResourceServerInfo.
    EXPECT_EQ(mLog.Find("AddResourceServerInfo").size(), 0u) << mLog.GetText();
}

TEST_F(ReleaseNotesTest, ReplacesEarlierFileAndEncodesIllegalCharacters)
{
    const std::string resources = (mFolder.GetPath() / "a%b(c)'!" / "r").string();
    const boost::filesystem::path folder = mFolder.GetPath() / "a%b(c)'!" / "rtemp";
    boost::filesystem::create_directories(folder);
    // The older content is longer than the new, so a file that was only partly overwritten would
    // still show its tail.
    std::ofstream((folder / "soft_SKU1.html").string()) << "a much longer earlier content than the new one";

    ASSERT_TRUE(Add("new", resources));

    EXPECT_EQ(ReadWholeFile(folder / "soft_SKU1.html"), std::string(kReleaseNotesStyle) + "\n\nnew");
    // Only the folder name is encoded, giving % as %25, ( as %28, ) as %29, ' as %27 and ! as %21.
    // The scratch path is inserted as it stands.
    EXPECT_EQ(mProduct.mDescription.mReleaseNotesUrl,
              "file://" + mFolder.GetPath().string() + "/a%25b%28c%29%27%21/rtemp/soft_SKU1.html");
}

TEST_F(ReleaseNotesTest, RelativeFolderIsMadeAbsolute)
{
    // The working directory is restored before ASSERT_TRUE; an early return from a failed
    // assertion would otherwise leave it changed for later tests.
    const boost::filesystem::path before = boost::filesystem::current_path();
    boost::filesystem::current_path(mFolder.GetPath());
    const bool accepted = Add("n", "sub/r");
    boost::filesystem::current_path(before);
    ASSERT_TRUE(accepted);
    // No parent "sub": nothing is written.
    EXPECT_EQ(mProduct.mDescription.mReleaseNotesUrl, "");

    boost::filesystem::create_directory(mFolder.GetPath() / "sub");
    boost::filesystem::current_path(mFolder.GetPath());
    const bool again = Add("n", "sub/r");
    boost::filesystem::current_path(before);
    ASSERT_TRUE(again);
    EXPECT_EQ(mProduct.mDescription.mReleaseNotesUrl,
              "file://" + (mFolder.GetPath() / "sub/rtemp/soft_SKU1.html").string());
}

TEST_F(ReleaseNotesTest, MissingParentWritesNothingSilently)
{
    // "with blank" is never created, so the parent is missing: the call returns true, writes no
    // folder, sets no URL and logs nothing.
    ASSERT_TRUE(Add("notes"));

    EXPECT_FALSE(boost::filesystem::exists(NotesFolder()));
    EXPECT_EQ(mProduct.mDescription.mReleaseNotesUrl, "");
    EXPECT_EQ(mLog.Find("AddResourceServerInfo").size(), 0u) << mLog.GetText();
}

TEST_F(ReleaseNotesTest, InvalidUtf8IsLoggedAndSkipped)
{
    boost::filesystem::create_directories(mFolder.GetPath() / "with blank");
    // Malformed UTF-8 inputs: a lone 0xff byte, a cut-off two-byte sequence, an overlong encoding,
    // a surrogate, a code point above U+10FFFF and a stray continuation byte.
    for (const std::string notes : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80x"})
    {
        // The URL is preset to "stale" so the test can show the call clears it rather than leaving
        // the old value.
        mProduct.mDescription.mReleaseNotesUrl = "stale";
        EXPECT_TRUE(Add(notes));
        EXPECT_EQ(mProduct.mDescription.mReleaseNotesUrl, "");
        // The rest of the description is still read; 2.1 is the version that Minimal supplies.
        EXPECT_EQ(mProduct.mDescription.mLatestVersion, "2.1");
        EXPECT_FALSE(boost::filesystem::exists(NotesFile()));
    }
    EXPECT_EQ(mLog.Find("AddResourceServerInfo").size(), 6u) << mLog.GetText();
    // Each bad input logs one line, and none is reported as a parse error.
    EXPECT_EQ(mLog.Find("Parse error").size(), 0u);
}

TEST_F(ReleaseNotesTest, FileSystemErrorIsLoggedAndCallGoesOn)
{
    // The resources folder lies below a regular file: its parent exists, the folder cannot be made.
    const boost::filesystem::path file = mFolder.GetPath() / "file";
    // The resources folder's parent is a regular file, so "restemp" cannot be created below it.
    std::ofstream(file.string()) << "x";

    ASSERT_TRUE(Add("notes", (file / "res").string()));

    EXPECT_EQ(mProduct.mDescription.mReleaseNotesUrl, "");
    EXPECT_EQ(mProduct.mDescription.mLatestVersion, "2.1");
    EXPECT_EQ(mLog.Find("AddResourceServerInfo").size(), 1u) << mLog.GetText();
    // The failing destination folder is logged on its own line.
    EXPECT_EQ(mLog.Find("\n[LOG] ## dest_dir = \"" + (file / "restemp").string() + "\"").size(), 1u)
        << mLog.GetText();
}

TEST_F(ReleaseNotesTest, UnopenableFileGivesNoUrlAndNoMessage)
{
    boost::filesystem::create_directories(mFolder.GetPath() / "with blank");
    // A file occupies the folder's path, so the notes file cannot be opened. Unlike the failure to
    // create a folder, this case logs nothing.
    std::ofstream(NotesFolder().string()) << "a file where the folder should be";

    ASSERT_TRUE(Add("notes"));

    EXPECT_EQ(mProduct.mDescription.mReleaseNotesUrl, "");
    EXPECT_EQ(mLog.Find("AddResourceServerInfo").size(), 0u) << mLog.GetText();
}

} // namespace
} // namespace Zandrel::UpdateManager
