/*
 * Table-driven tests for Split, ReplaceAll and ReadUtf8Character. Each case struct holds a name,
 * which is the test suffix and what PrintTo prints, along with the inputs and the expected result.
 * Split and ReadUtf8Character get state that already has content (an element already in the
 * vector, a byte before the start position), so the tests also show that they append and start
 * where told rather than overwrite or start at zero.
 */
#include "basictools/StringTools.h"

#include <gtest/gtest.h>

namespace
{

struct SplitCase
{
    const char* name;
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
    std::string delimiter;
    // True treats the whole delimiter as one separator; false lets each of its characters separate
    // on its own.
    bool whole;
    // Upper bound on the number of pieces appended; NoLimit, the largest size_t, means no bound.
    std::size_t maxCount;
    std::vector<std::string> expected;
};

const std::size_t NoLimit = std::numeric_limits<std::size_t>::max();

class SplitTest : public ::testing::TestWithParam<SplitCase>
{
};

TEST_P(SplitTest, AppendsThePieces)
{
    const SplitCase& c = GetParam();
    // The vector starts with "kept", so a Split that cleared it would fail the comparison.
    std::vector<std::string> out{"kept"};
    Split(c.text, out, c.delimiter, c.whole, c.maxCount);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected);
}

// Any-of mode drops empty pieces ("1..2" gives "1" and "2", "..." gives none), while whole mode
// keeps them: ", x, y, " gives "x", "y" and a trailing "", and empty text gives one "". An empty
// delimiter returns the text as one piece in either mode, and a limit stops after that many
// pieces, with zero giving none.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(SplitCase{"AnyOfTabAndBlank", "  a\t b  ", "\t ", false, NoLimit, {"a", "b"}},
                      SplitCase{"AnyOfDoubleDot", "1..2", ".", false, NoLimit, {"1", "2"}},
                      SplitCase{"AnyOfOnlySeparators", "...", ".", false, NoLimit, {}},
                      SplitCase{"AnyOfEmptyText", "", ".", false, NoLimit, {}},
                      SplitCase{"AnyOfEmptyDelimiter", "a.b", "", false, NoLimit, {"a.b"}},
                      SplitCase{"AnyOfLimit", "a.b.c", ".", false, 2, {"a", "b"}},
                      SplitCase{"AnyOfZeroLimit", "a.b.c", ".", false, 0, {}},
                      SplitCase{"WholeTrailingDelimiter", ", x, y, ", ", ", true, NoLimit, {"x", "y", ""}},
                      SplitCase{"WholeTwoInARow", "a, , b", ", ", true, NoLimit, {"a", "", "b"}},
                      SplitCase{"WholeShorterThanDelimiter", "a", ", ", true, NoLimit, {"a"}},
                      SplitCase{"WholeEmptyText", "", ", ", true, NoLimit, {""}},
                      SplitCase{"WholeLimit", "a, b, c", ", ", true, 2, {"a", "b"}},
                      SplitCase{"WholeZeroLimit", "a, b", ", ", true, 0, {}},
                      SplitCase{"WholeEmptyDelimiter", "abc", "", true, NoLimit, {"abc"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

struct ReplaceCase
{
    const char* name;
    friend void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
    std::string from;
    std::string to;
    std::string expected;
    bool changed;
};

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceCase>
{
};

TEST_P(ReplaceAllTest, ReplacesAndReportsChange)
{
    const ReplaceCase& c = GetParam();
    // Starting the flag at the opposite of the expected value proves that ReplaceAll writes it
    // instead of leaving it as it was.
    bool changed = !c.changed;
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to, changed), c.expected);
    EXPECT_EQ(changed, c.changed);
    // The overload without a flag must give the same text.
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.expected);
}

// The search resumes after the inserted text, so "/a/././b" becomes "/a/./b" in one call: the
// first "/./" turns into "/", and the remaining "./b" holds no further match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceAllTest,
    ::testing::Values(ReplaceCase{"DoublesQuotes", "\"a\"b\"", "\"", "\"\"", "\"\"a\"\"b\"\"", true},
                      ReplaceCase{"NoOccurrence", "abc", "\"", "\"\"", "abc", false},
                      ReplaceCase{"ResumesAfterInsert", "/a/././b", "/./", "/", "/a/./b", true},
                      ReplaceCase{"SeparateOccurrences", "/a/./b/./c", "/./", "/", "/a/b/c", true},
                      ReplaceCase{"EmptyFromChangesNothing", "abc", "", "x", "abc", false}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

struct Utf8Case
{
    const char* name;
    friend void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }
    std::string text;
    std::optional<char32_t> expected;
    // How many bytes the position must move past, for valid and invalid input alike.
    std::size_t taken;
};

class ReadUtf8CharacterTest : public ::testing::TestWithParam<Utf8Case>
{
};

TEST_P(ReadUtf8CharacterTest, DecodesOneCharacterAndMovesPastIt)
{
    const Utf8Case& c = GetParam();
    // A leading byte shows that decoding starts at the given position, not at the text's start.
    const std::string text = "x" + c.text;
    std::size_t position = 1;
    EXPECT_EQ(ReadUtf8Character(text, position), c.expected);
    EXPECT_EQ(position, 1 + c.taken);
}

// Valid sequences of one to four bytes decode to their code point and move past their full length.
// Invalid ones give nullopt: a stray continuation or bad lead byte moves one byte, as does a
// sequence cut by an ASCII byte; truncated text moves to its end; overlong forms, surrogates and
// values above U+10FFFF move past the whole sequence.
INSTANTIATE_TEST_SUITE_P(Cases, ReadUtf8CharacterTest,
                         ::testing::Values(Utf8Case{"Ascii", "ab", U'a', 1},
                                           Utf8Case{"TwoBytes", "\xC3\xA9z", U'\u00E9', 2},
                                           Utf8Case{"ThreeBytes", "\xE2\x80\x9C", U'\u201C', 3},
                                           Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
                                           Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
                                           Utf8Case{"LoneContinuationByte", "\x80z", std::nullopt, 1},
                                           Utf8Case{"InvalidLeadByte", "\xF8\x80", std::nullopt, 1},
                                           Utf8Case{"TruncatedAtTheEnd", "\xE2\x82", std::nullopt, 2},
                                           Utf8Case{"InterruptedByAscii", "\xE2z\x82", std::nullopt, 1},
                                           Utf8Case{"OverlongSlash", "\xC0\xAF", std::nullopt, 2},
                                           Utf8Case{"Surrogate", "\xED\xA0\x80", std::nullopt, 3},
                                           Utf8Case{"BeyondU10FFFF", "\xF4\x90\x80\x80", std::nullopt, 4}),
                         [](const ::testing::TestParamInfo<Utf8Case>& info)
                         { return std::string(info.param.name); });

} // namespace
