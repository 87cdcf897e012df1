#include "basictools/LogFixture.h"

#include "basictools/Exception.h"
#include "basictools/xml_tools.h"

namespace Zandrel::Test
{
namespace
{

struct ExceptionCase
{
    const char* name;
    std::string file;
    std::string message;
    friend void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }
};

class ExceptionMessageTest : public ::testing::TestWithParam<ExceptionCase>
{
};

TEST_P(ExceptionMessageTest, EndsWithSourceAndLine)
{
    EXPECT_STREQ(CException("Bad", GetParam().file.c_str(), 12).what(), GetParam().message.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionMessageTest,
    ::testing::Values(ExceptionCase{"AsGiven", "a/b", "Bad(a/b:12)"},
                      ExceptionCase{"AbsoluteUnderTheRoot",
                                    std::string(ZANDREL_SOURCE_ROOT) + "basictools/xml_tools.cpp",
                                    "Bad(basictools/xml_tools:12)"},
                      ExceptionCase{"RelativeFromTheBuildFolder", "../updatemanager/src/scanner/Scanner.cpp",
                                    "Bad(updatemanager/src/scanner/Scanner:12)"},
                      ExceptionCase{"DotInAFolderIsKept", "a.d/b", "Bad(a.d/b:12)"},
                      ExceptionCase{"HiddenFileKeepsItsName", "a/.hidden", "Bad(a/.hidden:12)"},
                      ExceptionCase{"LastExtensionOnly", "a/b.tar.gz", "Bad(a/b.tar:12)"}),
    [](const ::testing::TestParamInfo<ExceptionCase>& info) { return std::string(info.param.name); });

TEST(ExceptionTest, ThrowMacroNamesThisFileAndLine)
{
    const int line = __LINE__ + 3;
    try
    {
        ZANDREL_THROW(std::string("Oops"));
    }
    catch (const CException& e)
    {
        EXPECT_EQ(std::string(e.what()), "Oops(tests/basictools/XmlToolsTest:" + std::to_string(line) + ")");
        const CException copy = e;
        EXPECT_STREQ(copy.what(), e.what());
        return;
    }
    ADD_FAILURE() << "nothing thrown";
}

class XmlFileTest : public LogFixture
{
};

TEST_F(XmlFileTest, ReadWholeFileKeepsEveryByte)
{
    const std::string content("a\0b\r\n\xff", 6);
    EXPECT_EQ(::ReadWholeFile(mFolder.WriteFile("f.bin", content).string()), content);
    EXPECT_EQ(::ReadWholeFile(mFolder.WriteFile("empty", "").string()), "");
    EXPECT_EQ(::ReadWholeFile(mFolder.Join("missing")), "");
    EXPECT_EQ(::ReadWholeFile(mFolder.GetPath().string()), "");
}

TEST_F(XmlFileTest, MissingOrEmptyFileIsFalseAndLeavesTheDocument)
{
    rapidxml::xml_document<> document;
    std::string buffer = "old";
    EXPECT_FALSE(LoadXmlFile(mFolder.Join("missing.xml"), document, buffer, false));
    EXPECT_EQ(buffer, "");
    EXPECT_FALSE(LoadXmlFile(mFolder.WriteFile("empty.xml", "").string(), document, buffer, true));
    EXPECT_EQ(document.first_node(), nullptr);
}

TEST_F(XmlFileTest, ParsesInDefaultOrFullMode)
{
    const std::string path =
        mFolder.WriteFile("doc.xml", "<?xml version=\"1.0\"?><!-- c --><root a=\"1\">t&amp;</root>").string();
    rapidxml::xml_document<> plain;
    std::string plainBuffer;
    ASSERT_TRUE(LoadXmlFile(path, plain, plainBuffer, false));
    ASSERT_NE(plain.first_node(), nullptr);
    EXPECT_STREQ(plain.first_node()->name(), "root");
    EXPECT_STREQ(plain.first_node()->value(), "t&");

    rapidxml::xml_document<> full;
    std::string fullBuffer;
    ASSERT_TRUE(LoadXmlFile(path, full, fullBuffer, true));
    ASSERT_NE(full.first_node(), nullptr);
    EXPECT_EQ(full.first_node()->type(), rapidxml::node_declaration);
    EXPECT_EQ(full.first_node()->next_sibling()->type(), rapidxml::node_comment);
}

TEST_F(XmlFileTest, MalformedFileThrowsWithFileMessageAndLocation)
{
    const std::string path = mFolder.WriteFile("bad.xml", "<root>\n<a b=1>rest</a>\n</root>").string();
    rapidxml::xml_document<> document;
    std::string buffer;
    try
    {
        LoadXmlFile(path, document, buffer, false);
        ADD_FAILURE() << "nothing thrown";
    }
    catch (const CException& e)
    {
        const std::string message = e.what();
        const std::string start =
            "Failed to parse file: " + path + "\nwith message: \"expected ' or \"\"\nat location: 1>";
        EXPECT_EQ(message.substr(0, start.size()), start) << message;
        EXPECT_NE(message.find("(basictools/xml_tools:"), std::string::npos) << message;
    }
    EXPECT_EQ(buffer.size(), ::ReadWholeFile(path).size());
}

struct ExcerptCase
{
    const char* name;
    std::string buffer;
    std::size_t errorAt; // npos: no position
    std::string excerpt;
    friend void PrintTo(const ExcerptCase& c, std::ostream* os) { *os << c.name; }
};

class ParseErrorExcerptTest : public ::testing::TestWithParam<ExcerptCase>
{
};

TEST_P(ParseErrorExcerptTest, StopsWhereTheSpecifiedCharactersAre)
{
    const ExcerptCase& c = GetParam();
    std::string buffer = c.buffer;
    char* where = c.errorAt == std::string::npos ? nullptr : &buffer[0] + c.errorAt;
    try
    {
        ThrowXmlParseError(rapidxml::parse_error("boom", where), buffer, "p.xml");
    }
    catch (const CException& e)
    {
        const std::string message = e.what();
        const std::string head = "Failed to parse file: p.xml\nwith message: \"boom\"\nat location: ";
        ASSERT_EQ(message.substr(0, head.size()), head);
        const std::string rest = message.substr(head.size());
        EXPECT_EQ(rest.substr(0, rest.rfind("(basictools/xml_tools:")), c.excerpt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrorExcerptTest,
    ::testing::Values(
        ExcerptCase{"AtMost100Characters", "<" + std::string(150, 'x'), 1, std::string(100, 'x')},
        ExcerptCase{"StopsBeforeANewline", "<" + std::string(10, 'y') + "\nmore", 1, std::string(10, 'y')},
        ExcerptCase{"TakesTheClosingBracket", "<abcd>efgh", 1, "abcd>"},
        ExcerptCase{"StopsBeforeAZero", std::string("<ab\0cd", 6), 1, "ab"},
        ExcerptCase{"EmptyAtTheEnd", "<abc", 4, ""}, ExcerptCase{"EmptyBeyondTheEnd", "<abc", 9, ""},
        ExcerptCase{"EmptyWithoutAPosition", "<abc", std::string::npos, ""},
        ExcerptCase{"RunsToTheEndOfTheBuffer", "<abc", 1, "abc"}),
    [](const ::testing::TestParamInfo<ExcerptCase>& info) { return std::string(info.param.name); });

TEST_F(XmlFileTest, RootNodeMustBeNamedExactly)
{
    rapidxml::xml_document<> document;
    std::string buffer;
    rapidxml::xml_node<>* node = LoadXmlRootNode(
        mFolder.WriteFile("ok.xml", "<other/><rootnode k=\"v\"/>").string(), document, buffer, false);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->first_attribute("k")->value(), "v");

    rapidxml::xml_document<> second;
    std::string secondBuffer;
    EXPECT_EQ(
        LoadXmlRootNode(mFolder.WriteFile("no.xml", "<rootnode2/>").string(), second, secondBuffer, false),
        nullptr);
    rapidxml::xml_document<> third;
    EXPECT_EQ(LoadXmlRootNode(mFolder.Join("missing.xml"), third, secondBuffer, false), nullptr);
}

} // namespace
} // namespace Zandrel::Test
