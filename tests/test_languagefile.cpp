/*
 * Checks how language text is split into per-language message tables and the loaded language's
 * component entries. parse runs ParseLanguageText on a byte array, and text reads one message
 * back, giving "<absent>" past a table's end so that a padded empty slot can be told apart from a
 * missing one. The cases fix the order of the [components] and [sourcestrings] headers, the rule
 * for message lines, padding to the Italian table's length, line breaks, raw bytes and broken
 * input. They also cover ReadLanguageFile clearing old tables and reporting files it cannot read.
 */
#include <gtest/gtest.h>

#include "i18n/languagefile.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

struct Parsed {
    SourceTable source;
    ComponentList components;
};

Parsed parse(int language, const QByteArray& content)
{
    Parsed parsed;
    ParseLanguageText(language, content, parsed.source, parsed.components);
    return parsed;
}

QByteArray text(const Parsed& parsed, int language, int number)
{
    const auto& texts = parsed.source[language];
    return number < texts.size() ? texts[number] : QByteArray("<absent>");
}

struct CodeCase {
    const char* code;
    int index;
};

class LanguageIndexOfTest : public ::testing::TestWithParam<CodeCase> { };

TEST_P(LanguageIndexOfTest, MatchesCodesIgnoringCase)
{
    EXPECT_EQ(LanguageIndexOf(GetParam().code), GetParam().index) << GetParam().code;
}

// Only an exact three-letter code matches, in any case. An unknown, empty, shorter or longer code,
// or one with a leading blank, gives 0, the index of ita.
INSTANTIATE_TEST_SUITE_P(Cases, LanguageIndexOfTest,
    ::testing::Values(CodeCase{"ita", 0}, CodeCase{"eng", 1}, CodeCase{"fre", 2}, CodeCase{"spa", 3},
        CodeCase{"ger", 4}, CodeCase{"por", 5}, CodeCase{"ENG", 1}, CodeCase{"Spa", 3}, CodeCase{"xyz", 0},
        CodeCase{"", 0}, CodeCase{"en", 0}, CodeCase{"engl", 0}, CodeCase{" eng", 0}));

TEST(LanguageFileTest, HeadersAreTrimmedAndCaseInsensitive)
{
    const Parsed parsed = parse(1,
        "ignored 1.eng=before\r\n"
        "  [COMPONENTS] \t\r\n"
        "form.caption.eng=Title\r\n"
        "\t[SourceStrings]  \r\n"
        "12.eng=Twelve\r\n");
    EXPECT_EQ(text(parsed, 1, 12), QByteArray("Twelve"));
    // Message 12 makes the English table 13 long, so index 1 is an empty padded slot: the line
    // before [components] stored nothing.
    EXPECT_EQ(text(parsed, 1, 1), QByteArray()); // the line before [components] is ignored
    ASSERT_EQ(parsed.components.size(), 1);
    EXPECT_EQ(parsed.components[0], (ComponentStringEntry{"form.caption", "Title"}));
}

TEST(LanguageFileTest, WithoutComponentsHeaderNothingLoads)
{
    // With no [components] header, the [sourcestrings] header is never acted on, so every table
    // stays empty.
    const Parsed parsed = parse(0, "[sourcestrings]\n1.ita=Uno\n2.eng=Two\n");
    for (const auto& texts : parsed.source)
        EXPECT_TRUE(texts.isEmpty());
    EXPECT_TRUE(parsed.components.isEmpty());
}

TEST(LanguageFileTest, WithoutSourceStringsHeaderComponentsRunToTheEnd)
{
    const Parsed parsed = parse(0, "[components]\na.caption.ita=A\n1.ita=Uno\nb.hint.ita=B\n");
    ASSERT_EQ(parsed.components.size(), 3);
    // A message line there is just another line holding the marker.
    EXPECT_EQ(parsed.components[1], (ComponentStringEntry{"1", "Uno"}));
    EXPECT_EQ(parsed.components[2], (ComponentStringEntry{"b.hint", "B"}));
    // Italian stays empty because message lines are never read without the second header.
    EXPECT_TRUE(parsed.source[0].isEmpty());
}

