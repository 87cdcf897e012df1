/*
 * Tests the exception type's message format and the XML file helpers: reading whole files, loading
 * documents in the default or full parse mode, the text of parse errors, the nesting-depth scan
 * run before parsing, the file-size cap, FIFOs in a file's place, and finding the root node by
 * name. Each XmlFileTest case writes its inputs into the scratch folder mFolder that LogFixture
 * provides. Parameterised suites name each instance after the case's name field.
 */
#include "basictools/LogFixture.h"

#include "basictools/Exception.h"
#include "basictools/xml_tools.h"
#include "support/XmlTestSupport.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace Zandrel::Test
{
namespace
{

// One row of the message test: the text passed as the source file, and the what() it must produce.
struct ExceptionCase
{
    const char* name;
    std::string file;
    std::string message;
    // Prints only the name, so a failing instance reports its case name rather than the struct's
    // bytes.
    friend void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }
};

class ExceptionMessageTest : public ::testing::TestWithParam<ExceptionCase>
{
};

TEST_P(ExceptionMessageTest, EndsWithSourceAndLine)
{
    // The line is always 12, so each expected message is "Bad(" plus the path with any leading
    // source root or "../" removed and only the last extension dropped, then ":12)". For example,
    // "a/b.tar.gz" gives "Bad(a/b.tar:12)".
    EXPECT_STREQ(CException("Bad", GetParam().file.c_str(), 12).what(), GetParam().message.c_str());
}

// The last argument turns each case's name into the instance's suffix, so names must be unique and
// valid test identifiers.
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
    // The offset of 3 lands on the ZANDREL_THROW line (53 + 3 = 56), so adding or removing lines
    // between them breaks the expected message.
    const int line = __LINE__ + 3;
    try
    {
        ZANDREL_THROW(std::string("Oops"));
    }
    catch (const CException& e)
    {
        // The file shows here as its path under the source root, without ".cpp".
        EXPECT_EQ(std::string(e.what()), "Oops(tests/basictools/XmlToolsTest:" + std::to_string(line) + ")");
        // The copy must carry the same message as the original.
        const CException copy = e;
        EXPECT_STREQ(copy.what(), e.what());
        // The return skips the failure below, which is reached only when nothing was thrown.
        return;
    }
    ADD_FAILURE() << "nothing thrown";
}

class XmlFileTest : public LogFixture
{
};

TEST_F(XmlFileTest, ReadWholeFileKeepsEveryByte)
{
    // The length is given so the embedded NUL stays in the 6 bytes, together with CR LF and 0xff,
    // none of which may be altered.
    const std::string content("a\0b\r\n\xff", 6);
    EXPECT_EQ(::ReadWholeFile(mFolder.WriteFile("f.bin", content).string()), content);
    EXPECT_EQ(::ReadWholeFile(mFolder.WriteFile("empty", "").string()), "");
    // A missing path and a folder both read as an empty string rather than throwing.
    EXPECT_EQ(::ReadWholeFile(mFolder.Join("missing")), "");
    EXPECT_EQ(::ReadWholeFile(mFolder.GetPath().string()), "");
}

TEST_F(XmlFileTest, MissingOrEmptyFileIsFalseAndLeavesTheDocument)
{
    rapidxml::xml_document<> document;
    std::string buffer = "old";
    // On failure the buffer is emptied, not left holding its old text.
    EXPECT_FALSE(LoadXmlFile(mFolder.Join("missing.xml"), document, buffer, false));
    EXPECT_EQ(buffer, "");
    // An empty file also yields false, and the document is left without nodes.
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
    // In the default mode the entity is expanded, and the declaration and comment give no nodes,
    // so the first node is root.
    EXPECT_STREQ(plain.first_node()->value(), "t&");

    rapidxml::xml_document<> full;
    std::string fullBuffer;
    ASSERT_TRUE(LoadXmlFile(path, full, fullBuffer, true));
    ASSERT_NE(full.first_node(), nullptr);
    // The full mode keeps the declaration and the comment as nodes ahead of root.
    EXPECT_EQ(full.first_node()->type(), rapidxml::node_declaration);
    EXPECT_EQ(full.first_node()->next_sibling()->type(), rapidxml::node_comment);
}

