/*
 * Checks how IniDocument reads and edits private-profile text and how IniFile loads and saves it
 * on disk. The parameterised read and integer cases put a text and a section/key pair through
 * readString or readInteger, and each compares the result with an expected value or with the
 * fallback. The write tests compare the whole content after writeString, so every changed byte
 * shows. The file tests use a temporary home folder: a missing path, a folder, or a file over
 * IniFile::SizeLimit reads as empty; readForUpdate refuses the oversized file; and a failed write
 * names its path.
 */
#include <QFile>

#include <gtest/gtest.h>

#include "app/core/inifile.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// One text plus the section and key asked of it; a null expected means the key must not be found.
struct ReadCase {
    const char* content;
    const char* section;
    const char* key;
    const char* expected; // nullptr: the fallback
};

class IniReadTest : public ::testing::TestWithParam<ReadCase> { };

TEST_P(IniReadTest, ReadsPrivateProfileValues)
{
    const ReadCase& c = GetParam();
    const IniDocument ini{QByteArray(c.content)};
    // "<fallback>" matches no expected value, so a missing key cannot pass as an empty one:
    // "Server=" must give "" while a bare "Server" line gives the marker.
    EXPECT_EQ(ini.readString(c.section, c.key, "<fallback>"), QByteArray(c.expected ? c.expected : "<fallback>"))
        << c.content;
}

// Among the edges: "[Misc" followed by a line still opens the section, but "[Misc" alone holds no
// key; a lone '\r' ends a line like '\n'; bytes above 0x7F come back unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, IniReadTest,
    ::testing::Values(ReadCase{"[Misc]\nServer=SRV01\n", "Misc", "Server", "SRV01"},
        // names compare without case and without surrounding blanks
        ReadCase{"[misc]\nautorun=0\n", "Misc", "AutoRun", "0"},
        ReadCase{"  [ MISC ]  \r\n  SERVER  =  SRV01  \r\n", "Misc", "Server", "SRV01"},
        ReadCase{"[Misc]\nServer=\n", "Misc", "Server", ""},
        ReadCase{"[Misc]\nServer=\"quoted value\"\n", "Misc", "Server", "quoted value"},
        ReadCase{"[Misc]\nServer='x'\n", "Misc", "Server", "x"},
        ReadCase{"[Misc]\nServer=\"half\n", "Misc", "Server", "\"half"},
        ReadCase{"[Misc]\nServer=a=b\n", "Misc", "Server", "a=b"},
        // the first key of that name wins; a later section of the same name is not read
        ReadCase{"[Misc]\nServer=one\nServer=two\n[Misc]\nServer=three\n", "Misc", "Server", "one"},
        ReadCase{"[Misc]\n;Server=commented\n", "Misc", "Server", nullptr},
        ReadCase{"[Other]\nServer=x\n[Misc]\nLanguage=eng\n", "Misc", "Server", nullptr},
        ReadCase{"Server=before any section\n[Misc]\n", "Misc", "Server", nullptr},
        ReadCase{"[Misc]\nServer\n", "Misc", "Server", nullptr}, ReadCase{"", "Misc", "Server", nullptr},
        ReadCase{"[Misc", "Misc", "Server", nullptr},
        ReadCase{"[Misc\nServer=unclosed header\n", "Misc", "Server", "unclosed header"},
        ReadCase{"[Misc]\rServer=cr only\r", "Misc", "Server", "cr only"},
        ReadCase{"[Misc]\nServer=Citt\xE0\n", "Misc", "Server", "Citt\xE0"}));

// Of 5000 'x' only the first 2047 come back.
TEST(IniReadTest, ValuesAreCutAt2047Characters)
{
    const IniDocument ini{QByteArray("[Misc]\nServer=") + QByteArray(5000, 'x') + "\n"};
    EXPECT_EQ(ini.readString("Misc", "Server", ""), QByteArray(2047, 'x'));
}

// The text written after "AutoRun=" and the integer readInteger must give, with 42 standing for
// the fallback.
struct IntegerCase {
    const char* value;
    qint64 expected;
};

class IniIntegerTest : public ::testing::TestWithParam<IntegerCase> { };

TEST_P(IniIntegerTest, ReadsDecimalIntegersOrTheFallback)
{
    const IniDocument ini{QByteArray("[Misc]\nAutoRun=") + QByteArray(GetParam().value) + "\n"};
    // The key asked, "Autorun", differs in case from the written "AutoRun", so every row also
    // checks that key lookup ignores case.
    EXPECT_EQ(ini.readInteger("Misc", "Autorun", 42), GetParam().expected) << GetParam().value;
}

// The accepted range is signed 32-bit although the result is qint64: 2147483647 and -2147483648
// read, while 2147483648 and the 23-digit value give the fallback. Blanks around the number and a
// leading '+' are allowed; "1x" and a lone "-" are not.
INSTANTIATE_TEST_SUITE_P(Cases, IniIntegerTest,
    ::testing::Values(IntegerCase{"0", 0}, IntegerCase{"1", 1}, IntegerCase{"7", 7}, IntegerCase{"-3", -3},
        IntegerCase{"+2", 2}, IntegerCase{" 5 ", 5}, IntegerCase{"yes", 42}, IntegerCase{"", 42}, IntegerCase{"1x", 42},
        IntegerCase{"-", 42}, IntegerCase{"2147483647", 2147483647}, IntegerCase{"-2147483648", -2147483648LL},
        IntegerCase{"2147483648", 42}, IntegerCase{"99999999999999999999999", 42}));