TEST(LanguageFileTest, MessageLinesFollowTheDotRule)
{
    const Parsed parsed = parse(0,
        "[components]\n[sourcestrings]\n"
        "12.ENG=   Twelve  \t\n" // code in upper case, text trimmed
        "12.xyz=Dodici\n" // unknown code counts as Italian
        "9999.ita=Last four-digit\n"
        "10000.ita=five digits: dot at position 6\n"
        "This is a comment. It has a dot far away\n"
        "3.eng:Separator is skipped whatever it is\n"
        "7.eng\n" // nothing after the code: an empty text
        "\n");
    EXPECT_EQ(text(parsed, 1, 12), QByteArray("Twelve"));
    EXPECT_EQ(text(parsed, 0, 12), QByteArray("Dodici"));
    EXPECT_EQ(text(parsed, 0, 9999), QByteArray("Last four-digit"));
    // A size of 10000 means 9999 is the last number stored; had the five-digit line been taken,
    // the table would be 10001 long.
    EXPECT_EQ(parsed.source[0].size(), 10000);
    // The character after the code is skipped whatever it is, here a colon in place of the equals
    // sign.
    EXPECT_EQ(text(parsed, 1, 3), QByteArray("Separator is skipped whatever it is"));
    EXPECT_EQ(text(parsed, 1, 7), QByteArray());
}