TEST_F(XmlFileTest, MalformedFileThrowsWithFileMessageAndLocation)
{
    // The unquoted value b=1 makes the parser stop at "1>", which the message excerpt then shows.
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
        // The message ends with the throw's source location in xml_tools.
        EXPECT_NE(message.find("(basictools/xml_tools:"), std::string::npos) << message;
    }
    // Even after the throw, the buffer still holds the whole file as it was read.
    EXPECT_EQ(buffer.size(), ::ReadWholeFile(path).size());
}

// One row of the excerpt test: a buffer, the error offset in it, and the excerpt expected after
// "at location: ".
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
    // The pointer goes into the local copy at errorAt. Offsets at or past the buffer's size stand
    // for positions at or beyond its end.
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
        // The rfind cuts off the trailing "(basictools/xml_tools:N)", so only the excerpt is
        // compared.
        EXPECT_EQ(rest.substr(0, rest.rfind("(basictools/xml_tools:")), c.excerpt);
    }
}

// The rows fix the excerpt rules. It runs from the error position for at most 100 characters, up
// to and including the first '>', and stops before a newline or a NUL. It is empty at or past the
// end or without a position. For example, "<abcd>efgh" from offset 1 gives "abcd>".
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

// A text, the deepest element the scan allows in it, and where it finds the first element too deep.
struct DepthCase
{
    const char* name;
    std::string text;
    std::size_t maxDepth;
    bool full;
    // Where the scan stops: the first occurrence of this text (after `after`, when given); none
    // when it finds no element too deep.
    std::optional<std::string> at;
    std::string after = "";
    friend void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }
};

class DepthScanTest : public ::testing::TestWithParam<DepthCase>
{
};

TEST_P(DepthScanTest, FindsTheFirstElementTooDeepAsTheParserReadsTheText)
{
    const DepthCase& c = GetParam();
    // The result is a pointer into text at the '<' of the first element deeper than maxDepth, or
    // null.
    const char* found = FindTooDeepElement(c.text.c_str(), c.full, c.maxDepth);
    if (!c.at)
    {
        // The offset is printed only on failure, to show where the scan stopped.
        EXPECT_EQ(found, nullptr) << "at offset " << (found - c.text.c_str());
    }
    else
    {
        // Without after, the search starts at 0. Otherwise it starts just past the first
        // occurrence of after, which skips earlier text that holds the same characters.
        const std::size_t offset =
            c.text.find(*c.at, c.after.empty() ? 0 : c.text.find(c.after) + c.after.size());
        ASSERT_NE(offset, std::string::npos);
        EXPECT_EQ(found, c.text.c_str() + offset);
    }
    // Where the parser takes the text whole, the scan finds an element too deep exactly when the
    // parsed document has one.
    if (const std::optional<std::size_t> depth = ParsedDepth(c.text, c.full))
    {
        // This cross-check runs only for texts that ParsedDepth takes whole.
        EXPECT_EQ(found != nullptr, *depth > c.maxDepth) << "parsed depth " << *depth;
    }
}