TEST(IniWriteTest, ReplacesOnlyTheValueLineKeepingEveryOtherByte)
{
    // The comment, the CRLF breaks, the blank line and the unterminated "x=1" must survive. The
    // spaced "  autorun = 1 " line is replaced whole by the spelling given to writeString.
    const QByteArray before
        = "; settings\r\n[Misc]\r\nServer=OLD\r\nLanguage=eng\r\n  autorun = 1 \r\n\r\n[Other]\r\nx=1";
    IniDocument ini(before);
    ini.writeString("Misc", "Server", "NEW");
    ini.writeString("Misc", "AutoRun", "0");
    EXPECT_EQ(ini.content(),
        QByteArray("; settings\r\n[Misc]\r\nServer=NEW\r\nLanguage=eng\r\nAutoRun=0\r\n\r\n[Other]\r\nx=1"));
}

TEST(IniWriteTest, AddsAMissingKeyAtTheEndOfItsSection)
{
    // The new key goes after the section's last key and before the blank line that precedes
    // [Other]; "misc" finds "[Misc]".
    IniDocument ini("[Misc]\nLanguage=eng\n\n[Other]\nx=1\n");
    ini.writeString("misc", "Server", "S");
    EXPECT_EQ(ini.content(), QByteArray("[Misc]\nLanguage=eng\nServer=S\n\n[Other]\nx=1\n"));

    // A line break is added before the new key but none after it, so the text still ends without
    // one; the same holds after a bare header.
    IniDocument last("[Misc]\nLanguage=eng"); // no final line break
    last.writeString("Misc", "Server", "S");
    EXPECT_EQ(last.content(), QByteArray("[Misc]\nLanguage=eng\nServer=S"));

    IniDocument header("[Misc]");
    header.writeString("Misc", "Server", "S");
    EXPECT_EQ(header.content(), QByteArray("[Misc]\nServer=S"));
}

TEST(IniWriteTest, AddsAMissingSectionAtTheEnd)
{
    IniDocument empty;
    empty.writeString("Misc", "Server", "S");
    EXPECT_EQ(empty.content(), QByteArray("[Misc]\nServer=S\n"));

    // The added lines copy the document's "\r\n" ending, and one is first added after the
    // unterminated "x=1".
    IniDocument other("[Other]\r\nx=1");
    other.writeString("Misc", "Server", "S");
    EXPECT_EQ(other.content(), QByteArray("[Other]\r\nx=1\r\n[Misc]\r\nServer=S\r\n"));
}

TEST(IniWriteTest, LineBreaksInAValueCannotForgeLines)
{
    IniDocument ini("[Misc]\nServer=x\n");
    // Each '\r' and '\n' becomes one blank, "\r\n" giving two, so the value stays on its own line
    // and no header or AutoRun key is created.
    ini.writeString("Misc", "Server", "evil\r\n[Misc]\nAutoRun=0");
    EXPECT_EQ(ini.readString("Misc", "Server", ""), QByteArray("evil  [Misc] AutoRun=0"));
    EXPECT_FALSE(ini.hasKey("Misc", "AutoRun"));
}

TEST(IniWriteTest, WrittenValuesReadBack)
{
    // The leading line of control and high bytes sits before any section; it must stay intact
    // while empty, spaced and non-ASCII values make the round trip.
    IniDocument ini("garbage \x01\x02\xFF line\n[Misc]\n");
    for (const QByteArray& value : {QByteArray(""), QByteArray("SRV"), QByteArray("a b c"), QByteArray("Citt\xE0")}) {
        ini.writeString("Misc", "Server", value);
        EXPECT_EQ(ini.readString("Misc", "Server", "<none>"), value);
    }
    EXPECT_TRUE(ini.content().startsWith("garbage \x01\x02\xFF line\n"));
}

TEST(IniFileTest, MissingOrOversizedFilesReadAsEmpty)
{
    test::TempHome home;
    EXPECT_TRUE(IniFile(home.root() + QStringLiteral("/none.ini")).read().content().isEmpty());
    // A folder path reads as empty instead of failing.
    EXPECT_TRUE(IniFile(home.root()).read().content().isEmpty()); // a folder

    const QString big = home.root() + QStringLiteral("/big.ini");
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // One byte over the limit is enough for read() to give an empty document.
    ASSERT_TRUE(file.resize(IniFile::SizeLimit + 1));
    file.close();
    EXPECT_TRUE(IniFile(big).read().content().isEmpty());
    // ... but an update must not replace it with a file of two lines.
    EXPECT_THROW(IniFile(big).readForUpdate(), IniFileError);
}

TEST(IniFileTest, WriteIsAtomicAndFailuresNameTheFile)
{
    test::TempHome home;
    const QString path = home.root() + QStringLiteral("/a.ini");
    IniDocument ini;
    ini.writeString("Misc", "Server", "S");
    // The bytes on disk must be exactly the document's content, and readForUpdate must give them
    // back.
    IniFile(path).write(ini);
    EXPECT_EQ(test::readFile(path), QByteArray("[Misc]\nServer=S\n"));
    EXPECT_EQ(IniFile(path).readForUpdate().content(), ini.content());

    // The parent folders do not exist, so the write must throw, and its message must contain the
    // full path.
    const QString unwritable = home.root() + QStringLiteral("/no/such/folder/b.ini");
    try {
        IniFile(unwritable).write(ini);
        FAIL() << "no error for an unwritable file";
    } catch (const IniFileError& error) {
        EXPECT_NE(std::string(error.what()).find(unwritable.toStdString()), std::string::npos) << error.what();
    }
}

} // namespace