TEST(LanguageFileTest, MalformedNumbersAreSkipped)
{
    const Parsed parsed = parse(1,
        "[components]\n[sourcestrings]\n"
        ".eng=empty number\n"
        "-5.eng=negative\n"
        "+5.eng=signed\n"
        "1a.eng=not decimal\n"
        "$1F.eng=hex\n"
        " 5.eng=blanks around the number are fine\n");
    // Only " 5.eng" was taken, which makes the table 6 long; the five malformed lines before it
    // left indexes 0 to 4 empty.
    ASSERT_EQ(parsed.source[1].size(), 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(text(parsed, 1, i), QByteArray()) << i;
    EXPECT_EQ(text(parsed, 1, 5), QByteArray("blanks around the number are fine"));
    // Italian has no entries here, so no other table is padded to match it.
    EXPECT_TRUE(parsed.source[0].isEmpty());
}

TEST(LanguageFileTest, LaterLinesWin)
{
    // Each language keeps its own last text for a number: Italian 5 is overwritten, and English 5
    // is untouched.
    const Parsed parsed = parse(0, "[components]\n[sourcestrings]\n5.ita=first\n5.eng=one\n5.ita=second\n");
    EXPECT_EQ(text(parsed, 0, 5), QByteArray("second"));
    EXPECT_EQ(text(parsed, 1, 5), QByteArray("one"));
}

TEST(LanguageFileTest, ShorterLanguagesArePaddedToItalianLength)
{
    QByteArray content = "[components]\n[sourcestrings]\n300.ita=Trecento\n50.eng=Fifty\n400.fre=Quatre cents\n";
    const Parsed parsed = parse(1, content);
    // Italian 300 sets the length to 301. English, with only 50, and every language with no lines
    // are padded to that length, while French at 400 stays at 401.
    EXPECT_EQ(parsed.source[0].size(), 301);
    EXPECT_EQ(parsed.source[1].size(), 301);
    EXPECT_EQ(parsed.source[2].size(), 401); // longer than Italian: kept
    for (int l = 3; l < LanguageCount; ++l)
        EXPECT_EQ(parsed.source[l].size(), 301) << l;
}

TEST(LanguageFileTest, ComponentEntriesOfTheLoadedLanguageOnlyInFileOrder)
{
    const QByteArray content = "[components]\n"
                               " TfrmX.btAnnulla.Caption.ITA= Annulla \n"
                               "tfrmx.spaced.caption.ita =no marker: blank before the equals sign\n"
                               "tfrmx.btannulla.caption.eng=Cancel\n"
                               "tfrmx.caption.ita=Finestra\n"
                               "tfrmx.lbl.hint.ita=a.ita=b\n" // the first marker splits the line
                               "no marker here\n"
                               "[sourcestrings]\n"
                               "tfrmx.late.caption.ita=not a component any more\n";
    // Italian gets three entries. Keys are trimmed and lower-cased and values are trimmed. The
    // blank before the equals sign hides the marker, the first .ita= splits a line, and lines with
    // no marker or after [sourcestrings] are not components.
    const Parsed italian = parse(0, content);
    ASSERT_EQ(italian.components.size(), 3);
    EXPECT_EQ(italian.components[0], (ComponentStringEntry{"tfrmx.btannulla.caption", "Annulla"}));
    EXPECT_EQ(italian.components[1], (ComponentStringEntry{"tfrmx.caption", "Finestra"}));
    EXPECT_EQ(italian.components[2], (ComponentStringEntry{"tfrmx.lbl.hint", "a.ita=b"}));

    // For English only the single .eng line is kept, so other languages' entries never mix in.
    const Parsed english = parse(1, content);
    ASSERT_EQ(english.components.size(), 1);
    EXPECT_EQ(english.components[0], (ComponentStringEntry{"tfrmx.btannulla.caption", "Cancel"}));
}

TEST(LanguageFileTest, LineBreaksOfEveryKind)
{
    // CR, LF and CRLF each end a line, the CR pair makes an empty line, and the last line needs no
    // break.
    const Parsed parsed = parse(1, "[components]\r[sourcestrings]\r1.eng=cr\n2.eng=lf\r\n3.eng=crlf\r\r4.eng=last");
    EXPECT_EQ(text(parsed, 1, 1), QByteArray("cr"));
    EXPECT_EQ(text(parsed, 1, 2), QByteArray("lf"));
    EXPECT_EQ(text(parsed, 1, 3), QByteArray("crlf"));
    EXPECT_EQ(text(parsed, 1, 4), QByteArray("last"));
}

TEST(LanguageFileTest, BytesStayWindows1252)
{
    // Bytes above 0x7F come back unchanged, with no conversion.
    const Parsed parsed = parse(0, "[components]\n[sourcestrings]\n1.ita=Citt\xE0 \x80\n");
    EXPECT_EQ(text(parsed, 0, 1), QByteArray("Citt\xE0 \x80"));
}

TEST(LanguageFileTest, ReadingEmptiesTablesAndReportsUnreadableFiles)
{
    test::TempHome home;
    SourceTable source;
    ComponentList components;
    source[3] = {"stale"};
    components.append(ComponentStringEntry{"stale", "stale"});
    // Stale entries are cleared even when the file cannot be read, so a failed read leaves empty
    // tables.
    EXPECT_FALSE(ReadLanguageFile(0, home.root() + QStringLiteral("/missing.txt"), source, components));
    EXPECT_TRUE(source[3].isEmpty());
    EXPECT_TRUE(components.isEmpty());
    EXPECT_FALSE(ReadLanguageFile(0, home.root(), source, components)); // a folder

    const QString file = home.root() + QStringLiteral("/language.txt");
    test::writeFile(file, "[components]\n[sourcestrings]\n1.ita=Uno\n");
    EXPECT_TRUE(ReadLanguageFile(0, file, source, components));
    EXPECT_EQ(source[0].value(1), QByteArray("Uno"));
}

// Broken files give empty or partial tables, never a crash.
TEST(LanguageFileTest, BadInputGivesATable)
{
    QByteArray binary;
    // Fixed pseudo-random bytes; the only check on them is that parsing throws nothing.
    for (int i = 0; i < 4096; ++i)
        binary += char((i * 7919) & 0xFF);
    const QByteArray overlong
        = QByteArray("[components]\n[sourcestrings]\n1.eng=") + QByteArray(1 << 20, 'x') + "\n2.eng=ok\n";
    const QByteArray truncated = "[components]\nform.caption.ita=Tit\n[sourcestr";
    const char nulText[] = "[components]\n[sourcestrings]\n1.eng=a\0b\n";
    // sizeof counts the closing NUL, so subtracting one drops the terminator but keeps the NUL
    // inside the text.
    const QByteArray nul(nulText, sizeof nulText - 1);

    EXPECT_NO_THROW(parse(0, binary));
    const Parsed longLine = parse(1, overlong);
    // The 1 MiB line is kept whole, and the line after it is still read.
    EXPECT_EQ(text(longLine, 1, 1).size(), 1 << 20);
    EXPECT_EQ(text(longLine, 1, 2), QByteArray("ok"));
    const Parsed cut = parse(0, truncated);
    // The cut header is not recognised, so the component before it stays and no message is loaded.
    EXPECT_EQ(cut.components.size(), 1);
    EXPECT_TRUE(cut.source[0].isEmpty());
    EXPECT_EQ(text(parse(1, nul), 1, 1), QByteArray("a\0b", 3));
    EXPECT_TRUE(parse(0, QByteArray()).source[0].isEmpty());
}

} // namespace