// Besides comments, CDATA, processing instructions, attribute values and the DOCTYPE subset, the
// rows pin where the scan must stop as the parser would. In "AFaultBeforeTheDeepElement", the
// unquoted x=1 ends parsing before <c opens, so nothing is found. In "AFaultAfterTheDeepElement",
// <c opens before the bad </x>. Text or a closing tag at the document level, or a NUL, ends the
// scan too.
INSTANTIATE_TEST_SUITE_P(
    Cases, DepthScanTest,
    ::testing::Values(
        DepthCase{"WithinTheLimit", "<a><b><c/></b></a>", 3, false, std::nullopt},
        DepthCase{"OneLevelTooDeep", "<a><b><c/></b></a>", 2, false, std::string("<c")},
        DepthCase{"ASelfClosingElementIsALevel", "<a><b/></a>", 1, false, std::string("<b")},
        DepthCase{"ClosingTagsGiveTheLevelBack", "<a><b></b><b >x</b ><b/></a>", 2, false, std::nullopt},
        DepthCase{"AfterTheRootElement", "<a/><a><b/></a>", 1, false, std::string("<b")},
        DepthCase{"CommentsHideTags", "<a><!-- <b><c> --> <!----></a>", 1, false, std::nullopt},
        DepthCase{"CommentsHideTagsInFullMode", "<a><!-- <b><c> --></a>", 1, true, std::nullopt},
        DepthCase{"CDataHidesTags", "<a><![CDATA[<b><c>]]]></a>", 1, false, std::nullopt},
        DepthCase{"ProcessingInstructionsHideTags", "<?pi <b>?><a><?x <b><c> ?></a>", 1, false, std::nullopt},
        DepthCase{"ProcessingInstructionsHideTagsInFullMode", "<a><?x <b><c> ?></a>", 1, true, std::nullopt},
        DepthCase{"AttributeValuesHideBrackets", "<a x=\"<b>\" y='>' z = \"/>\"><c w='<d>' v=\"&lt;\"/></a>",
                  1, false, std::string("<c")},
        DepthCase{"AttributeValuesHideBracketsWithinTheLimit", "<a x=\"<b>\" y='>'><c w='</a>'/></a>", 2,
                  false, std::nullopt},
        DepthCase{"TextAndReferencesBetweenElements", "<a>1 &lt; 2 &#62; &#x3e;<b>x</b> tail</a>", 1, false,
                  std::string("<b")},
        DepthCase{"DoctypeSubsetHidesTags",
                  "<!DOCTYPE a [<!ELEMENT a (b)><!ATTLIST b x CDATA '<c>'>[<d>]]><a><b/></a>", 1, false,
                  std::string("<b"), "]]>"},
        DepthCase{"OtherBangNodeRunsToTheFirstBracket", "<a><!x <b> ><b/></a>", 1, false, std::string("<b/")},
        DepthCase{"ByteOrderMark", "\xEF\xBB\xBF<a><b/></a>", 1, false, std::string("<b")},
        // The default mode passes over the declaration to its first "?>", the full mode reads its
        // attributes.
        DepthCase{"DeclarationInTheDefaultMode", "<?xml version=\"?>\" ?><a><b/></a>", 1, false,
                  std::nullopt},
        DepthCase{"DeclarationInTheFullMode", "<?xml version=\"?>\" ?><a><b/></a>", 1, true,
                  std::string("<b")},
        // The parser has opened these before it meets the fault.
        DepthCase{"UnclosedElements", "<a><b><c>", 2, false, std::string("<c")},
        DepthCase{"AFaultAfterTheDeepElement", "<a><b><c/></b></x>junk", 2, true, std::string("<c")},
        DepthCase{"AFaultBeforeTheDeepElement", "<a><b x=1><c/></b></a>", 2, false, std::nullopt},
        DepthCase{"TheTextEndsAtAZero", std::string("<a>\0<b/></a>", 11), 1, false, std::nullopt},
        DepthCase{"TextAtTheDocumentLevelStopsTheParser", "x<a><b/></a>", 1, false, std::nullopt},
        DepthCase{"AClosingTagAtTheDocumentLevelStopsTheParser", "</a><a><b/></a>", 1, false, std::nullopt}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// Elements nested depth deep, one name each: "<a><a>...</a></a>".
std::string Nested(std::size_t depth)
{
    std::string text;
    // Each level adds 7 bytes, 3 for "<a>" and 4 for "</a>".
    text.reserve(depth * 7);
    for (std::size_t i = 0; i < depth; ++i)
        text += "<a>";
    for (std::size_t i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

TEST_F(XmlFileTest, AFileNestedTooDeepThrowsBeforeItIsParsed)
{
    // 300,000 levels: the parser, which recurses once per element, would overflow the stack.
    const std::string path = mFolder.WriteFile("deep.xml", "<root>" + Nested(300000) + "</root>").string();
    rapidxml::xml_document<> document;
    std::string buffer;
    // Both parse modes must hit the depth check before the parser runs.
    for (const bool full : {false, true})
    {
        try
        {
            LoadXmlFile(path, document, buffer, full);
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const CException& e)
        {
            const std::string start =
                "Failed to parse file: " + path + "\nwith message: \"nesting too deep\"\nat location: <a>(";
            EXPECT_EQ(std::string(e.what()).substr(0, start.size()), start) << e.what();
        }
    }

    // As deep as allowed: read.
    const std::string limit = mFolder.WriteFile("limit.xml", Nested(kMaxXmlDepth)).string();
    EXPECT_TRUE(LoadXmlFile(limit, document, buffer, true));
    // The document counts as kMaxXmlDepth levels deep, and one level more must throw.
    EXPECT_EQ(ElementDepth(&document), kMaxXmlDepth);
    EXPECT_THROW(LoadXmlFile(mFolder.WriteFile("over.xml", Nested(kMaxXmlDepth + 1)).string(), document,
                             buffer, false),
                 CException);
}

TEST_F(XmlFileTest, AFileOverTheSizeCapIsNotReadAndALineSaysWhy)
{
    // The recorder captures log output in the scratch folder, so the test can count the lines
    // written below.
    LogLineRecorder log(mFolder.GetPath(), {"description debug"});
    const std::string element = "<root/>";
    // The padding makes this file exactly kMaxXmlFileSize bytes and the next one byte over.
    const std::string atTheCap =
        mFolder.WriteFile("cap.xml", element + std::string(kMaxXmlFileSize - element.size(), ' ')).string();
    const std::string over =
        mFolder.WriteFile("over.xml", element + std::string(kMaxXmlFileSize + 1 - element.size(), ' '))
            .string();
    rapidxml::xml_document<> document;
    std::string buffer;

    EXPECT_TRUE(LoadXmlFile(atTheCap, document, buffer, false));
    // At the cap, the whole file, spaces included, ends up in the buffer.
    EXPECT_EQ(buffer.size(), kMaxXmlFileSize);

    EXPECT_FALSE(LoadXmlFile(over, document, buffer, false));
    // Over the cap the file is not read, the buffer is emptied, and exactly one Error line gives
    // both sizes.
    EXPECT_EQ(buffer, "");
    EXPECT_EQ(log.Count("description", LogLevel::Error,
                        "File too large to read as XML: " + over + " (" +
                            std::to_string(kMaxXmlFileSize + 1) + " bytes, at most " +
                            std::to_string(kMaxXmlFileSize) + ")"),
              1u)
        << log.GetText();
}

// Runs call on a thread of its own; when it has not returned within 10 s, it is held by the FIFO at
// path, which a writer that comes and goes then sets free.
template <typename Result>
Result CallBounded(const std::string& fifo, const std::function<Result()>& call)
{
    // std::launch::async runs call on its own thread. The returned future's destructor waits for
    // that thread, so the function must free a stuck call before returning.
    std::future<Result> result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        return result.get();
    ADD_FAILURE() << "the reader waited on the FIFO";
    // Each 100 ms it opens a write end and closes it again, which lets a reader blocked opening
    // the FIFO return and then read end of file.
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    {
        // With O_NONBLOCK, opening for writing fails at once while no reader has the FIFO open, so
        // the loop never blocks itself.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            close(writer);
    }
    return result.get();
}

TEST_F(XmlFileTest, AFifoInAFilesPlaceIsNotWaitedOn)
{
    const std::string fifo = mFolder.Join("fifo.xml");
    // mkfifo puts a named pipe where a file is expected, with permissions 0600.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Reading the FIFO gives an empty string, and loading it gives false.
    EXPECT_EQ(CallBounded<std::string>(fifo, [&] { return ::ReadWholeFile(fifo); }), "");
    EXPECT_FALSE(CallBounded<bool>(fifo,
                                   [&]
                                   {
                                       rapidxml::xml_document<> document;
                                       std::string buffer;
                                       return LoadXmlFile(fifo, document, buffer, false);
                                   }));
}

TEST_F(XmlFileTest, RootNodeMustBeNamedExactly)
{
    rapidxml::xml_document<> document;
    std::string buffer;
    rapidxml::xml_node<>* node = LoadXmlRootNode(
        mFolder.WriteFile("ok.xml", "<other/><rootnode k=\"v\"/>").string(), document, buffer, false);
    ASSERT_NE(node, nullptr);
    // The k="v" attribute shows that the node returned is the rootnode element, even though
    // <other/> comes first.
    EXPECT_STREQ(node->first_attribute("k")->value(), "v");

    rapidxml::xml_document<> second;
    std::string secondBuffer;
    EXPECT_EQ(
        LoadXmlRootNode(mFolder.WriteFile("no.xml", "<rootnode2/>").string(), second, secondBuffer, false),
        nullptr);
    rapidxml::xml_document<> third;
    // A missing file gives null too. secondBuffer is reused here, and the call overwrites it.
    EXPECT_EQ(LoadXmlRootNode(mFolder.Join("missing.xml"), third, secondBuffer, false), nullptr);
}

} // namespace
} // namespace Zandrel::Test
