/*
 * Tests how errors are reported: IsServerProgram judges a path by its file name alone, and
 * FormatErrorLine builds one quoted, comma-separated line from a time stamp, a text and a number.
 * ErrorReporter, as these cases show, shows the text through the dialogs for the agent and appends
 * such a line to the server's error file.
 */
#include <gtest/gtest.h>

#include "common/userdialogs.h"
#include "net/errorreport.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

struct NameCase {
    const char* path;
    bool server;
};

class ServerProgramTest : public ::testing::TestWithParam<NameCase> { };

TEST_P(ServerProgramTest, JudgesTheFileNameOnly)
{
    EXPECT_EQ(IsServerProgram(QString::fromLatin1(GetParam().path)), GetParam().server) << GetParam().path;
}

// A differing case or an ".exe" or "Form" ending still counts as the server, while a trailing
// digit, a parent folder name or an empty path does not.
INSTANTIATE_TEST_SUITE_P(Cases, ServerProgramTest,
    ::testing::Values(NameCase{"/usr/bin/corvessaserver", true},
        NameCase{"C:\\Corvessa\\CorvessaServer.exe", false}, // not a Linux path
        NameCase{"/opt/x/CORVESSASERVER.EXE", true}, NameCase{"/opt/x/CorvessaServerForm.exe", true},
        NameCase{"/usr/bin/CorvessaPrinterMonitor", false}, NameCase{"/opt/corvessaserver/bin/agent", false},
        NameCase{"/usr/bin/corvessaserver2", false}, NameCase{"", false}));

TEST(FormatErrorLineTest, OneQuotedLine)
{
    const QLocale italian(QLocale::Italian, QLocale::Italy);
    const QDateTime stamp(QDate(2026, 12, 12), QTime(9, 5, 7));
    const QByteArray date = italian.toString(stamp.date(), QLocale::ShortFormat).toLatin1();
    // CR and LF each become a space, so "\r\n" leaves two spaces between the words.
    EXPECT_EQ(FormatErrorLine("Disk full\r\nsecond", 1, stamp, TimeFormats(), italian),
        '"' + date + " 9:05:07\",\"Disk full  second\",\"1\"");
    // Quotes inside the text are kept as they are, and the time separator follows TimeFormats.
    EXPECT_EQ(FormatErrorLine("say \"hi\"", 42, stamp, TimeFormats(QLatin1Char('.')), italian),
        '"' + date + " 9.05.07\",\"say \"hi\"\",\"42\"");
    // At exactly midnight the time is left out.
    EXPECT_EQ(FormatErrorLine("x", 3, QDateTime(QDate(2026, 12, 12), QTime(0, 0, 0)), TimeFormats(), italian),
        '"' + date + "\",\"x\",\"3\"");
}

TEST(ReportErrorTest, TheAgentShowsTheText)
{
    test::TempHome home;
    test::RecordingDialogs dialogs;
    ErrorReporter reporter(QStringLiteral("/usr/bin/CorvessaPrinterMonitor"), &dialogs);
    reporter.ReportError("Report refused: unknown user", 1);
    EXPECT_EQ(dialogs.messages, QList<QByteArray>{"Report refused: unknown user"});
    // The agent's path creates no error file.
    EXPECT_FALSE(QFile::exists(reporter.errorFilePath()));
}

TEST(ReportErrorTest, TheServerAppendsToItsErrorFile)
{
    test::TempHome home;
    test::RecordingDialogs dialogs;
    ErrorReporter reporter(QStringLiteral("/usr/bin/corvessaserver"), &dialogs);
    reporter.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    // The fixed locale and clock make the stamp predictable, here "1/2/26 14:03:09".
    reporter.now = [] { return QDateTime(QDate(2026, 1, 2), QTime(14, 3, 9)); };
    EXPECT_EQ(reporter.errorFilePath(), home.commonProductFolder() + QStringLiteral("/ServerErrors.txt"));

    // After appending, this LF-ended line reads back ended by CRLF.
    test::writeFile(reporter.errorFilePath(), "\"old\",\"line\",\"0\"\n"); // even a line ended by LF alone
    reporter.ReportError("database\nlocked", 7);
    reporter.ReportError("second", 8);
    EXPECT_EQ(test::readFile(reporter.errorFilePath()),
        QByteArray("\"old\",\"line\",\"0\"\r\n"
                   "\"1/2/26 14:03:09\",\"database locked\",\"7\"\r\n"
                   "\"1/2/26 14:03:09\",\"second\",\"8\"\r\n"));
    EXPECT_TRUE(dialogs.messages.isEmpty());
}

} // namespace
