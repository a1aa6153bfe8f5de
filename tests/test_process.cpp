// Running a command and capturing what it printed.
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/eventloop.h"

using namespace corvessa;

namespace {

TEST(RunCommandCaptureTest, OutputAndErrorsArriveTogetherInTheirOrder)
{
    EXPECT_EQ(RunCommandCapture("echo one; echo two >&2; echo three"), QByteArray("one\ntwo\nthree\n"));
}

TEST(RunCommandCaptureTest, BytesComeBackUnchanged)
{
    // CR LF, a lone CR, Windows-1252 bytes and a byte that is no UTF-8.
    const QByteArray expected("Domain\r\n\r\nCAF\xC9\r\x80\xFF\n");
    EXPECT_EQ(RunCommandCapture(R"(printf 'Domain\r\n\r\nCAF\311\r\200\377\n')"), expected);
}

TEST(RunCommandCaptureTest, APieceEndsAtItsFirstNul)
{
    struct Case {
        const char* name;
        QByteArray output;
        QByteArray expected;
    };
    const QByteArray full(255, 'a');
    const Case cases[] = {
        {"no NUL", "abc", "abc"},
        {"NUL in the middle drops the rest of its piece", QByteArray("ab\0cd", 5), "ab"},
        {"the next piece counts again", full.left(250) + QByteArray("\0xxxx", 5) + "next", full.left(250) + "next"},
        {"NUL at the start of a piece", full + QByteArray("\0z", 2) + full, full + "aa"},
        {"only NULs", QByteArray(600, '\0'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CutPiecesAtNul(c.output), c.expected);
    }
}

TEST(RunCommandCaptureTest, ANulInTheOutputCutsItsPiece)
{
    EXPECT_EQ(RunCommandCapture(R"(printf 'before\000after\n')"), QByteArray("before"));
    // Far enough on, a new piece is read again.
    const QByteArray output = RunCommandCapture(R"(printf 'x\000'; head -c 300 /dev/zero | tr '\000' y)");
    EXPECT_EQ(output, QByteArray("x") + QByteArray(300 - 253, 'y'));
}

TEST(RunCommandCaptureTest, TheCommandReadsNoInput)
{
    // Reading the agent's own input would wait for someone to type.
    EXPECT_EQ(RunCommandCapture("cat; echo end"), QByteArray("end\n"));
}

TEST(RunCommandCaptureTest, AnInterpreterThatCannotStartGivesNothing)
{
    CaptureSettings settings;
    settings.shell = QStringLiteral("/nonexistent/sh");
    EXPECT_EQ(RunCommandCapture("echo hello", settings), QByteArray());
    // A missing command is the interpreter's own complaint, captured.
    EXPECT_FALSE(RunCommandCapture("no-such-command-corvessa").isEmpty());
}

TEST(RunCommandCaptureTest, ACommandThatHangsIsEndedWithWhatItStarted)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("child.pid"));
    CaptureSettings settings;
    settings.timeoutMs = 300;
    const QByteArray command = "printf early; sleep 60 & echo $! > '" + pidFile.toLocal8Bit() + "'; wait";
    EXPECT_EQ(RunCommandCapture(command, settings), QByteArray("early"));

    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray pid = file.readAll().trimmed();
    ASSERT_FALSE(pid.isEmpty());
    // A killed process may take a moment to go; then it is gone, or at most
    // a zombie nobody has reaped yet.
    const QString statPath = QStringLiteral("/proc/") + QString::fromLatin1(pid) + QStringLiteral("/stat");
    QByteArray lastSeen;
    const auto ended = [&] {
        QFile stat(statPath);
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        lastSeen = stat.readAll();
        const qsizetype close = lastSeen.lastIndexOf(')');
        return close > 0 && lastSeen.mid(close + 2, 1) == "Z";
    };
    EXPECT_TRUE(test::ProcessUntil(ended, 10000)) << lastSeen.toStdString();
}

} // namespace
