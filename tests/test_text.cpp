/*
 * Table-driven tests of the byte-string helpers in common/text.h: case-insensitive replacement,
 * taking the last path element, reading and formatting three-digit versions, ASCII-only case
 * folding and comparison, trimming of controls and splitting on any line break. Each parameter
 * struct feeds a TEST_P that prints its inputs on failure, and one plain test ties FormatVersion
 * to VersionFromFileName over every three-digit number.
 */
#include <gtest/gtest.h>

#include "common/text.h"

using namespace corvessa;

namespace {

struct ReplaceCase {
    const char* oldText;
    const char* newText;
    const char* text;
    const char* expected;
};

class ReplaceTextTest : public ::testing::TestWithParam<ReplaceCase> { };

TEST_P(ReplaceTextTest, Replaces)
{
    const ReplaceCase& c = GetParam();
    QByteArray text = c.text;
    // ReplaceText works in place; e.g. "aaa" with "aa" to "b" matches at 0, resumes at 1 with only
    // "a" left, and gives "ba", while "abc" removed in every case variant empties "ABCabcAbC".
    ReplaceText(c.oldText, c.newText, text);
    EXPECT_EQ(text, QByteArray(c.expected)) << "old=" << c.oldText << " new=" << c.newText << " text=" << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceTextTest,
    ::testing::Values(
        // two backslashes removed from a UNC-style host
        ReplaceCase{"\\\\", "", "\\\\PC01", "PC01"},
        // the search resumes after the inserted text
        ReplaceCase{"a", "aa", "abc", "aabc"}, ReplaceCase{"a", "aa", "aXa", "aaXaa"},
        // a change of letter case only does nothing at all
        ReplaceCase{"ita", "ITA", "ita ita", "ita ita"}, ReplaceCase{"", "", "abc", "abc"},
        // an empty old text is never found
        ReplaceCase{"", "x", "abc", "abc"},
        // text before the resume position is not searched again
        ReplaceCase{"aa", "b", "aaa", "ba"},
        // A to Z compare without case, the placeholder of message 262
        ReplaceCase{"xxx", "\"PC1\"", "Trying XXX now, Xxx", "Trying \"PC1\" now, \"PC1\""},
        // bytes above 127 compare exactly
        ReplaceCase{"\xE0", "a", "\xC0\xE0",
            "\xC0"
            "a"},
        ReplaceCase{"abc", "", "ABCabcAbC", ""}, ReplaceCase{"z", "y", "abc", "abc"}));

struct TextCase {
    const char* input;
    const char* expected;
};

class UrlFileNameTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(UrlFileNameTest, TakesLastElement)
{
    EXPECT_EQ(UrlFileName(GetParam().input), QByteArray(GetParam().expected)) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlFileNameTest,
    ::testing::Values(TextCase{"http://host/files/setup401.exe", "setup401.exe"},
        TextCase{"C:\\Programmi\\Corvessa\\setup.exe", "setup.exe"}, TextCase{"/usr/local/bin/agent", "agent"},
        TextCase{"http://host/files/", ""}, TextCase{"a\\b/c", "c"}, TextCase{"a/b\\c", "c"},
        TextCase{"setup.exe", "setup.exe"}, TextCase{"", ""}));

class VersionFromFileNameTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(VersionFromFileNameTest, ReadsVersion)
{
    EXPECT_EQ(VersionFromFileName(GetParam().input), QByteArray(GetParam().expected)) << GetParam().input;
}

// The three characters before the first dot, or the first three when fewer precede it or there is
// no dot, become first + "." + the other two, which these cases show as "0" when they are "00":
// "401" gives "4.01", "400" gives "4.0".
INSTANTIATE_TEST_SUITE_P(Cases, VersionFromFileNameTest,
    ::testing::Values(TextCase{"setup401.exe", "4.01"}, TextCase{"setup400.exe", "4.0"},
        TextCase{"setup410.exe", "4.10"}, TextCase{"setup500.exe", "5.0"},
        // no dot: the first three characters
        TextCase{"abcdef", "a.bc"},
        // fewer than three before the dot: from the first character
        TextCase{"a1.exe", "a.1."}, TextCase{"ab", "a.b"}, TextCase{"a", "a."}, TextCase{"", "."},
        // only the first dot counts
        TextCase{"v402.tar.gz", "4.02"}, TextCase{"setup100.exe", "1.0"}));

struct VersionCase {
    int version;
    const char* expected;
};

class FormatVersionTest : public ::testing::TestWithParam<VersionCase> { };

TEST_P(FormatVersionTest, Formats)
{
    EXPECT_EQ(FormatVersion(GetParam().version), QByteArray(GetParam().expected)) << GetParam().version;
}

// Major is version / 100 and minor version % 100 in two digits, or "0" when zero: 1234 gives
// "12.34", 5 gives "0.05".
INSTANTIATE_TEST_SUITE_P(Cases, FormatVersionTest,
    ::testing::Values(VersionCase{401, "4.01"}, VersionCase{400, "4.0"}, VersionCase{410, "4.10"},
        VersionCase{1000, "10.0"}, VersionCase{100, "1.0"}, VersionCase{5, "0.05"}, VersionCase{0, "0.0"},
        VersionCase{1234, "12.34"}));

TEST(FormatVersionTest, AgreesWithFileNamesBelowTen)
{
    // File names carry only three digits, so the agreement is checked from 100 to 999 only.
    for (int version = 100; version < 1000; ++version) {
        const QByteArray name = QByteArray("setup") + QByteArray::number(version) + ".exe";
        ASSERT_EQ(FormatVersion(version), VersionFromFileName(name)) << version;
    }
}

TEST(AsciiCaseTest, FoldsOnlyAsciiLetters)
{
    // Only A to Z are folded; bytes above 127 pass unchanged and compare unequal, and a trailing
    // space makes two texts differ.
    EXPECT_EQ(UpperAscii("abz\xE0[]"), QByteArray("ABZ\xE0[]"));
    EXPECT_EQ(LowerAscii("ABZ\xC0"), QByteArray("abz\xC0"));
    EXPECT_TRUE(SameTextAscii("Misc", "MISC"));
    EXPECT_FALSE(SameTextAscii("\xE0", "\xC0"));
    EXPECT_FALSE(SameTextAscii("Misc", "Misc "));
}

TEST(TrimControlsTest, RemovesBlanksAndControlsOnly)
{
    // Every byte up to space is stripped from both ends, but a space inside the text stays, and
    // input made only of such bytes becomes empty.
    EXPECT_EQ(TrimControls(" \t\x01text\x1F \r\n"), QByteArray("text"));
    EXPECT_EQ(TrimControls("\xA0text\xA0"), QByteArray("\xA0text\xA0")); // non-breaking space is text
    EXPECT_EQ(TrimControls(" \x02 "), QByteArray());
    EXPECT_EQ(TrimControls("a b"), QByteArray("a b"));
}

} // namespace

TEST(SplitLinesTest, EveryKindOfBreak)
{
    // CR, LF and CRLF each end one line, and a final break adds no empty line, so "\r\r\n" is two
    // empty lines and empty input gives none.
    EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (QList<QByteArray>{"a", "b", "c", "d"}));
    EXPECT_EQ(SplitLines("a\r\n"), QList<QByteArray>{"a"});
    EXPECT_EQ(SplitLines("a\n\nb"), (QList<QByteArray>{"a", "", "b"}));
    EXPECT_EQ(SplitLines("\r\r\n"), (QList<QByteArray>{"", ""}));
    EXPECT_TRUE(SplitLines("").isEmpty());
}
